/*
 * Launches a child with its output on a pipe, collects what it writes, then its exit status.
 * applyPolicy() records the child's descriptor and signal setup in two SpawnObjects, which
 * runProgram() passes to posix_spawn(); the recorded file actions are carried out in the child in
 * the order they were added.
 */
#include "Posix/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Posix/UniqueFd.h"

extern char** environ;

namespace orvale::posix {

namespace {

// Owns one initialised posix_spawn object (file actions or attributes).
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : error_(Init(&object_)) {}
  ~SpawnObject() {
    // A failed Init leaves nothing to destroy.
    if (error_ == 0) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  // Non-zero when initialisation failed; the object is then unusable.
  int error() const { return error_; }
  T* get() { return &object_; }

 private:
  T object_{};
  int error_;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// The child's descriptors and signal state; 0 or an errno value.
int applyPolicy(SpawnActions& actions, SpawnAttributes& attributes, int out, int handDown) {
  if (actions.error()) return actions.error();
  if (attributes.error()) return attributes.error();
  int err = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                               O_RDONLY, 0);
  // The pipe is close-on-exec, but the copies dup2 makes at 1 and 2 are not, so they survive the
  // exec.
  if (!err) err = ::posix_spawn_file_actions_adddup2(actions.get(), out, STDOUT_FILENO);
  if (!err) err = ::posix_spawn_file_actions_adddup2(actions.get(), out, STDERR_FILENO);
  int firstClosed = STDERR_FILENO + 1;
  if (!err && handDown >= 0) {
    // Comes after the copies at 1 and 2, so overwriting descriptor 3 does no harm even if the
    // pipe's write end has that number.
    err = ::posix_spawn_file_actions_adddup2(actions.get(), handDown, firstClosed);
    ++firstClosed;
  }
  // Closes from 3 up, or from 4 when a descriptor was handed down.
  if (!err) err = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), firstClosed);
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  if (!err) err = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (!err) err = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  if (!err) {
    // Without these flags the default set and the mask stored above would be ignored.
    err = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  return err;
}

}  // namespace

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& arguments,
                      int handDown) {
  ProgramRun run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    run.launchError = errno;
    return run;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  // The pointers borrow from `path` and `arguments`; the two extra slots are argv[0] and the
  // closing null.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnActions actions;
    SpawnAttributes attributes;
    int err = applyPolicy(actions, attributes, writeEnd.get(), handDown);
    if (!err) {
      err = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(),
                          environ);
    }
    // posix_spawn returns its error instead of setting errno. Both pipe ends close on this return.
    if (err) {
      run.launchError = err;
      return run;
    }
  }
  run.started = true;
  // Our copy of the write end must go, or the read below never sees EOF.
  writeEnd.reset();

  // Read to end of file before waiting, so a chatty program cannot block on
  // a full pipe while we wait for it.
  char buffer[4096];
  // End of file comes only when the last copy of the write end is closed, so a grandchild that
  // keeps the output open prolongs the run. A read error other than EINTR also ends the loop, with
  // the output so far kept.
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return run;
  }
  // A child killed by a signal leaves exitStatus at -1.
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

}  // namespace orvale::posix
