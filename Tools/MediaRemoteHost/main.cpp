// OrvaleMediaRemoteHost: a small host for libOrvaleMediaRemoteHelper.
//
//   OrvaleMediaRemoteHost <path to libOrvaleMediaRemoteHelper.so>
//
// Loads the library from the given path, looks up orvale_mr_run and calls it
// on the main thread; from then on this process is the now-playing bridge
// (JSON lines on standard output, commands on standard input). Its own
// failures are reported on standard error: status 64 for a wrong command
// line, 69 when the library or its entry point cannot be loaded. The bridge's
// statuses are 0, 2 and 3.
#include <dlfcn.h>

#include <cstdio>

#include "OrvaleMediaRemote/OrvaleMediaRemoteHelper.h"

namespace {
constexpr int kUsage = 64;        // EX_USAGE
constexpr int kUnavailable = 69;  // EX_UNAVAILABLE
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s <path to libOrvaleMediaRemoteHelper>\n",
                 argc > 0 ? argv[0] : "OrvaleMediaRemoteHost");
    return kUsage;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Only this thread exists yet, so dlerror's static buffer is not shared.
    (void)std::fprintf(stderr, "OrvaleMediaRemoteHost: %s\n",
                       ::dlerror());  // NOLINT(concurrency-mt-unsafe)
    return kUnavailable;
  }
  auto run = reinterpret_cast<orvale_mr_run_function>(::dlsym(library, "orvale_mr_run"));
  if (run == nullptr) {
    (void)std::fprintf(stderr, "OrvaleMediaRemoteHost: %s has no orvale_mr_run\n", argv[1]);
    return kUnavailable;
  }
  run();
  return 0;
}
