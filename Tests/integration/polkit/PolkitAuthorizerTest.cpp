// The polkit check against a stand-in authority on a private bus, with the
// authorizer on a loop the test runs: what it asks, each answer, an authority
// that never answers, none at all, no bus, a bus that never finishes its
// handshake or goes away, and the bounds that keep one user from holding up
// another.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "Files.h"
#include "Polkit/PolkitAuthorizer.h"
#include "PrivateBus.h"
#include "RecordingLog.h"
#include "SilentSocket.h"
#include "TempDir.h"

namespace orvale {
namespace {

using test::slurp;

using Clock = std::chrono::steady_clock;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A decision as the test sees it: whether it came, on the loop's thread, and
// when.
struct Answer {
  std::optional<bool> allowed;
  bool onLoop = false;
  int decisions = 0;
  Clock::time_point at;
};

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

  bool startAuthority(const std::string& answers) {
    return authority_.start({TEST_AUTHORITY, address_, answers, calls_}, "ready");
  }
  std::unique_ptr<PolkitAuthorizer> authorizer(double timeout = 10) {
    return authorizer(PolkitAuthorizer::Settings{address_, timeout});
  }
  std::unique_ptr<PolkitAuthorizer> authorizer(PolkitAuthorizer::Settings settings) {
    return std::make_unique<PolkitAuthorizer>(loop_, std::move(settings), log_);
  }

  Authorizer::Decision decision(Answer& answer) {
    return [this, &answer](bool allowed) {
      answer.allowed = allowed;
      answer.onLoop = loop_.get_executor().running_in_this_thread();
      ++answer.decisions;
      answer.at = Clock::now();
    };
  }

  // Runs `work` on the loop's thread, as the daemon's core asks, and returns
  // once it has run.
  template <typename Work>
  void onLoop(Work work) {
    bool ran = false;
    asio::post(loop_, [&] {
      work();
      ran = true;
    });
    ASSERT_TRUE(runUntil([&] { return ran; }));
  }
  void ask(PolkitAuthorizer& checker, const Caller& caller, Answer& answer,
           Authorizer::Action action = Authorizer::Action::hold) {
    onLoop([&] { checker.authorize(caller, action, decision(answer)); });
  }

  // Runs the loop until `done` holds, for at most `seconds`.
  template <typename Done>
  bool runUntil(Done done, double seconds = 30) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    loop_.restart();
    while (!done()) {
      if (Clock::now() > deadline) return false;
      loop_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Runs the loop for `seconds`, whatever happens.
  void runFor(double seconds) {
    runUntil([] { return false; }, seconds);
  }

  std::vector<std::string> calls() const { return linesOf(slurp(calls_)); }

  // A new answer; it outlives the test's authorizer, which decides what is
  // still open when it goes.
  Answer& newAnswer() { return answers_.emplace_back(); }

  test::TempDir dir_{"orvale-pk"};
  std::string address_;
  std::string calls_ = dir_.path() + "/calls";
  test::PrivateBus bus_;
  test::RunningProcess authority_;
  fakes::RecordingLog log_;
  asio::io_context loop_;
  std::deque<Answer> answers_;
  // A client as admission names it; the stand-in does not look it up.
  const Caller alice_{::getpid(), 1000, 123456789};
};

std::string askedAbout(const Caller& caller) {
  return "com.orvale.Orvale.PowerHelper.hold unix-process pid=" + std::to_string(caller.pid) +
         "u start-time=" + std::to_string(caller.startTime) + "t uid=" +
         std::to_string(caller.uid) + "i flags=0";
}

TEST_F(PolkitTest, EachAnswerOfTheAuthority) {
  const struct {
    const char* mode;
    bool allowed;
  } cases[] = {{"allow", true}, {"deny", false}, {"challenge", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(startAuthority(c.mode));
    auto checker = authorizer();
    Answer& hold = newAnswer();
    Answer& release = newAnswer();
    ask(*checker, alice_, hold, Authorizer::Action::hold);
    ask(*checker, alice_, release, Authorizer::Action::release);
    ASSERT_TRUE(runUntil([&] { return hold.allowed && release.allowed; }));
    EXPECT_EQ(hold.allowed, c.allowed);
    EXPECT_EQ(release.allowed, c.allowed);
    EXPECT_TRUE(hold.onLoop && release.onLoop) << "decided off the loop's thread";
    // One action for both; the subject names the process race-free; no
    // interaction is asked for.
    EXPECT_EQ(calls(), (std::vector<std::string>{askedAbout(alice_), askedAbout(alice_)}));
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
  Answer& hold = newAnswer();
  ask(*checker, alice_, hold);
  ASSERT_TRUE(runUntil([&] { return hold.allowed.has_value(); }));
  EXPECT_EQ(hold.allowed, false);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "error: polkit failed for a client (uid 1000, pid " +
                              std::to_string(::getpid()) +
                              "): Action com.orvale.Orvale.PowerHelper.hold is not registered; "
                              "refusing"}));
  // The connection stays usable: the next question reaches polkitd too.
  Answer& release = newAnswer();
  ask(*checker, alice_, release, Authorizer::Action::release);
  ASSERT_TRUE(runUntil([&] { return release.allowed.has_value(); }));
  EXPECT_EQ(release.allowed, false);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(PolkitTest, AnAuthorityThatNeverAnswersIsARefusalInTime) {
  ASSERT_TRUE(startAuthority("silent"));
  auto checker = authorizer(0.3);
  Answer& first = newAnswer();
  Answer& second = newAnswer();
  ask(*checker, alice_, first);
  // The question does not wait for its answer.
  EXPECT_FALSE(first.allowed.has_value());
  ask(*checker, Caller{::getpid(), 1001, 5}, second, Authorizer::Action::release);
  ASSERT_TRUE(runUntil([&] { return first.allowed && second.allowed; }));
  EXPECT_EQ(first.allowed, false);
  EXPECT_EQ(second.allowed, false);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "error: polkit did not answer about a client (uid 1000, pid " +
                          std::to_string(::getpid()) + ") within 0.3 s; refusing");
  // Both were at the authority at once: two users, one question each.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(PolkitTest, NoAuthorityMeansOnlyRoot) {
  auto checker = authorizer();
  Answer& user = newAnswer();
  ask(*checker, alice_, user);
  ASSERT_TRUE(runUntil([&] { return user.allowed.has_value(); }));
  EXPECT_EQ(user.allowed, false);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "error: No polkit authority on the system bus: only root may "
                              "hold and release"}));
  Answer& root = newAnswer();
  bool answeredBeforeReturn = false;
  onLoop([&] {
    checker->authorize(Caller{1, 0, 1}, Authorizer::Action::release, decision(root));
    answeredBeforeReturn = root.allowed.has_value();
  });
  EXPECT_TRUE(answeredBeforeReturn) << "root is answered before authorize() returns";
  EXPECT_EQ(root.allowed, true);
}

TEST_F(PolkitTest, NoBusMeansOnlyRoot) {
  auto checker = authorizer(PolkitAuthorizer::Settings{"unix:path=" + dir_.path() + "/nothing", 10});
  Answer& user = newAnswer();
  ask(*checker, alice_, user);
  ASSERT_TRUE(runUntil([&] { return user.allowed.has_value(); }));
  EXPECT_EQ(user.allowed, false);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.last().rfind("error: No system bus (", 0), 0u) << log_.last();
  Answer& root = newAnswer();
  ask(*checker, Caller{1, 0, 1}, root);
  EXPECT_EQ(root.allowed, true);
}

TEST_F(PolkitTest, AClientWithoutAStartTimeIsNotAsked) {
  ASSERT_TRUE(startAuthority("allow"));
  auto checker = authorizer();
  Answer& answer = newAnswer();
  ask(*checker, Caller{::getpid(), 1000, 0}, answer);
  ASSERT_TRUE(runUntil([&] { return answer.allowed.has_value(); }));
  EXPECT_EQ(answer.allowed, false);
  EXPECT_EQ(slurp(calls_), "");
}

TEST_F(PolkitTest, OpenQuestionsAreRefusedWhenItGoes) {
  ASSERT_TRUE(startAuthority("silent"));
  Answer& asked = newAnswer();
  Answer& waiting = newAnswer();
  {
    auto checker = authorizer(60);
    ask(*checker, alice_, asked);
    ask(*checker, alice_, waiting);  // behind the first, in alice's queue
    // Once the authority has the question, the authorizer goes.
    ASSERT_TRUE(runUntil([&] { return !calls().empty(); }));
    EXPECT_FALSE(asked.allowed.has_value());
  }
  EXPECT_EQ(asked.allowed, false);
  EXPECT_EQ(waiting.allowed, false);
  EXPECT_EQ(asked.decisions + waiting.decisions, 2);
}

// The connection is started without blocking: a bus that accepts and never
// finishes its handshake holds up neither the loop nor the refusal, which
// comes at the question's deadline.
TEST_F(PolkitTest, ABusThatNeverFinishesItsHandshakeIsARefusalAtTheDeadline) {
  test::SilentSocket silent(dir_.path() + "/silent");
  ASSERT_TRUE(silent.listening());
  auto checker = authorizer(PolkitAuthorizer::Settings{silent.address(), 0.5});
  Answer& answer = newAnswer();
  Clock::time_point ticked;
  asio::steady_timer tick(loop_, std::chrono::milliseconds(100));
  tick.async_wait([&](std::error_code) { ticked = Clock::now(); });
  const auto asked = Clock::now();
  ask(*checker, alice_, answer);
  ASSERT_TRUE(runUntil([&] { return answer.allowed.has_value(); }));
  EXPECT_EQ(answer.allowed, false);
  ASSERT_NE(ticked, Clock::time_point{}) << "the loop's timer never ran";
  EXPECT_LT(ticked, answer.at) << "the loop waited for the handshake";
  EXPECT_GE(std::chrono::duration<double>(answer.at - asked).count(), 0.45);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "error: polkit did not answer about a client (uid 1000, pid " +
                              std::to_string(::getpid()) + ") within 0.5 s; refusing"}));
}

// An authority or a bus that goes away while a question is with it: the
// question is refused at once, with the reason, not at its deadline.
TEST_F(PolkitTest, AnAuthorityOrABusThatGoesRefusesItsQuestionsAtOnce) {
  const struct {
    bool bus;  // else the authority goes
    std::string line;
  } cases[] = {
      {false, "error: polkit failed for a client (uid 1000, pid " + std::to_string(::getpid()) +
                  "): Message recipient disconnected from message bus without replying; "
                  "refusing"},
      {true, "error: No polkit answer about a client (uid 1000, pid " +
                 std::to_string(::getpid()) + "): the system bus was lost; refusing"},
  };
  auto checker = authorizer(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus ? "bus" : "authority");
    ASSERT_TRUE(startAuthority("silent"));
    Answer& asked = newAnswer();
    ask(*checker, alice_, asked);
    ASSERT_TRUE(runUntil([&] { return !calls().empty(); }));
    if (c.bus) bus_.stop();
    authority_.stop();
    ASSERT_TRUE(runUntil([&] { return asked.allowed.has_value(); }, 10))
        << "a question whose authority went waited for its deadline";
    EXPECT_EQ(asked.allowed, false);
    ASSERT_FALSE(log_.lines().empty());
    EXPECT_EQ(log_.lines()[0], c.line);
    log_.clear();
    std::remove(calls_.c_str());
  }
  // The bus is gone: the next question connects again, and finds none.
  Answer& next = newAnswer();
  ask(*checker, alice_, next);
  ASSERT_TRUE(runUntil([&] { return next.allowed.has_value(); }));
  EXPECT_EQ(next.allowed, false);
  EXPECT_EQ(log_.last().rfind("error: No system bus (", 0), 0u) << log_.last();
}

// Many questions of one user wait in that user's queue, one at a time at the
// authority: another user's question is the second to reach it at the latest,
// and it is answered after at most one of the first user's.
TEST_F(PolkitTest, OneUsersQuestionsDoNotDelayAnothers) {
  ASSERT_TRUE(startAuthority("allow"));
  constexpr int kFlood = 50;
  PolkitAuthorizer::Settings settings{address_, 10};
  settings.questionsPerUser = kFlood;
  auto checker = authorizer(settings);
  const Caller bob{::getpid(), 1001, 987654321};
  std::vector<Answer*> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(&newAnswer());
  Answer& bobs = newAnswer();
  std::vector<const Answer*> order;
  auto noting = [&](Answer& answer) {
    return [&order, p = &answer, d = decision(answer)](bool allowed) {
      d(allowed);
      order.push_back(p);
    };
  };
  onLoop([&] {
    for (Answer* each : flood) checker->authorize(alice_, Authorizer::Action::release, noting(*each));
    checker->authorize(bob, Authorizer::Action::hold, noting(bobs));
  });
  ASSERT_TRUE(runUntil([&] { return order.size() == kFlood + 1; }));
  const auto bobsPlace = std::find(order.begin(), order.end(), &bobs) - order.begin();
  EXPECT_LE(bobsPlace, 1) << "bob was answered after " << bobsPlace << " of alice's questions";
  EXPECT_EQ(bobs.allowed, true);
  for (const Answer* each : flood) EXPECT_EQ(each->allowed, true);
  const auto asked = calls();
  ASSERT_EQ(asked.size(), size_t{kFlood + 1});
  const auto bobsCall = std::find(asked.begin(), asked.end(), askedAbout(bob)) - asked.begin();
  EXPECT_LE(bobsCall, 1) << "alice had more than one question at the authority";
}

// Beyond the cap a user's question is refused before authorize() returns;
// each user's refusals are logged a few lines a window, then counted.
TEST_F(PolkitTest, AUsersQuestionsBeyondItsCapAreRefusedAtOnceAndLoggedAtABoundedRate) {
  ASSERT_TRUE(startAuthority("silent"));
  PolkitAuthorizer::Settings settings{address_, 30};
  settings.questionsPerUser = 4;
  settings.refusalsLogged = 2;
  settings.refusalWindow = std::chrono::milliseconds(300);
  auto checker = authorizer(settings);
  std::vector<Answer*> answers;
  for (int i = 0; i < 7; ++i) answers.push_back(&newAnswer());
  std::vector<bool> beforeReturn;
  onLoop([&] {
    for (Answer* each : answers) {
      checker->authorize(alice_, Authorizer::Action::release, decision(*each));
      beforeReturn.push_back(each->allowed.has_value());
    }
  });
  EXPECT_EQ(beforeReturn, (std::vector<bool>{false, false, false, false, true, true, true}));
  for (size_t i = 4; i < answers.size(); ++i) EXPECT_EQ(answers[i]->allowed, false);
  // Another user's refusal has lines of its own.
  Answer& bob = newAnswer();
  ask(*checker, Caller{::getpid(), 1001, 0}, bob);
  ASSERT_TRUE(runUntil([&] { return bob.allowed.has_value(); }));
  const std::string capped = "error: Refused to ask polkit about a client (uid 1000, pid " +
                             std::to_string(::getpid()) + "): 4 questions of this user are open";
  const std::string bobs = "error: Can't ask polkit about a client (uid 1001, pid " +
                           std::to_string(::getpid()) + "): its start time is unknown; refusing";
  ASSERT_TRUE(runUntil([&] { return log_.lines().size() == 4; }));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{capped, capped, bobs,
                                      "error: Refused 1 more polkit questions in the last 300 ms"}));
  // The first four are still open: one at the authority, three waiting.
  EXPECT_EQ(calls().size(), 1u);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(answers[i]->allowed.has_value());
}

// The deadline runs from the moment a question is asked: one that waited
// behind a stalled question of its user is refused at its own deadline, not a
// full time limit after it reached the authority.
TEST_F(PolkitTest, AQuestionQueuedBehindAStalledOneIsRefusedAtItsOwnDeadline) {
  ASSERT_TRUE(startAuthority("silent"));
  auto checker = authorizer(4.0);
  Answer& first = newAnswer();
  Answer& second = newAnswer();
  ask(*checker, alice_, first);
  runFor(2.0);
  const auto asked = Clock::now();
  ask(*checker, alice_, second);
  ASSERT_TRUE(runUntil([&] { return second.allowed.has_value(); }));
  EXPECT_EQ(first.allowed, false);
  EXPECT_EQ(second.allowed, false);
  const double waited = std::chrono::duration<double>(second.at - asked).count();
  // 4 s from being asked; a deadline counted from reaching the authority
  // (at the first's deadline, 2 s later) would give 6 s. The margin between
  // them is for a loaded machine.
  EXPECT_GE(waited, 3.95);
  EXPECT_LT(waited, 5.0);
  EXPECT_EQ(calls().size(), 2u) << "the second reached the authority once the first was refused";
}

// At most so many questions are at the bus at once: with the bus full of
// stalled users' questions, another user's waits for room, and is asked once
// one of them is refused.
TEST_F(PolkitTest, TheBusCarriesAtMostSoManyQuestions) {
  ASSERT_TRUE(startAuthority("1001=silent,1002=silent,allow"));
  PolkitAuthorizer::Settings settings{address_, 1.0};
  settings.questionsAtTheBus = 2;
  auto checker = authorizer(settings);
  const Caller stalled1{::getpid(), 1001, 11};
  const Caller stalled2{::getpid(), 1002, 12};
  Answer& one = newAnswer();
  Answer& two = newAnswer();
  Answer& alices = newAnswer();
  ask(*checker, stalled1, one);
  ask(*checker, stalled2, two);
  ASSERT_TRUE(runUntil([&] { return calls().size() == 2; }));
  ask(*checker, alice_, alices);
  ASSERT_TRUE(runUntil([&] { return one.allowed && two.allowed && alices.allowed; }));
  EXPECT_EQ(one.allowed, false);
  EXPECT_EQ(two.allowed, false);
  EXPECT_EQ(alices.allowed, true);
  EXPECT_GE(alices.at, std::min(one.at, two.at)) << "alice was asked while the bus was full";
  EXPECT_EQ(calls(), (std::vector<std::string>{askedAbout(stalled1), askedAbout(stalled2),
                                               askedAbout(alice_)}));
}

// Called from another thread, the question is handed to the loop and decided
// there.
TEST_F(PolkitTest, AQuestionFromAnotherThreadIsDecidedOnTheLoop) {
  ASSERT_TRUE(startAuthority("allow"));
  auto checker = authorizer();
  Answer& answer = newAnswer();
  std::thread([&] { checker->authorize(alice_, Authorizer::Action::hold, decision(answer)); })
      .join();
  EXPECT_FALSE(answer.allowed.has_value());
  ASSERT_TRUE(runUntil([&] { return answer.allowed.has_value(); }));
  EXPECT_EQ(answer.allowed, true);
  EXPECT_TRUE(answer.onLoop);
}

}  // namespace
}  // namespace orvale
