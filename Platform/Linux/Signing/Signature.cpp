/*
 * Finds and reads the signature record that an executable carries in an ELF section of its own.
 * Control runs from the file header to the section headers, the name table, the one matching
 * section and finally the text parser, with sizes and indexes checked before they are used. A
 * failure at any step gives none, so callers cannot tell an unsigned file from a malformed or
 * unreadable one.
 */
#include "Signing/Signature.h"

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "PowerHelperKit/PowerHelperProtocol.h"
#include "Posix/UniqueFd.h"

namespace orvale {

namespace {

constexpr std::string_view kHeader = "orvale-signature 1";
constexpr const char* kSectionName = ".orvale_signature";
constexpr std::uint64_t kMaxSection = 4096;
// Admission reads every connecting peer's executable, so what it reads is
// bounded: a file with more section headers or a larger name table counts as
// unsigned. Real executables have a few dozen sections and a name table of
// a few hundred bytes.
constexpr std::uint16_t kMaxSections = 128;
constexpr std::uint64_t kMaxNameTable = 8192;

bool isValue(std::string_view value, bool allowDots) {
  if (value.empty() || value.size() > 255) return false;
  for (char c : value) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              (allowDots && (c == '.' || c == '-' || c == '_'));
    if (!ok) return false;
  }
  return true;
}

// pread may return fewer bytes than asked, so this loops until out is full; end of file or an
// error returns false, perhaps with out partly written. The descriptor's own offset does not move.
bool readAt(int fd, void* out, size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// For example, the lines "orvale-signature 1", "identifier a.b" and "team X1", each ended by a
// newline, give identifier a.b and team X1. The header must come first; the other two may swap
// places.
std::optional<SigningInfo> parseSignatureRecord(std::string_view section) {
  // Strip NUL padding at the end; a NUL inside the record is not allowed.
  while (!section.empty() && section.back() == '\0') section.remove_suffix(1);
  if (section.find('\0') != std::string_view::npos) return std::nullopt;

  std::vector<std::string_view> lines;
  while (!section.empty()) {
    size_t end = section.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // unterminated line
    lines.push_back(section.substr(0, end));
    section.remove_prefix(end + 1);
  }
  if (lines.empty() || lines.front() != kHeader) return std::nullopt;

  std::optional<std::string> identifier;
  std::optional<std::string> team;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, blank);
    std::string_view value = line.substr(blank + 1);
    // A repeated key, an unknown one or a bad value falls to the last branch and voids the whole
    // record.
    if (key == "identifier" && !identifier && isValue(value, true)) {
      identifier = std::string(value);
    } else if (key == "team" && !team && isValue(value, false)) {
      team = std::string(value);
    } else {
      return std::nullopt;
    }
  }
  if (!identifier) return std::nullopt;
  return SigningInfo{*identifier, team};
}

std::optional<SigningInfo> readSignature(int fd) {
  Elf64_Ehdr header;
  if (!readAt(fd, &header, sizeof header, 0)) return std::nullopt;
  // The file's bytes are read straight into Elf64 structs, so class, byte order and entry size are
  // checked first; the last test keeps the name table's index within sections.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shnum > kMaxSections || header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) {
    return std::nullopt;
  }
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || names.sh_size > kMaxNameTable) {
    return std::nullopt;
  }
  std::string nameTable(names.sh_size, '\0');
  if (!readAt(fd, nameTable.data(), nameTable.size(), names.sh_offset)) return std::nullopt;

  const Elf64_Shdr* found = nullptr;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= nameTable.size()) continue;
    // The string's own terminator follows the table's last byte, so strcmp stops even when the
    // file's table lacks a final NUL.
    if (std::strcmp(nameTable.c_str() + section.sh_name, kSectionName) != 0) continue;
    if (found) return std::nullopt;  // two signature sections: ambiguous
    found = &section;
  }
  // SHT_PROGBITS rules out SHT_NOBITS, whose sections have no bytes in the file.
  if (!found || found->sh_type != SHT_PROGBITS || found->sh_size == 0 ||
      found->sh_size > kMaxSection) {
    return std::nullopt;
  }
  std::string contents(found->sh_size, '\0');
  if (!readAt(fd, contents.data(), contents.size(), found->sh_offset)) return std::nullopt;
  return parseSignatureRecord(contents);
}

std::optional<SigningInfo> copySelfSigningInfo() {
  // This link leads to the running executable itself, whatever path or argv it was started with.
  UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (self.get() < 0) return std::nullopt;
  return readSignature(self.get());
}

}  // namespace orvale
