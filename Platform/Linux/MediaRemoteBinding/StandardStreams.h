// Standard output and standard input of the bridge on Linux.
#pragma once

#include <functional>
#include <string_view>

#include "MediaRemoteHelper/Ports.h"
#include "Common/ThreadAnnotations.h"

namespace orvale::mediaremote {

// Standard output and the end of the process, under one lock. A line is
// written whole with write(2) under the lock; the process ends with _exit
// while holding it. So a line already begun is finished first, none starts
// afterwards, and no static destructor or exit handler runs while the main
// thread is still working.
class StandardOutput final : public Output {
 public:
  // The process's one instance, never destroyed; it needs no allocation.
  static StandardOutput& instance() noexcept;

  void writeLine(std::string_view line) noexcept override ORVALE_EXCLUDES(mutex_);
  [[noreturn]] void exitProcess(int status) noexcept override ORVALE_EXCLUDES(mutex_);

 private:
  constexpr StandardOutput() noexcept = default;

  Mutex mutex_;
  int fd_ ORVALE_GUARDED_BY(mutex_) = 1;
};

// Standard input on a detached thread: each line (line feed included; a last
// line may have none) handed to `line`, then `ended` at end of input or a
// read error. A line over kCommandLineCap is skipped (LineSplitter), so the
// reader never holds more than the cap and one read.
class StandardInputReader final : public CommandInput {
 public:
  void start(std::function<void(std::string_view bytes)> line,
             std::function<void()> ended) override;
};

}  // namespace orvale::mediaremote
