// The stand-in code signature: an identity record embedded in an executable
// at build time (section ".orvale_signature", written by orvale_sign() in
// CMake). Reading it takes an open descriptor, never a path, so the file
// examined is the one the caller holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvale {

struct SigningInfo {
  std::string identifier;
  // Absent or empty for an unsigned team (ad-hoc signature).
  std::optional<std::string> teamIdentifier;
  friend bool operator==(const SigningInfo&, const SigningInfo&) = default;
};

// The section's contents: exactly one record, optionally followed by NUL
// padding. The record is the line "orvale-signature 1", then
// "identifier <id>" and at most one "team <team>", each ending in "\n".
// Anything else (unknown lines, repeats, bad characters) gives none.
std::optional<SigningInfo> parseSignatureRecord(std::string_view section);

// The signature of the ELF executable open on `fd` (read with pread, the
// offset is untouched). None for a file that is not a well-formed 64-bit
// little-endian ELF file, has no signature section, or a bad record. What it
// reads is bounded (at most 128 section headers, a section name table of at
// most 8 KiB, a signature section of at most 4 KiB); a file beyond the bounds
// gives none.
std::optional<SigningInfo> readSignature(int fd);

// "Copy self": the signature of the running executable (/proc/self/exe).
std::optional<SigningInfo> copySelfSigningInfo();

}  // namespace orvale
