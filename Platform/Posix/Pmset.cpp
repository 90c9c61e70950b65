#include "Pmset.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Posix/UniqueFd.h"
#include "Utf8.h"

extern char** environ;

namespace orvale {

namespace {

// Spawns `path` with stdout and stderr on `out`. Returns 0 and the pid, or
// an errno value.
int spawn(const std::string& path, const std::vector<std::string>& arguments,
          int out, pid_t& pid) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int err = posix_spawn_file_actions_init(&actions)) return err;
  if (int err = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  // Default signal handling and an empty mask in the child, whatever the
  // daemon set for itself; no descriptor but stdio survives the exec.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int err = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (!err) err = posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!err) err = posix_spawnattr_setsigdefault(&attributes, &all);
  if (!err) err = posix_spawnattr_setsigmask(&attributes, &none);
  if (!err) err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!err) err = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

}  // namespace

std::string pmset(const std::string& toolPath,
                  const std::vector<std::string>& arguments, Log& log) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log.error("pmset couldn't run: " + std::generic_category().message(errno));
    return {};
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  pid_t pid = -1;
  if (int err = spawn(toolPath, arguments, writeEnd.get(), pid)) {
    log.error("pmset couldn't run: " + toolPath + ": " + std::generic_category().message(err));
    return {};
  }
  // Our copy of the write end must go, or the read below never sees EOF.
  writeEnd.reset();

  // Read to end of file before waiting, so a chatty tool cannot block on a
  // full pipe while we wait for it.
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!isValidUtf8(output)) return {};
  return output;
}

}  // namespace orvale
