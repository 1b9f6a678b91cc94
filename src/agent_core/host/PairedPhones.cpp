#include "agent_core/host/PairedPhones.hpp"

#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"

namespace kestro {
namespace {

std::string defaultDeviceName(DeviceRegistration::Platform platform) {
  switch (platform) {
  case DeviceRegistration::Platform::watchos:
    return "Apple Watch";
  case DeviceRegistration::Platform::android:
    return "Android";
  case DeviceRegistration::Platform::ios:
    break;
  }
  return "iPhone";
}

// The opened name when it opens to a non-empty text.
std::optional<std::string> openedName(const std::optional<Sealer> &sealer, const Sealed &sealed) {
  if (!sealer) {
    return std::nullopt;
  }
  try {
    auto name = sealer->openValue<std::string>(sealed, SealingContext::clientName);
    if (!name.empty()) {
      return name;
    }
  } catch (const std::exception &) {
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> PairedPhone::lastSeenAt() const {
  std::optional<std::string> latest;
  for (const auto &device : devices) {
    if (!latest || device.lastSeenAt > *latest) {
      latest = device.lastSeenAt;
    }
  }
  return latest;
}

std::vector<PairedDevice> PairedPhone::watches() const {
  std::vector<PairedDevice> out;
  for (const auto &device : devices) {
    if (device.platform == DeviceRegistration::Platform::watchos) {
      out.push_back(device);
    }
  }
  return out;
}

std::pair<std::vector<PairedDevice>, std::vector<PairedClient>>
openPairedDevices(const AgentDevicesResponse &response, const std::optional<PairKey> &key) {
  std::optional<Sealer> sealer;
  if (key) {
    sealer.emplace(*key, PairKey::Purpose::content, Sealer::randomNonce);
  }
  std::vector<PairedDevice> devices;
  for (const auto &device : response.devices) {
    devices.push_back(PairedDevice{
        openedName(sealer, device.sealedName).value_or(defaultDeviceName(device.platform)),
        device.platform, device.lastSeenAt, device.clientId});
  }
  std::vector<PairedClient> clients;
  for (const auto &client : response.clients) {
    std::optional<std::string> name;
    if (client.sealedName) {
      name = openedName(sealer, *client.sealedName);
    }
    // Until its name can be opened (the pair key arrives a little after the claim) a phone is
    // named neutrally: its platform is not known.
    clients.push_back(
        PairedClient{client.id, name.value_or(std::string(unnamedPhone)), client.addedAt});
  }
  return {std::move(devices), std::move(clients)};
}

std::vector<PairedPhone> pairedPhones(const std::vector<PairedClient> &clients,
                                      const std::vector<PairedDevice> &devices) {
  std::vector<PairedPhone> phones;
  for (const auto &client : clients) {
    PairedPhone phone{client, {}};
    for (const auto &device : devices) {
      if (device.clientId == client.id) {
        phone.devices.push_back(device);
      }
    }
    phones.push_back(std::move(phone));
  }
  return phones;
}

} // namespace kestro
