// Writing one JSON object as one line of compact JSON, straight into a
// string whose memory is reused from line to line: no value objects, no
// allocation beyond the line's own memory. Pure; any thread.
//
// The text is the one nlohmann-json's dump() gives for the same object:
// strings as UTF-8 with only the quotation mark, the reverse solidus and
// control characters escaped; numbers by that library's own writer of
// numbers: the shortest digits that read back as the same double, laid out
// as "1.0", "100000.0", "1e+16", "0.0001", "1e-05".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvale::mediaremote {

// Appends `text` as a JSON string; false, with nothing appended, when it is
// not valid UTF-8.
bool appendJsonString(std::string& line, std::string_view text);

// Appends `number` as a JSON number. REQUIRES: finite.
void appendJsonNumber(std::string& line, double number);

// One object: members in the order added, then "}\n".
class JsonLine {
 public:
  // Starts the object in `line`, replacing what it held.
  explicit JsonLine(std::string& line);
  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;

  void addString(std::string_view key, std::string_view text);
  void addNumber(std::string_view key, double number);
  void addBoolean(std::string_view key, bool value);
  // A string member of `size` bytes that the caller writes at the pointer
  // returned, at once: printable ASCII only, no quotation mark or reverse
  // solidus (Base64 text), so nothing needs escaping.
  char* addPlainString(std::string_view key, std::size_t size);

  // Ends the object and the line. False, with the line empty, when a value
  // could not be written: text that is not UTF-8, a number that is not finite
  // (JSON has no form for it, and null is never written).
  bool finish();

 private:
  void key(std::string_view name);

  std::string& line_;
  bool failed_ = false;
};

}  // namespace orvale::mediaremote
