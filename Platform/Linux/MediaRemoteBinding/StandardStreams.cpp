/*
 * Reads descriptor 0 and writes descriptor 1 with direct system calls. Input chunks go from a
 * detached thread through LineSplitter to the line handler, and the end handler follows once
 * reading stops. Output and process exit share one mutex, so they cannot interleave.
 */
#include "StandardStreams.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "LineSplitter.h"

namespace orvale::mediaremote {

namespace {
constexpr std::size_t kReadSize = 4096;
}  // namespace

StandardOutput& StandardOutput::instance() noexcept {
  alignas(StandardOutput) static unsigned char storage[sizeof(StandardOutput)];
  // Initialization of a local static runs once, even when threads race on the first call.
  static StandardOutput* const output = new (storage) StandardOutput;  // never destroyed
  return *output;
}

void StandardOutput::writeLine(std::string_view line) noexcept {
  MutexLock lock(mutex_);
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // write errors are not examined
    // After a short write only the tail remains: if 10 of 25 bytes went out, the next pass writes
    // 15.
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

void StandardOutput::exitProcess(int status) noexcept {
  MutexLock lock(mutex_);      // held until the process is gone
  (void)std::fflush(nullptr);  // whatever the host buffered in stdio
  ::_exit(status);
}

void StandardInputReader::start(std::function<void(std::string_view bytes)> line,
                                std::function<void()> ended) {
  std::thread([line = std::move(line), ended = std::move(ended)]() noexcept {
    try {
      LineSplitter splitter;
      std::string chunk(kReadSize, '\0');
      for (;;) {
        // Each read overwrites `chunk`, so a view handed to `line` is valid only during that call.
        const ssize_t count = ::read(0, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        splitter.feed({chunk.data(), static_cast<std::size_t>(count)}, line);
      }
      splitter.finish(line);
    } catch (...) {
      // the handler contains its own failures; treat anything else as the end
    }
    try {
      ended();
    } catch (...) {
      // An exception leaving this noexcept thread body would call std::terminate; a throwing end
      // handler exits with status 0 instead.
      StandardOutput::instance().exitProcess(0);
    }
  }).detach();
}

}  // namespace orvale::mediaremote
