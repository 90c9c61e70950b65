/*
 * Talks to the power helper over a Unix stream socket, one request and one reply at a time.
 * `connect` opens the socket and sets its receive timeout; the public calls go through `call`,
 * where `exchange` encodes and sends a frame, reads the header, then the body whose length it
 * gives, and checks the result. The first failed exchange closes the descriptor for good, so every
 * later call fails at once and going on takes a new object.
 */
#include "PowerHelperClient.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Common/Status.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "orvale_config.h"

namespace orvale {

namespace {

// A peer that closes early shows up as EPIPE, ECONNRESET or end of stream, depending on timing;
// the user gets these words for each.
constexpr const char* kClosed =
    "OrvalePowerHelper closed the connection without answering "
    "(this program may not be allowed to use it)";

Status writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which by default ends the process
    // before EPIPE can be reported.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = errno;
      if (code == EPIPE || code == ECONNRESET) return Status::failed(kClosed, code);
      return Status::fromErrno("send", code);
    }
    // A send may take only part: of 100 bytes with 60 taken, the next pass offers the 40 from
    // offset 60.
    done += static_cast<size_t>(n);
  }
  return {};
}

// Returns ok only with all `size` bytes read, since a stream may split a frame; size 0 succeeds
// without reading.
Status readAll(int fd, std::uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Status::failed(kClosed);
    if (n < 0) {
      const int code = errno;
      if (code == ECONNRESET) return Status::failed(kClosed, code);
      // The socket blocks, so these codes mean that the SO_RCVTIMEO set in `connect` ran out.
      if (code == EAGAIN || code == EWOULDBLOCK) {
        return Status::failed("OrvalePowerHelper did not answer in time", code);
      }
      return Status::fromErrno("receive", code);
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// A connected socket for `socketPath` in `fd`.
Status openConnection(const std::string& socketPath, UniqueFd& fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The `>=` leaves room for the closing NUL copied below: with Linux's 108-byte sun_path, a path
  // of 107 bytes is the longest that fits.
  if (socketPath.size() >= sizeof address.sun_path) {
    return Status::failed("socket path too long: " + socketPath, ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Close-on-exec keeps the descriptor from a command the client starts; an inherited copy would
  // hold the connection open after this process had gone.
  fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Status::fromErrno("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    return Status::fromErrno("OrvalePowerHelper is not reachable at " + socketPath, code);
  }
  return {};
}

}  // namespace


std::unique_ptr<PowerHelperClient> PowerHelperClient::connect(const std::string& socketPath,
                                                              std::string& error,
                                                              double replySeconds, int* code) {
  UniqueFd fd;
  if (Status opened = openConnection(socketPath, fd); !opened.ok()) {
    error = opened.words();
    if (code) *code = opened.code();
    return nullptr;
  }
  timeval timeout{};
  // 2.5 becomes 2 s and 500000 us. A zero timeval would mean no timeout at all.
  timeout.tv_sec = static_cast<time_t>(replySeconds);
  timeout.tv_usec =
      static_cast<suseconds_t>((replySeconds - static_cast<double>(timeout.tv_sec)) * 1e6);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return std::unique_ptr<PowerHelperClient>(new PowerHelperClient(std::move(fd)));
}

bool PowerHelperClient::call(PowerHelperOperation operation, std::vector<wire::Value> arguments,
                             wire::Message& reply, std::string& error) {
  if (fd_.get() < 0) {
    error = "the connection to OrvalePowerHelper has failed before";
    return false;
  }
  // After any failure the stream may hold a late or partial reply, so the
  // connection is given up rather than read out of step.
  const Status done = exchange(operation, std::move(arguments), reply);
  if (done.ok()) return true;
  fd_.reset();
  error = done.words();
  return false;
}

Status PowerHelperClient::exchange(PowerHelperOperation operation,
                                   std::vector<wire::Value> arguments, wire::Message& reply) {
  std::uint32_t id = nextId_++;
  arguments.emplace_back(wire::Block{});
  wire::Message message{wire::Message::call, id,
                        std::string(operationSignature(operation).selector),
                        std::move(arguments)};
  std::vector<std::uint8_t> frame = wire::encodeFrame(message);
  if (frame.size() > wire::kMaxMessage + wire::kHeaderSize) {
    return Status::failed("request too large");
  }
  if (Status sent = writeAll(fd_.get(), frame); !sent.ok()) return sent;

  std::uint8_t header[wire::kHeaderSize];
  if (Status read = readAll(fd_.get(), header, sizeof header); !read.ok()) return read;
  std::optional<std::uint32_t> length = wire::frameLength(header);
  if (!length) return Status::failed("OrvalePowerHelper sent a frame of a bad length");
  std::vector<std::uint8_t> body(*length);
  if (Status read = readAll(fd_.get(), body.data(), body.size()); !read.ok()) return read;
  std::string why;
  std::optional<wire::Message> decoded = wire::decodeMessage(body.data(), body.size(), &why);
  // `decoded` is tested before it is used. `hold`, `heartbeat` and `status` then read values[0]
  // without a check of their own, relying on `checkReply` to have matched the reply to the
  // operation.
  if (!decoded || !wire::checkReply(static_cast<std::size_t>(operation), *decoded, &why) || decoded->id != id) {
    return Status::failed("OrvalePowerHelper sent a malformed reply: " +
                          (why.empty() ? "wrong call id" : why));
  }
  reply = std::move(*decoded);
  return {};
}

// True means that the daemon answered, not that the hold is active: a refusal also returns true,
// with its text in `reply`.
bool PowerHelperClient::hold(const std::string& reason, std::int64_t batteryFloor,
                             double maxSeconds, std::optional<std::string>& reply,
                             std::string& error) {
  wire::Message message;
  if (!call(PowerHelperOperation::hold, {reason, batteryFloor, maxSeconds}, message, error)) return false;
  if (auto* text = std::get_if<std::string>(&message.values[0])) {
    reply = *text;
  } else {
    reply.reset();
  }
  return true;
}

// True says only that a well-formed reply came; its values are not looked at, so a caller must
// read the status to learn whether the hold ended.
bool PowerHelperClient::release(std::string& error) {
  wire::Message message;
  return call(PowerHelperOperation::release, {}, message, error);
}

bool PowerHelperClient::heartbeat(bool& holding, std::string& error) {
  wire::Message message;
  if (!call(PowerHelperOperation::heartbeat, {}, message, error)) return false;
  holding = std::get<std::int8_t>(message.values[0]) != 0;
  return true;
}

bool PowerHelperClient::status(std::vector<std::uint8_t>& json, std::string& error) {
  wire::Message message;
  if (!call(PowerHelperOperation::status, {}, message, error)) return false;
  json = std::get<wire::Data>(message.values[0]).bytes;
  return true;
}

}  // namespace orvale
