/*
 * Converts the daemon's reply and the records inside it to and from JSON, and classifies replies
 * and task states for the client. Each record writes and reads the same member names, so a renamed
 * key has to change on both sides. Reading is strict inside a record, where nearly every member is
 * required, and lenient in the reply itself, where all but `ok` may be absent. Status and kind
 * words are kept as plain text and not checked while decoding.
 */
#include "host_kit/admin/AdminResponse.hpp"

namespace kestro {

Json PhoneInfo::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("name", name)
      .set("addedAt", addedAt)
      .set("lastSeenAt", lastSeenAt)
      .set("watches", watches)
      .take();
}

PhoneInfo PhoneInfo::fromJSON(const JSONReader &in) {
  PhoneInfo phone;
  phone.id = in.required<std::string>("id");
  phone.name = in.required<std::string>("name");
  phone.addedAt = in.required<std::string>("addedAt");
  // The one member a phone may lack; without any of the others decoding fails.
  phone.lastSeenAt = in.optional<std::string>("lastSeenAt");
  phone.watches = in.required<std::int64_t>("watches");
  return phone;
}

bool PhoneTaskInfo::isStopped(std::string_view status) {
  // Lists the words for a task still under way, so a new status word counts as stopped until it is
  // added here.
  return status != "running" && status != "waitingApproval" && status != "waitingInput";
}

// Compares the whole text: "acp" is not resumable, but a key such as "acp:x" is.
bool PhoneTaskInfo::isResumable(std::string_view kind) { return kind != "acp" && kind != "dsh"; }

std::string PhoneTaskInfo::statusText(std::string_view status) {
  // Built once, on the first call. The views point to string literals, which last as long as the
  // program.
  static const std::map<std::string_view, std::string_view> labels = {
      {"running", "运行中"},   {"waitingApproval", "待审批"}, {"waitingInput", "待回复"},
      {"completed", "已完成"}, {"failed", "已失败"},          {"interrupted", "已中断"},
      {"idle", "已闲置"},
  };
  auto found = labels.find(status);
  // Copies the text, so an unknown word that comes back does not depend on the caller's buffer.
  return std::string(found != labels.end() ? found->second : status);
}

Json PhoneTaskInfo::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("connector", connector)
      .set("title", title)
      .set("projectName", projectName)
      .set("updatedAt", updatedAt)
      .set("status", status)
      .set("canContinue", canContinue)
      .take();
}

PhoneTaskInfo PhoneTaskInfo::fromJSON(const JSONReader &in) {
  PhoneTaskInfo task;
  task.id = in.required<std::string>("id");
  task.connector = in.required<std::string>("connector");
  task.title = in.required<std::string>("title");
  task.projectName = in.required<std::string>("projectName");
  task.updatedAt = in.required<std::string>("updatedAt");
  // Any word is accepted. One this build does not know is then shown as it came and treated as
  // stopped.
  task.status = in.required<std::string>("status");
  task.canContinue = in.required<bool>("canContinue");
  return task;
}

Json PairingInfo::toJSON() const {
  return JSONObjectWriter()
      .set("kind", kind)
      .set("code", code)
      .set("expiresAt", expiresAt)
      .set("link", link)
      .take();
}

PairingInfo PairingInfo::fromJSON(const JSONReader &in) {
  PairingInfo pairing;
  // Taken as it comes; a word other than the two expected ones does not fail here.
  pairing.kind = in.required<std::string>("kind");
  pairing.code = in.required<std::string>("code");
  pairing.expiresAt = in.required<std::string>("expiresAt");
  pairing.link = in.required<std::string>("link");
  return pairing;
}

Json ResumeInfo::toJSON() const {
  return JSONObjectWriter()
      .set("executable", executable)
      .set("arguments", arguments)
      .set("workingDirectory", workingDirectory)
      .set("pathDirectories", pathDirectories)
      .take();
}

ResumeInfo ResumeInfo::fromJSON(const JSONReader &in) {
  ResumeInfo resume;
  resume.executable = in.required<std::string>("executable");
  // Arguments stay a list from end to end, so one that contains spaces needs no quoting in the
  // reply.
  resume.arguments = in.required<std::vector<std::string>>("arguments");
  resume.workingDirectory = in.required<std::string>("workingDirectory");
  resume.pathDirectories = in.required<std::vector<std::string>>("pathDirectories");
  return resume;
}

// Leaves `ok` false and sets no code, so `isUnknownRequest` judges this reply by its text. A
// message that begins with "看不懂的请求" would be taken for an unknown request.
AdminResponse AdminResponse::failure(std::string message) {
  AdminResponse response;
  response.error = std::move(message);
  return response;
}

// Marks the reply twice, by code and by the start of the text, so it can still be recognised by a
// reader that looks at the text alone.
AdminResponse AdminResponse::unknownRequest(std::string_view description) {
  AdminResponse response;
  response.error = std::string(unknownRequestPrefix) + std::string(description);
  response.code = std::string(unknownRequestCode);
  return response;
}

bool AdminResponse::isUnknownRequest() const {
  if (ok) {
    return false;
  }
  // A code, when present, decides alone: with any other code the reply is not an unknown request,
  // whatever its text says.
  if (code) {
    return *code == unknownRequestCode;
  }
  if (error) {
    // The prefix without its colon, as older daemons wrote it.
    constexpr std::string_view stem = "看不懂的请求";
    // The current prefix begins with the same characters, so texts with and without the colon both
    // match.
    return error->starts_with(stem);
  }
  return false;
}

Json AdminResponse::toJSON() const {
  return JSONObjectWriter()
      .set("ok", ok)
      .set("error", error)
      .set("status", status)
      .set("pairing", pairing)
      .set("phones", phones)
      .set("settings", settings)
      .set("phoneTasks", phoneTasks)
      .set("phoneTaskCounts", phoneTaskCounts)
      .set("resume", resume)
      .set("code", code)
      .take();
}

AdminResponse AdminResponse::fromJSON(const JSONReader &in) {
  AdminResponse response;
  // The only required member: `{"ok":true}` is a complete reply. A member added later should be
  // read as optional too, or replies from daemons that do not send it would stop decoding.
  response.ok = in.required<bool>("ok");
  response.error = in.optional<std::string>("error");
  response.status = in.optional<HostStatus>("status");
  response.pairing = in.optional<PairingInfo>("pairing");
  response.phones = in.optional<std::vector<PhoneInfo>>("phones");
  response.settings = in.optional<HostSettings>("settings");
  response.phoneTasks = in.optional<std::vector<PhoneTaskInfo>>("phoneTasks");
  response.phoneTaskCounts = in.optional<std::map<std::string, std::int64_t>>("phoneTaskCounts");
  response.resume = in.optional<ResumeInfo>("resume");
  response.code = in.optional<std::string>("code");
  return response;
}

std::string AdminResponse::encodeLine() const { return ProtocolJSON::encode(toJSON()); }

// Throws DecodingError on a malformed line, which `AdminClient::send` turns into an `io` failure.
AdminResponse AdminResponse::decodeLine(std::string_view line) {
  return ProtocolJSON::decode<AdminResponse>(line);
}

} // namespace kestro
