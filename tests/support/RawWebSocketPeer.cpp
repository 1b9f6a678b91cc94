/*
 * Plays the server side of one WebSocket connection for a test. The constructor listens before it
 * starts the thread, so `url()` can be used at once; the thread then accepts, answers the upgrade
 * and hands the connection to the script. The script reads with `readFrame` or `readUntilClose`
 * and sends bytes built with `frame` and `closePayload`. Afterwards the thread waits on `stopped_`
 * until the destructor sets `stopping_`, which both sides touch under `mutex_`.
 */
#include "support/RawWebSocketPeer.hpp"

#include <boost/asio.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <sys/socket.h>

namespace kestro::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The upgrade answer's proof of the client's key: base64 of SHA-1 over key and the fixed GUID.
std::string acceptKey(const std::string &key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  // A SHA-1 digest of 20 bytes takes 4 * ((20 + 2) / 3) = 28 characters; the one extra is for the
  // NUL that EVP_EncodeBlock writes but leaves out of its count, so the resize cuts it off again.
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded.data()), digest, length);
  encoded.resize(static_cast<std::size_t>(written));
  return encoded;
}

// Gives the first header of this name, or an empty string. Only the header's side is lowered, so
// `lowerName` must come in lower case.
std::string headerValue(const std::string &head, std::string_view lowerName) {
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) {
      end = head.size();
    }
    const std::string line = head.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char &c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (name == lowerName) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        return value;
      }
    }
    at = end + 2;
  }
  return {};
}

} // namespace

class RawWebSocketPeer::Impl final : public RawWebSocketPeer::Connection {
public:
  explicit Impl(std::function<void(Connection &)> script)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), socket_(io_) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        acceptor_.accept(socket_);
        upgrade();
        script(*this);
      } catch (const std::exception &) {
        // The test ended the connection.
      }
      std::unique_lock lock(mutex_);
      stopped_.wait(lock, [&] { return stopping_; });
    });
  }

  ~Impl() override {
    {
      // Set under the lock, so the flag cannot change between the thread's look at it and its
      // going to sleep, where the notification would be lost.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    boost::system::error_code ignored;
    // Ends a read or write the script is blocked in, so that `join` can return; the error is
    // ignored because there may be no connected client.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    // Wakes an accept still waiting for a client that never came.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  std::optional<Frame> readFrame() override {
    boost::system::error_code ec;
    unsigned char head[2];
    asio::read(socket_, asio::buffer(head), ec);
    if (ec) {
      return std::nullopt;
    }
    Frame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    // Seven bits of length: up to 125 is the length itself, 126 says that two more bytes follow
    // and 127 that eight do, high byte first. The bytes 0x01 0x2C give 1 << 8 | 0x2C = 300.
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      unsigned char extended[8];
      const std::size_t size = length == 126 ? 2 : 8;
      asio::read(socket_, asio::buffer(extended, size), ec);
      length = 0;
      for (std::size_t i = 0; i < size; ++i) {
        length = (length << 8) | extended[i];
      }
    }
    // Zeros leave an unmasked payload as it is, since XOR with 0 changes nothing.
    unsigned char mask[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) != 0) {
      asio::read(socket_, asio::buffer(mask), ec);
    }
    frame.payload.resize(static_cast<std::size_t>(length));
    asio::read(socket_, asio::buffer(frame.payload), ec);
    if (ec) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
    return frame;
  }

  void write(std::string_view bytes) override { asio::write(socket_, asio::buffer(bytes)); }

  void writeByteByByte(std::string_view bytes) override {
    for (char byte : bytes) {
      asio::write(socket_, asio::buffer(&byte, 1));
    }
  }

private:
  void upgrade() {
    std::string head;
    // `read_until` may take bytes beyond the blank line into `head`, where `readFrame` does not
    // look; this counts on a client that sends no frame before it has the answer.
    asio::read_until(socket_, asio::dynamic_buffer(head), "\r\n\r\n");
    const std::string response = "HTTP/1.1 101 Switching Protocols\r\n"
                                 "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " +
                                 acceptKey(headerValue(head, "sec-websocket-key")) +
                                 "\r\nX-Protocol-Version: 3.9\r\n\r\n";
    write(response);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;
};

std::optional<int> RawWebSocketPeer::Connection::readUntilClose() {
  while (auto frame = readFrame()) {
    if (frame->opcode == 0x9) {
      write(RawWebSocketPeer::frame(0xA, frame->payload));
    } else if (frame->opcode == 0x8) {
      if (frame->payload.size() < 2) {
        return 0;
      }
      // Code 1000 arrives as 0x03 0xE8, which is 3 << 8 | 232. The casts keep a byte of 0x80 or
      // more from turning negative where char is signed.
      return (static_cast<unsigned char>(frame->payload[0]) << 8) |
             static_cast<unsigned char>(frame->payload[1]);
    }
  }
  return std::nullopt;
}

std::string RawWebSocketPeer::frame(int opcode, std::string_view payload, bool fin, int rsv) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0F));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    // The 16-bit form, good for payloads of up to 65535 bytes: a length of 300 goes out as 126,
    // 0x01, 0x2C.
    out += static_cast<char>(126);
    out += static_cast<char>((payload.size() >> 8) & 0xFF);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  out += payload;
  return out;
}

std::string RawWebSocketPeer::closePayload(int code, std::string_view reason) {
  std::string out;
  out += static_cast<char>((code >> 8) & 0xFF);
  out += static_cast<char>(code & 0xFF);
  out += reason;
  return out;
}

RawWebSocketPeer::RawWebSocketPeer(std::function<void(Connection &)> script)
    : impl_(std::make_unique<Impl>(std::move(script))) {}

// Defaulted here, where Impl is complete, because unique_ptr must be able to delete it.
RawWebSocketPeer::~RawWebSocketPeer() = default;

std::string RawWebSocketPeer::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port()) + std::string(path);
}

} // namespace kestro::testing
