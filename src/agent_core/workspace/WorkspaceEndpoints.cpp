/*
 * Serves the workspace's files, uploads and terminals over HTTP requests whose bodies are sealed.
 * The constructor builds a route table from the services present; handle opens the body, finds the
 * route, enforces what it needs and awaits its handler. Refusals made before the channel is
 * established are plain text, while results and handler failures are sealed to the request they
 * answer. File and upload work runs as jobs on the shared executor, and terminal calls are awaited
 * directly. The terminal socket takes a separate way in, through openSocket. Handlers use this
 * object after they resume, so it must outlive its requests.
 */
#include "agent_core/workspace/WorkspaceEndpoints.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>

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

// The span only borrows the text, so the string must outlive every use of it.
std::span<const std::uint8_t> bytesOf(const std::string &text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The bytes of base64 text no longer than `limit` characters; `tooLarge` past it, `invalid`
// when it does not decode.
Bytes decodeBase64(const std::string &text, std::size_t limit) {
  // The length is checked before decoding, so an oversized text costs no decoding work.
  if (text.size() > limit) {
    throw WorkspaceFailure(Code::tooLarge);
  }
  auto bytes = Base64URL::decode(text);
  if (!bytes) {
    throw WorkspaceFailure(Code::invalid);
  }
  return std::move(*bytes);
}

// Paths below these belong to the channel even where no route serves them (they answer 501
// "unsupported"); the terminal socket's path is the one exception.
constexpr std::array<std::string_view, 2> ownedFolders{"/fs/", "/term/"};

// The packet's index enters its AAD together with the request, which ties the packet to one place
// in one reply. The caller must therefore number packets from 0 without a gap or a repeat.
Bytes sealedPacket(const RemoteControlSealing &sealing, const Opened &request, std::uint64_t index,
                   WorkspacePacket::Kind kind, std::span<const std::uint8_t> data) {
  const Bytes plaintext = WorkspacePacket::plaintext(kind, data);
  return sealing.sealPacket(plaintext, sealing.packetAAD(request, index));
}

// Closes the streamed file however the stream ends.
struct CloseOnExit {
  // Must not be null, since the destructor calls close without a test.
  std::shared_ptr<WorkspaceStreamingFile> file;
  ~CloseOnExit() { file->close(); }
};

} // namespace

// A route is entered only when its service exists, so handlers use their service without a null
// test and handle answers 501 for the rest. Status is listed twice: GET needs no sealed request,
// POST does.
WorkspaceEndpoints::WorkspaceEndpoints(Parts parts) : parts_(std::move(parts)) {
  using Self = WorkspaceEndpoints;
  using Path = WorkspacePath;
  routes_ = {
      {"GET", Path::status, Needs::nothing, &Self::plainStatus},
      {"POST", Path::status, Needs::request, &Self::status},
      {"POST", Path::arm, Needs::request, &Self::setArm},
  };
  // Listing and reading need only the channel; each route that changes the disk needs the arm as
  // well.
  if (parts_.files) {
    routes_.insert(routes_.end(), {
                                      {"POST", Path::fsList, Needs::channel, &Self::list},
                                      {"POST", Path::fsRead, Needs::channel, &Self::read},
                                      {"POST", Path::fsWrite, Needs::arming, &Self::write},
                                      {"POST", Path::fsMkdir, Needs::arming, &Self::makeDirectory},
                                      {"POST", Path::fsCreate, Needs::arming, &Self::createFile},
                                      {"POST", Path::fsRename, Needs::arming, &Self::rename},
                                      {"POST", Path::fsTrash, Needs::arming, &Self::trash},
                                  });
  }
  // Each step passes the gate by itself, so an upload begun while armed is stopped at its next
  // chunk or at its commit once the gate refuses.
  if (parts_.uploads) {
    routes_.insert(routes_.end(),
                   {
                       {"POST", Path::fsUploadBegin, Needs::arming, &Self::beginUpload},
                       {"POST", Path::fsUploadChunk, Needs::arming, &Self::appendUpload},
                       {"POST", Path::fsUploadCommit, Needs::arming, &Self::commitUpload},
                   });
  }
  if (parts_.terminals) {
    // Closing needs the arm only while the terminal still runs, which its handler decides.
    routes_.insert(routes_.end(),
                   {
                       {"POST", Path::termList, Needs::channel, &Self::listTerminals},
                       {"POST", Path::termCreate, Needs::arming, &Self::createTerminal},
                       {"POST", Path::termClose, Needs::channel, &Self::closeTerminal},
                   });
  }
}

// Method and path must both match exactly. The pointer leads into routes_, which is filled in the
// constructor and left alone by the methods here.
const WorkspaceEndpoints::Route *WorkspaceEndpoints::find(std::string_view method,
                                                          std::string_view path) const {
  for (const Route &route : routes_) {
    if (route.method == method && route.path == path) {
      return &route;
    }
  }
  return nullptr;
}

// The method is ignored on purpose of the answer: a GET to a served path is still claimed here,
// and handle then replies 405. The socket's path is ruled out first because the folder test would
// otherwise claim it.
bool WorkspaceEndpoints::handles(const std::string &, const std::string &path) const {
  if (path == WorkspacePath::termAttach) {
    return false;
  }
  const auto served = [&](const Route &route) { return route.path == path; };
  const auto owned = [&](std::string_view folder) { return path.starts_with(folder); };
  return std::ranges::any_of(routes_, served) || std::ranges::any_of(ownedFolders, owned);
}

bool WorkspaceEndpoints::handlesSocket(const std::string &path) const {
  return parts_.terminals && path == WorkspacePath::termAttach;
}

std::shared_ptr<WorkspaceSocketHandler>
WorkspaceEndpoints::openSocket(const std::string &path,
                               const std::map<std::string, std::string> &query,
                               std::shared_ptr<WorkspaceSocket> socket) const {
  // The test of handlesSocket is repeated, so a call without asking first is still refused. Null
  // is also the answer when "id" or "cn" is absent from the query or the sealing grants no cipher
  // for the pair.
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
  // The terminal service receives the cipher and its generation together with the sealing and the
  // arm, because traffic on the socket no longer passes through handle and its gate.
  return parts_.terminals->attach(std::move(socket), id->second, std::move(grant->cipher),
                                  grant->generation, parts_.sealing, parts_.arm,
                                  parts_.terminalQueueLimit);
}

// Sealing can fail although handle found it available, since a handler may have been suspended in
// between. The reply is then a plain 403 and never the unsealed JSON. A null request is for the
// status that answers no sealed request.
Response WorkspaceEndpoints::sealed(const std::string &json, const Opened *request) const {
  try {
    return Response::json(parts_.sealing->sealJSON(json, request));
  } catch (...) {
    return plain(403, noPairingText);
  }
}

// By the time a value is encoded the handler's work is done, so an encoding failure becomes an
// empty object instead of an exception that would report completed work as failed.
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

// Refuses by throwing, so it must be called where handle's try block can turn the failure into a
// sealed reply; closeTerminal relies on that too.
void WorkspaceEndpoints::gate() const {
  if (!parts_.arm->touch()) {
    throw WorkspaceFailure(Code::locked);
  }
}

Awaitable<Response> WorkspaceEndpoints::handle(WorkspaceHTTPRequest request) const {
  if (!parts_.sealing->isAvailable()) {
    co_return plain(403, noPairingText);
  }
  // Such a route runs before any body is opened and receives an empty request, so its handler must
  // not read from it.
  if (const Route *route = find(request.method, request.path);
      route && route->needs == Needs::nothing) {
    const Opened none;
    co_return co_await (this->*route->handler)(none);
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
    // Only a busy sealing gets its own status, 503. Other failures to open share one 403 text, so
    // the reply does not tell which check failed.
    co_return plain(rejection.which == RemoteControlSealing::Rejection::Case::busy ? 503 : 403,
                    rejection.which == RemoteControlSealing::Rejection::Case::busy ? busyText
                                                                                   : rejectedText);
  } catch (...) {
    co_return plain(403, rejectedText);
  }
  // The route is chosen by the path of the opened request, not by that of the HTTP request.
  // Handlers take the opened request by reference; it lives in this coroutine's frame, which waits
  // for them.
  const Route *route = find("POST", opened.path);
  if (route && route->needs == Needs::request) {
    co_return co_await (this->*route->handler)(opened);
  }
  // This comes before the test for a missing route, so a request without a channel gets the same
  // 403 whether or not the path is served.
  if (!opened.channel) {
    co_return plain(403, rejectedText);
  }
  if (!route) {
    co_return unsupported();
  }
  // From here on a failure is answered inside the channel. The gate stands within the try for that
  // reason: a refusal becomes a sealed "locked" failure, and the handler does not run.
  std::optional<WorkspaceFailure> failure;
  try {
    if (route->needs == Needs::arming) {
      gate();
    }
    co_return co_await (this->*route->handler)(opened);
  } catch (const WorkspaceFailure &carried) {
    failure = carried;
  } catch (const DecodingError &) {
    failure = WorkspaceFailure(Code::invalid);
  } catch (...) {
    failure = WorkspaceFailure(Code::failed);
  }
  co_return sealed(WorkspaceReply::encodeFailure(*failure), &opened);
}

Awaitable<Response> WorkspaceEndpoints::plainStatus(const Opened &) const {
  co_return sealed(ProtocolJSON::encode(parts_.status()), nullptr);
}

Awaitable<Response> WorkspaceEndpoints::status(const Opened &request) const {
  co_return sealedValue(parts_.status(), request);
}

// A body that does not decode switches the arm off instead of leaving it as it was. The route does
// not pass the gate, since it is the one that opens it. The arm is set before the status is taken,
// so the reply shows the new state.
Awaitable<Response> WorkspaceEndpoints::setArm(const Opened &request) const {
  bool on = false;
  try {
    on = request.decode<WorkspaceRequest::Arm>().on;
  } catch (...) {
    on = false;
  }
  parts_.arm->set(on);
  co_return sealedValue(parts_.status(), request);
}

// The content is decoded before the job is made, so an oversized or malformed body fails without
// reaching the file service. The job owns copies of all it needs and depends on neither this
// object nor the request.
Awaitable<Response> WorkspaceEndpoints::write(const Opened &request) const {
  auto files = parts_.files;
  auto body = request.decode<WorkspaceRequest::Write>();
  auto content = decodeBase64(body.content, maxWriteContentText);
  auto job = [files, target = std::move(body.path), content = std::move(content),
              expect = body.expect] { return files->write(target, content, expect); };
  const auto stamp = co_await parts_.executor->run(std::move(job));
  co_return sealedValue(stamp, request);
}

Awaitable<Response> WorkspaceEndpoints::rename(const Opened &request) const {
  auto files = parts_.files;
  auto body = request.decode<WorkspaceRequest::Rename>();
  auto job = [files, body] { files->rename(body.from, body.to); };
  co_await parts_.executor->run(std::move(job));
  co_return sealedValue(WorkspaceEmpty{}, request);
}

Awaitable<Response> WorkspaceEndpoints::makeDirectory(const Opened &request) const {
  co_return co_await onTarget(request, &WorkspaceFileAccess::makeDirectory);
}

Awaitable<Response> WorkspaceEndpoints::createFile(const Opened &request) const {
  co_return co_await onTarget(request, &WorkspaceFileAccess::createFile);
}

Awaitable<Response> WorkspaceEndpoints::trash(const Opened &request) const {
  co_return co_await onTarget(request, &WorkspaceFileAccess::trash);
}

// The shared body of the handlers that change one path and return nothing; the member pointer
// picks the change. The shared pointer is dereferenced first because it offers no ->* operator.
Awaitable<Response>
WorkspaceEndpoints::onTarget(const Opened &request,
                             void (WorkspaceFileAccess::*change)(const std::string &)) const {
  auto files = parts_.files;
  auto target = request.decode<WorkspaceRequest::Target>().path;
  auto job = [files, target, change] { ((*files).*change)(target); };
  co_await parts_.executor->run(std::move(job));
  co_return sealedValue(WorkspaceEmpty{}, request);
}

Awaitable<Response> WorkspaceEndpoints::list(const Opened &request) const {
  auto files = parts_.files;
  auto git = parts_.git;
  auto body = request.decode<WorkspaceRequest::List>();
  // A request that leaves out the hidden flag is treated as asking without hidden entries.
  auto job = [files, target = body.path, hidden = body.hidden.value_or(false)] {
    return files->list(target, hidden);
  };
  WorkspaceListing listing = co_await parts_.executor->run(std::move(job));
  // Git marks are an addition: without the service, or when it returns none, the listing goes out
  // as it is. They are fetched for the path the listing reports and matched by entry name. With a
  // mark for "a.txt" alone, "b.txt" beside it gets none.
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

// The file is opened before the reply is formed, so a failure to open still becomes a sealed
// failure. Once the stream has begun, an error can only cut it short.
Awaitable<Response> WorkspaceEndpoints::read(const Opened &request) const {
  auto files = parts_.files;
  auto target = request.decode<WorkspaceRequest::Target>().path;
  auto job = [files, target] { return files->openForReading(target); };
  WorkspaceOpenedFile opened = co_await parts_.executor->run(std::move(job));
  auto file = std::make_shared<WorkspaceStreamingFile>(std::move(opened.handle));
  // The producer is handed to the response and can run after this handler and handle have
  // returned. It therefore owns the file, the sealing, the executor and a copy of the request, and
  // does not touch this object.
  auto producer = [file, sealing = parts_.sealing, request, header = opened.header,
                   executor = parts_.executor](Response::Write write) -> Awaitable<void> {
    // Declared before the first write so that each way out below, an early return or an exception,
    // closes the file.
    CloseOnExit closer{file};
    const std::string headerJSON = ProtocolJSON::encode(header);
    Bytes packet =
        sealedPacket(*sealing, request, 0, WorkspacePacket::Kind::header, bytesOf(headerJSON));
    const bool headerSent = co_await write(std::move(packet));
    if (!headerSent) {
      co_return;
    }
    // Index 0 went to the header. A file read in three chunks is sent as header 0, data 1 to 3 and
    // end 4; an empty file as header 0 and end 1 with a total of 0.
    std::uint64_t index = 1;
    std::int64_t total = 0;
    for (;;) {
      // Cancellation is looked for once per chunk. Throwing skips the end packet, so a cut stream
      // can be told from a complete one.
      const bool cancelled = co_await isCancelled();
      if (cancelled) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      auto readJob = [file] { return file->read(readChunkBytes); };
      std::optional<Bytes> chunk = co_await executor->run(std::move(readJob));
      // No chunk and an empty chunk both mean the end of the file.
      if (!chunk || chunk->empty()) {
        break;
      }
      // Counts the file's own bytes before sealing; the end packet carries the sum, against which
      // the receiver can compare what it got.
      total += static_cast<std::int64_t>(chunk->size());
      Bytes data = sealedPacket(*sealing, request, index, WorkspacePacket::Kind::data, *chunk);
      ++index;
      // A false result ends the stream at once, with no further reads and no end packet.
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

// The id returned here is what the later chunk and commit requests must name.
Awaitable<Response> WorkspaceEndpoints::beginUpload(const Opened &request) const {
  auto uploads = parts_.uploads;
  auto body = request.decode<WorkspaceRequest::UploadBegin>();
  auto job = [uploads, body] { return uploads->begin(body.dir, body.name, body.size); };
  std::string id = co_await parts_.executor->run(std::move(job));
  co_return sealedValue(WorkspaceUploadStarted{std::move(id)}, request);
}

// The offset comes from the client and goes to the upload service unchanged; the reply carries the
// count which that service returns. Bytes that do not decode fail before the service is called.
Awaitable<Response> WorkspaceEndpoints::appendUpload(const Opened &request) const {
  auto uploads = parts_.uploads;
  auto body = request.decode<WorkspaceRequest::UploadChunk>();
  auto bytes = decodeBase64(body.bytes, maxUploadChunkText);
  auto job = [uploads, id = std::move(body.uploadId), offset = body.offset,
              bytes = std::move(bytes)] { return uploads->append(id, offset, bytes); };
  const std::int64_t received = co_await parts_.executor->run(std::move(job));
  co_return sealedValue(WorkspaceUploadProgress{received}, request);
}

// The reply carries the path that commit reports, not one put together from the folder and name
// given at the start.
Awaitable<Response> WorkspaceEndpoints::commitUpload(const Opened &request) const {
  auto uploads = parts_.uploads;
  auto body = request.decode<WorkspaceRequest::UploadCommit>();
  auto job = [uploads, id = std::move(body.uploadId)] { return uploads->commit(id); };
  std::string finalPath = co_await parts_.executor->run(std::move(job));
  co_return sealedValue(WorkspaceCommitted{std::move(finalPath)}, request);
}

Awaitable<Response> WorkspaceEndpoints::listTerminals(const Opened &request) const {
  auto terminals = parts_.terminals;
  auto sessions = co_await terminals->list();
  co_return sealedValue(TerminalList{std::move(sessions)}, request);
}

Awaitable<Response> WorkspaceEndpoints::createTerminal(const Opened &request) const {
  auto terminals = parts_.terminals;
  auto body = request.decode<WorkspaceRequest::TermCreate>();
  std::string id = co_await terminals->create(body.cwd, body.cols, body.rows);
  co_return sealedValue(TerminalCreated{std::move(id)}, request);
}

// Only a definite "exited" skips the gate. Both false and no answer need the arm, and as the gate
// throws before close is called, a refused request leaves the terminal as it was.
Awaitable<Response> WorkspaceEndpoints::closeTerminal(const Opened &request) const {
  auto terminals = parts_.terminals;
  auto body = request.decode<WorkspaceRequest::TermClose>();
  const auto exited = co_await terminals->isExited(body.id);
  if (exited != std::optional<bool>(true)) {
    gate();
  }
  co_await terminals->close(body.id);
  co_return sealedValue(WorkspaceEmpty{}, request);
}

} // namespace kestro
