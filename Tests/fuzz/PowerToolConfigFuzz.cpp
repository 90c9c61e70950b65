#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "LogindConfig.h"

using namespace orvale::powertool;

namespace {

bool known(const std::string& action) {
  LidSwitchSettings probe;
  applyLogindConf("[Login]\nHandleLidSwitch=" + action + "\n", probe);
  return probe.handleLidSwitch == action;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  LidSwitchSettings once;
  applyLogindConf(text, once);
  // Only logind actions are ever taken; external power may stay unset.
  if (!known(once.handleLidSwitch) || !known(once.docked)) std::abort();
  if (!once.externalPower.empty() && !known(once.externalPower)) std::abort();
  // The last valid assignment of each key decides, so a file read twice
  // gives what it gave once.
  LidSwitchSettings twice = once;
  applyLogindConf(text, twice);
  if (!(twice == once)) std::abort();

  return 0;
}
