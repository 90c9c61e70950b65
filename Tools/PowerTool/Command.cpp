/*
 * Spawns a child whose stdout and stderr share one pipe, reads that pipe to its end, then reaps
 * the child. The order matters: waiting first could block forever, with the child stuck on a full
 * pipe. A failure before the child runs returns with `started` false.
 */
#include "Command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include "Posix/UniqueFd.h"

extern char** environ;

namespace orvale::powertool {

namespace {

// Pairs init with destroy on every return path; a copy would destroy the same actions twice.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  int ends[2];
  // Both ends close on exec; the copies dup2 makes for stdout and stderr do not carry that flag,
  // so they stay open.
  if (::pipe2(ends, O_CLOEXEC) != 0) return result;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), actions.get(), nullptr, args.data(), environ) != 0) {
    return result;
  }
  result.started = true;
  // While our own write end is open, read would never report the end of the output.
  writeEnd.reset();

  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  // A child killed by a signal keeps status -1 with `started` true.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace orvale::powertool
