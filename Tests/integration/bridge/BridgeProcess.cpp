/*
 * Starts a host program as a child with pipes on its standard input and output, a temporary file
 * for its standard error and a socket pair for control. fill() gathers output and control bytes
 * into one buffer per stream, and readLine() and nextEvent() cut lines from these under a
 * deadline. Answers to control commands share the socket with events, so control() sets aside the
 * events that come before its answer. wait() reaps the child and stores its status, which tells
 * the destructor whether a kill is still due.
 */
#include "BridgeProcess.h"
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvale::mediaremote::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The control socket's end in the child.
constexpr int kChildControlFd = 3;

}  // namespace

// Ignores SIGPIPE for the whole test process, so that writing to a bridge that has exited returns
// an error to write() instead of ending the tests.
BridgeProcess::BridgeProcess(const std::string& host, const std::vector<std::string>& arguments) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], control[2];
  check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) == 0, "socketpair");
  char errorTemplate[] = "/tmp/orvale-bridge-stderr-XXXXXX";
  const int error = ::mkostemp(errorTemplate, O_CLOEXEC);
  check(error >= 0, "mkostemp");
  errorPath_ = errorTemplate;

  test::ChildSetup setup;
  setup.nullInput = false;
  // Each pair gives a descriptor of this process and its number in the child; the control socket's
  // number also goes into the environment.
  setup.descriptors = {{in[0], 0}, {out[1], 1}, {error, 2}, {control[1], kChildControlFd}};
  setup.environment = {"ORVALE_FAKE_MR_FD=" + std::to_string(kChildControlFd)};
  std::vector<std::string> argumentList = {host};
  argumentList.insert(argumentList.end(), arguments.begin(), arguments.end());
  pid_ = test::spawnChild(argumentList, setup);
  // The close() calls below may overwrite errno, so it is saved here and put back for the message
  // check() builds.
  const int spawned = pid_ < 0 ? errno : 0;
  ::close(in[0]);
  ::close(out[1]);
  ::close(control[1]);
  ::close(error);
  if (spawned != 0) {
    errno = spawned;
    check(false, "posix_spawn");
  }
  input_ = in[1];
  output_ = out[0];
  control_ = control[0];
}

BridgeProcess::~BridgeProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {input_, output_, control_}) {
    if (fd >= 0) ::close(fd);
  }
  if (!errorPath_.empty()) ::unlink(errorPath_.c_str());
}

void BridgeProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the process has gone
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void BridgeProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

// True means look again: bytes were added or a signal cut the read short. False covers a timeout
// and a failed poll as well as the end, so callers tell these apart by `ended`.
bool BridgeProcess::fill(int fd, std::string& buffer, Clock::time_point deadline, bool& ended) {
  if (ended) return false;
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd, POLLIN, 0};
  // A deadline already past becomes a zero timeout, which still picks up bytes that are waiting.
  const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    ended = true;
    return false;
  }
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> BridgeProcess::readLine(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = outputBuffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = outputBuffer_.substr(0, end);
      outputBuffer_.erase(0, end + 1);
      return line;
    }
    // The time left is cut to whole milliseconds, so poll may give up just before the deadline;
    // the loop then tries again.
    if (!fill(output_, outputBuffer_, deadline, outputEnded_)) {
      if (outputEnded_ || Clock::now() >= deadline) return std::nullopt;
    }
  }
}

std::string BridgeProcess::readRest(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!outputEnded_ && Clock::now() < deadline) fill(output_, outputBuffer_, deadline, outputEnded_);
  return std::exchange(outputBuffer_, {});
}

std::optional<std::string> BridgeProcess::nextEvent(milliseconds timeout) {
  // Events set aside by control() arrived before anything still in the buffer, so they go out
  // first.
  if (!pendingEvents_.empty()) {
    std::string event = pendingEvents_.front();
    pendingEvents_.erase(pendingEvents_.begin());
    return event;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = controlBuffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = controlBuffer_.substr(0, end);
      controlBuffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(control_, controlBuffer_, deadline, controlEnded_)) {
      if (controlEnded_ || Clock::now() >= deadline) return std::nullopt;
    }
  }
}

std::vector<std::string> BridgeProcess::eventsUntil(const std::string& last, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> events;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto event = nextEvent(std::max(left, milliseconds(0)));
    // Events taken before a timeout are dropped and cannot be read again.
    if (!event) return {};
    events.push_back(*event);
    if (*event == last) return events;
  }
}

void BridgeProcess::control(const std::string& command) {
  const std::string line = command + "\n";
  check(::send(control_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()),
        "control");
  // Older events are moved out so that nextEvent() reads the socket, and newer ones are added
  // behind them, which keeps the order of arrival.
  std::vector<std::string> before = std::move(pendingEvents_);
  pendingEvents_.clear();
  for (;;) {
    auto event = nextEvent(milliseconds(10000));
    if (!event) throw std::runtime_error("no answer to control command " + command);
    if (*event == "ok") break;
    before.push_back(*event);
  }
  pendingEvents_ = std::move(before);
}

int BridgeProcess::wait(milliseconds timeout, struct rusage* usage) {
  // A child can be reaped only once, so later calls return the stored status and leave `usage`
  // untouched.
  if (status_) return *status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::wait4(pid_, &status, WNOHANG, usage);
    if (done == pid_) {
      // An end by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

std::string BridgeProcess::errorOutput() const {
  std::ifstream file(errorPath_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace orvale::mediaremote::testing
