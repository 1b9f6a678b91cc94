/*
 * Converts terminal session records, lists of them and the id of a created terminal to and from
 * JSON. The readers fill their structs by position, and a braced list is evaluated left to right,
 * so members are read in the order written.
 */
#include "protocol/TerminalSessionInfo.hpp"

namespace kestro {

Json TerminalSessionInfo::Exit::toJSON() const {
  return JSONObjectWriter().set("code", code).take();
}

TerminalSessionInfo::Exit TerminalSessionInfo::Exit::fromJSON(const JSONReader &in) {
  return {in.required<std::int32_t>("code")};
}

Json TerminalSessionInfo::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("title", title)
      .set("cwd", cwd)
      .set("cols", cols)
      .set("rows", rows)
      .set("createdAt", createdAt)
      .set("exited", exited)
      .take();
}

// The order must follow that of the struct's members: cols, rows and createdAt are read as one
// type, so a swap would compile unnoticed. A session without "exited" leaves that optional empty.
TerminalSessionInfo TerminalSessionInfo::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("id"),    in.required<std::string>("title"),
          in.required<std::string>("cwd"),   in.required<std::int64_t>("cols"),
          in.required<std::int64_t>("rows"), in.required<std::int64_t>("createdAt"),
          in.optional<Exit>("exited")};
}

Json TerminalList::toJSON() const { return JSONObjectWriter().set("sessions", sessions).take(); }

TerminalList TerminalList::fromJSON(const JSONReader &in) {
  return {in.required<std::vector<TerminalSessionInfo>>("sessions")};
}

Json TerminalCreated::toJSON() const { return JSONObjectWriter().set("id", id).take(); }

TerminalCreated TerminalCreated::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("id")};
}

} // namespace kestro
