#include "protocol/workspace/WorkspaceReply.hpp"

#include <algorithm>

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

BOOST_DESCRIBE_STRUCT(WorkspaceFileStamp, (), (mtimeMs, size))

std::size_t WorkspaceFileStamp::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceFileStamp::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceFileStamp WorkspaceFileStamp::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceFileStamp>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceStatus::Display, (), (id, x, y, width, height))

std::size_t WorkspaceStatus::Display::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceStatus::Display::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceStatus::Display WorkspaceStatus::Display::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceStatus::Display>(in);
}

bool WorkspaceStatus::supports(std::string_view feature) const {
  if (!features) {
    return feature == "screen";
  }
  return std::find(features->begin(), features->end(), feature) != features->end();
}

BOOST_DESCRIBE_STRUCT(WorkspaceStatus, (),
                      (features, armed, armedUntil, home, platform, accessibility, screenCapture,
                       secureInput, streaming, frontmost, displays))

std::size_t WorkspaceStatus::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceStatus::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceStatus WorkspaceStatus::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceStatus>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceEntry, (),
                      (name, kind, link, size, mtimeMs, hidden, git, undecodable))

std::size_t WorkspaceEntry::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceEntry::toJSON() const { return RecordFields::toJSON(*this); }

// Read by hand: a kind this side does not know reads as `other` instead of failing the listing.
WorkspaceEntry WorkspaceEntry::fromJSON(const JSONReader &in) {
  WorkspaceEntry entry;
  entry.name = in.required<std::string>("name");
  entry.kind = fromWire<Kind>(in.required<std::string>("kind")).value_or(Kind::other);
  entry.link = in.optional<bool>("link");
  entry.size = in.optional<std::int64_t>("size");
  entry.mtimeMs = in.required<std::int64_t>("mtimeMs");
  entry.hidden = in.optional<bool>("hidden");
  entry.git = in.optional<std::string>("git");
  entry.undecodable = in.optional<bool>("undecodable");
  return entry;
}

BOOST_DESCRIBE_STRUCT(WorkspaceListing, (), (path, entries, truncated, repoRoot))

std::size_t WorkspaceListing::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceListing::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceListing WorkspaceListing::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceListing>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceFileHeader, (), (size, mtimeMs, contentType))

std::size_t WorkspaceFileHeader::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceFileHeader::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceFileHeader WorkspaceFileHeader::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceFileHeader>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceReadEnd, (), (size))

std::size_t WorkspaceReadEnd::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceReadEnd::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceReadEnd WorkspaceReadEnd::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceReadEnd>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceUploadStarted, (), (uploadId))

std::size_t WorkspaceUploadStarted::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceUploadStarted::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceUploadStarted WorkspaceUploadStarted::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceUploadStarted>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceUploadProgress, (), (received))

std::size_t WorkspaceUploadProgress::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceUploadProgress::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceUploadProgress WorkspaceUploadProgress::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceUploadProgress>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceCommitted, (), (path))

std::size_t WorkspaceCommitted::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceCommitted::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceCommitted WorkspaceCommitted::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceCommitted>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceEmpty, (), ())

std::size_t WorkspaceEmpty::hashValue() const { return RecordFields::hash(*this); }

Json WorkspaceEmpty::toJSON() const { return RecordFields::toJSON(*this); }

WorkspaceEmpty WorkspaceEmpty::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<WorkspaceEmpty>(in);
}

namespace {
std::string describe(WorkspaceFailure::Code code, const std::optional<std::string> &detail) {
  std::string text = "workspace failure: " + std::string(toWire(code));
  if (detail) {
    text += " (" + *detail + ")";
  }
  return text;
}
} // namespace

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
  auto code = fromWire<Code>(in.required<std::string>("code")).value_or(Code::failed);
  return WorkspaceFailure(code, in.optional<std::string>("detail"),
                          in.optional<WorkspaceFileStamp>("current"));
}

namespace WorkspaceReply {

std::string encodeFailure(const WorkspaceFailure &failure) noexcept {
  try {
    Json body = Json::object();
    body["failure"] = failure.toJSON();
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return std::string(fallbackFailureBody);
  }
}

namespace detail {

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
    throw WorkspaceFailure(WorkspaceFailure::Code::failed, "malformed failure");
  }
  throw *carried;
}

} // namespace detail
} // namespace WorkspaceReply
} // namespace kestro
