// Child processes of the tests: the one spawner, one run to its end with its
// output, or one left running until the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace orvale::test {

struct ProcessResult {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // stdout and stderr, interleaved
};

// How a child starts, apart from its argument vector.
struct ChildSetup {
  // "NAME=value" entries added to our environment (one replaces ours of the
  // same name), or the whole environment when `clearEnvironment`.
  std::vector<std::string> environment;
  bool clearEnvironment = false;
  // The child's descriptor `second` is our `first`; applied in order.
  std::vector<std::pair<int, int>> descriptors;
  // When set, the child's stdout and stderr go to this file, created or
  // truncated (before `descriptors` apply).
  std::string outputFile;
  // The child's stdin is /dev/null unless `descriptors` gives it another.
  bool nullInput = true;
};

// The one spawner of the tests: starts `argv` (argv[0] is the program's
// path) as `setup` says. Returns the pid, or -1 with errno set.
inline pid_t spawnChild(const std::vector<std::string>& argv, const ChildSetup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.nullInput) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!setup.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  for (const auto& [ours, theirs] : setup.descriptors) {
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  }
  std::vector<std::string> environment;
  if (!setup.clearEnvironment) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto replaced = [&](const std::string& added) {
        const auto name = added.substr(0, added.find('=') + 1);
        return entry.substr(0, name.size()) == name;
      };
      if (std::none_of(setup.environment.begin(), setup.environment.end(), replaced)) {
        environment.emplace_back(entry);
      }
    }
  }
  environment.insert(environment.end(), setup.environment.begin(), setup.environment.end());
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    return -1;
  }
  return pid;
}

// Starts `argv` with `extraEnvironment` ("NAME=value") added to ours, its
// stdout (and stderr too when `joinStderr`) on one pipe whose read end is
// returned in `readEnd`; stdout and stderr stay ours when `readEnd` is null.
// Returns the pid, -1 on failure.
inline pid_t spawnProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extraEnvironment, int* readEnd,
                          bool joinStderr) {
  int ends[2] = {-1, -1};
  if (readEnd && ::pipe2(ends, O_CLOEXEC) != 0) return -1;
  ChildSetup setup;
  setup.environment = extraEnvironment;
  if (readEnd) {
    setup.descriptors.emplace_back(ends[1], STDOUT_FILENO);
    if (joinStderr) setup.descriptors.emplace_back(ends[1], STDERR_FILENO);
  }
  const pid_t pid = spawnChild(argv, setup);
  if (readEnd) {
    ::close(ends[1]);
    if (pid < 0) ::close(ends[0]);
    *readEnd = pid < 0 ? -1 : ends[0];
  }
  return pid;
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
