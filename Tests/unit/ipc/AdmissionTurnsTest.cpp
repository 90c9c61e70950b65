/*
 * Checks how waiting admissions are shared out among users when both the total and each user's
 * share of running ones are bounded. Short scripts are turned into add(), start() and finish()
 * calls, and the order of the starts is compared; a place taken by start() stays taken until
 * finish() is called for that user.
 */
#include "Ipc/AdmissionTurns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvale {
namespace {

// A script of steps: "+U" adds an admission of user U (numbered in order),
// "-U" finishes one of user U, "s" starts what the bounds allow. The
// admissions started, as "U:id", in order.
std::vector<std::string> run(AdmissionTurns& turns, const std::vector<std::string>& steps) {
  std::vector<std::string> started;
  // Only "+" steps use up an id, so "+5", "+5", "+7" gives 5:0, 5:1 and 7:2.
  std::uint64_t id = 0;
  for (const std::string& step : steps) {
    const uid_t uid = step.size() > 1 ? static_cast<uid_t>(std::stoul(step.substr(1))) : 0;
    if (step[0] == '+') turns.add(uid, id++);
    if (step[0] == '-') turns.finish(uid);
    if (step[0] != 's') continue;
    // Starts until nothing more is allowed, either because no one waits or because the bounds are
    // reached.
    while (auto next = turns.start()) {
      started.push_back(std::to_string(next->first) + ":" + std::to_string(next->second));
    }
  }
  return started;
}

TEST(AdmissionTurnsTest, UsersTakeTurnsWithinTheirBounds) {
  struct {
    const char* name;
    size_t total;
    size_t perUser;
    std::vector<std::string> steps;
    std::vector<std::string> started;
  } cases[] = {
      {"one user up to its bound", 8, 2, {"+5", "+5", "+5", "s"}, {"5:0", "5:1"}},
      {"a place given back starts the next", 8, 2, {"+5", "+5", "+5", "s", "-5", "s"},
       {"5:0", "5:1", "5:2"}},
      {"users take turns in order of arrival", 8, 1, {"+5", "+5", "+7", "+7", "+9", "s"},
       {"5:0", "7:2", "9:4"}},
      {"a user at its bound keeps its turn", 2, 1, {"+5", "+5", "s", "+7", "s", "-5", "s"},
       {"5:0", "7:2", "5:1"}},
      {"the total bounds every user", 2, 2, {"+5", "+7", "+9", "s", "-7", "s"},
       {"5:0", "7:1", "9:2"}},
      {"a stuck user leaves the rest to the others", 3, 1,
       {"+5", "+5", "+5", "+7", "+7", "s", "-7", "s"}, {"5:0", "7:3", "7:4"}},
      {"nothing waiting", 8, 2, {"s", "-5", "s"}, {}},
  };
  for (const auto& c : cases) {
    // Fresh turns for each case, so no places carry over. In the stuck-user case 5:0 never
    // finishes: the third place stays free while both users are at their bound of 1, and the place
    // 7 gives back goes to 7:4.
    AdmissionTurns turns(c.total, c.perUser);
    EXPECT_EQ(run(turns, c.steps), c.started) << c.name;
  }
}

TEST(AdmissionTurnsTest, CountsWaitingAndRunningPerUser) {
  AdmissionTurns turns(1, 1);
  turns.add(5, 0);
  turns.add(5, 1);
  turns.add(7, 2);
  EXPECT_EQ(turns.of(5), 2u);
  ASSERT_TRUE(turns.start());
  // Starting moves an admission from waiting to running without changing the user's count; only
  // finish() lowers it.
  EXPECT_EQ(turns.of(5), 2u);  // one running, one waiting
  EXPECT_EQ(turns.inProgress(), 1u);
  turns.finish(5);
  EXPECT_EQ(turns.of(5), 1u);
  EXPECT_EQ(turns.of(7), 1u);
  EXPECT_EQ(turns.of(9), 0u);
}

}  // namespace
}  // namespace orvale
