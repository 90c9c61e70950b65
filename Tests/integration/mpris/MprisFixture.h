// The fixture of the MPRIS tests: a private session bus of the test's own,
// set as this process's session bus, and the tests' player on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MprisHarness.h"

namespace orvale::mpris::testing {

class MprisBusTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // mpris_test_player as org.mpris.MediaPlayer2.<suffix>, once it owns the
  // name; `properties` are its name=value arguments.
  std::unique_ptr<Child> startPlayer(const std::string& suffix,
                                     const std::vector<std::string>& properties);

  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace orvale::mpris::testing
