/*
 * Declares plain value types, one for the body of each relay call, which hold strings, flags,
 * counts and sealed values without opening or checking any of them. Each struct offers the same
 * four operations: a member-by-member equality, a hash, and a JSON writer and reader, and a body
 * that holds a list has an element type with the same four. The enum tables at the end give the
 * wire text for the two enums of DeviceRegistration.
 */
#pragma once

// The JSON bodies of the relay's HTTP calls, for the computer's calls (register, invite, devices,
// artifact upload, preview creation) and for the phone's (claim, join, snapshot, commands). The
// calls themselves belong to the relay client.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "protocol/sealing/Sealed.hpp"

namespace kestro {

// Answer to POST agent/register.
struct AgentRegisterResponse {
  std::string agentId{};
  std::string agentToken{};
  std::string code{};
  // Kept as text and compared as text: two spellings of the same moment make two unequal bodies,
  // and ordering by time needs parsing first.
  std::string expiresAt{};

  // The defaulted comparison covers each member by itself, including ones added later. hashValue
  // has to stay in step with it: equal bodies must give equal hashes.
  bool operator==(const AgentRegisterResponse &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static AgentRegisterResponse fromJSON(const JSONReader &in);
};

// Answer to POST agent/invite.
struct AgentInviteResponse {
  std::string code{};
  std::string expiresAt{};

  bool operator==(const AgentInviteResponse &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static AgentInviteResponse fromJSON(const JSONReader &in);
};

// A device's registration for push notifications (phone side).
struct DeviceRegistration {
  // An enumerator added here also needs a row in the WireEnumTable below, and the row count in the
  // array type has to grow with it.
  enum class Platform { ios, watchos, android };
  enum class PushEnvironment { sandbox, production };

  // The longest device name `sealedName` should seal; no codec applies it.
  static constexpr std::size_t maxNameLength = 40;

  std::string token{};
  // There is no value for an unknown platform, so a registration that was never filled in looks
  // the same as one for ios.
  Platform platform = Platform::ios;
  PushEnvironment environment = PushEnvironment::production;
  // Not optional, unlike the name of a client in AgentDevicesResponse: a registration has a sealed
  // name at all times, if only a default-built one.
  Sealed sealedName{};

  bool operator==(const DeviceRegistration &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static DeviceRegistration fromJSON(const JSONReader &in);
};

// Answer to GET agent/devices. Names are sealed under SealingContext::clientName.
struct AgentDevicesResponse {
  struct Device {
    Sealed sealedName{};
    // Shares the enum of DeviceRegistration, so one wire table serves the registration and this
    // listing.
    DeviceRegistration::Platform platform = DeviceRegistration::Platform::ios;
    std::string lastSeenAt{};
    // Absent and empty are different values: nullopt does not compare equal to an empty string.
    std::optional<std::string> clientId{};

    bool operator==(const Device &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Device fromJSON(const JSONReader &in);
  };
  struct Client {
    std::string id{};
    // Check before opening: a client may be listed without a name.
    std::optional<Sealed> sealedName{};
    std::string addedAt{};

    bool operator==(const Client &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Client fromJSON(const JSONReader &in);
  };

  // Equality depends on the order of both lists: the same devices listed the other way round make
  // an unequal body.
  std::vector<Device> devices{};
  std::vector<Client> clients{};

  bool operator==(const AgentDevicesResponse &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static AgentDevicesResponse fromJSON(const JSONReader &in);
};

// Answer to PUT agent/artifact/<id>.
struct ArtifactUploadResponse {
  std::string id{};
  // Signed 64-bit, so a size above 4 GiB such as 5000000000 fits where 32 bits would overflow.
  std::int64_t size = 0;
  std::string expiresAt{};

  bool operator==(const ArtifactUploadResponse &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static ArtifactUploadResponse fromJSON(const JSONReader &in);
};

// Body of POST agent/previews; without a title it is the empty object.
struct PreviewCreateRequest {
  std::optional<std::string> title{};

  bool operator==(const PreviewCreateRequest &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static PreviewCreateRequest fromJSON(const JSONReader &in);
};

// Pairs the id of the preview with the time it expires, which is again plain text.
struct PreviewCreateResponse {
  std::string previewId{};
  std::string expiresAt{};

  bool operator==(const PreviewCreateResponse &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static PreviewCreateResponse fromJSON(const JSONReader &in);
};

// A phone's claim of a pairing code (POST pair/claim) or its request to join a further computer
// (POST pair/agents, always with an envelope and no name).
struct PairClaimRequest {
  std::string code{};
  // Both this and the envelope are optional because one struct serves both calls: a join fills
  // keyEnvelope and leaves the name empty.
  std::optional<Sealed> sealedName{};
  std::optional<KeyEnvelope> keyEnvelope{};

  bool operator==(const PairClaimRequest &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static PairClaimRequest fromJSON(const JSONReader &in);
};

struct PairClaimResponse {
  std::string pairId{};
  std::string clientToken{};
  // Each agent is sealed on its own and opened with SealedAgent::open, which also accepts one that
  // has no sealed text yet.
  std::vector<SealedAgent> agents{};

  bool operator==(const PairClaimResponse &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static PairClaimResponse fromJSON(const JSONReader &in);
};

// Holds exactly one agent, not a list and not an optional.
struct PairAgentsResponse {
  SealedAgent agent{};

  bool operator==(const PairAgentsResponse &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static PairAgentsResponse fromJSON(const JSONReader &in);
};

// Answer to POST client/commands.
struct CommandAccepted {
  std::string commandId{};
  // False until an answer says otherwise, so acceptance alone does not read as delivery.
  bool delivered = false;

  bool operator==(const CommandAccepted &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static CommandAccepted fromJSON(const JSONReader &in);
};

struct PairClientsResponse {
  // A type of its own, apart from AgentDevicesResponse::Client, because it also has the `current`
  // mark.
  struct Client {
    std::string id{};
    std::optional<Sealed> sealedName{};
    std::string addedAt{};
    bool current = false;

    bool operator==(const Client &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Client fromJSON(const JSONReader &in);
  };

  std::vector<Client> clients{};

  bool operator==(const PairClientsResponse &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static PairClientsResponse fromJSON(const JSONReader &in);
};

struct PreviewSessionResponse {
  std::string url{};
  std::string expiresAt{};

  bool operator==(const PreviewSessionResponse &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static PreviewSessionResponse fromJSON(const JSONReader &in);
};

// The specialization has to be visible before any code uses the table for this enum. The texts are
// the wire format: changing "watchos" here changes what is written and what is read.
template <> struct WireEnumTable<DeviceRegistration::Platform> {
  static constexpr std::string_view name = "DeviceRegistration.Platform";
  static constexpr std::array<std::pair<DeviceRegistration::Platform, std::string_view>, 3> cases{
      {{DeviceRegistration::Platform::ios, "ios"},
       {DeviceRegistration::Platform::watchos, "watchos"},
       {DeviceRegistration::Platform::android, "android"}}};
};
template <> struct WireEnumTable<DeviceRegistration::PushEnvironment> {
  static constexpr std::string_view name = "DeviceRegistration.PushEnvironment";
  static constexpr std::array<std::pair<DeviceRegistration::PushEnvironment, std::string_view>, 2>
      cases{{{DeviceRegistration::PushEnvironment::sandbox, "sandbox"},
             {DeviceRegistration::PushEnvironment::production, "production"}}};
};

} // namespace kestro
