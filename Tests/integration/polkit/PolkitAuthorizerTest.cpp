// The polkit check against a stand-in authority on a private bus: what it
// asks, each answer, an authority that never answers, none at all, no bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>

#include "Polkit/PolkitAuthorizer.h"
#include "PrivateBus.h"
#include "RecordingLog.h"
#include "TempDir.h"

namespace orvale {
namespace {

// A decision as the test sees it: set once, from the authorizer's thread.
struct Answer {
  std::promise<bool> promise;
  std::future<bool> future = promise.get_future();
  Authorizer::Decision decision() {
    return [this](bool allowed) { promise.set_value(allowed); };
  }
  // Waits for the decision; a hang fails the test rather than the run.
  std::optional<bool> get() {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.start(DBUS_DAEMON, dir_.path()));
    address_ = bus_.address();
  }
  void TearDown() override {
    authority_.stop();
    bus_.stop();
  }

  bool startAuthority(const std::string& mode) {
    return authority_.start({TEST_AUTHORITY, address_, mode, calls_}, "ready");
  }
  std::unique_ptr<PolkitAuthorizer> authorizer(double timeout = 10) {
    return std::make_unique<PolkitAuthorizer>(PolkitAuthorizer::Settings{address_, timeout}, log_);
  }

  test::TempDir dir_{"orvale-pk"};
  std::string address_;
  std::string calls_ = dir_.path() + "/calls";
  test::PrivateBus bus_;
  test::RunningProcess authority_;
  fakes::RecordingLog log_;
  // A client as admission names it; the stand-in does not look it up.
  const Caller alice_{::getpid(), 1000, 123456789};
};

TEST_F(PolkitTest, EachAnswerOfTheAuthority) {
  const struct {
    const char* mode;
    bool allowed;
  } cases[] = {{"allow", true}, {"deny", false}, {"challenge", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(startAuthority(c.mode));
    auto checker = authorizer();
    Answer hold;
    Answer release;
    checker->authorize(alice_, Authorizer::Action::hold, hold.decision());
    checker->authorize(alice_, Authorizer::Action::release, release.decision());
    EXPECT_EQ(hold.get(), c.allowed);
    EXPECT_EQ(release.get(), c.allowed);
    // One action for both; the subject names the process race-free; no
    // interaction is asked for.
    const std::string asked = "com.orvale.Orvale.PowerHelper.hold unix-process pid=" +
                              std::to_string(::getpid()) +
                              "u start-time=123456789t uid=1000i flags=0\n";
    EXPECT_EQ(slurp(calls_), asked + asked);
    EXPECT_TRUE(log_.lines().empty());
    authority_.stop();
    std::remove(calls_.c_str());
  }
}

// polkitd fails the call for an action it has no file for (one installed
// where it does not look): everyone but root is refused, and the log says why.
TEST_F(PolkitTest, AnUnregisteredActionIsARefusalThatSaysWhy) {
  ASSERT_TRUE(startAuthority("unregistered"));
  auto checker = authorizer();
  Answer hold;
  checker->authorize(alice_, Authorizer::Action::hold, hold.decision());
  EXPECT_EQ(hold.get(), false);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "error: polkit failed for a client (uid 1000, pid " +
                              std::to_string(::getpid()) +
                              "): Action com.orvale.Orvale.PowerHelper.hold is not registered; "
                              "refusing"}));
  // The connection stays usable: the next question reaches polkitd too.
  Answer release;
  checker->authorize(alice_, Authorizer::Action::release, release.decision());
  EXPECT_EQ(release.get(), false);
  const std::string calls = slurp(calls_);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
}

TEST_F(PolkitTest, AnAuthorityThatNeverAnswersIsARefusalInTime) {
  ASSERT_TRUE(startAuthority("silent"));
  auto checker = authorizer(0.3);
  Answer first;
  Answer second;
  checker->authorize(alice_, Authorizer::Action::hold, first.decision());
  // The question does not wait for its answer.
  EXPECT_NE(first.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  checker->authorize(Caller{::getpid(), 1001, 5}, Authorizer::Action::release, second.decision());
  EXPECT_EQ(first.get(), false);
  EXPECT_EQ(second.get(), false);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "error: polkit did not answer about a client (uid 1000, pid " +
                          std::to_string(::getpid()) + ") within 0.3 s; refusing");
}

TEST_F(PolkitTest, NoAuthorityMeansOnlyRoot) {
  auto checker = authorizer();
  Answer user;
  checker->authorize(alice_, Authorizer::Action::hold, user.decision());
  EXPECT_EQ(user.get(), false);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "error: No polkit authority on the system bus: only root may "
                              "hold and release"}));
  Answer root;
  checker->authorize(Caller{1, 0, 1}, Authorizer::Action::release, root.decision());
  EXPECT_EQ(root.future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "root is answered before authorize() returns";
  EXPECT_EQ(root.get(), true);
}

TEST_F(PolkitTest, NoBusMeansOnlyRoot) {
  auto checker = std::make_unique<PolkitAuthorizer>(
      PolkitAuthorizer::Settings{"unix:path=" + dir_.path() + "/nothing", 10}, log_);
  Answer user;
  checker->authorize(alice_, Authorizer::Action::hold, user.decision());
  EXPECT_EQ(user.get(), false);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.last().rfind("error: No system bus (", 0), 0u) << log_.last();
  Answer root;
  checker->authorize(Caller{1, 0, 1}, Authorizer::Action::hold, root.decision());
  EXPECT_EQ(root.get(), true);
}

TEST_F(PolkitTest, AClientWithoutAStartTimeIsNotAsked) {
  ASSERT_TRUE(startAuthority("allow"));
  auto checker = authorizer();
  Answer answer;
  checker->authorize(Caller{::getpid(), 1000, 0}, Authorizer::Action::hold, answer.decision());
  EXPECT_EQ(answer.get(), false);
  EXPECT_EQ(slurp(calls_), "");
}

TEST_F(PolkitTest, OpenQuestionsAreRefusedWhenItGoes) {
  ASSERT_TRUE(startAuthority("silent"));
  Answer answer;
  {
    auto checker = authorizer(60);
    checker->authorize(alice_, Authorizer::Action::hold, answer.decision());
    // Once the authority has the question, the authorizer goes.
    for (int i = 0; i < 3000 && slurp(calls_).empty(); ++i) ::usleep(1000);
    ASSERT_FALSE(slurp(calls_).empty());
  }
  EXPECT_EQ(answer.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answer.get(), false);
}

}  // namespace
}  // namespace orvale
