// The marker file in a temporary tree: planted links, foreign or writable
// directories, and the file's final form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "DaemonFakes.h"
#include "Helper.h"
#include "Marker/SafeMarkerFile.h"
#include "TempDir.h"

namespace orvale {
namespace {

namespace fs = std::filesystem;

// Checks how a marker file is created, detected and removed when links, directories or other files
// may already be at its path. The fixture gives each test a fresh temporary root and the paths of
// a directory and a marker below it, but creates neither, so a test plants what it needs.
// lstatOf() and read() then look at the disk without going through the class under test. The last
// test hands a real marker and fake ports to Helper and follows a hold, its release and a
// recovery.
constexpr uid_t kNobody = 65534;

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ + "/Orvale";
    path_ = dir_ + "/PowerHelper.marker";
  }

  // The temporary stream closes at the end of its statement, so the text is on disk before chmod.
  // chmod is needed because the umask trims the mode of a new file. A failed ASSERT leaves only
  // this helper, not the calling test.
  static void write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static struct stat lstatOf(const std::string& path) {
    // Zeroed first, so that after a failed lstat the caller compares against zeros and not against
    // garbage.
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  void makeDir(mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // mkdir's mode passes through the umask, so the wanted bits, such as 0775 or 01777, are set
    // separately.
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
  }
  // The marker is there as an empty regular file of mode 0644, ours.
  void expectMarker() {
    struct stat st = lstatOf(path_);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // A single link shows that the name does not share its inode with another file.
    EXPECT_EQ(st.st_nlink, 1u);
  }

  // Must stay above root_, whose initializer reads it: members are initialized in the order they
  // are declared.
  test::TempDir tmp_{"marker_test"};
  std::string root_ = tmp_.path();
  std::string dir_, path_;
};

// Sets the umask for one scope.
class UmaskScope {
 public:
  // umask() returns the mask it replaces. The mask belongs to the whole process, so the destructor
  // puts it back even when an ASSERT leaves the test early.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(MarkerTest, CreatesDirectoriesAndAnEmpty0644FileWhateverTheUmask) {
  // Under 077 a plain create would give 0600 and 0700, and under 0 no bits would be trimmed.
  // Exactly 0644 and 0755 in all three rounds means the modes do not depend on the umask.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir_);
    UmaskScope scope(mask);
    SafeMarkerFile marker(path_);
    EXPECT_FALSE(marker.exists());
    ASSERT_TRUE(marker.tryCreate());
    expectMarker();
    EXPECT_EQ(lstatOf(dir_).st_mode & 07777, 0755u);
    EXPECT_TRUE(marker.exists());
  }
}

TEST_F(MarkerTest, CreatesSeveralMissingLevels) {
  std::string deep = root_ + "/a/b/c/PowerHelper.marker";
  SafeMarkerFile marker(deep);
  ASSERT_TRUE(marker.tryCreate());
  EXPECT_TRUE(S_ISREG(lstatOf(deep).st_mode));
  // A directory in the middle of the path must get the same mode as one directly above the marker.
  EXPECT_EQ(lstatOf(root_ + "/a/b").st_mode & 07777, 0755u);
}

// Whatever is at the marker's name is replaced by a new empty file; no file
// it points to or shares an inode with is created, written or chmod-ed.
TEST_F(MarkerTest, WhateverIsAtTheNameIsReplacedAndNothingElseIsTouched) {
  const std::string target = root_ + "/target";
  const std::string other = dir_ + "/other";
  // plant() sets up what is at the name, and untouched() checks afterwards what must not have
  // changed. Only a regular file counts as an existing marker, which a hard link is and a symbolic
  // link is not.
  const struct {
    const char* name;
    std::function<void()> plant;
    bool existsBefore;
    std::function<void()> untouched;
  } cases[] = {
      {"left-over file", [&] { write(path_, "left over", 0600); }, true, [] {}},
      {"symbolic link to a file",
       [&] {
         write(target, "precious", 0600);
         ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
       },
       false,
       [&] {
         EXPECT_EQ(read(target), "precious");
         EXPECT_EQ(lstatOf(target).st_mode & 07777, 0600u);
       }},
      {"dangling symbolic link",
       [&] { ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0); }, false,
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(target))); }},
      {"hard link",
       [&] {
         write(other, "keep me", 0600);
         ASSERT_EQ(::link(other.c_str(), path_.c_str()), 0);
       },
       true,
       [&] {
         // A new inode, and a link count back at 1, mean that the name was replaced. Truncating
         // the file in place would have emptied `other` too.
         EXPECT_NE(lstatOf(path_).st_ino, lstatOf(other).st_ino);
         EXPECT_EQ(read(other), "keep me");
         EXPECT_EQ(lstatOf(other).st_mode & 07777, 0600u);
         EXPECT_EQ(lstatOf(other).st_nlink, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    // `target` lies outside dir_, so clearing dir_ does not remove it; in the first round there is
    // nothing to remove, which is no error.
    fs::remove(target);
    makeDir();
    c.plant();
    SafeMarkerFile marker(path_);
    EXPECT_EQ(marker.exists(), c.existsBefore) << "a link is not the marker";
    ASSERT_TRUE(marker.tryCreate());
    expectMarker();
    c.untouched();
  }
}

TEST_F(MarkerTest, UntrustedDirectoryIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  // The first three directories belong to root and fail on their write bits alone; the last has a
  // good mode and fails on its owner alone.
  const Case cases[] = {
      {"group-writable", 0775, 0},
      {"other-writable", 0757, 0},
      {"sticky and world-writable", 01777, 0},
      {"owned by someone else", 0755, kNobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    makeDir(c.mode);
    write(path_, "planted", 0600);
    // Giving a directory to another user needs root, so without that privilege the test stops
    // here.
    ASSERT_EQ(::chown(dir_.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);  // chown may clear bits
    SafeMarkerFile marker(path_);
    EXPECT_FALSE(marker.tryCreate());
    // A regular file is at the name, yet it does not count as the marker, because others could
    // have put it there.
    EXPECT_FALSE(marker.exists());
    EXPECT_EQ(read(path_), "planted");
    EXPECT_EQ(lstatOf(path_).st_mode & 07777, 0600u);
  }
}

TEST_F(MarkerTest, DirectoryOwnedByThisUserIsTrusted) {
  // 0700 instead of the 0755 that tryCreate() gives a new directory: a stricter mode is accepted
  // too.
  makeDir(0700);
  ASSERT_EQ(::chown(dir_.c_str(), ::geteuid(), 0), 0);
  SafeMarkerFile marker(path_);
  EXPECT_TRUE(marker.tryCreate());
}

TEST_F(MarkerTest, SymlinkedDirectoryIsNotFollowed) {
  const std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir_.c_str()), 0);
  SafeMarkerFile marker(path_);
  EXPECT_FALSE(marker.tryCreate());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A real file behind the linked directory makes the next checks meaningful: exists() must not
  // see it and remove() must not delete it.
  write(elsewhere + "/PowerHelper.marker", "", 0644);
  EXPECT_FALSE(marker.exists());
  marker.remove();
  EXPECT_TRUE(fs::exists(elsewhere + "/PowerHelper.marker"));
}

TEST_F(MarkerTest, DirectoryAtTheMarkerNameFailsAndStays) {
  makeDir();
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  SafeMarkerFile marker(path_);
  EXPECT_FALSE(marker.exists());
  // Unlike a file or a link, a directory at the name is not replaced; creation fails and leaves it
  // in place.
  EXPECT_FALSE(marker.tryCreate());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path_)));
}

TEST_F(MarkerTest, RemoveUnlinksTheNameOnly) {
  makeDir();
  const std::string target = root_ + "/target";
  write(target, "precious", 0600);
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  SafeMarkerFile marker(path_);
  marker.remove();
  // symlink_status looks at the name itself. A plain exists() would follow the link and report on
  // the target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_EQ(read(target), "precious");

  ASSERT_TRUE(marker.tryCreate());
  EXPECT_TRUE(marker.exists());
  marker.remove();
  EXPECT_FALSE(marker.exists());
  marker.remove();  // nothing there: no error, nothing else touched
  EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(MarkerTest, MissingDirectoryIsNoMarkerAndRemoveCreatesNothing) {
  SafeMarkerFile marker(path_);
  EXPECT_FALSE(marker.exists());
  marker.remove();
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(MarkerTest, PathsThatAreNotPlainAbsolutePathsAreRefused) {
  // A relative path, an empty one, one without a file name, and ones with ".." or "." as a
  // component.
  for (std::string bad : {std::string("relative/PowerHelper.marker"), std::string(""),
                          root_ + "/Orvale/", root_ + "/../PowerHelper.marker",
                          root_ + "/./x"}) {
    SCOPED_TRACE(bad);
    SafeMarkerFile marker(bad);
    EXPECT_FALSE(marker.tryCreate());
    EXPECT_FALSE(marker.exists());
  }
  // The refusals must come before any directory is made, so the root is still empty.
  EXPECT_TRUE(fs::is_empty(root_));
}

// The Helper's hold, release and recovery with the marker on disk.
TEST_F(MarkerTest, HoldWritesTheMarkerAndItsEndRemovesIt) {
  fakes::FakeWallClock clock;
  fakes::FakeMainQueue queue;
  fakes::FakePowerTool tool;
  fakes::FakeReadings readings;
  fakes::RecordingLog log;
  fakes::FakeProcess process;
  fakes::FakeChangeObservers observers;
  fakes::FakeAuthorizer authorizer;
  fakes::FakeListener listener;
  SafeMarkerFile marker(path_);
  // With this mask a plain create would give 0600, so expectMarker() below also proves the mode on
  // the way through Helper.
  UmaskScope scope(077);
  auto helper = Helper::create(
      HelperPorts{queue, clock, tool, readings, marker, log, process, observers, authorizer});
  auto connection = std::make_shared<fakes::FakeConnection>();
  helper->shouldAcceptNewConnection(listener, connection);
  // Running the queue until it is idle lets the work of the hold finish before the checks look at
  // the disk.
  auto hold = [&] {
    helper->hold("Compiling", 20, 3600, [](std::optional<std::string>) {});
    queue.runUntilIdle();
  };

  hold();
  ASSERT_EQ(queue.liveTimers(), 1) << "holding";
  expectMarker();
  helper->release([] {});
  queue.runUntilIdle();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));

  // A daemon that dies while holding leaves the marker; the next one's
  // recovery turns lid sleep back on and removes it.
  hold();
  // The first helper is never told to release, and the second gets the same tool and marker, just
  // as a restarted daemon finds them. The queue is not run after recover(), so its effects must be
  // complete when it returns.
  auto next = Helper::create(
      HelperPorts{queue, clock, tool, readings, marker, log, process, observers, authorizer});
  next->recover();
  EXPECT_FALSE(tool.sleepDisabled);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_EQ(log.last(),
            "info: Recovered: lid sleep was left off by an earlier hold, turned it back on");
}

}  // namespace
}  // namespace orvale
