// Child processes for the power tool's end-to-end tests: one run to its end
// with its output, or one left running until the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace orvale::test {

struct ProcessResult {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // stdout and stderr, interleaved
};

// Starts `argv` with `extraEnvironment` ("NAME=value") added to ours, its
// stdout (and stderr too when `joinStderr`) on one pipe whose read end is
// returned in `readEnd`; stdout and stderr stay ours when `readEnd` is null.
// Returns the pid, -1 on failure.
inline pid_t spawnProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extraEnvironment, int* readEnd,
                          bool joinStderr) {
  int ends[2] = {-1, -1};
  if (readEnd && ::pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (readEnd) {
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    if (joinStderr) posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : extraEnvironment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (readEnd) {
    ::close(ends[1]);
    if (spawned != 0) ::close(ends[0]);
    *readEnd = spawned == 0 ? ends[0] : -1;
  }
  return spawned == 0 ? pid : -1;
}

inline ProcessResult runProcess(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extraEnvironment = {}) {
  ProcessResult result;
  int readEnd = -1;
  pid_t pid = spawnProcess(argv, extraEnvironment, &readEnd, true);
  if (pid < 0) return result;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(readEnd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(readEnd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// A process left running; SIGTERM and reaped when the object goes.
class RunningProcess {
 public:
  RunningProcess() = default;
  ~RunningProcess() { stop(); }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Starts it and reads its standard output until a line that begins with
  // `readyLine` (when given) or the end; its stderr is ours. False when it
  // could not start or never got ready.
  bool start(const std::vector<std::string>& argv, const std::string& readyLine = "",
             const std::vector<std::string>& extraEnvironment = {}) {
    int readEnd = -1;
    pid_ = spawnProcess(argv, extraEnvironment, readyLine.empty() ? nullptr : &readEnd, false);
    if (pid_ < 0) return false;
    if (readyLine.empty()) return true;
    std::string line;
    char c = 0;
    bool ready = false;
    while (!ready && ::read(readEnd, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      ready = line.rfind(readyLine, 0) == 0;
      firstLine_ = firstLine_.empty() ? line : firstLine_;
      line.clear();
    }
    ::close(readEnd);  // the processes started this way print nothing more
    return ready;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& firstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  std::string firstLine_;
};

}  // namespace orvale::test
