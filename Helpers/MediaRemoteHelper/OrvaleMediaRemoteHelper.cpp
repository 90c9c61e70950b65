// libOrvaleMediaRemoteHelper on Linux: the adapters of the bridge's ports
// (an Asio event loop as the main queue, standard output with the process
// end, the dynamic loader), the table `mr`, the reader thread and the
// exported entry point orvale_mr_run.
//
// The process may end on the reader thread while the main thread writes a
// record. Both go through StandardOutput, under one lock: a record is written
// whole with write(2) under the lock, and the process ends with _exit while
// holding it. So a record already begun is finished first, no record starts
// afterwards, and no static destructor or exit handler runs while the main
// thread is still working. Every process-wide object here is either
// trivially destructible (`mr`) or created with new and never destroyed.
#include "OrvaleMediaRemote/OrvaleMediaRemoteHelper.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "Bridge.h"
#include "Commands.h"
#include "ThreadAnnotations.h"
#include "orvale_config.h"

namespace orvale::mediaremote {
namespace {

// The bound MediaRemote functions. Written on the main thread by start-up
// before the reader thread exists, read-only afterwards.
constinit MediaRemoteTable mr{};

// The main queue over an io_context run on the thread that called
// orvale_mr_run. asio::post is safe from any thread.
class AsioMainQueue final : public MainQueue {
 public:
  explicit AsioMainQueue(asio::io_context& context) : context_(context) {}

  void async(Task task) override { asio::post(context_, std::move(task)); }

  void after(std::chrono::nanoseconds delay, Task task) override {
    auto timer = std::make_shared<asio::steady_timer>(context_, delay);
    timer->async_wait([timer, task = std::move(task)](const asio::error_code& error) {
      if (!error) task();
    });
  }

 private:
  asio::io_context& context_;
};

class StandardOutput final : public Output {
 public:
  void writeLine(std::string_view line) override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!line.empty()) {
      const ssize_t written = ::write(fd_, line.data(), line.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // write errors are not examined
      line.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  [[noreturn]] void exitProcess(int status) override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);  // held until the process is gone
    (void)std::fflush(nullptr);  // whatever the host buffered in stdio
    ::_exit(status);
  }

 private:
  Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = STDOUT_FILENO;
};

class DlLoader final : public DynamicLoader {
 public:
  bool open(const char* path) override {
    static_assert(RTLD_LAZY == 1, "mode 1 is lazy binding with no other flag");
    handle_ = ::dlopen(path, 1);  // never closed
    return handle_ != nullptr;
  }
  void* symbol(const char* name) override { return ::dlsym(handle_, name); }

 private:
  void* handle_ = nullptr;
};

// Starts the reader thread, detached, and returns at once. The thread reads
// standard input line by line; each line that is UTF-8 and not blank after
// trimming goes to the main queue for the command handler. At end of input
// or a read error the process ends with status 0, without waiting for the
// commands still queued. The thread touches no bridge state itself.
void readCommands(MainQueue& queue, Bridge& bridge, Output& output) {
  std::thread([&queue, &bridge, &output] {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    for (;;) {
      const ssize_t count = ::getline(&buffer, &capacity, stdin);
      if (count <= 0) break;
      auto command = commandFromLine({buffer, static_cast<std::size_t>(count)});
      if (!command) continue;
      queue.async([&bridge, line = std::move(*command)] { bridge.handleCommand(line); });
    }
    std::free(buffer);
    output.exitProcess(0);
  }).detach();
}

}  // namespace
}  // namespace orvale::mediaremote

extern "C" ORVALE_MR_EXPORT void orvale_mr_run(void) {
  using namespace orvale::mediaremote;
  // (macOS pushes an autorelease pool around start-up; nothing here needs one.)
  auto* context = new asio::io_context;
  auto* queue = new AsioMainQueue(*context);
  auto* output = new StandardOutput;
  auto* bridge = new Bridge(mr, *queue, *output);
  DlLoader loader;
  const bool running = bridge->start(loader, ORVALE_MEDIAREMOTE_PATH,
                                     [=] { readCommands(*queue, *bridge, *output); });
  if (!running) return;
  auto work = asio::make_work_guard(*context);
  context->run();  // returns only when stopped
}
