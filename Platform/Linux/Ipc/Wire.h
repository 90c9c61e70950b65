// The wire format of the power helper's socket (docs/wire-format.md):
// length-prefixed frames carrying typed call and reply messages, checked
// against the operations' type signatures. Pure code: no sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvale::wire {

// Largest message payload; a frame announcing more ends the connection.
inline constexpr std::uint32_t kMaxMessage = 4096;
inline constexpr size_t kHeaderSize = 4;

// One argument or reply value, as it travels.
struct Nil {
  friend bool operator==(const Nil&, const Nil&) = default;
};
struct Block {  // stands for a reply block argument
  friend bool operator==(const Block&, const Block&) = default;
};
struct Data {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
using Value = std::variant<Nil, std::string, Data, std::int64_t, double, std::int8_t, Block>;

struct Message {
  enum Kind : std::uint8_t { call = 1, reply = 2 };
  Kind kind = call;
  std::uint32_t id = 0;
  std::string selector;  // calls only
  std::vector<Value> values;
  friend bool operator==(const Message&, const Message&) = default;
};

// ---- Frames ----

// The frame of a message: 4-byte big-endian payload length, then the payload.
std::vector<std::uint8_t> encodeFrame(const Message& message);
// Payload length from a frame header; none if zero or above kMaxMessage.
std::optional<std::uint32_t> frameLength(const std::uint8_t (&header)[kHeaderSize]);

// ---- Messages ----

std::vector<std::uint8_t> encodeMessage(const Message& message);
// None, with `error` set, for a payload that is not exactly one well-formed
// message (unknown kind or tag, short or trailing bytes, text that is not
// UTF-8, a selector on a reply).
std::optional<Message> decodeMessage(const std::uint8_t* data, size_t size, std::string* error);

// ---- Type signatures ----

// One type of a method or block signature in the runtime's type encoding.
struct TypeCode {
  enum Kind { voidType, object, selector, int64, real, signedChar, block } kind;
  std::string className;            // objects: "NSString", "NSData", or "" for id
  std::vector<TypeCode> blockTypes;  // blocks: return, block self, arguments
};

// Parses a (plain or extended) method signature such as
// "v24@0:8@?16" into its types, offsets dropped. Supports v q d c : @ @"Class"
// @? and @?<...>; anything else gives none.
std::optional<std::vector<TypeCode>> parseSignature(std::string_view signature);

// What one operation accepts and answers, derived from its extended signature.
struct Operation {
  std::string selector;
  std::vector<TypeCode> arguments;  // without self and _cmd
  std::vector<TypeCode> replyArguments;
};

// The operations of the power helper's interface, in interface order.
const std::vector<Operation>& operations();

// Index in operations() of a call whose selector is known and whose values
// match that operation's arguments exactly (a string for NSString, never
// nil; a block marker for a reply block); none with `error` otherwise.
std::optional<size_t> checkCall(const Message& message, std::string* error);

// Whether a reply's values match the reply block of operation `index`. A
// hold reply may be nil; other objects may not.
bool checkReply(size_t index, const Message& message, std::string* error);

}  // namespace orvale::wire
