/*
 * Matches the whole argument list against a few fixed forms and returns the exit status of the one
 * that fits. Text is only appended to the caller's two strings, so the caller must write them out
 * afterwards. Logind is used just for the listing and the suspend; the other forms are answered
 * from the setup alone.
 */
#include "PowerTool.h"

#include <unistd.h>

#include "LidSleep.h"

namespace orvale::powertool {

namespace {

using Arguments = std::vector<std::string>;

// The tool's messages: one "name: ..." line each on its error output.
class ToolLog final : public Log {
 public:
  // Keeps references, not copies, so the name and the error string must outlive the log.
  ToolLog(const std::string& name, std::string& err) : name_(name), err_(err) {}
  void info(const std::string& message) override { err_ += name_ + ": " + message + "\n"; }
  void error(const std::string& message) override { err_ += name_ + ": " + message + "\n"; }

 private:
  const std::string& name_;
  std::string& err_;
};

constexpr const char* kHelpText =
    "\n"
    "Shows lid sleep as OrvalePowerHelper sees it, over systemd-logind.\n"
    "\n"
    "  -g         Print it; SleepDisabled is 1 while OrvalePowerHelper holds\n"
    "             its logind locks, or while logind's settings ignore the lid\n"
    "             and no other program handles it.\n"
    "  sleepnow   Suspend now, unless another program blocks sleep.\n"
    "  --help     This text.\n"
    "  --version  The program's version.\n"
    "\n"
    "Lid sleep is turned off only by OrvalePowerHelper, for as long as a client\n"
    "holds it (orvale-power keep); this tool changes nothing.\n"
    "\n"
    "Exit status: 0 done; 1 the suspend did not happen; 2 unsupported arguments.\n";

}  // namespace

int runPowerTool(const Arguments& arguments, const PowerToolSetup& setup, Logind& logind,
                 std::string& out, std::string& err) {
  // Whole lists are compared, so "-g" with an extra argument does not match and ends as
  // unsupported with status 2.
  if (arguments == Arguments{"-g"}) {
    out += lidSleepListing(readLidSleep(logind, std::nullopt, false));
    return 0;
  }
  if (arguments == Arguments{"sleepnow"}) {
    ToolLog log(setup.name, err);
    return suspendPolitely(logind, static_cast<std::uint32_t>(::getpid()), log) ? 0 : 1;
  }

  const std::string usage = "usage: " + setup.name + " -g | sleepnow\n";
  if (arguments == Arguments{"--help"}) {
    out += usage + kHelpText;
    return 0;
  }
  if (arguments == Arguments{"--version"}) {
    out += setup.name + " " + setup.version + "\n";
    return 0;
  }
  // The third argument is not looked at: "-a disablesleep 0" and "-a disablesleep 1" get the same
  // refusal.
  if (arguments.size() == 3 && arguments[0] == "-a" && arguments[1] == "disablesleep") {
    err += setup.name +
           ": lid sleep is turned off only by OrvalePowerHelper's own logind locks, for as long "
           "as a client holds it (orvale-power keep)\n" +
           usage;
    return 2;
  }
  err += setup.name + ": unsupported arguments:";
  for (const auto& argument : arguments) err += " '" + argument + "'";
  // Without arguments the loop adds nothing, so the line ends in "unsupported arguments: none".
  if (arguments.empty()) err += " none";
  err += "\n" + usage;
  return 2;
}

}  // namespace orvale::powertool
