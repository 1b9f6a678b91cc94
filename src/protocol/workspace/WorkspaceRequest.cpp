#include "protocol/workspace/WorkspaceRequest.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

using R = WorkspaceRequest;

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::List, (), (path, hidden))

std::size_t R::List::hashValue() const { return RecordFields::hash(*this); }

Json R::List::toJSON() const { return RecordFields::toJSON(*this); }

R::List R::List::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<R::List>(in); }

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::Target, (), (path))

std::size_t R::Target::hashValue() const { return RecordFields::hash(*this); }

Json R::Target::toJSON() const { return RecordFields::toJSON(*this); }

R::Target R::Target::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<R::Target>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::Write, (), (path, content, expect))

std::size_t R::Write::hashValue() const { return RecordFields::hash(*this); }

Json R::Write::toJSON() const { return RecordFields::toJSON(*this); }

R::Write R::Write::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<R::Write>(in); }

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::Rename, (), (from, to))

std::size_t R::Rename::hashValue() const { return RecordFields::hash(*this); }

Json R::Rename::toJSON() const { return RecordFields::toJSON(*this); }

R::Rename R::Rename::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<R::Rename>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::UploadBegin, (), (dir, name, size))

std::size_t R::UploadBegin::hashValue() const { return RecordFields::hash(*this); }

Json R::UploadBegin::toJSON() const { return RecordFields::toJSON(*this); }

R::UploadBegin R::UploadBegin::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<R::UploadBegin>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::UploadChunk, (), (uploadId, offset, bytes))

std::size_t R::UploadChunk::hashValue() const { return RecordFields::hash(*this); }

Json R::UploadChunk::toJSON() const { return RecordFields::toJSON(*this); }

R::UploadChunk R::UploadChunk::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<R::UploadChunk>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::UploadCommit, (), (uploadId))

std::size_t R::UploadCommit::hashValue() const { return RecordFields::hash(*this); }

Json R::UploadCommit::toJSON() const { return RecordFields::toJSON(*this); }

R::UploadCommit R::UploadCommit::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<R::UploadCommit>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::Arm, (), (on))

std::size_t R::Arm::hashValue() const { return RecordFields::hash(*this); }

Json R::Arm::toJSON() const { return RecordFields::toJSON(*this); }

R::Arm R::Arm::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<R::Arm>(in); }

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::TermCreate, (), (cwd, cols, rows))

std::size_t R::TermCreate::hashValue() const { return RecordFields::hash(*this); }

Json R::TermCreate::toJSON() const { return RecordFields::toJSON(*this); }

R::TermCreate R::TermCreate::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<R::TermCreate>(in);
}

BOOST_DESCRIBE_STRUCT(WorkspaceRequest::TermClose, (), (id))

std::size_t R::TermClose::hashValue() const { return RecordFields::hash(*this); }

Json R::TermClose::toJSON() const { return RecordFields::toJSON(*this); }

R::TermClose R::TermClose::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<R::TermClose>(in);
}

} // namespace kestro
