// Splits the bytes of standard input into command lines, holding at most a
// fixed number of bytes: a line longer than the cap is skipped up to its
// line feed, and the lines after it are read normally. Pure; no OS header.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvale::mediaremote {

// No command is near this long; it bounds what one line can hold.
inline constexpr std::size_t kCommandLineCap = std::size_t{64} * 1024;

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t cap = kCommandLineCap) : cap_(cap) {}

  // Hands each complete line (line feed included) of at most `cap` bytes to
  // `line`, in order; keeps an unfinished one for the next call.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& line);

  // At end of input: the last line when it has no line feed and is within
  // the cap.
  void finish(const std::function<void(std::string_view)>& line);

  // Bytes held for the unfinished line; never more than the cap.
  std::size_t held() const { return pending_.size(); }

 private:
  std::size_t cap_;
  std::string pending_;
  bool skipping_ = false;  // inside a line over the cap
};

}  // namespace orvale::mediaremote
