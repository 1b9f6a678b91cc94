/*
 * Converts the payloads of workspace requests to JSON objects and back, one toJSON and fromJSON
 * pair per payload. The two halves of a pair meet only through their key strings, so a key renamed
 * in one must be renamed in the other. Reading fills the struct by position from a braced list,
 * which ties the order of the reads to the order of the struct's members.
 */
#include "protocol/WorkspaceRequest.hpp"

namespace kestro {

using R = WorkspaceRequest;

Json R::List::toJSON() const {
  return JSONObjectWriter().set("path", path).set("hidden", hidden).take();
}

// Only "path" is demanded; "hidden" is read as optional, so a request may omit it.
R::List R::List::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("path"), in.optional<bool>("hidden")};
}

Json R::Target::toJSON() const { return JSONObjectWriter().set("path", path).take(); }

R::Target R::Target::fromJSON(const JSONReader &in) { return {in.required<std::string>("path")}; }

Json R::Write::toJSON() const {
  return JSONObjectWriter().set("path", path).set("content", content).set("expect", expect).take();
}

// "expect" is the one optional key here, so a write can come without a stamp. Path and content are
// both strings, so swapping the two reads would still compile.
R::Write R::Write::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("path"), in.required<std::string>("content"),
          in.optional<WorkspaceFileStamp>("expect")};
}

Json R::Rename::toJSON() const { return JSONObjectWriter().set("from", from).set("to", to).take(); }

// Both members are strings: reversed reads would compile and turn a rename of a to b into b to a.
R::Rename R::Rename::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("from"), in.required<std::string>("to")};
}

Json R::UploadBegin::toJSON() const {
  return JSONObjectWriter().set("dir", dir).set("name", name).set("size", size).take();
}

R::UploadBegin R::UploadBegin::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("dir"), in.required<std::string>("name"),
          in.required<std::int64_t>("size")};
}

Json R::UploadChunk::toJSON() const {
  return JSONObjectWriter()
      .set("uploadId", uploadId)
      .set("offset", offset)
      .set("bytes", bytes)
      .take();
}

R::UploadChunk R::UploadChunk::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("uploadId"), in.required<std::int64_t>("offset"),
          in.required<std::string>("bytes")};
}

// Carries the id alone; size and offsets travel in the begin and chunk payloads.
Json R::UploadCommit::toJSON() const { return JSONObjectWriter().set("uploadId", uploadId).take(); }

R::UploadCommit R::UploadCommit::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("uploadId")};
}

Json R::Arm::toJSON() const { return JSONObjectWriter().set("on", on).take(); }

R::Arm R::Arm::fromJSON(const JSONReader &in) { return {in.required<bool>("on")}; }

Json R::TermCreate::toJSON() const {
  return JSONObjectWriter().set("cwd", cwd).set("cols", cols).set("rows", rows).take();
}

// Columns come before rows, and as both are 64-bit integers the compiler can't catch a swap.
R::TermCreate R::TermCreate::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("cwd"), in.required<std::int64_t>("cols"),
          in.required<std::int64_t>("rows")};
}

Json R::TermClose::toJSON() const { return JSONObjectWriter().set("id", id).take(); }

R::TermClose R::TermClose::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("id")};
}

} // namespace kestro
