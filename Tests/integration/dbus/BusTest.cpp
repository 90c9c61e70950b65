// The D-Bus layer: the bounded handshake, the close that does not wait, and
// the owners against a private dbus-daemon.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "DBus/Bus.h"
#include "Logind.h"
#include "PrivateBus.h"
#include "SilentSocket.h"
#include "TempDir.h"

namespace orvale::dbus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// sd-bus alone waits 90 s for a handshake; anything near the bound passes,
// anything near sd-bus's own wait fails.
constexpr auto kBound = 300ms;
constexpr auto kFarBelowSdBusWait = 20s;

using test::SilentSocket;

// Sets an environment variable for the test's life (each test runs in its
// own process under ctest).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv(name_);  // NOLINT(concurrency-mt-unsafe)
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BusConnectTest, AHandshakeThatNeverEndsCostsTheTimeout) {
  test::TempDir dir{"orvale-dbus"};
  SilentSocket silent(dir.path() + "/silent");
  ASSERT_TRUE(silent.listening());
  const std::string address = silent.address();
  struct Case {
    Endpoint endpoint;
    const char* variable;  // where the bus's address is found, when not given
    std::string named;     // in the error
  } cases[] = {
      {{BusKind::Address, address}, nullptr, "the bus at " + address},
      {{BusKind::System, ""}, "DBUS_SYSTEM_BUS_ADDRESS", "the system bus"},
      {{BusKind::User, ""}, "DBUS_SESSION_BUS_ADDRESS", "the user's bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    std::optional<ScopedEnvironment> environment;
    if (c.variable != nullptr) environment.emplace(c.variable, address.c_str());
    std::string error;
    const auto start = Clock::now();
    Bus bus = connect(c.endpoint, kBound, error);
    const auto spent = Clock::now() - start;
    EXPECT_FALSE(bus);
    EXPECT_EQ(error, "couldn't connect to " + c.named + ": no answer within the time-out");
    EXPECT_GE(spent, kBound);
    EXPECT_LT(spent, kFarBelowSdBusWait);
  }
}

TEST(BusConnectTest, NoBusIsAnErrorNamingTheCause) {
  test::TempDir dir{"orvale-dbus"};
  struct Case {
    Endpoint endpoint;
    const char* session;  // DBUS_SESSION_BUS_ADDRESS
    const char* runtime;  // XDG_RUNTIME_DIR
    std::string error;
  } cases[] = {
      {{BusKind::Address, "unix:path=" + dir.path() + "/none"}, nullptr, nullptr,
       "couldn't connect to the bus at unix:path=" + dir.path() + "/none: No such file or directory"},
      {{BusKind::Address, ""}, nullptr, nullptr,
       "couldn't connect to the bus at : Invalid argument"},
      {{BusKind::User, ""}, nullptr, nullptr,
       "couldn't connect to the user's bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR "
       "is set"},
      {{BusKind::User, ""}, nullptr, "", 
       "couldn't connect to the user's bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR "
       "is set"},
      {{BusKind::User, ""}, nullptr, dir.path().c_str(),
       "couldn't connect to the user's bus: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScopedEnvironment session("DBUS_SESSION_BUS_ADDRESS", c.session);
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime);
    std::string error;
    Bus bus = connect(c.endpoint, 2s, error);
    EXPECT_FALSE(bus);
    EXPECT_EQ(error, c.error);
  }
}

// A connection stuck in its handshake with a message queued: neither close
// waits for the peer (sd_bus_flush_close_unref would, for 90 s).
TEST(BusCloseTest, ClosingNeverWaitsForAPeerThatDoesNotAnswer) {
  test::TempDir dir{"orvale-dbus"};
  SilentSocket silent(dir.path() + "/silent");
  ASSERT_TRUE(silent.listening());
  for (const bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "closeAfterFlush" : "close");
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    Bus bus(raw);
    ASSERT_GE(sd_bus_set_address(bus.get(), silent.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus.get(), 1), 0);
    ASSERT_GE(sd_bus_start(bus.get()), 0);
    ASSERT_GE(sd_bus_emit_signal(bus.get(), "/org/orvale/Test", "org.orvale.Test", "Ping", ""), 0);
    const auto start = Clock::now();
    if (flush) {
      bus.closeAfterFlush(kBound);
    } else {
      bus.close();
    }
    EXPECT_LT(Clock::now() - start, kFarBelowSdBusWait);
    EXPECT_FALSE(bus);
  }
}

class PrivateBusTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.start(DBUS_DAEMON, dir_.path())); }

  Bus connectToIt() {
    std::string error;
    Bus bus = connect({BusKind::Address, daemon_.address()}, 5s, error);
    EXPECT_TRUE(bus) << error;
    return bus;
  }

  // Runs `bus` until `done` or 5 s.
  template <typename Done>
  static bool processUntil(const Bus& bus, Done done) {
    const auto deadline = Clock::now() + 5s;
    while (!done()) {
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0 || Clock::now() > deadline) return false;
      if (r == 0) (void)sd_bus_wait(bus.get(), 100'000);
    }
    return true;
  }

  test::TempDir dir_{"orvale-dbus"};
  test::PrivateBus daemon_;
};

int countSignal(sd_bus_message* /*message*/, void* count, sd_bus_error* /*error*/) {
  ++*static_cast<int*>(count);
  return 0;
}

constexpr const char* kMatch = "type='signal',interface='org.orvale.Test',member='Ping'";

TEST_F(PrivateBusTest, CallsReportTheBusErrorText) {
  Bus bus = connectToIt();
  ASSERT_TRUE(bus);
  Error error;
  Message reply;
  const int r = sd_bus_call_method(bus.get(), "org.orvale.Nobody", "/", "org.orvale.Nobody", "Call",
                                   error.get(), reply.out(), "");
  ASSERT_LT(r, 0);
  EXPECT_TRUE(error.isSet());
  EXPECT_NE(error.text(r).find("org.orvale.Nobody"), std::string::npos) << error.text(r);
  EXPECT_EQ(reply.get(), nullptr);

  Error none;
  EXPECT_FALSE(none.isSet());
  EXPECT_EQ(none.text(-ETIMEDOUT), "Connection timed out");
}

// A match lives as long as its Slot: signals after the Slot goes are not
// delivered to the callback.
TEST_F(PrivateBusTest, AMatchEndsWithItsSlot) {
  Bus receiver = connectToIt();
  Bus sender = connectToIt();
  ASSERT_TRUE(receiver && sender);
  int received = 0;
  {
    Slot match;
    ASSERT_GE(sd_bus_add_match(receiver.get(), match.out(), kMatch, countSignal, &received), 0);
    ASSERT_NE(match.get(), nullptr);
    ASSERT_GE(sd_bus_emit_signal(sender.get(), "/org/orvale/Test", "org.orvale.Test", "Ping", ""), 0);
    ASSERT_GE(sd_bus_flush(sender.get()), 0);
    ASSERT_TRUE(processUntil(receiver, [&] { return received == 1; }));
  }
  // A second match, kept, shows when the second signal has arrived.
  int kept = 0;
  Slot witness;
  ASSERT_GE(sd_bus_add_match(receiver.get(), witness.out(), kMatch, countSignal, &kept), 0);
  ASSERT_GE(sd_bus_emit_signal(sender.get(), "/org/orvale/Test", "org.orvale.Test", "Ping", ""), 0);
  ASSERT_GE(sd_bus_flush(sender.get()), 0);
  ASSERT_TRUE(processUntil(receiver, [&] { return kept == 1; }));
  EXPECT_EQ(received, 1);
}

// Signals sent without waiting are written out by closeAfterFlush.
TEST_F(PrivateBusTest, CloseAfterFlushWritesWhatWasQueued) {
  Bus receiver = connectToIt();
  Bus sender = connectToIt();
  ASSERT_TRUE(receiver && sender);
  int received = 0;
  Slot match;
  ASSERT_GE(sd_bus_add_match(receiver.get(), match.out(), kMatch, countSignal, &received), 0);
  // The match is in place at the daemon once a call after it has returned.
  Message reply;
  ASSERT_GE(sd_bus_call_method(receiver.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.Peer", "Ping", nullptr, reply.out(), ""),
            0);
  constexpr int kSignals = 200;
  for (int i = 0; i < kSignals; ++i) {
    ASSERT_GE(sd_bus_emit_signal(sender.get(), "/org/orvale/Test", "org.orvale.Test", "Ping", ""), 0);
  }
  sender.closeAfterFlush(5s);
  EXPECT_FALSE(sender);
  EXPECT_TRUE(processUntil(receiver, [&] { return received == kSignals; })) << received;
}

TEST_F(PrivateBusTest, OwnersMoveTheirReference) {
  Bus bus = connectToIt();
  ASSERT_TRUE(bus);
  Message first;
  ASSERT_GE(sd_bus_message_new_signal(bus.get(), first.out(), "/", "org.orvale.Test", "Ping"), 0);
  sd_bus_message* raw = first.get();
  Message second(std::move(first));
  EXPECT_EQ(first.get(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_EQ(second.get(), raw);
  Message third;
  third = std::move(second);
  EXPECT_EQ(third.get(), raw);

  Bus moved(std::move(bus));
  EXPECT_FALSE(bus);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace orvale::dbus

namespace orvale::powertool {
namespace {

// The logind of the power helper: each call, the first one included, is
// bounded.
TEST(SdBusLogindTest, ABusThatNeverAnswersCostsOneTimeout) {
  test::TempDir dir{"orvale-dbus"};
  test::SilentSocket silent(dir.path() + "/silent");
  ASSERT_TRUE(silent.listening());
  SdBusLogind logind(silent.address(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_FALSE(logind.lidSwitchSettings(error));
  error.clear();
  EXPECT_FALSE(logind.inhibitors(error));
  EXPECT_EQ(error, "couldn't connect to the bus at " + silent.address() +
                       ": no answer within the time-out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace orvale::powertool
