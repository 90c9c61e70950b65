// Clients of other users against a running daemon, for the end-to-end tests
// and the benchmarks: a flood of pipelined calls from one user, and a
// genuine client of another user that holds and then times its status and
// heartbeat calls. Each runs in a forked child that has taken the user's
// ids; the caller must be root, and the program's executable must be one the
// daemon admits.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PowerHelperClient.h"

namespace orvale::test {

// Takes user `uid`'s ids (group the same number, no supplementary groups).
inline bool becomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
         ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

// Writes all of `size` bytes; false on error.
inline bool writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes, waiting at most `seconds` in all.
inline bool readAll(int fd, void* data, size_t size, double seconds) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline int connectTo(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A forked child; killed and reaped when the object goes.
class ForkedChild {
 public:
  ForkedChild() = default;
  ~ForkedChild() { end(); }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // Runs `body` in a child, which exits with its status. Returns false when
  // the fork failed.
  template <typename Body>
  bool start(Body body) {
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) ::_exit(body());
    return true;
  }
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// User `uid` floods the daemon: `connections` connections, each sending
// `frame` (one call) again and again as fast as the daemon reads it, and
// reading whatever replies come, until stop().
class UserFlood {
 public:
  UserFlood(uid_t uid, std::string socketPath, std::vector<std::uint8_t> frame, int connections)
      : uid_(uid), socketPath_(std::move(socketPath)), frame_(std::move(frame)),
        connections_(connections) {}
  ~UserFlood() { stop(); }
  UserFlood(const UserFlood&) = delete;
  UserFlood& operator=(const UserFlood&) = delete;

  // Starts the child and returns once its connections are open; false when
  // any of that failed.
  bool start() {
    int report[2];
    int stop[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    if (::pipe2(stop, O_CLOEXEC) != 0) return false;
    if (!child_.start([&] {
          ::close(report[0]);
          ::close(stop[1]);
          return run(report[1], stop[0]);
        })) {
      return false;
    }
    ::close(report[1]);
    ::close(stop[0]);
    report_ = report[0];
    stop_ = stop[1];
    char connected = 0;
    return readAll(report_, &connected, 1, 20) && connected == 'c';
  }

  // Ends the flood; returns the bytes of replies it read (-1: unknown).
  long long stop() {
    if (stop_ < 0) return -1;
    // A byte, not the end of the pipe: other children may hold its end too.
    (void)writeAll(stop_, "x", 1);
    ::close(stop_);
    stop_ = -1;
    long long bytes = -1;
    if (!readAll(report_, &bytes, sizeof bytes, 20)) bytes = -1;
    ::close(report_);
    report_ = -1;
    child_.end();
    return bytes;
  }

 private:
  struct Connection {
    int fd = -1;
    std::vector<std::uint8_t> out;
    size_t sent = 0;
  };

  int run(int report, int stop) {
    if (!becomeUser(uid_)) return 2;
    std::vector<Connection> open(static_cast<size_t>(connections_));
    for (Connection& c : open) {
      c.fd = connectTo(socketPath_);
      if (c.fd < 0) return 3;
      ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
      for (int i = 0; i < 16; ++i) c.out.insert(c.out.end(), frame_.begin(), frame_.end());
    }
    if (!writeAll(report, "c", 1)) return 4;
    long long received = 0;
    std::vector<pollfd> fds(open.size() + 1);
    std::vector<std::uint8_t> sink(65536);
    for (;;) {
      for (size_t i = 0; i < open.size(); ++i) {
        fds[i] = {open[i].fd, static_cast<short>(POLLIN | POLLOUT), 0};
      }
      fds.back() = {stop, POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return 5;
      if (fds.back().revents != 0) break;
      for (size_t i = 0; i < open.size(); ++i) {
        Connection& c = open[i];
        if (c.fd < 0) continue;
        if ((fds[i].revents & POLLIN) != 0) {
          const ssize_t n = ::recv(c.fd, sink.data(), sink.size(), 0);
          if (n > 0) received += n;
          if (n == 0) {
            ::close(c.fd);
            c.fd = -1;
            continue;
          }
        }
        if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        if ((fds[i].revents & POLLOUT) != 0) {
          const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) c.sent = (c.sent + static_cast<size_t>(n)) % c.out.size();
        }
      }
    }
    return writeAll(report, &received, sizeof received) ? 0 : 6;
  }

  uid_t uid_;
  std::string socketPath_;
  std::vector<std::uint8_t> frame_;
  int connections_;
  ForkedChild child_;
  int report_ = -1;
  int stop_ = -1;
};

// What a genuine client of another user saw: its hold, then `rounds` of a
// status call and a heartbeat, `interval` apart. Latencies in seconds.
struct GenuineReport {
  bool ran = false;        // the child reported at all
  int hold = -1;           // 0 granted, 1 refused, 2 the call failed
  double holdSeconds = 0;
  std::vector<double> status;     // answered calls only
  std::vector<double> heartbeat;  // answered calls only
  int failures = 0;               // calls that failed or timed out
};

// Runs the genuine client as `uid`. A call that takes longer than
// `replySeconds` fails, and the rounds end with it; no round starts after
// `budgetSeconds`.
inline GenuineReport runGenuineClient(uid_t uid, const std::string& socketPath, int rounds,
                                      std::chrono::milliseconds interval, double replySeconds,
                                      double budgetSeconds = 60) {
  GenuineReport report;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return report;
  ForkedChild child;
  const bool forked = child.start([&] {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point since) {
      return std::chrono::duration<double>(Clock::now() - since).count();
    };
    if (!becomeUser(uid)) return 2;
    std::string error;
    auto client = PowerHelperClient::connect(socketPath, error, replySeconds);
    if (!client) return 3;
    std::optional<std::string> refusal;
    const auto until = Clock::now() + std::chrono::duration<double>(budgetSeconds);
    auto sent = Clock::now();
    const bool answered = client->hold("Genuine", 20, 600, refusal, error);
    const double holdSeconds = seconds(sent);
    const int hold = !answered ? 2 : (refusal ? 1 : 0);
    std::vector<double> status;
    std::vector<double> heartbeat;
    int failures = 0;
    for (int i = 0; i < rounds && answered && Clock::now() < until; ++i) {
      std::vector<std::uint8_t> json;
      sent = Clock::now();
      if (!client->status(json, error)) {
        ++failures;
        break;
      }
      status.push_back(seconds(sent));
      bool holding = false;
      sent = Clock::now();
      if (!client->heartbeat(holding, error)) {
        ++failures;
        break;
      }
      heartbeat.push_back(seconds(sent));
      std::this_thread::sleep_for(interval);
    }
    const int counts[3] = {hold, static_cast<int>(status.size()),
                           static_cast<int>(heartbeat.size())};
    const bool written =
        writeAll(pipe[1], counts, sizeof counts) &&
        writeAll(pipe[1], &holdSeconds, sizeof holdSeconds) &&
        writeAll(pipe[1], &failures, sizeof failures) &&
        writeAll(pipe[1], status.data(), status.size() * sizeof(double)) &&
        writeAll(pipe[1], heartbeat.data(), heartbeat.size() * sizeof(double));
    return written ? 0 : 4;
  });
  ::close(pipe[1]);
  const double wait = budgetSeconds + 3 * replySeconds + 30;
  int counts[3] = {};
  if (forked && readAll(pipe[0], counts, sizeof counts, wait) &&
      readAll(pipe[0], &report.holdSeconds, sizeof report.holdSeconds, 5) &&
      readAll(pipe[0], &report.failures, sizeof report.failures, 5)) {
    report.hold = counts[0];
    report.status.resize(static_cast<size_t>(counts[1]));
    report.heartbeat.resize(static_cast<size_t>(counts[2]));
    report.ran = readAll(pipe[0], report.status.data(), report.status.size() * sizeof(double), 5) &&
                 readAll(pipe[0], report.heartbeat.data(),
                         report.heartbeat.size() * sizeof(double), 5);
  }
  ::close(pipe[0]);
  return report;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace orvale::test
