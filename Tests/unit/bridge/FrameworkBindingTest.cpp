// The Linux binding of a stand-in framework (Platform/MediaRemote): the
// trampolines and the info copy, over C functions of a fake framework.
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeFakes.h"
#include "FrameworkBinding.h"
#include "NotificationCenter.h"

namespace orvale::mediaremote {
namespace {

using namespace testing;  // the fakes
using Strings = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The entry only points at the caller's characters, so they must live until the query has been
// answered.
OrvaleMRInfoEntry textEntry(const char* key, std::string_view text) {
  return {key, {ORVALE_MR_VALUE_STRING, text.data(), text.size(), 0, 0}};
}
OrvaleMRInfoEntry numberEntry(const char* key, double number) {
  return {key, {ORVALE_MR_VALUE_NUMBER, nullptr, 0, number, 0}};
}
// Seconds since 1970, held in the same field as a plain number; only the kind tells the two apart.
OrvaleMRInfoEntry dateEntry(const char* key, double seconds) {
  return {key, {ORVALE_MR_VALUE_DATE, nullptr, 0, seconds, 0}};
}
OrvaleMRInfoEntry dataEntry(const char* key, std::string_view bytes) {
  return {key, {ORVALE_MR_VALUE_DATA, bytes.data(), bytes.size(), 0, 0}};
}

// A C framework of scripted answers; each answer goes through the queue it
// was given, and what it hands over lives only while the callback runs.
namespace cfake {

// The fake's functions are reached through plain C pointers that carry no object, so the log and
// the scripted answers have to be namespace variables. The fixture's constructor sets them afresh
// for each test.
Events* events = nullptr;
std::vector<OrvaleMRInfoEntry> entries;
bool nullInfo = false;
unsigned char playing = 0;
// Only its address is used, as a client reference that is not null and can be recognised later.
int clientObject = 0;
OrvaleMRNowPlayingClientRef client = nullptr;
const char* bundleID = nullptr;
const char* parentBundleID = nullptr;
const OrvaleMRDispatchQueue* registered = nullptr;

// Takes ownership of the answer, which the callers allocate with new. The lambda captures nothing
// because submit takes a bare function pointer, so the answer travels as the context. It is
// deleted after run() returns; an exception out of run() would skip that, so callbacks must not
// throw.
template <typename Answer>
void answer(const OrvaleMRDispatchQueue* queue, Answer* a) {
  queue->submit(
      queue,
      [](void* context) {
        auto* owned = static_cast<Answer*>(context);
        owned->run();
        delete owned;
      },
      a);
}

void registerForNotifications(const OrvaleMRDispatchQueue* queue) {
  events->add("register");
  registered = queue;
}

struct InfoAnswer {
  OrvaleMRInfoCallback callback;
  void* context;
  void run() {
    // Null info is a case of its own, distinct from an info with no entries.
    if (nullInfo) return callback(context, nullptr);
    // A copy of its own, scribbled over once the callback returns.
    std::vector<std::string> storage;
    std::vector<OrvaleMRInfoEntry> copy = entries;
    // Needed for correctness, not speed: if the vector grew, its strings would move, and a short
    // string keeps its characters inside itself, so pointers already stored in earlier entries
    // would dangle.
    storage.reserve(copy.size());
    for (OrvaleMRInfoEntry& entry : copy) {
      // Numbers, dates and booleans carry no bytes, so there is nothing to duplicate or redirect.
      if (entry.value.bytes == nullptr) continue;
      storage.emplace_back(static_cast<const char*>(entry.value.bytes), entry.value.length);
      entry.value.bytes = storage.back().data();
    }
    const OrvaleMRInfo info{copy.data(), copy.size()};
    callback(context, &info);
    // The size stays the same, so the '#' characters land in the very memory the callback saw. A
    // binding that had kept a pointer or a view would now read "#####" instead of "Title".
    for (std::string& bytes : storage) bytes.assign(bytes.size(), '#');
  }
};
void getInfo(const OrvaleMRDispatchQueue* queue, OrvaleMRInfoCallback callback, void* context) {
  events->add("getInfo");
  answer(queue, new InfoAnswer{callback, context});
}

// The value is read when the queued answer runs, not when the question was asked; the info and
// client answers work the same way.
struct PlayingAnswer {
  OrvaleMRIsPlayingCallback callback;
  void* context;
  void run() { callback(context, playing); }
};
void getIsPlaying(const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback,
                  void* context) {
  events->add("getIsPlaying");
  answer(queue, new PlayingAnswer{callback, context});
}

struct ClientAnswer {
  OrvaleMRClientCallback callback;
  void* context;
  void run() { callback(context, client); }
};
void getClient(const OrvaleMRDispatchQueue* queue, OrvaleMRClientCallback callback, void* context) {
  events->add("getClient");
  answer(queue, new ClientAnswer{callback, context});
}

// The log says so when the reference is not the one getClient handed out, so a test that compares
// events also checks that the client passed through the binding unchanged. The returned pointer is
// borrowed and the caller has to copy the text.
const char* ownBundleIdentifier(OrvaleMRNowPlayingClientRef c) {
  events->add(c == client ? "bundleID" : "bundleID(other client)");
  return bundleID;
}
const char* parentBundleIdentifier(OrvaleMRNowPlayingClientRef c) {
  events->add(c == client ? "parentBundleID" : "parentBundleID(other client)");
  return parentBundleID;
}
// Whether options was null goes into the log, because the table's sendCommand takes just a code
// and the binding has to fill in the second argument.
unsigned char sendCommand(std::int32_t command, const void* options) {
  events->add("sendCommand " + std::to_string(command) +
              (options == nullptr ? " null" : " options"));
  return 1;
}
// std::to_string prints six decimals, so -5.5 is logged as "-5.500000".
void setElapsedTime(double seconds) { events->add("setElapsedTime " + std::to_string(seconds)); }

// The order must follow the values of MediaRemoteEntry, since the fixture casts the index to that
// type. The casts to void* drop the signatures, so a swapped pair would still compile and then be
// called with the wrong arguments.
void* const kFunctions[kMediaRemoteEntries] = {
    reinterpret_cast<void*>(&registerForNotifications),
    reinterpret_cast<void*>(&getInfo),
    reinterpret_cast<void*>(&getIsPlaying),
    reinterpret_cast<void*>(&getClient),
    reinterpret_cast<void*>(&ownBundleIdentifier),
    reinterpret_cast<void*>(&parentBundleIdentifier),
    reinterpret_cast<void*>(&sendCommand),
    reinterpret_cast<void*>(&setElapsedTime),
};

}  // namespace cfake

// Binds the whole table to the fake, so that a test calls mr as the core would, runs the queued
// answers by hand with queue, and reads from events which C functions were reached.
class FrameworkBindingTest : public ::testing::Test {
 protected:
  FrameworkBindingTest() {
    cfake::events = &events;
    cfake::entries.clear();
    cfake::nullInfo = false;
    cfake::playing = 0;
    cfake::client = reinterpret_cast<OrvaleMRNowPlayingClientRef>(&cfake::clientObject);
    cfake::bundleID = "com.example.own";
    cfake::parentBundleID = nullptr;
    cfake::registered = nullptr;
    for (int entry = 0; entry < kMediaRemoteEntries; ++entry) {
      binding.bind(static_cast<MediaRemoteEntry>(entry), cfake::kFunctions[entry], mr);
    }
  }
  // The pointer refers to a member of this fixture and must not outlive it.
  ~FrameworkBindingTest() override { cfake::events = nullptr; }

  // The info the framework answers with, as the core receives it.
  InfoDictionary queryInfo(InfoDictionary storage = {}) {
    std::optional<InfoDictionary> received;
    mr.getNowPlayingInfo(std::move(storage),
                         [&](InfoDictionary info) { received = std::move(info); });
    // An answer has to arrive through the queue, never from within the call, so nothing may be
    // there before drain() runs the queued work.
    EXPECT_FALSE(received) << "answered inside the call";
    queue.drain();
    EXPECT_TRUE(received) << "never answered";
    // With no answer the expectation above has already failed; the empty dictionary lets the test
    // go on without reading an empty optional.
    return std::move(received).value_or(InfoDictionary{});
  }

  Events events;
  FakeQueue queue;
  NotificationCenter center;
  // Built from queue and center, so it must be declared after them: members are constructed in
  // this order and destroyed in reverse.
  FrameworkBinding binding{queue, center};
  MediaRemoteTable mr;
};

TEST_F(FrameworkBindingTest, InfoIsCopiedBeforeTheFrameworkFreesIt) {
  const std::string title = "Title", art("\x01\x00\x02", 3);
  // The zero byte in the middle of the art shows that data is copied by its length, not up to a
  // NUL. The boolean below is 7 because any nonzero value has to come out as true.
  cfake::entries = {textEntry("title", title),
                    dataEntry("art", art),
                    numberEntry("n", 2.5),
                    dateEntry("date", 1700000000.125),
                    {"yes", {ORVALE_MR_VALUE_BOOLEAN, nullptr, 0, 0, 7}}};
  const InfoDictionary info = queryInfo();
  const InfoDictionary expected = {
      {"title", StringValue{"Title"}},     {"art", DataValue{art}},     {"n", NumberValue{2.5}},
      {"date", DateValue{1700000000.125}}, {"yes", BooleanValue{true}},
  };
  ASSERT_EQ(info.size(), expected.size());
  EXPECT_EQ(std::get<StringValue>(info.at("title")).text, "Title");
  EXPECT_EQ(std::get<DataValue>(info.at("art")).bytes, art);
  EXPECT_EQ(std::get<NumberValue>(info.at("n")).value, 2.5);
  EXPECT_EQ(std::get<DateValue>(info.at("date")).secondsSince1970, 1700000000.125);
  EXPECT_TRUE(std::get<BooleanValue>(info.at("yes")).value);
  EXPECT_EQ(events.take(), (Strings{"getInfo"}));
}

TEST_F(FrameworkBindingTest, CopyRules) {
  const std::string invalid = "ab\xff", surrogate = "\xed\xa0\x80";
  // Only an entry without a key is dropped. A value that cannot be carried over keeps its key and
  // becomes an OtherValue, so the core still sees that something was there. NaN is refused as a
  // date but passes as a number.
  static const struct {
    const char* name;
    std::vector<OrvaleMRInfoEntry> entries;
    Strings keys;         // in the copy, in key order
    Strings otherValues;  // of those, the ones copied as OtherValue
  } cases[] = {
      {"null key skipped", {numberEntry(nullptr, 1), numberEntry("a", 1)}, {"a"}, {}},
      {"unknown kind", {{"k", {99, nullptr, 0, 0, 0}}}, {"k"}, {"k"}},
      {"text not UTF-8", {textEntry("bad", "ab\xff")}, {"bad"}, {"bad"}},
      {"surrogate", {textEntry("bad", "\xed\xa0\x80")}, {"bad"}, {"bad"}},
      {"NaN date", {dateEntry("d", kNaN)}, {"d"}, {"d"}},
      {"infinite date", {dateEntry("d", kInf)}, {"d"}, {"d"}},
      {"NaN number stays a number", {numberEntry("n", kNaN)}, {"n"}, {}},
  };
  for (const auto& c : cases) {
    cfake::entries = c.entries;
    const InfoDictionary info = queryInfo();
    Strings keys, others;
    for (const auto& [key, value] : info) {
      keys.push_back(key);
      if (std::holds_alternative<OtherValue>(value)) others.push_back(key);
    }
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(others, c.otherValues) << c.name;
  }

  cfake::entries = {numberEntry("c", 1), numberEntry("c", 2)};
  EXPECT_EQ(std::get<NumberValue>(queryInfo().at("c")).value, 2) << "the later entry wins";
  cfake::nullInfo = true;
  EXPECT_TRUE(queryInfo({{"old", OtherValue{}}}).empty()) << "null info, nothing left over";
  // A null array with a count of 3: the count must not be trusted, and the old content of the
  // destination has to go here too.
  const OrvaleMRInfo noEntries{nullptr, 3};
  InfoDictionary copy = {{"old", OtherValue{}}};
  copyInfo(&noEntries, copy);
  EXPECT_TRUE(copy.empty());
}

// The copy goes into the memory of the storage it is lent, so new artwork of
// the same size needs no fresh buffer.
TEST_F(FrameworkBindingTest, CopyReusesTheMemoryOfItsStorage) {
  // One mebibyte is far beyond what a string stores inside itself, so data() names a heap block
  // that can be recognised again.
  const std::string first(1 << 20, 'a'), second(1 << 20, 'b');
  cfake::entries = {dataEntry("art", first)};
  InfoDictionary storage = queryInfo();
  // Stays comparable because the storage is moved from here on: moving a string this long hands
  // over its block, while a copy would allocate another.
  const char* memory = std::get<DataValue>(storage.at("art")).bytes.data();
  // The key changes as well, so the buffer has to be found although no entry of the new info bears
  // the old name.
  cfake::entries = {dataEntry("art2", second), textEntry("t", "T")};
  const InfoDictionary info = queryInfo(std::move(storage));
  EXPECT_EQ(std::get<DataValue>(info.at("art2")).bytes, second);
  EXPECT_EQ(std::get<DataValue>(info.at("art2")).bytes.data(), memory);
  EXPECT_EQ(info.count("art"), 0u);
}

// Artwork that did not change is neither copied nor hashed again: the same
// bytes under the same key keep their buffer and their signature; other
// bytes, or the same bytes under another key, start without one. Artwork
// under the identity it was kept under is kept without comparing its bytes.
TEST_F(FrameworkBindingTest, UnchangedDataIsKeptAsItIs) {
  // An identity entry applies to data under this key alone; the cases that use "art" show that
  // other data ignores it.
  const char* const kArt = ORVALE_MR_INFO_ARTWORK_DATA;
  const std::string art(100 * 1024, 'a');
  std::string other = art;
  // Same length, and different only in the last byte, so a comparison that stops early would take
  // the two for equal.
  other.back() = 'b';
  const std::string shorter(art.size() - 1, 'a');
  static const struct {
    const char* name;
    const char* firstKey;
    double firstIdentity;  // given with the first copy; 0 for none
    const char* key;
    const std::string* bytes;
    double identity;             // given with the second
    // The case "same identity: not compared" proves the shortcut: the second bytes end in 'b', yet
    // the copy still ends in 'a', because identity 7 and the length both match. With another
    // length, or another identity and other bytes, the new bytes are taken.
    bool kept;                   // the first copy's value, with its signature
    // Zero means no identity. 7.5 and 1e17 count as none, since a double holds every integer
    // exactly only up to 2^53; the bytes are then compared as usual. When identity 8 arrives with
    // unchanged bytes, the value is kept and takes on the 8.
    std::uint64_t keptIdentity;  // of the second copy
  } cases[] = {
      {"same bytes, same key", "art", 0, "art", &art, 0, true, 0},
      {"one byte differs", "art", 0, "art", &other, 0, false, 0},
      {"same bytes, other key", "art", 0, "art2", &art, 0, false, 0},
      {"same identity: not compared", kArt, 7, kArt, &other, 7, true, 7},
      {"same identity, other length", kArt, 7, kArt, &shorter, 7, false, 7},
      {"other identity, same bytes", kArt, 7, kArt, &art, 8, true, 8},
      {"other identity, other bytes", kArt, 7, kArt, &other, 8, false, 8},
      {"an identity only now", kArt, 0, kArt, &other, 7, false, 7},
      {"identity dropped", kArt, 7, kArt, &other, 0, false, 0},
      {"not an integer", kArt, 7.5, kArt, &other, 7.5, false, 0},
      {"beyond 2^53", kArt, 1e17, kArt, &other, 1e17, false, 0},
      {"data other than the artwork", "art", 7, "art", &other, 7, false, 0},
  };
  const auto entries = [](const char* key, const std::string& bytes, double identity) {
    std::vector<OrvaleMRInfoEntry> list = {dataEntry(key, bytes)};
    // Zero leaves the entry out altogether, so "identity dropped" means that the second info does
    // not mention one.
    if (identity != 0) list.push_back(numberEntry(ORVALE_MR_INFO_ARTWORK_IDENTITY, identity));
    return list;
  };
  for (const auto& c : cases) {
    cfake::entries = entries(c.firstKey, art, c.firstIdentity);
    InfoDictionary storage = queryInfo();
    auto& lent = std::get<DataValue>(storage.at(c.firstKey));
    // A planted mark, not a real hash of the bytes: finding 42 again shows that the old value was
    // kept, while a value that was replaced must come back without a signature.
    lent.signature = 42;
    const char* memory = lent.bytes.data();
    cfake::entries = entries(c.key, *c.bytes, c.identity);
    const InfoDictionary info = queryInfo(std::move(storage));
    const auto& copied = std::get<DataValue>(info.at(c.key));
    // For a kept value the expected bytes are those of the first copy, even where the framework
    // offered different ones.
    EXPECT_EQ(copied.bytes, c.kept ? art : *c.bytes) << c.name;
    EXPECT_EQ(copied.bytes.data(), memory) << c.name << ": the buffer is reused either way";
    EXPECT_EQ(copied.signature.has_value(), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(*copied.signature, 42u) << c.name;
    }
    EXPECT_EQ(copied.identity, c.keptIdentity) << c.name;
  }
}

TEST_F(FrameworkBindingTest, PlayingIsAnyNonzeroByte) {
  // The 2 matters: a comparison with 1, or a look at the lowest bit alone, would take it for not
  // playing.
  for (const unsigned char byte : {0, 1, 2, 255}) {
    cfake::playing = byte;
    std::optional<bool> received;
    mr.getNowPlayingApplicationIsPlaying([&](bool playing) { received = playing; });
    EXPECT_FALSE(received);
    queue.drain();
    // The optional is compared whole, so a query that was never answered equals neither true nor
    // false and fails.
    EXPECT_EQ(received, byte != 0) << int{byte};
  }
}

TEST_F(FrameworkBindingTest, TheClientReachesTheIdentifierFunctions) {
  static const struct {
    const char* name;
    const char* own;
    const char* parent;
    // Null and text that is not UTF-8 both give no identifier, while an empty string is passed on
    // as an empty one.
    std::optional<std::string> ownCopy;
    std::optional<std::string> parentCopy;
  } cases[] = {
      {"both", "com.own", "com.parent", "com.own", "com.parent"},
      {"null", nullptr, nullptr, std::nullopt, std::nullopt},
      {"empty", "", "", "", ""},
      {"not UTF-8", "com.\xff", "\xc3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    cfake::bundleID = c.own;
    cfake::parentBundleID = c.parent;
    std::optional<std::string> own, parent;
    mr.getNowPlayingClient([&](const NowPlayingClient* client) {
      // Inside a lambda this returns from the lambda only; the test goes on, and the comparisons
      // after the drain report the identifiers that were not set.
      ASSERT_NE(client, nullptr);
      own = mr.clientGetBundleIdentifier(*client);
      parent = mr.clientGetParentAppBundleIdentifier(*client);
    });
    queue.drain();
    EXPECT_EQ(own, c.ownCopy) << c.name;
    EXPECT_EQ(parent, c.parentCopy) << c.name;
    EXPECT_EQ(events.take(), (Strings{"getClient", "bundleID", "parentBundleID"})) << c.name;
  }
  cfake::client = nullptr;
  // Without this flag the check inside the callback would pass unnoticed if the callback never
  // ran. A null client must still be reported, as null.
  bool called = false;
  mr.getNowPlayingClient([&](const NowPlayingClient* client) {
    called = true;
    EXPECT_EQ(client, nullptr);
  });
  queue.drain();
  EXPECT_TRUE(called);
}

TEST_F(FrameworkBindingTest, CommandsPositionAndRegistration) {
  mr.sendCommand(4);
  mr.setElapsedTime(-5.5);
  mr.registerForNowPlayingNotifications();
  // The queue has not been drained, so these three calls must reach the C functions directly, in
  // the order they were made.
  EXPECT_EQ(events.take(), (Strings{"sendCommand 4 null", "setElapsedTime -5.500000", "register"}));
  EXPECT_EQ(cfake::registered, binding.queueHandle());

  // The framework posts to the default center that comes with the queue.
  int delivered = 0;
  // Observed under the C++ constant but posted below under the C macro, so the test also fails if
  // the two names differ.
  center.addObserver(std::string(kInfoDidChangeNotification), queue, [&] { ++delivered; });
  const OrvaleMRNotificationCenter* defaultCenter = cfake::registered->defaultCenter;
  ASSERT_NE(defaultCenter, nullptr);
  // The center is passed to its own function because a C function pointer has no object of its own
  // to work on.
  defaultCenter->post(defaultCenter, ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
  // A post without a name must be ignored; the final count of 1 belongs to the post before it.
  defaultCenter->post(defaultCenter, nullptr);
  EXPECT_EQ(delivered, 0) << "observers run later, on their queue";
  queue.drain();
  EXPECT_EQ(delivered, 1);
}

TEST_F(FrameworkBindingTest, NullAddressClearsTheEntry) {
  for (int entry = 0; entry < kMediaRemoteEntries; ++entry) {
    // The fixture has bound each entry already, so one found empty below was cleared by this call
    // and was not merely never set.
    binding.bind(static_cast<MediaRemoteEntry>(entry), nullptr, mr);
  }
  EXPECT_FALSE(mr.registerForNowPlayingNotifications || mr.getNowPlayingInfo ||
               mr.getNowPlayingApplicationIsPlaying || mr.getNowPlayingClient ||
               mr.clientGetBundleIdentifier || mr.clientGetParentAppBundleIdentifier ||
               mr.sendCommand || mr.setElapsedTime);
}

// Nothing thrown on the C++ side crosses into the framework's C code; the
// callback's context is freed all the same (the sanitizer build sees leaks).
TEST_F(FrameworkBindingTest, FailuresStayOnTheCppSide) {
  // Three kinds of exception on purpose: the int has no std::exception base, so handlers for that
  // type alone would let it through. The throws happen during drain(), when the answers run, not
  // here.
  mr.getNowPlayingInfo({}, [](InfoDictionary) { throw std::runtime_error("handler"); });
  mr.getNowPlayingApplicationIsPlaying([](bool) { throw std::bad_alloc(); });
  mr.getNowPlayingClient([](const NowPlayingClient*) { throw 1; });
  EXPECT_NO_THROW(queue.drain());

  queue.failAsync = true;  // the framework's submit cannot queue
  const OrvaleMRDispatchQueue* handle = binding.queueHandle();
  // A C caller cannot receive an exception, so submit has to swallow the failure and drop the
  // work. The drain after failAsync is reset makes sure the lost work does not turn up later.
  EXPECT_NO_THROW(handle->submit(
      handle, [](void*) { ADD_FAILURE() << "lost work ran"; }, nullptr));
  queue.failAsync = false;
  queue.drain();
}

// Work the framework submits: each step notes its number and may submit the
// next, as a query chain does (info, then playing state, then client).
struct Steps {
  const OrvaleMRDispatchQueue* handle = nullptr;
  std::vector<int> ran;
  int chained = 0;  // how many more each step submits in turn
};

void step(void* context) {
  auto& steps = *static_cast<Steps*>(context);
  // The number is the count of steps that ran before, so ran reads 0, 1, 2 and so on.
  steps.ran.push_back(static_cast<int>(steps.ran.size()));
  // The old value is tested and then lowered: with chained at 2 the first two steps submit another
  // and the third sees 0 and stops, three runs in all. Submitting here happens while the queue's
  // turn is still running, which is the case a chain has to handle.
  if (steps.chained-- > 0) steps.handle->submit(steps.handle, &step, context);
}

// The framework's work runs in submission order, and a chain of it (work that
// submits the next) runs in one turn of the main queue, up to kWorkPerTurn
// pieces; then the main queue's other work goes first.
TEST_F(FrameworkBindingTest, FrameworkWorkRunsInOrderAChainInOneTurn) {
  const OrvaleMRDispatchQueue* handle = binding.queueHandle();
  Steps chain{handle, {}, 2};
  handle->submit(handle, &step, &chain);
  EXPECT_TRUE(chain.ran.empty()) << "never inside submit";
  // Submitting schedules a single task on the main queue, and the whole chain of three then runs
  // inside it.
  EXPECT_EQ(queue.readyTasks(), 1u);
  ASSERT_TRUE(queue.runOne());
  EXPECT_EQ(chain.ran, (std::vector<int>{0, 1, 2})) << "the chain in one turn";
  EXPECT_EQ(queue.readyTasks(), 0u);

  Steps many{handle, {}, 0};
  bool other = false;
  for (int i = 0; i < kWorkPerTurn + 4; ++i) {
    handle->submit(handle, &step, &many);
    // Queued right after the first piece, so it stands behind the turn which that piece scheduled.
    // The turn stops after kWorkPerTurn pieces, this runs next, and the remaining four follow in a
    // turn of their own; after these three tasks nothing is left.
    if (i == 0) queue.async([&] { other = true; });  // the main queue's own work
  }
  ASSERT_TRUE(queue.runOne());
  EXPECT_EQ(many.ran.size(), static_cast<std::size_t>(kWorkPerTurn));
  ASSERT_TRUE(queue.runOne());
  EXPECT_TRUE(other) << "queued before the rest of the framework's work";
  ASSERT_TRUE(queue.runOne());
  std::vector<int> inOrder(kWorkPerTurn + 4);
  for (int i = 0; i < kWorkPerTurn + 4; ++i) inOrder[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(many.ran, inOrder);
  EXPECT_FALSE(queue.runOne());

  Steps fromAnotherThread{handle, {}, 0};
  // Joining before the drain means that the submit is complete and that ran is touched by this
  // thread only.
  std::thread([&] { handle->submit(handle, &step, &fromAnotherThread); }).join();
  queue.drain();
  EXPECT_EQ(fromAnotherThread.ran, (std::vector<int>{0}));
}

TEST(DlFrameworkLoaderTest, AFrameworkThatDoesNotOpenNamesItsPathOnStandardError) {
  FakeQueue queue;
  NotificationCenter center;
  DlFrameworkLoader loader(queue, center);
  ::testing::internal::CaptureStderr();
  // An expectation and not an assertion: returning here would skip GetCapturedStderr, which also
  // ends the capture, and leave standard error redirected.
  EXPECT_FALSE(loader.open("/nonexistent/MediaRemote.framework/MediaRemote"));
  const std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find("/nonexistent/MediaRemote.framework/MediaRemote"), std::string::npos)
      << error;
}

}  // namespace
}  // namespace orvale::mediaremote
