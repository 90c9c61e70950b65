// An ELF file in memory with a chosen number of section headers and size of
// section-name table, whose signature section holds a valid record: what the
// signature reader's bounds are tested and measured against.
#pragma once

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Posix/UniqueFd.h"

namespace orvale::test {

// An invalid descriptor when the file could not be written.
inline UniqueFd craftedElf(std::uint16_t sections, size_t nameTable) {
  using namespace std::string_literals;
  const std::string names = "\0.shstrtab\0.orvale_signature\0"s;
  const std::string record = "orvale-signature 1\nidentifier a.b\nteam T1\n";
  std::vector<char> file(sizeof(Elf64_Ehdr) + nameTable + record.size());
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = sections;
  header.e_shstrndx = 1;
  header.e_shoff = file.size();
  std::memcpy(file.data(), &header, sizeof header);
  std::memcpy(file.data() + sizeof header, names.data(), names.size());
  std::memcpy(file.data() + sizeof header + nameTable, record.data(), record.size());
  std::vector<Elf64_Shdr> table(sections);
  table[1] = {1, SHT_STRTAB, 0, 0, sizeof header, nameTable, 0, 0, 1, 0};
  table[2] = {11, SHT_PROGBITS, 0, 0, sizeof header + nameTable, record.size(), 0, 0, 1, 0};
  UniqueFd fd(::memfd_create("crafted", MFD_CLOEXEC));
  auto bytes = static_cast<size_t>(sections) * sizeof(Elf64_Shdr);
  if (::write(fd.get(), file.data(), file.size()) != ssize_t(file.size()) ||
      ::write(fd.get(), table.data(), bytes) != ssize_t(bytes)) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace orvale::test
