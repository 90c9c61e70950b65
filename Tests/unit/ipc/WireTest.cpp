/*
 * Checks the message format between helper and client from bytes up to meaning. Encoding and
 * decoding come first, with the frame header and malformed payloads; then type signatures are
 * parsed, and the operation table built on such types is checked. The last two tests hold decoded
 * messages against that table: checkCall() turns a call into its operation index, and checkReply()
 * takes such an index to judge the reply. Changing the order of the operations therefore changes
 * what the numbers in these tables mean.
 */
#include "Ipc/Wire.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvale::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a call with the fixed id 7, which the expected bytes of the encoding test repeat.
Message call(std::string selector, std::vector<Value> values) {
  return Message{Message::call, 7, std::move(selector), std::move(values)};
}

// The cases reach for the edges of each field: the largest 32-bit id, the smallest 64-bit integer,
// text beyond ASCII, an empty string, and a reply with no values. Replies have an empty selector
// because only calls carry one on the wire.
TEST(WireTest, MessagesRoundTrip) {
  const Message cases[] = {
      call("holdWithReason:batteryFloor:maxSeconds:reply:",
           {std::string("Lecture ✓"), std::int64_t{-3}, 1.5, Block{}}),
      call("releaseWithReply:", {Block{}}),
      Message{Message::reply, 0xFFFFFFFF, "", {Nil{}}},
      Message{Message::reply, 1, "", {std::int8_t{-1}}},
      Message{Message::reply, 2, "", {Data{{0, 1, 255}}}},
      Message{Message::reply, 3, "", {}},
      Message{Message::reply, 4, "", {std::int64_t{INT64_MIN}, -0.0, std::string()}},
  };
  for (const Message& message : cases) {
    Bytes bytes = encodeMessage(message);
    std::string error;
    std::optional<Message> decoded = decodeMessage(bytes.data(), bytes.size(), &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(*decoded, message);
  }
}

TEST(WireTest, EncodingIsBigEndianAndTagged) {
  // The length counts the payload without its own four bytes: kind 1, id 4, selector length 4,
  // selector 1, value count 1, tagged integer 9 and block tag 1 make 21. The integer 258 is
  // 0x0102, so its last two bytes are 1 and 2. A block is sent as its tag alone.
  Bytes bytes = encodeFrame(call("x", {std::int64_t{258}, Block{}}));
  Bytes expected = {0, 0, 0, 21,           // payload length
                    1, 0, 0, 0, 7,         // call, id 7
                    0, 0, 0, 1, 'x',       // selector
                    2,                     // two values
                    'q', 0, 0, 0, 0, 0, 0, 1, 2,
                    'b'};
  EXPECT_EQ(bytes, expected);
}

// A length is accepted from 1 to 4096 inclusive. The header bytes 0, 0, 0x10, 0 give 0x10 * 256 =
// 4096, and one more is refused, so a peer cannot announce a frame of any size it likes; an empty
// frame is refused too.
TEST(WireTest, FrameLengthBounds) {
  struct {
    std::uint8_t header[4];
    std::optional<std::uint32_t> length;
  } cases[] = {
      {{0, 0, 0, 0}, std::nullopt},
      {{0, 0, 0, 1}, 1},
      {{0, 0, 0x10, 0}, 4096},
      {{0, 0, 0x10, 1}, std::nullopt},
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(frameLength(c.header), c.length)
        << int(c.header[0]) << " " << int(c.header[2]) << " " << int(c.header[3]);
  }
}

TEST(WireTest, MalformedPayloadsFail) {
  struct {
    const char* name;
    // Nearly all cases start as a reply: kind 2, a four-byte id, a value count, then tagged
    // values. Each breaks one thing after that. For example, 's', 0, 0, 0, 5, 'a' announces five
    // bytes of text and brings one, and 0xE2, 0x9C is a three-byte character missing its last
    // byte.
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"unknown kind", {3, 0, 0, 0, 1, 0}},
      {"short id", {2, 0, 0}},
      {"no count", {2, 0, 0, 0, 1}},
      {"missing value", {2, 0, 0, 0, 1, 1}},
      {"unknown tag", {2, 0, 0, 0, 1, 1, 'x'}},
      {"trailing byte", {2, 0, 0, 0, 1, 0, 0}},
      {"string longer than message", {2, 0, 0, 0, 1, 1, 's', 0, 0, 0, 5, 'a'}},
      {"huge string length", {2, 0, 0, 0, 1, 1, 's', 0xFF, 0xFF, 0xFF, 0xFF}},
      {"invalid UTF-8", {2, 0, 0, 0, 1, 1, 's', 0, 0, 0, 1, 0xFF}},
      {"overlong UTF-8", {2, 0, 0, 0, 1, 1, 's', 0, 0, 0, 2, 0xC0, 0x80}},
      {"surrogate", {2, 0, 0, 0, 1, 1, 's', 0, 0, 0, 3, 0xED, 0xA0, 0x80}},
      {"cut UTF-8", {2, 0, 0, 0, 1, 1, 's', 0, 0, 0, 2, 0xE2, 0x9C}},
      {"short integer", {2, 0, 0, 0, 1, 1, 'q', 0, 0, 0}},
      {"short real", {2, 0, 0, 0, 1, 1, 'd', 0}},
      {"truncated selector", {1, 0, 0, 0, 1, 0, 0, 0, 9, 'h'}},
  };
  for (auto& c : cases) {
    std::string error;
    EXPECT_FALSE(decodeMessage(c.bytes.data(), c.bytes.size(), &error)) << c.name;
    // A refusal must also say why, so an empty error fails the case.
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(WireTest, SignaturesParseIntoTypes) {
  // The digits are frame sizes and offsets and yield no types. What remains is the return type,
  // the receiver, the selector and four arguments, seven in all. Inside the angle brackets the
  // block lists its own return type, itself and its string, hence three.
  auto types = parseSignature(R"(v48@0:8@"NSString"16q24d32@?<v@?@"NSString">40)");
  ASSERT_TRUE(types);
  ASSERT_EQ(types->size(), 7u);
  EXPECT_EQ((*types)[0].kind, TypeCode::voidType);
  EXPECT_EQ((*types)[1].kind, TypeCode::object);
  EXPECT_EQ((*types)[2].kind, TypeCode::selector);
  EXPECT_EQ((*types)[3].className, "NSString");
  EXPECT_EQ((*types)[4].kind, TypeCode::int64);
  EXPECT_EQ((*types)[5].kind, TypeCode::real);
  ASSERT_EQ((*types)[6].kind, TypeCode::block);
  ASSERT_EQ((*types)[6].blockTypes.size(), 3u);
  EXPECT_EQ((*types)[6].blockTypes[2].className, "NSString");

  // These fail for an empty text, a lone return type, an unknown code, an unclosed angle bracket,
  // an unclosed quote and an empty class name.
  for (const char* bad : {"", "v", "v24@0:8x16", "v24@0:8@?<v@?16", R"(v24@"NSString16)",
                          "v24@0:8@\"\"16"}) {
    EXPECT_FALSE(parseSignature(bad)) << bad;
  }
}

TEST(WireTest, OperationsFollowTheInterface) {
  const auto& table = operations();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].selector, "holdWithReason:batteryFloor:maxSeconds:reply:");
  // The four arguments leave out receiver and selector but include the reply block. replyArguments
  // leaves out the block's return type and the block itself, so only values sent back are counted.
  EXPECT_EQ(table[0].arguments.size(), 4u);
  EXPECT_EQ(table[0].replyArguments.size(), 1u);
  EXPECT_EQ(table[1].replyArguments.size(), 0u);
  ASSERT_EQ(table[2].replyArguments.size(), 1u);
  EXPECT_EQ(table[2].replyArguments[0].kind, TypeCode::signedChar);
  ASSERT_EQ(table[3].replyArguments.size(), 1u);
  EXPECT_EQ(table[3].replyArguments[0].className, "NSData");
}

TEST(WireTest, CallsAreCheckedAgainstTheirSignature) {
  const std::string hold = "holdWithReason:batteryFloor:maxSeconds:reply:";
  struct {
    const char* name;
    Message message;
    // The expected position in operations(), or nothing for a refused call. Values must match by
    // kind without conversion: 20.0 is no integer floor, and an integer 60 is no real number of
    // seconds. A nil reason is refused as well, although a hold's reply may be nil.
    std::optional<size_t> index;
  } cases[] = {
      {"hold", call(hold, {std::string("r"), std::int64_t{20}, 60.0, Block{}}), 0},
      {"release", call("releaseWithReply:", {Block{}}), 1},
      {"heartbeat", call("heartbeatWithReply:", {Block{}}), 2},
      {"status", call("statusWithReply:", {Block{}}), 3},
      {"nil reason", call(hold, {Nil{}, std::int64_t{20}, 60.0, Block{}}), std::nullopt},
      {"floor as real", call(hold, {std::string("r"), 20.0, 60.0, Block{}}), std::nullopt},
      {"seconds as integer",
       call(hold, {std::string("r"), std::int64_t{20}, std::int64_t{60}, Block{}}), std::nullopt},
      {"reason as data", call(hold, {Data{}, std::int64_t{20}, 60.0, Block{}}), std::nullopt},
      {"no reply block", call(hold, {std::string("r"), std::int64_t{20}, 60.0}), std::nullopt},
      {"extra argument", call("statusWithReply:", {Block{}, Block{}}), std::nullopt},
      {"block replaced", call("statusWithReply:", {Nil{}}), std::nullopt},
      {"unknown selector", call("statusWithReply", {Block{}}), std::nullopt},
      {"reply kind", Message{Message::reply, 1, "statusWithReply:", {Block{}}}, std::nullopt},
  };
  for (auto& c : cases) {
    std::string error;
    EXPECT_EQ(checkCall(c.message, &error), c.index) << c.name;
    if (!c.index) {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(WireTest, RepliesAreCheckedAgainstTheirBlock) {
  // Replies name no operation, so the caller has to remember which call the id belongs to and pass
  // its index to checkReply().
  auto reply = [](std::vector<Value> values) {
    return Message{Message::reply, 1, "", std::move(values)};
  };
  struct {
    const char* name;
    // Index 4 is one past the last operation and must be refused, not looked up. Nil is accepted
    // where the block takes a string, meaning no refusal text, but not where it takes data.
    size_t operation;
    Message message;
    bool ok;
  } cases[] = {
      {"hold, active", 0, reply({Nil{}}), true},
      {"hold, refused", 0, reply({std::string("no")}), true},
      {"hold, nothing", 0, reply({}), false},
      {"release", 1, reply({}), true},
      {"release with a value", 1, reply({Nil{}}), false},
      {"heartbeat", 2, reply({std::int8_t{1}}), true},
      {"heartbeat as integer", 2, reply({std::int64_t{1}}), false},
      {"status", 3, reply({Data{{'{', '}'}}}), true},
      {"status nil", 3, reply({Nil{}}), false},
      {"status as text", 3, reply({std::string("{}")}), false},
      {"unknown operation", 4, reply({}), false},
  };
  for (auto& c : cases) {
    std::string error;
    EXPECT_EQ(checkReply(c.operation, c.message, &error), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace orvale::wire
