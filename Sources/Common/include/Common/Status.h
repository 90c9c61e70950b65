// The outcome of a platform step: success, or the words that say what
// failed with the errno behind them (0 where no errno applies). The words
// are what a caller logs or shows; the errno is for a caller that decides
// by it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Common/ErrnoText.h"

namespace orvale {

class Status {
 public:
  Status() = default;  // success

  static Status failed(std::string words, int code = 0) { return Status(std::move(words), code); }
  // "what: <the words for code>".
  static Status fromErrno(std::string_view what, int code) {
    return Status(errnoText(what, code), code);
  }

  bool ok() const { return !failed_; }
  int code() const { return code_; }
  const std::string& words() const { return words_; }

 private:
  Status(std::string words, int code) : failed_(true), code_(code), words_(std::move(words)) {}

  bool failed_ = false;
  int code_ = 0;
  std::string words_;
};

}  // namespace orvale
