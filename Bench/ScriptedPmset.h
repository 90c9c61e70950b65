// The power tool of the benchmarks' daemon flavour: a script in the run
// directory that answers at once and keeps the setting in a file, so the
// figures measure the daemon and not logind.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace orvale::bench {

// A fresh run directory DIR (mode 0755: clients of other users reach the
// socket through it, whatever the umask):
// DIR/root for the sysfs stand-in, DIR/pmset, and DIR/pmset.state with lid
// sleep on. Anything left in DIR by an earlier run is removed.
inline void prepareScriptedPmset(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::remove_all(dir);
  fs::create_directories(dir / "root");
  fs::permissions(dir, fs::perms(0755));
  std::ofstream(dir / "pmset.state") << "0\n";
  std::ofstream script(dir / "pmset");
  script << "#!/bin/sh\n"
         << "dir='" << dir.string() << "'\n"
         << "case \"$1\" in\n"
         << "  -g) read state < \"$dir/pmset.state\"; printf ' SleepDisabled\\t\\t%s\\n' \"$state\" ;;\n"
         << "  -a) echo \"$3\" > \"$dir/pmset.state\" ;;\n"
         << "esac\n";
  script.close();
  fs::permissions(dir / "pmset", fs::perms(0755));
}

// Whether the script's last word was lid sleep off.
inline bool scriptedSleepDisabled(const std::filesystem::path& dir) {
  std::ifstream in(dir / "pmset.state");
  std::string state;
  in >> state;
  return state == "1";
}

}  // namespace orvale::bench
