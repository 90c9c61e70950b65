#include "StandardStreams.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

namespace orvale::mediaremote {

StandardOutput& StandardOutput::instance() noexcept {
  alignas(StandardOutput) static unsigned char storage[sizeof(StandardOutput)];
  static StandardOutput* const output = new (storage) StandardOutput;  // never destroyed
  return *output;
}

void StandardOutput::writeLine(std::string_view line) noexcept {
  MutexLock lock(mutex_);
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // write errors are not examined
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
    char* buffer = nullptr;
    std::size_t capacity = 0;
    try {
      for (;;) {
        const ssize_t count = ::getline(&buffer, &capacity, stdin);
        if (count <= 0) break;
        line({buffer, static_cast<std::size_t>(count)});
      }
    } catch (...) {
      // the handler contains its own failures; treat anything else as the end
    }
    std::free(buffer);
    try {
      ended();
    } catch (...) {
      StandardOutput::instance().exitProcess(0);
    }
  }).detach();
}

}  // namespace orvale::mediaremote
