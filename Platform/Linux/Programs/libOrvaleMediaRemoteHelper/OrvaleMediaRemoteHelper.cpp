// libOrvaleMediaRemoteHelper's entry point: builds the Linux adapters of the
// bridge's ports (../../MediaRemoteBinding, ../../EventLoop) and runs the core.
//
// Every object here lives for the rest of the process and is never
// destroyed: the process ends with _exit, on any thread, while others may
// still use them.
#include <asio/io_context.hpp>
#include <memory>

#include "Bridge.h"
#include "EventLoop/AsioDescriptorWatch.h"
#include "EventLoop/AsioMainQueue.h"
#include "FrameworkBinding.h"
#include "FrameworkPath.h"
#include "OrvaleMediaRemote/OrvaleMediaRemoteHelper.h"
#include "StandardStreams.h"

extern "C" ORVALE_MR_EXPORT void orvale_mr_run(void) noexcept {
  using namespace orvale::mediaremote;
  // (macOS pushes an autorelease pool around start-up; nothing here needs one.)
  Output& output = StandardOutput::instance();
  try {
    auto mr = std::make_unique<MediaRemoteTable>();
    // One thread runs the loop: its own posts need no lock or wake-up.
    auto loop = std::make_unique<asio::io_context>(1);
    // A task that throws is dropped; the bridge goes on.
    auto queue = std::make_unique<orvale::AsioMainQueue>(*loop);
    auto center = std::make_unique<NotificationCenter>();
    // An attachable framework does its I/O on the loop through this watch.
    auto watch = std::make_unique<orvale::AsioDescriptorWatch>(*loop);
    auto loader = std::make_unique<DlFrameworkLoader>(*queue, *center, watch.get());
    auto input = std::make_unique<StandardInputReader>();
    auto bridge = std::make_unique<Bridge>(*mr, *queue, output, *center);
    // From here on other threads may hold them.
    Bridge* running = bridge.release();
    (void)mr.release();
    (void)loop.release();
    (void)queue.release();
    (void)center.release();
    (void)watch.release();
    running->run(*loader.release(), kFrameworkPath, *input.release());
  } catch (...) {
    failStart(output);
  }
}
