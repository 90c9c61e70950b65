// The one-daemon lock beside the marker, in a temporary tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "Marker/FileInstanceLock.h"
#include "TempDir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;
using Result = InstanceLock::Result;

TEST(InstanceLockTest, LivesBesideTheMarker) {
  EXPECT_EQ(lockPathBeside("/var/lib/orvale/PowerHelper.marker"), "/var/lib/orvale/PowerHelper.lock");
}

TEST(InstanceLockTest, OneHolderAtATime) {
  test::TempDir tmp("lock_test");
  const std::string path = tmp.path() + "/state/Orvale/PowerHelper.lock";
  std::string why;
  auto first = std::make_unique<FileInstanceLock>(path);
  ASSERT_EQ(first->tryAcquire(why), Result::acquired) << why;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  FileInstanceLock second(path);
  EXPECT_EQ(second.tryAcquire(why), Result::heldByAnother);
  first.reset();  // the holder ends
  EXPECT_EQ(second.tryAcquire(why), Result::acquired) << why;
}

TEST(InstanceLockTest, UnusablePathsAreUnavailable) {
  test::TempDir tmp("lock_test");
  const std::string target = tmp.path() + "/target";
  std::ofstream(target) << "precious";
  ASSERT_EQ(::symlink(target.c_str(), (tmp.path() + "/link.lock").c_str()), 0);
  std::ofstream(tmp.path() + "/file") << "";
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"symbolic link at the name", tmp.path() + "/link.lock"},
      {"a file where a directory belongs", tmp.path() + "/file/PowerHelper.lock"},
      {"relative", "state/PowerHelper.lock"},
  };
  for (const auto& c : cases) {
    std::string why;
    FileInstanceLock lock(c.path);
    EXPECT_EQ(lock.tryAcquire(why), Result::unavailable) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

}  // namespace
}  // namespace orvale
