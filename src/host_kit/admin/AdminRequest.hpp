#pragma once

// The requests the command line, the tray and the windows send the running daemon over the
// admin socket, one per connection. The JSON form is one object with exactly one member: the
// case name, whose value is an object of the payload (empty for a case without one):
//
//   {"status":{}}   {"setConnector":{"enabled":false,"kind":"codex"}}
//
// The client may be newer or older than the daemon, so the form of every existing case stays
// fixed. Decoding checks form and types only; the daemon judges the values.

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "host_kit/admin/HostSettings.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

struct AdminRequest {
  struct Status {
    bool operator==(const Status &) const = default;
  };
  // A pairing offer to show.
  struct Pair {
    bool operator==(const Pair &) const = default;
  };
  struct Phones {
    bool operator==(const Phones &) const = default;
  };
  struct RemovePhone {
    std::string id; // from PhoneInfo::id
    bool operator==(const RemovePhone &) const = default;
  };
  struct Unpair {
    bool operator==(const Unpair &) const = default;
  };
  struct SetConnector {
    std::string kind; // a connector key: "codex", …, or "acp:<connector id>"
    bool enabled = false;
    bool operator==(const SetConnector &) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown &) const = default;
  };
  struct Settings {
    bool operator==(const Settings &) const = default;
  };
  struct UpdateSettings {
    SettingsUpdate update;
    bool operator==(const UpdateSettings &) const = default;
  };
  struct PhoneTasks {
    bool operator==(const PhoneTasks &) const = default;
  };
  struct ResumeCommand {
    std::string taskId; // from PhoneTaskInfo::id
    bool operator==(const ResumeCommand &) const = default;
  };
  struct RedetectAgents {
    bool operator==(const RedetectAgents &) const = default;
  };
  struct SetRelay {
    std::string url;
    bool unpair = false; // consent to dissolve the pairing when the relay changes
    bool operator==(const SetRelay &) const = default;
  };
  struct EndTerminals {
    bool operator==(const EndTerminals &) const = default;
  };

  // In declaration order; the index of each alternative is the index of its case name.
  using Payload = std::variant<Status, Pair, Phones, RemovePhone, Unpair, SetConnector, Shutdown,
                               Settings, UpdateSettings, PhoneTasks, ResumeCommand, RedetectAgents,
                               SetRelay, EndTerminals>;

  static constexpr std::array<std::string_view, 14> caseNames{
      "status",        "pair",           "phones",   "removePhone",    "unpair",
      "setConnector",  "shutdown",       "settings", "updateSettings", "phoneTasks",
      "resumeCommand", "redetectAgents", "setRelay", "endTerminals"};
  static constexpr std::string_view keyCountMessage = "Invalid number of keys found, expected one.";

  template <typename Case>
  static constexpr bool isCase =
      std::is_constructible_v<Payload, Case> && !std::is_same_v<std::decay_t<Case>, AdminRequest>;

  Payload payload;

  AdminRequest() = default;
  // From any case: `AdminRequest(AdminRequest::Status{})`.
  template <typename Case>
  requires(isCase<Case>) AdminRequest(Case value) : payload(std::move(value)) {}

  std::string_view caseName() const { return caseNames[payload.index()]; }
  template <typename T> const T *as() const { return std::get_if<T>(&payload); }

  bool operator==(const AdminRequest &) const = default;
  Json toJSON() const;
  // Throws DecodingError: a type mismatch with `keyCountMessage` when not exactly one member
  // is a case name, and the usual errors for a payload that is not an object or lacks a typed
  // member.
  static AdminRequest fromJSON(const JSONReader &in);

  // One line of the admin channel, without its line feed.
  std::string encodeLine() const;
  static AdminRequest decodeLine(std::string_view line);
};

} // namespace kestro
