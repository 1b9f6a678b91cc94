// The relay's answers to the host's HTTP calls, as bytes a loopback server sends back whole and
// then closes: the HTTP client reads them and the relay client judges them. The first byte
// picks the call (register, invite, devices, remove a phone, revoke, upload, download, or the
// HTTP client alone with a small size cap).
//
// Every call either gives its value or fails with one of its documented errors; a call that
// gives its value was answered with a status of its success set; a status that reaches a
// failure is the one on the answer's status line, and the relay's text in it is valid UTF-8.
// The client alone never hands back a body over its cap, and its header names are lower case.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_core/relay/RelayAPI.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "util/Text.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Rig {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<BeastHTTPClient> client = std::make_shared<BeastHTTPClient>(
      BeastHTTPClient::Configuration{.clock = Clock::system(), .usesProxy = false});
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  RelayCredentials credentials{
      url, "agent-1", "token-1", "pair-1", PairKey(Bytes(32, 7)).base64url(), std::nullopt};
};

Rig &rig() {
  static Rig shared;
  return shared;
}

// Reads one request (its head and a body of its Content-Length), answers with `answer`, stops
// sending and waits for the client to close.
Awaitable<void> serveOnce(tcp::acceptor &acceptor, std::string answer) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  boost::system::error_code error;
  asio::streambuf buffer;
  const std::size_t head = co_await asio::async_read_until(
      socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, error));
  if (!error) {
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head);
    for (char &c : text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::size_t length = 0;
    if (const auto at = text.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(text.substr(at + 17));
    }
    if (buffer.size() - head < length) {
      co_await asio::async_read(socket, buffer,
                                asio::transfer_exactly(length - (buffer.size() - head)),
                                asio::redirect_error(asio::use_awaitable, error));
    }
  }
  co_await asio::async_write(socket, asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, error));
  socket.shutdown(tcp::socket::shutdown_send, error);
  std::array<char, 256> drain{};
  while (!error) {
    co_await socket.async_read_some(asio::buffer(drain),
                                    asio::redirect_error(asio::use_awaitable, error));
  }
}

// The status on the answer's first line when it has the form "HTTP/1.x NNN".
std::optional<int> statusLine(std::string_view answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.") || answer[8] != ' ') {
    return std::nullopt;
  }
  int status = 0;
  for (std::size_t at = 9; at < 12; ++at) {
    if (!std::isdigit(static_cast<unsigned char>(answer[at]))) {
      return std::nullopt;
    }
    status = status * 10 + (answer[at] - '0');
  }
  return status;
}

struct Outcome {
  bool succeeded = false;
  std::optional<int> failedStatus;
};

Awaitable<Outcome> call(std::uint8_t which, Rig &shared) {
  const RelayAPI api(shared.url, shared.client);
  Outcome outcome;
  try {
    switch (which) {
    case 0:
      (void)co_await api.registerAgent();
      break;
    case 1:
      (void)co_await api.invite(shared.credentials);
      break;
    case 2:
      (void)co_await api.devices(shared.credentials);
      break;
    case 3:
      co_await api.removeClient("phone-1", shared.credentials);
      break;
    case 4:
      co_await api.revoke(shared.credentials);
      break;
    case 5: {
      auto stored =
          co_await api.uploadArtifact("art-1", Bytes(5, 1), "image/png", shared.credentials);
      if (stored.size != 5) {
        fuzz::fail();
      }
      break;
    }
    case 6:
      (void)co_await api.downloadUpload("art-1", shared.credentials);
      break;
    default: {
      HTTPRequest request;
      request.url = shared.url + "/plain";
      request.maxResponseBytes = 64;
      HTTPResponse response = co_await shared.client->send(std::move(request));
      if (response.body.size() > 64) {
        fuzz::fail();
      }
      for (const auto &[name, value] : response.headers) {
        for (const char c : name) {
          if (std::isupper(static_cast<unsigned char>(c))) {
            fuzz::fail();
          }
        }
      }
      outcome.failedStatus = response.status;
      break;
    }
    }
    outcome.succeeded = true;
  } catch (const RelayAPIError &error) {
    if (!text::isValidUTF8(error.body())) {
      fuzz::fail();
    }
    if (error.status() != 0) {
      outcome.failedStatus = error.status();
    }
  } catch (const ProtocolIncompatibility &) {
  } catch (const HTTPClientError &) {
  } catch (const DecodingError &) {
  }
  co_return outcome;
}

const std::set<int> &successes(std::uint8_t which) {
  static const std::vector<std::set<int>> sets{{201}, {201},      {200}, {204},
                                               {204}, {200, 201}, {200}};
  static const std::set<int> any;
  return which < sets.size() ? sets[which] : any;
}

} // namespace

KESTRO_FUZZ_TARGET(relay_answers) {
  const fuzz::Input input(data, size);
  const std::uint8_t which = input.selector % 8;
  Rig &shared = rig();
  std::optional<Outcome> outcome;
  bool served = false;
  asio::co_spawn(shared.io, serveOnce(shared.acceptor, std::string(input.rest)),
                 [&](std::exception_ptr) { served = true; });
  asio::co_spawn(shared.io, call(which, shared), [&](std::exception_ptr failure, Outcome result) {
    if (failure) {
      fuzz::fail();
    }
    outcome = result;
  });
  shared.io.restart();
  shared.io.run();
  if (!served || !outcome) {
    fuzz::fail();
  }
  const auto status = statusLine(input.rest);
  if (outcome->succeeded && which < 7 && (!status || !successes(which).contains(*status))) {
    fuzz::fail();
  }
  if (outcome->failedStatus && status && *outcome->failedStatus != *status) {
    fuzz::fail();
  }
  return 0;
}
