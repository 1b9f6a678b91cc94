#include "protocol/workspace/TerminalSessionInfo.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

BOOST_DESCRIBE_STRUCT(TerminalSessionInfo::Exit, (), (code))

std::size_t TerminalSessionInfo::Exit::hashValue() const { return RecordFields::hash(*this); }

Json TerminalSessionInfo::Exit::toJSON() const { return RecordFields::toJSON(*this); }

TerminalSessionInfo::Exit TerminalSessionInfo::Exit::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<TerminalSessionInfo::Exit>(in);
}

BOOST_DESCRIBE_STRUCT(TerminalSessionInfo, (), (id, title, cwd, cols, rows, createdAt, exited))

std::size_t TerminalSessionInfo::hashValue() const { return RecordFields::hash(*this); }

Json TerminalSessionInfo::toJSON() const { return RecordFields::toJSON(*this); }

TerminalSessionInfo TerminalSessionInfo::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<TerminalSessionInfo>(in);
}

BOOST_DESCRIBE_STRUCT(TerminalList, (), (sessions))

std::size_t TerminalList::hashValue() const { return RecordFields::hash(*this); }

Json TerminalList::toJSON() const { return RecordFields::toJSON(*this); }

TerminalList TerminalList::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<TerminalList>(in);
}

BOOST_DESCRIBE_STRUCT(TerminalCreated, (), (id))

std::size_t TerminalCreated::hashValue() const { return RecordFields::hash(*this); }

Json TerminalCreated::toJSON() const { return RecordFields::toJSON(*this); }

TerminalCreated TerminalCreated::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<TerminalCreated>(in);
}

} // namespace kestro
