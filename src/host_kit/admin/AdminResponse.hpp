#pragma once

// The daemon's one reply to an admin request, with the records it carries besides the status
// and the settings: paired phones, tasks started from the phone, a pairing offer and the
// command line that continues a session on this computer. Times are texts, passed on unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_kit/admin/HostSettings.hpp"
#include "host_kit/admin/HostStatus.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

struct PhoneInfo {
  std::string id; // what `removePhone` takes
  std::string name;
  std::string addedAt;
  std::optional<std::string> lastSeenAt;
  std::int64_t watches = 0;

  bool operator==(const PhoneInfo &) const = default;
  Json toJSON() const;
  static PhoneInfo fromJSON(const JSONReader &in);
};

// A task started from the phone, for the tray's task menu.
struct PhoneTaskInfo {
  std::string id;        // what `resumeCommand` takes
  std::string connector; // the connector key
  std::string title;     // cut by the daemon to 80 characters
  std::string projectName;
  std::string updatedAt;
  std::string status; // a task status word
  bool canContinue = false;

  // False for "running", "waitingApproval" and "waitingInput"; true for any other word.
  static bool isStopped(std::string_view status);
  // False for the bare kinds "acp" and "dsh"; true for any other text.
  static bool isResumable(std::string_view kind);
  // The Chinese label of a status word; an unknown word comes back unchanged.
  static std::string statusText(std::string_view status);

  bool operator==(const PhoneTaskInfo &) const = default;
  Json toJSON() const;
  static PhoneTaskInfo fromJSON(const JSONReader &in);
};

struct PairingInfo {
  std::string kind; // "newPair" or "joinExisting"
  std::string code;
  std::string expiresAt;
  std::string link; // what the console and the pairing window show as a QR code

  bool operator==(const PairingInfo &) const = default;
  Json toJSON() const;
  static PairingInfo fromJSON(const JSONReader &in);
};

struct ResumeInfo {
  std::string executable;
  std::vector<std::string> arguments;
  std::string workingDirectory;
  std::vector<std::string> pathDirectories; // put in front of the search path for the run

  bool operator==(const ResumeInfo &) const = default;
  Json toJSON() const;
  static ResumeInfo fromJSON(const JSONReader &in);
};

struct AdminResponse {
  static constexpr std::string_view unknownRequestCode = "unknownRequest";
  static constexpr std::string_view unknownRequestPrefix = "看不懂的请求：";

  bool ok = false;
  std::optional<std::string> error; // when not ok: the reason, for the user
  std::optional<HostStatus> status;
  std::optional<PairingInfo> pairing;
  std::optional<std::vector<PhoneInfo>> phones;
  std::optional<HostSettings> settings;
  std::optional<std::vector<PhoneTaskInfo>> phoneTasks;
  std::optional<std::map<std::string, std::int64_t>> phoneTaskCounts;
  std::optional<ResumeInfo> resume;
  std::optional<std::string> code; // "unknownRequest" or nothing

  static AdminResponse success() {
    AdminResponse response;
    response.ok = true;
    return response;
  }
  static AdminResponse failure(std::string message);
  // The reply to a request line that could not be read or decoded.
  static AdminResponse unknownRequest(std::string_view description);

  // Whether the daemon did not know the request: a failure whose code is "unknownRequest",
  // or, without a code, whose error begins "看不懂的请求" (daemons that send no code).
  bool isUnknownRequest() const;

  bool operator==(const AdminResponse &) const = default;
  Json toJSON() const;
  static AdminResponse fromJSON(const JSONReader &in);

  // One line of the admin channel, without its line feed. Encoding throws EncodingError for a
  // value JSON cannot carry (a non-finite number); decoding throws DecodingError.
  std::string encodeLine() const;
  static AdminResponse decodeLine(std::string_view line);
};

} // namespace kestro
