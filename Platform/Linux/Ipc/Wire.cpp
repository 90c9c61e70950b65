/*
 * Turns messages into length-prefixed frames and back, and checks them against the operations the
 * power helper offers. A sender uses encodeFrame, which puts a four-byte length before the output
 * of encodeMessage; a receiver passes those header bytes to frameLength, reads that many bytes and
 * gives them to decodeMessage. Decoding only proves that the bytes are well formed, so checkCall
 * or checkReply has to follow before the values are used as arguments or results. Both compare
 * with one table, built once from the signatures in kPowerHelperOperations, and the index
 * checkCall returns is what checkReply needs later.
 */
#include "Ipc/Wire.h"

#include <cstring>
#include <type_traits>

#include "PowerHelperKit/PowerHelperProtocol.h"
#include "Common/Text.h"

namespace orvale::wire {

namespace {

// Value tags on the wire.
enum Tag : std::uint8_t {
  // The writer and the reader share these byte values, so both ends of the socket must agree on
  // them; a changed tag makes older peers fail with an unknown tag or misread the value.
  kNil = 'n',
  kString = 's',
  kData = 'D',
  kInt64 = 'q',
  kReal = 'd',
  kChar = 'c',
  kBlock = 'b',
};

// Every number on the wire is an unsigned integer, most significant byte
// first.
template <typename T>
void putBigEndian(std::vector<std::uint8_t>& out, T v) {
  static_assert(std::is_unsigned_v<T>);
  // Testing before decrementing lets the unsigned index reach 0 without wrapping. A 32-bit 258
  // goes out as the bytes 0, 0, 1, 2.
  for (size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// REQUIRES: sizeof(T) bytes at `p`.
template <typename T>
T readBigEndian(const std::uint8_t* p) {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

void putBytes(std::vector<std::uint8_t>& out, const void* data, size_t size) {
  putBigEndian(out, static_cast<std::uint32_t>(size));
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// A cursor over bytes it does not own, which must outlive it. Each read checks the remaining
// length first, so p_ stays within the buffer; after a failed read the caller is expected to give
// up on the message.
class Reader {
 public:
  Reader(const std::uint8_t* data, size_t size) : p_(data), left_(size) {}
  size_t left() const { return left_; }
  template <typename T>
  bool read(T& v) {
    if (left_ < sizeof(T)) return false;
    v = readBigEndian<T>(p_);
    p_ += sizeof(T);
    left_ -= sizeof(T);
    return true;
  }
  // Reads a 32-bit length and then that many bytes. The length is compared with what is left after
  // the prefix, before anything is allocated: with 6 bytes left and a prefix of 5, only 2 remain,
  // so it fails and `out` is untouched.
  bool bytes(std::string& out) {
    std::uint32_t size;
    if (!read(size) || size > left_) return false;
    out.assign(reinterpret_cast<const char*>(p_), size);
    p_ += size;
    left_ -= size;
    return true;
  }

 private:
  const std::uint8_t* p_;
  size_t left_;
};

// Callers write `fail(...), std::nullopt`: the comma operator stores the text first and then
// yields the empty optional. A null `error` means the caller does not want the reason.
bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

}  // namespace

// Layout: kind, id, the selector for calls only, a one-byte value count, then each value as a tag
// and its content. A reply holding the single char 5 therefore ends with the bytes 1, 'c', 5. The
// order must mirror decodeMessage.
std::vector<std::uint8_t> encodeMessage(const Message& message) {
  std::vector<std::uint8_t> out;
  out.push_back(message.kind);
  putBigEndian(out, message.id);
  if (message.kind == Message::call) putBytes(out, message.selector.data(), message.selector.size());
  out.push_back(static_cast<std::uint8_t>(message.values.size()));
  for (const Value& value : message.values) {
    if (std::holds_alternative<Nil>(value)) {
      out.push_back(kNil);
    } else if (auto* s = std::get_if<std::string>(&value)) {
      out.push_back(kString);
      putBytes(out, s->data(), s->size());
    } else if (auto* d = std::get_if<Data>(&value)) {
      out.push_back(kData);
      putBytes(out, d->bytes.data(), d->bytes.size());
    } else if (auto* q = std::get_if<std::int64_t>(&value)) {
      out.push_back(kInt64);
      putBigEndian(out, static_cast<std::uint64_t>(*q));
    } else if (auto* r = std::get_if<double>(&value)) {
      std::uint64_t bits;
      // Copying the bits keeps the exact double, NaN payloads included, and avoids reading it
      // through a pointer of another type.
      std::memcpy(&bits, r, sizeof bits);
      out.push_back(kReal);
      putBigEndian(out, bits);
    } else if (auto* c = std::get_if<std::int8_t>(&value)) {
      out.push_back(kChar);
      out.push_back(static_cast<std::uint8_t>(*c));
    } else {
      // A block travels as its tag alone; it marks the position of the reply argument so that the
      // argument count still matches the signature.
      out.push_back(kBlock);
    }
  }
  return out;
}

std::vector<std::uint8_t> encodeFrame(const Message& message) {
  std::vector<std::uint8_t> payload = encodeMessage(message);
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + kHeaderSize);
  putBigEndian(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The length counts the payload without the header. Zero is refused because a message has at least
// a kind byte, and checking the upper limit here lets the reader reject a frame before making room
// for it.
std::optional<std::uint32_t> frameLength(const std::uint8_t (&header)[kHeaderSize]) {
  const auto length = readBigEndian<std::uint32_t>(header);
  if (length == 0 || length > kMaxMessage) return std::nullopt;
  return length;
}

// Gives a message only if the whole buffer is consumed exactly; any failure discards the values
// decoded so far and sets `error` when given.
std::optional<Message> decodeMessage(const std::uint8_t* data, size_t size, std::string* error) {
  Reader in(data, size);
  Message message;
  std::uint8_t kind;
  if (!in.read(kind)) return fail(error, "empty message"), std::nullopt;
  if (kind != Message::call && kind != Message::reply) {
    return fail(error, "unknown message kind"), std::nullopt;
  }
  message.kind = static_cast<Message::Kind>(kind);
  if (!in.read(message.id)) return fail(error, "truncated message"), std::nullopt;
  if (message.kind == Message::call) {
    // The selector is not checked for UTF-8 here; checkCall later requires it to equal a table
    // entry.
    if (!in.bytes(message.selector)) return fail(error, "truncated selector"), std::nullopt;
  }
  std::uint8_t count;
  if (!in.read(count)) return fail(error, "truncated message"), std::nullopt;
  // Each value takes at least its tag byte, so a count larger than the data can hold ends in a
  // failed read.
  for (unsigned i = 0; i < count; ++i) {
    std::uint8_t tag;
    if (!in.read(tag)) return fail(error, "truncated value"), std::nullopt;
    switch (tag) {
      case kNil:
        message.values.emplace_back(Nil{});
        break;
      case kString: {
        std::string text;
        if (!in.bytes(text)) return fail(error, "truncated string"), std::nullopt;
        if (!isValidUtf8(text)) return fail(error, "string is not UTF-8"), std::nullopt;
        message.values.emplace_back(std::move(text));
        break;
      }
      case kData: {
        std::string bytes;
        if (!in.bytes(bytes)) return fail(error, "truncated data"), std::nullopt;
        message.values.emplace_back(Data{{bytes.begin(), bytes.end()}});
        break;
      }
      case kInt64: {
        std::uint64_t v;
        if (!in.read(v)) return fail(error, "truncated integer"), std::nullopt;
        // The unsigned number is reinterpreted as two's complement, undoing the cast in
        // encodeMessage: eight 0xFF bytes become -1.
        message.values.emplace_back(static_cast<std::int64_t>(v));
        break;
      }
      case kReal: {
        std::uint64_t bits;
        if (!in.read(bits)) return fail(error, "truncated real"), std::nullopt;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        message.values.emplace_back(v);
        break;
      }
      case kChar: {
        std::uint8_t v;
        if (!in.read(v)) return fail(error, "truncated char"), std::nullopt;
        message.values.emplace_back(static_cast<std::int8_t>(v));
        break;
      }
      case kBlock:
        message.values.emplace_back(Block{});
        break;
      default:
        return fail(error, "unknown value tag"), std::nullopt;
    }
  }
  // Leftover bytes mean that the count and the content disagree, so the message is refused rather
  // than partly accepted.
  if (in.left() != 0) return fail(error, "trailing bytes"), std::nullopt;
  return message;
}

namespace {

// Declared ahead because the two parsers call each other: a block's type contains a list of types.
bool parseType(std::string_view& s, TypeCode& type);

// Appends types until `end` or the end of the text and leaves `end` unconsumed. Running out of
// text also counts as success, so callers must check which of the two happened. With `offsets`,
// each type must be followed by decimal digits, which are skipped; types inside a block have none.
bool parseTypes(std::string_view& s, std::vector<TypeCode>& types, char end, bool offsets) {
  while (!s.empty() && s.front() != end) {
    TypeCode type;
    if (!parseType(s, type)) return false;
    if (offsets) {
      size_t digits = 0;
      while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
      if (digits == 0) return false;
      s.remove_prefix(digits);
    }
    types.push_back(std::move(type));
  }
  return true;
}

// Consumes one type from the front of `s`. On failure `s` may already have advanced, so the whole
// signature has to be abandoned.
bool parseType(std::string_view& s, TypeCode& type) {
  if (s.empty()) return false;
  char c = s.front();
  s.remove_prefix(1);
  switch (c) {
    case 'v': type.kind = TypeCode::voidType; return true;
    case 'q': type.kind = TypeCode::int64; return true;
    case 'd': type.kind = TypeCode::real; return true;
    case 'c': type.kind = TypeCode::signedChar; return true;
    case ':': type.kind = TypeCode::selector; return true;
    case '@': break;
    default: return false;
  }
  if (!s.empty() && s.front() == '?') {
    s.remove_prefix(1);
    type.kind = TypeCode::block;
    // A bare `@?` is accepted as a block of unknown shape, with blockTypes left empty.
    if (s.empty() || s.front() != '<') return true;
    s.remove_prefix(1);
    // Empty text after the list means the closing '>' is missing.
    if (!parseTypes(s, type.blockTypes, '>', false) || s.empty()) return false;
    s.remove_prefix(1);
    return true;
  }
  type.kind = TypeCode::object;
  if (!s.empty() && s.front() == '"') {
    size_t close = s.find('"', 1);
    // Rejects an unclosed quote and an empty class name; for `@"NSData"` the closing quote is at
    // index 7 and the name is the 6 characters from index 1.
    if (close == std::string_view::npos || close == 1) return false;
    type.className = std::string(s.substr(1, close - 1));
    s.remove_prefix(close + 1);
  }
  return true;
}

// Void and selector types match no value, and an object type matches only NSString or NSData,
// apart from Nil where that is allowed.
bool valueMatches(const Value& value, const TypeCode& type, bool nilAllowed) {
  switch (type.kind) {
    case TypeCode::int64: return std::holds_alternative<std::int64_t>(value);
    case TypeCode::real: return std::holds_alternative<double>(value);
    case TypeCode::signedChar: return std::holds_alternative<std::int8_t>(value);
    case TypeCode::block: return std::holds_alternative<Block>(value);
    case TypeCode::object:
      if (std::holds_alternative<Nil>(value)) return nilAllowed;
      if (type.className == "NSString") return std::holds_alternative<std::string>(value);
      if (type.className == "NSData") return std::holds_alternative<Data>(value);
      return false;
    default: return false;
  }
}

// Keeps one row per signature, readable or not, so an index into the result is also the position
// in kPowerHelperOperations.
std::vector<Operation> buildOperations() {
  std::vector<Operation> result;
  for (const OperationSignature& signature : kPowerHelperOperations) {
    std::optional<std::vector<TypeCode>> types = parseSignature(signature.extendedSignature);
    // The table is compiled in; a signature this parser cannot read is a
    // programming error and leaves the operation unusable.
    Operation operation{std::string(signature.selector), {}, {}};
    // The first three types are the return type, the receiver and the selector, which do not
    // travel as values. `v24@0:8q16` gives four types and leaves one argument, the int64.
    if (types && types->size() >= 3) {
      operation.arguments.assign(types->begin() + 3, types->end());
      for (const TypeCode& argument : operation.arguments) {
        if (argument.kind == TypeCode::block && argument.blockTypes.size() >= 2) {
          // A block's types start with its return type and the block itself, so the reply values
          // begin at the third: `@?<v@?q>` yields one int64.
          operation.replyArguments.assign(argument.blockTypes.begin() + 2,
                                          argument.blockTypes.end());
        }
      }
    } else {
      // The empty selector marks the row as unusable, and checkCall skips such rows.
      operation.selector.clear();
    }
    result.push_back(std::move(operation));
  }
  return result;
}

}  // namespace

std::optional<std::vector<TypeCode>> parseSignature(std::string_view signature) {
  std::vector<TypeCode> types;
  // Parsing stops at an embedded NUL, which then remains in `signature` and makes the result
  // empty.
  if (!parseTypes(signature, types, '\0', true) || !signature.empty() || types.empty()) {
    return std::nullopt;
  }
  return types;
}

// Built on the first call; initialization of a local static is thread-safe and the table is const
// afterwards, so threads can share it without a lock.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = buildOperations();
  return table;
}

// Returns the table index of the operation. Count and types must match exactly, and Nil is refused
// for every argument.
std::optional<size_t> checkCall(const Message& message, std::string* error) {
  if (message.kind != Message::call) return fail(error, "not a call"), std::nullopt;
  const auto& table = operations();
  for (size_t i = 0; i < table.size(); ++i) {
    const Operation& operation = table[i];
    if (operation.selector.empty() || operation.selector != message.selector) continue;
    if (message.values.size() != operation.arguments.size()) {
      return fail(error, "wrong number of arguments"), std::nullopt;
    }
    for (size_t k = 0; k < operation.arguments.size(); ++k) {
      if (!valueMatches(message.values[k], operation.arguments[k], false)) {
        return fail(error, "argument of the wrong type"), std::nullopt;
      }
    }
    return i;
  }
  return fail(error, "unknown selector"), std::nullopt;
}

// A reply carries no selector, so `index` must be the one checkCall gave for the call being
// answered.
bool checkReply(size_t index, const Message& message, std::string* error) {
  if (message.kind != Message::reply) return fail(error, "not a reply");
  const auto& table = operations();
  if (index >= table.size()) return fail(error, "unknown operation");
  const Operation& operation = table[index];
  if (message.values.size() != operation.replyArguments.size()) {
    return fail(error, "wrong number of reply values");
  }
  for (size_t k = 0; k < operation.replyArguments.size(); ++k) {
    // Only hold's reply text is optional (absent: the hold is active).
    bool nilAllowed = operation.selector == operationSignature(PowerHelperOperation::hold).selector;
    if (!valueMatches(message.values[k], operation.replyArguments[k], nilAllowed)) {
      return fail(error, "reply value of the wrong type");
    }
  }
  return true;
}

}  // namespace orvale::wire
