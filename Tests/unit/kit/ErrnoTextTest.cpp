// The words for an errno value: strerror's, whichever sign the code has.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Common/ErrnoText.h"

namespace orvale {
namespace {

TEST(ErrnoTextTest, BothSignsGiveStrerrorsWords) {
  for (int code : {0, ENOENT, EACCES, ECONNREFUSED, ETIMEDOUT, 4095}) {
    SCOPED_TRACE(code);
    const std::string words = std::strerror(code);  // NOLINT(concurrency-mt-unsafe)
    EXPECT_EQ(errnoText(code), words);
    EXPECT_EQ(errnoText(-code), words);
  }
}

TEST(ErrnoTextTest, PrefixedFormPutsTheWhatFirst) {
  EXPECT_EQ(errnoText("signalfd", EMFILE), "signalfd: Too many open files");
  EXPECT_EQ(errnoText("sd_bus_call", -ENOENT), "sd_bus_call: No such file or directory");
}

}  // namespace
}  // namespace orvale
