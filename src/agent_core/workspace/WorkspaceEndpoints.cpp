#include "agent_core/workspace/WorkspaceEndpoints.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agent_core/workspace/files/WorkspaceStreamingFile.hpp"
#include "protocol/codec/DecodingError.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"
#include "protocol/workspace/WorkspacePath.hpp"
#include "protocol/workspace/WorkspaceRequest.hpp"

namespace kestro {

namespace {

using Code = WorkspaceFailure::Code;
using Response = WorkspaceHTTPResponse;
using Opened = RemoteControlSealing::OpenedRequest;

Response plain(int status, std::string_view text) {
  return Response::text(status, std::string(text));
}

Response unsupported() { return plain(501, WorkspaceEndpoints::unsupportedText); }

std::span<const std::uint8_t> bytesOf(const std::string &text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The bytes of base64 text no longer than `limit` characters; `tooLarge` past it, `invalid`
// when it does not decode.
Bytes decodeBase64(const std::string &text, std::size_t limit) {
  if (text.size() > limit) {
    throw WorkspaceFailure(Code::tooLarge);
  }
  auto bytes = Base64URL::decode(text);
  if (!bytes) {
    throw WorkspaceFailure(Code::invalid);
  }
  return std::move(*bytes);
}

bool startsWith(const std::string &text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

Bytes sealedPacket(const RemoteControlSealing &sealing, const Opened &request, std::uint64_t index,
                   WorkspacePacket::Kind kind, std::span<const std::uint8_t> data) {
  const Bytes plaintext = WorkspacePacket::plaintext(kind, data);
  return sealing.sealPacket(plaintext, sealing.packetAAD(request, index));
}

// Closes the streamed file however the stream ends.
struct CloseOnExit {
  std::shared_ptr<WorkspaceStreamingFile> file;
  ~CloseOnExit() { file->close(); }
};

} // namespace

WorkspaceEndpoints::WorkspaceEndpoints(Parts parts) : parts_(std::move(parts)) {}

bool WorkspaceEndpoints::handles(const std::string &, const std::string &path) const {
  return path == WorkspacePath::status || path == WorkspacePath::arm || startsWith(path, "/fs/") ||
         (startsWith(path, "/term/") && path != WorkspacePath::termAttach);
}

bool WorkspaceEndpoints::handlesSocket(const std::string &path) const {
  return parts_.terminals && path == WorkspacePath::termAttach;
}

std::shared_ptr<WorkspaceSocketHandler>
WorkspaceEndpoints::openSocket(const std::string &path,
                               const std::map<std::string, std::string> &query,
                               std::shared_ptr<WorkspaceSocket> socket) const {
  if (!parts_.terminals || path != WorkspacePath::termAttach) {
    return nullptr;
  }
  auto id = query.find("id");
  auto nonce = query.find("cn");
  if (id == query.end() || nonce == query.end()) {
    return nullptr;
  }
  auto grant = parts_.sealing->terminalCipher(id->second, nonce->second);
  if (!grant) {
    return nullptr;
  }
  return parts_.terminals->attach(std::move(socket), id->second, std::move(grant->cipher),
                                  grant->generation, parts_.sealing, parts_.arm,
                                  parts_.terminalQueueLimit);
}

Response WorkspaceEndpoints::sealed(const std::string &json, const Opened *request) const {
  try {
    return Response::json(parts_.sealing->sealJSON(json, request));
  } catch (...) {
    return plain(403, noPairingText);
  }
}

template <typename T>
Response WorkspaceEndpoints::sealedValue(const T &value, const Opened &request) const {
  std::string json;
  try {
    json = ProtocolJSON::encode(value);
  } catch (...) {
    json = "{}";
  }
  return sealed(json, &request);
}

void WorkspaceEndpoints::gate() const {
  if (!parts_.arm->touch()) {
    throw WorkspaceFailure(Code::locked);
  }
}

Awaitable<Response> WorkspaceEndpoints::handle(WorkspaceHTTPRequest request) const {
  if (!parts_.sealing->isAvailable()) {
    co_return plain(403, noPairingText);
  }
  if (request.method == "GET" && request.path == WorkspacePath::status) {
    co_return sealed(ProtocolJSON::encode(parts_.status()), nullptr);
  }
  if (request.method != "POST") {
    co_return plain(405, methodNotAllowedText);
  }
  Opened opened;
  try {
    const std::string_view body(reinterpret_cast<const char *>(request.body.data()),
                                request.body.size());
    opened = parts_.sealing->openRequest(body, request.path);
  } catch (const RemoteControlSealing::Rejection &rejection) {
    co_return plain(rejection.which == RemoteControlSealing::Rejection::Case::busy ? 503 : 403,
                    rejection.which == RemoteControlSealing::Rejection::Case::busy ? busyText
                                                                                   : rejectedText);
  } catch (...) {
    co_return plain(403, rejectedText);
  }
  if (opened.path == WorkspacePath::status) {
    co_return sealedValue(parts_.status(), opened);
  }
  if (opened.path == WorkspacePath::arm) {
    bool on = false;
    try {
      on = opened.decode<WorkspaceRequest::Arm>().on;
    } catch (...) {
      on = false;
    }
    parts_.arm->set(on);
    co_return sealedValue(parts_.status(), opened);
  }
  if (!opened.channel) {
    co_return plain(403, rejectedText);
  }
  std::optional<WorkspaceFailure> failure;
  try {
    co_return co_await route(opened);
  } catch (const WorkspaceFailure &carried) {
    failure = carried;
  } catch (const DecodingError &) {
    failure = WorkspaceFailure(Code::invalid);
  } catch (...) {
    failure = WorkspaceFailure(Code::failed);
  }
  co_return sealed(WorkspaceReply::encodeFailure(*failure), &opened);
}

Awaitable<Response> WorkspaceEndpoints::route(const Opened &request) const {
  const std::string &path = request.path;
  if (startsWith(path, "/fs/upload/")) {
    co_return co_await routeUploads(request);
  }
  if (startsWith(path, "/fs/")) {
    co_return co_await routeFiles(request);
  }
  if (startsWith(path, "/term/")) {
    co_return co_await routeTerminals(request);
  }
  co_return unsupported();
}

Awaitable<Response> WorkspaceEndpoints::routeFiles(const Opened &request) const {
  const std::string &path = request.path;
  auto files = parts_.files;
  auto executor = parts_.executor;
  if (!files) {
    co_return unsupported();
  }
  if (path == WorkspacePath::fsList) {
    co_return co_await list(request);
  }
  if (path == WorkspacePath::fsRead) {
    co_return co_await read(request);
  }
  const bool known = path == WorkspacePath::fsWrite || path == WorkspacePath::fsMkdir ||
                     path == WorkspacePath::fsCreate || path == WorkspacePath::fsRename ||
                     path == WorkspacePath::fsTrash;
  if (!known) {
    co_return unsupported();
  }
  gate();
  if (path == WorkspacePath::fsWrite) {
    auto body = request.decode<WorkspaceRequest::Write>();
    auto content = decodeBase64(body.content, maxWriteContentText);
    auto job = [files, target = std::move(body.path), content = std::move(content),
                expect = body.expect] { return files->write(target, content, expect); };
    const auto stamp = co_await executor->run(std::move(job));
    co_return sealedValue(stamp, request);
  }
  if (path == WorkspacePath::fsRename) {
    auto body = request.decode<WorkspaceRequest::Rename>();
    auto job = [files, body] { files->rename(body.from, body.to); };
    co_await executor->run(std::move(job));
    co_return sealedValue(WorkspaceEmpty{}, request);
  }
  auto target = request.decode<WorkspaceRequest::Target>().path;
  std::function<void()> job;
  if (path == WorkspacePath::fsMkdir) {
    job = [files, target] { files->makeDirectory(target); };
  } else if (path == WorkspacePath::fsCreate) {
    job = [files, target] { files->createFile(target); };
  } else {
    job = [files, target] { files->trash(target); };
  }
  co_await executor->run(std::move(job));
  co_return sealedValue(WorkspaceEmpty{}, request);
}

Awaitable<Response> WorkspaceEndpoints::list(const Opened &request) const {
  auto files = parts_.files;
  auto git = parts_.git;
  auto body = request.decode<WorkspaceRequest::List>();
  auto job = [files, target = body.path, hidden = body.hidden.value_or(false)] {
    return files->list(target, hidden);
  };
  WorkspaceListing listing = co_await parts_.executor->run(std::move(job));
  if (git && !listing.path.empty()) {
    auto marks = co_await git->marks(listing.path);
    if (marks) {
      for (auto &entry : listing.entries) {
        auto found = marks->marks.find(entry.name);
        entry.git =
            found == marks->marks.end() ? std::nullopt : std::optional<std::string>(found->second);
      }
      listing.repoRoot = marks->repoRoot;
    }
  }
  co_return sealedValue(listing, request);
}

Awaitable<Response> WorkspaceEndpoints::read(const Opened &request) const {
  auto files = parts_.files;
  auto target = request.decode<WorkspaceRequest::Target>().path;
  auto job = [files, target] { return files->openForReading(target); };
  WorkspaceOpenedFile opened = co_await parts_.executor->run(std::move(job));
  auto file = std::make_shared<WorkspaceStreamingFile>(std::move(opened.handle));
  auto producer = [file, sealing = parts_.sealing, request, header = opened.header,
                   executor = parts_.executor](Response::Write write) -> Awaitable<void> {
    CloseOnExit closer{file};
    const std::string headerJSON = ProtocolJSON::encode(header);
    Bytes packet =
        sealedPacket(*sealing, request, 0, WorkspacePacket::Kind::header, bytesOf(headerJSON));
    const bool headerSent = co_await write(std::move(packet));
    if (!headerSent) {
      co_return;
    }
    std::uint64_t index = 1;
    std::int64_t total = 0;
    for (;;) {
      const bool cancelled = co_await isCancelled();
      if (cancelled) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      auto readJob = [file] { return file->read(readChunkBytes); };
      std::optional<Bytes> chunk = co_await executor->run(std::move(readJob));
      if (!chunk || chunk->empty()) {
        break;
      }
      total += static_cast<std::int64_t>(chunk->size());
      Bytes data = sealedPacket(*sealing, request, index, WorkspacePacket::Kind::data, *chunk);
      ++index;
      const bool sent = co_await write(std::move(data));
      if (!sent) {
        co_return;
      }
    }
    const std::string endJSON = ProtocolJSON::encode(WorkspaceReadEnd{total});
    Bytes end =
        sealedPacket(*sealing, request, index, WorkspacePacket::Kind::end, bytesOf(endJSON));
    co_await write(std::move(end));
  };
  co_return Response::stream(std::move(producer));
}

Awaitable<Response> WorkspaceEndpoints::routeUploads(const Opened &request) const {
  const std::string &path = request.path;
  auto uploads = parts_.uploads;
  auto executor = parts_.executor;
  const bool known = path == WorkspacePath::fsUploadBegin || path == WorkspacePath::fsUploadChunk ||
                     path == WorkspacePath::fsUploadCommit;
  if (!known || !uploads) {
    co_return unsupported();
  }
  gate();
  if (path == WorkspacePath::fsUploadBegin) {
    auto body = request.decode<WorkspaceRequest::UploadBegin>();
    auto job = [uploads, body] { return uploads->begin(body.dir, body.name, body.size); };
    std::string id = co_await executor->run(std::move(job));
    co_return sealedValue(WorkspaceUploadStarted{std::move(id)}, request);
  }
  if (path == WorkspacePath::fsUploadChunk) {
    auto body = request.decode<WorkspaceRequest::UploadChunk>();
    auto bytes = decodeBase64(body.bytes, maxUploadChunkText);
    auto job = [uploads, id = std::move(body.uploadId), offset = body.offset,
                bytes = std::move(bytes)] { return uploads->append(id, offset, bytes); };
    const std::int64_t received = co_await executor->run(std::move(job));
    co_return sealedValue(WorkspaceUploadProgress{received}, request);
  }
  auto body = request.decode<WorkspaceRequest::UploadCommit>();
  auto job = [uploads, id = std::move(body.uploadId)] { return uploads->commit(id); };
  std::string finalPath = co_await executor->run(std::move(job));
  co_return sealedValue(WorkspaceCommitted{std::move(finalPath)}, request);
}

Awaitable<Response> WorkspaceEndpoints::routeTerminals(const Opened &request) const {
  const std::string &path = request.path;
  auto terminals = parts_.terminals;
  if (!terminals) {
    co_return unsupported();
  }
  if (path == WorkspacePath::termList) {
    auto sessions = co_await terminals->list();
    co_return sealedValue(TerminalList{std::move(sessions)}, request);
  }
  if (path == WorkspacePath::termCreate) {
    gate();
    auto body = request.decode<WorkspaceRequest::TermCreate>();
    std::string id = co_await terminals->create(body.cwd, body.cols, body.rows);
    co_return sealedValue(TerminalCreated{std::move(id)}, request);
  }
  if (path == WorkspacePath::termClose) {
    auto body = request.decode<WorkspaceRequest::TermClose>();
    const auto exited = co_await terminals->isExited(body.id);
    if (exited != std::optional<bool>(true)) {
      gate();
    }
    co_await terminals->close(body.id);
    co_return sealedValue(WorkspaceEmpty{}, request);
  }
  co_return unsupported();
}

} // namespace kestro
