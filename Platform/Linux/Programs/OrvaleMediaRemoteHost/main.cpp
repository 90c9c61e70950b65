// OrvaleMediaRemoteHost: a small host for libOrvaleMediaRemoteHelper.
//
//   OrvaleMediaRemoteHost [<path to libOrvaleMediaRemoteHelper>]
//
//   OrvaleMediaRemoteHost --help | --version
//
// Loads the library (by default the installed one beside this program:
// <prefix>/lib/libOrvaleMediaRemoteHelper.so.1 for <prefix>/bin), looks up
// orvale_mr_run and calls it on the main thread; from then on this process is
// the now-playing bridge (JSON lines on standard output, commands on standard
// input). Its own failures are reported on standard error: status 64 for a
// wrong command line, 69 when the library or its entry point cannot be
// loaded. The bridge's statuses are 0, 2, 3 and 4.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "OrvaleMediaRemote/OrvaleMediaRemoteHelper.h"
#include "orvale_config.h"

namespace {

constexpr int kUsage = 64;        // EX_USAGE
constexpr int kUnavailable = 69;  // EX_UNAVAILABLE

constexpr const char* kUsageText =
    "usage: OrvaleMediaRemoteHost [LIBRARY]\n"
    "\n"
    "Runs the Orvale now-playing bridge: JSON records on standard output, one\n"
    "per line; the commands play, pause, toggle, next, previous and\n"
    "seek <seconds> on standard input, one per line. End of input ends it.\n"
    "\n"
    "  LIBRARY    The bridge library (libOrvaleMediaRemoteHelper) to run; by\n"
    "             default ../lib/libOrvaleMediaRemoteHelper.so.1 relative to\n"
    "             this program's directory.\n"
    "  --help     This text.\n"
    "  --version  The program's version.\n"
    "\n"
    "Exit status: the bridge's (0 end of input; 2 framework not opened; 3 a\n"
    "framework function missing; 4 other start-up failure); 64 wrong arguments;\n"
    "69 the library or its entry point could not be loaded.\n";

// The installed library beside this program; empty when the program's own
// path cannot be read.
std::string installedLibrary() {
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= self.size()) return {};
  self.resize(static_cast<std::size_t>(length));
  const std::size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  return self.substr(0, slash) + "/../lib/libOrvaleMediaRemoteHelper.so.1";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    (void)std::fputs(kUsageText, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    (void)std::fputs("OrvaleMediaRemoteHost " ORVALE_VERSION "\n", stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    (void)std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const std::string library = argc == 2 ? argv[1] : installedLibrary();
  if (library.empty()) {
    (void)std::fputs("OrvaleMediaRemoteHost: cannot find its own path; give the library's path\n",
                     stderr);
    return kUnavailable;
  }
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Only this thread exists yet, so dlerror's static buffer is not shared.
    (void)std::fprintf(stderr, "OrvaleMediaRemoteHost: cannot load %s: %s\n", library.c_str(),
                       ::dlerror());  // NOLINT(concurrency-mt-unsafe)
    return kUnavailable;
  }
  auto run = reinterpret_cast<orvale_mr_run_function>(::dlsym(handle, "orvale_mr_run"));
  if (run == nullptr) {
    (void)std::fprintf(stderr, "OrvaleMediaRemoteHost: %s has no orvale_mr_run\n",
                       library.c_str());
    return kUnavailable;
  }
  // Flushed before the bridge takes standard output over.
  (void)std::fflush(stdout);
  run();
  return 0;
}
