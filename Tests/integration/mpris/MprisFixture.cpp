/*
 * Starts the bus and the players on it: SetUp has to run before startPlayer, because a player
 * inherits the bus address from this process's environment.
 */
#include "MprisFixture.h"

#include <cstdlib>

namespace orvale::mpris::testing {

void MprisBusTest::SetUp() {
  if (!haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  bus_ = std::make_unique<PrivateBus>();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
}

std::unique_ptr<Child> MprisBusTest::startPlayer(const std::string& suffix,
                                                 const std::vector<std::string>& properties) {
  std::vector<std::string> argv = {ORVALE_MPRIS_TEST_PLAYER, suffix};
  argv.insert(argv.end(), properties.begin(), properties.end());
  auto player = std::make_unique<Child>(argv);
  // EXPECT_EQ records a missing "ready" as a failure but still returns the player.
  EXPECT_EQ(player->readLine(milliseconds(10000)), "ready") << suffix;
  return player;
}

}  // namespace orvale::mpris::testing
