// The bridge's command lines, pure: decoding, trimming, matching and the seek
// number. No OS header; every function here may be called on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvale::mediaremote {

// The bytes as text when they are valid UTF-8; none otherwise.
std::optional<std::string> decodeUtf8(std::string_view bytes);

// True for the whitespace-and-newline set: the Unicode space separators (Zs),
// line and paragraph separators (Zl, Zp), tab, line feed through carriage
// return (U+0009 to U+000D) and next line (U+0085).
bool isWhitespaceOrNewline(char32_t codepoint);

// `text` without whitespace-and-newline characters at either end; whitespace
// inside is kept.
// REQUIRES: `text` is valid UTF-8.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// What the reader hands to the main queue for one line read from standard
// input (line feed included): the decoded, trimmed text, or none when the
// bytes are not valid UTF-8 or nothing is left after trimming.
std::optional<std::string> commandFromLine(std::string_view bytes);

// The number at the start of `text`, read like strtod in the C locale but
// restricted to decimal forms: leading spaces, tabs, line feeds, vertical
// tabs, form feeds and carriage returns are skipped; the longest prefix of
// the form [+-] digits [. digits] [e|E [+-] digits] (at least one digit in the
// mantissa) is converted, rounding to nearest; the rest is ignored; 0 when
// there is no such prefix. Hexadecimal, "inf" and "nan" are not numbers here.
// Magnitudes beyond the double range give an infinity of the same sign; those
// below it give a zero or a subnormal, like strtod.
double parseSeekNumber(std::string_view text);

// The exact decimal prefix that parseSeekNumber converts (after the skipped
// spaces); empty when there is none. Exposed for the fuzz target's oracle.
std::string_view seekNumberPrefix(std::string_view text);

// What a trimmed command line asks for.
struct Command {
  enum class Kind { ignore, send, seek };
  Kind kind = Kind::ignore;
  std::int32_t code = 0;  // MediaRemote command number, when kind is send
  double seconds = 0;     // the new position, when kind is seek
  friend bool operator==(const Command&, const Command&) = default;
};

// Matches a trimmed line, exactly and case-sensitively, in this order: "play"
// (0), "pause" (1), "toggle" (2), "next" (4), "previous" (5), then any line
// that begins with "seek " (the number is read from index 5 on). Anything
// else is ignored. Command 3 is never produced.
Command matchCommand(std::string_view line);

}  // namespace orvale::mediaremote
