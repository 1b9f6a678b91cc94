#pragma once

// The phones of this computer's pairing group as the relay lists them: the phone clients of the
// pair and the devices (phones and watches) each registered, with the names the relay keeps
// sealed with the pair key opened here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/relay/RelayBodies.hpp"
#include "protocol/sealing/PairKey.hpp"

namespace kestro {

// What a removal answers for an id that names no phone of the group.
inline std::string unknownPhoneText(std::string_view id) {
  return "没有这台手机：" + std::string(id) + "（id 见 kestro phones）";
}

// A phone client's name while its own cannot be opened.
inline constexpr std::string_view unnamedPhone = "手机";

struct PairedDevice {
  // The opened name, or the platform's default ("iPhone", "Apple Watch", "Android").
  std::string name;
  DeviceRegistration::Platform platform = DeviceRegistration::Platform::ios;
  // The relay's time text, as it sent it.
  std::string lastSeenAt;
  // The phone client the device belongs to.
  std::optional<std::string> clientId;

  bool operator==(const PairedDevice &) const = default;
};

struct PairedClient {
  std::string id;
  // The opened name, or `unnamedPhone`.
  std::string name;
  std::string addedAt;

  bool operator==(const PairedClient &) const = default;
};

// One phone client with its devices.
struct PairedPhone {
  PairedClient client;
  std::vector<PairedDevice> devices;

  const std::string &id() const { return client.id; }
  // The latest `lastSeenAt` of its devices (by text); none without devices.
  std::optional<std::string> lastSeenAt() const;
  std::vector<PairedDevice> watches() const;

  bool operator==(const PairedPhone &) const = default;
};

// The relay's lists with the names opened with the pair key; without a key, or for a name that
// does not open or opens empty, the default name. Order is kept; nothing is dropped.
std::pair<std::vector<PairedDevice>, std::vector<PairedClient>>
openPairedDevices(const AgentDevicesResponse &response, const std::optional<PairKey> &key);

// One entry per client, in order, with the devices that name it as their client.
std::vector<PairedPhone> pairedPhones(const std::vector<PairedClient> &clients,
                                      const std::vector<PairedDevice> &devices);

} // namespace kestro
