/*
 * Converts workspace replies to and from JSON and carries failures in the same kind of body.
 * encodeFailure wraps a WorkspaceFailure under a "failure" member, and throwCarriedFailure looks
 * for that member in a body and throws what it holds, so a failure encoded on one side surfaces as
 * an exception on the other. Unknown entry kinds and failure codes are mapped to a general value
 * instead of being refused.
 */
#include "protocol/WorkspaceReply.hpp"

#include <algorithm>

namespace kestro {

Json WorkspaceFileStamp::toJSON() const {
  return JSONObjectWriter().set("mtimeMs", mtimeMs).set("size", size).take();
}

WorkspaceFileStamp WorkspaceFileStamp::fromJSON(const JSONReader &in) {
  // Both members are 64-bit integers filled by position: the time goes first here, while
  // WorkspaceFileHeader starts with the size. A swap would compile.
  return {in.required<std::int64_t>("mtimeMs"), in.required<std::int64_t>("size")};
}

Json WorkspaceStatus::Display::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("x", x)
      .set("y", y)
      .set("width", width)
      .set("height", height)
      .take();
}

WorkspaceStatus::Display WorkspaceStatus::Display::fromJSON(const JSONReader &in) {
  return {in.required<std::uint32_t>("id"), in.required<std::int64_t>("x"),
          in.required<std::int64_t>("y"), in.required<std::int64_t>("width"),
          in.required<std::int64_t>("height")};
}

// Without a features list only "screen" counts as supported. An empty list is different: it
// supports nothing, not even "screen".
bool WorkspaceStatus::supports(std::string_view feature) const {
  if (!features) {
    return feature == "screen";
  }
  return std::find(features->begin(), features->end(), feature) != features->end();
}

Json WorkspaceStatus::toJSON() const {
  return JSONObjectWriter()
      .set("features", features)
      .set("armed", armed)
      .set("armedUntil", armedUntil)
      .set("home", home)
      .set("platform", platform)
      .set("accessibility", accessibility)
      .set("screenCapture", screenCapture)
      .set("secureInput", secureInput)
      .set("streaming", streaming)
      .set("frontmost", frontmost)
      .set("displays", displays)
      .take();
}

WorkspaceStatus WorkspaceStatus::fromJSON(const JSONReader &in) {
  WorkspaceStatus status;
  status.features = in.optional<std::vector<std::string>>("features");
  // Only armed has to be present; the other members stay empty when absent, so unknown can be told
  // from false.
  status.armed = in.required<bool>("armed");
  status.armedUntil = in.optional<std::int64_t>("armedUntil");
  status.home = in.optional<std::string>("home");
  status.platform = in.optional<std::string>("platform");
  status.accessibility = in.optional<bool>("accessibility");
  status.screenCapture = in.optional<bool>("screenCapture");
  status.secureInput = in.optional<bool>("secureInput");
  status.streaming = in.optional<bool>("streaming");
  status.frontmost = in.optional<std::string>("frontmost");
  status.displays = in.optional<std::vector<Display>>("displays");
  return status;
}

Json WorkspaceEntry::toJSON() const {
  return JSONObjectWriter()
      .set("name", name)
      .set("kind", kind)
      .set("link", link)
      .set("size", size)
      .set("mtimeMs", mtimeMs)
      .set("hidden", hidden)
      .set("git", git)
      .set("undecodable", undecodable)
      .take();
}

WorkspaceEntry WorkspaceEntry::fromJSON(const JSONReader &in) {
  WorkspaceEntry entry;
  entry.name = in.required<std::string>("name");
  // Read as text first, so that an unknown kind becomes other and the rest of the listing still
  // decodes. The received text is not kept, so writing the entry again gives other.
  entry.kind = fromWire<Kind>(in.required<std::string>("kind")).value_or(Kind::other);
  entry.link = in.optional<bool>("link");
  entry.size = in.optional<std::int64_t>("size");
  entry.mtimeMs = in.required<std::int64_t>("mtimeMs");
  entry.hidden = in.optional<bool>("hidden");
  entry.git = in.optional<std::string>("git");
  entry.undecodable = in.optional<bool>("undecodable");
  return entry;
}

// Covers the same eight members as toJSON; a hashed member must also count in equality.
std::size_t WorkspaceEntry::hashValue() const {
  return WireHasher()
      .add(name)
      .add(kind)
      .add(link)
      .add(size)
      .add(mtimeMs)
      .add(hidden)
      .add(git)
      .add(undecodable)
      .value();
}

Json WorkspaceListing::toJSON() const {
  return JSONObjectWriter()
      .set("path", path)
      .set("entries", entries)
      .set("truncated", truncated)
      .set("repoRoot", repoRoot)
      .take();
}

WorkspaceListing WorkspaceListing::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("path"), in.required<std::vector<WorkspaceEntry>>("entries"),
          in.optional<bool>("truncated"), in.optional<std::string>("repoRoot")};
}

Json WorkspaceFileHeader::toJSON() const {
  return JSONObjectWriter()
      .set("size", size)
      .set("mtimeMs", mtimeMs)
      .set("contentType", contentType)
      .take();
}

WorkspaceFileHeader WorkspaceFileHeader::fromJSON(const JSONReader &in) {
  return {in.required<std::int64_t>("size"), in.required<std::int64_t>("mtimeMs"),
          in.optional<std::string>("contentType")};
}

Json WorkspaceReadEnd::toJSON() const { return JSONObjectWriter().set("size", size).take(); }

WorkspaceReadEnd WorkspaceReadEnd::fromJSON(const JSONReader &in) {
  return {in.required<std::int64_t>("size")};
}

Json WorkspaceUploadStarted::toJSON() const {
  return JSONObjectWriter().set("uploadId", uploadId).take();
}

WorkspaceUploadStarted WorkspaceUploadStarted::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("uploadId")};
}

Json WorkspaceUploadProgress::toJSON() const {
  return JSONObjectWriter().set("received", received).take();
}

WorkspaceUploadProgress WorkspaceUploadProgress::fromJSON(const JSONReader &in) {
  return {in.required<std::int64_t>("received")};
}

Json WorkspaceCommitted::toJSON() const { return JSONObjectWriter().set("path", path).take(); }

WorkspaceCommitted WorkspaceCommitted::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("path")};
}

Json WorkspaceEmpty::toJSON() const { return Json::object(); }

WorkspaceEmpty WorkspaceEmpty::fromJSON(const JSONReader &in) {
  // The result is dropped, as this reply has no members to take from it.
  in.object();
  return {};
}

namespace {
// Builds the exception message: a detail of "disk full" adds " (disk full)" after the code's wire
// text, and no detail adds nothing.
std::string describe(WorkspaceFailure::Code code, const std::optional<std::string> &detail) {
  std::string text = "workspace failure: " + std::string(toWire(code));
  if (detail) {
    text += " (" + *detail + ")";
  }
  return text;
}
} // namespace

// The base is initialized first, so describe reads detail before it is moved into the member.
// Inside the initializers these names mean the parameters.
WorkspaceFailure::WorkspaceFailure(Code code, std::optional<std::string> detail,
                                   std::optional<WorkspaceFileStamp> current)
    : Error(describe(code, detail)), code(code), detail(std::move(detail)),
      current(std::move(current)) {}

std::size_t WorkspaceFailure::hashValue() const {
  return WireHasher().add(code).add(detail).add(current).value();
}

Json WorkspaceFailure::toJSON() const {
  return JSONObjectWriter().set("code", code).set("detail", detail).set("current", current).take();
}

WorkspaceFailure WorkspaceFailure::fromJSON(const JSONReader &in) {
  // An unknown code reads as failed, so it still arrives as a failure with its detail; the member
  // itself remains required.
  auto code = fromWire<Code>(in.required<std::string>("code")).value_or(Code::failed);
  return WorkspaceFailure(code, in.optional<std::string>("detail"),
                          in.optional<WorkspaceFileStamp>("current"));
}

namespace WorkspaceReply {

std::string encodeFailure(const WorkspaceFailure &failure) noexcept {
  try {
    Json body = Json::object();
    body["failure"] = failure.toJSON();
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw, and the code and detail would be lost to the fallback.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // An exception must not leave this noexcept function, so the caller gets a fixed body instead.
    return std::string(fallbackFailureBody);
  }
}

namespace detail {

// Returns only when the body carries no failure: text that is not JSON, a value that is not an
// object, such as [1], or an object without the member, such as {}. Otherwise it throws, so a
// normal return leaves the body to be read as a reply.
void throwCarriedFailure(std::string_view body) {
  Json probe;
  try {
    probe = ProtocolJSON::parse(body);
  } catch (const DecodingError &) {
    return;
  }
  if (!probe.is_object()) {
    return;
  }
  auto member = probe.find("failure");
  if (member == probe.end()) {
    return;
  }
  std::optional<WorkspaceFailure> carried;
  try {
    carried = ProtocolJSON::decodeValue<WorkspaceFailure>(*member);
  } catch (const DecodingError &) {
    // A failure member that cannot be read still counts as a failure and must not pass for a
    // reply. {"failure":{}} ends up here because its code is missing.
    throw WorkspaceFailure(WorkspaceFailure::Code::failed, "malformed failure");
  }
  throw *carried;
}

} // namespace detail
} // namespace WorkspaceReply
} // namespace kestro
