// What admission costs the IPC thread per peer: reading the signature of an
// executable (this program, a file at the reading bounds, a file built to be
// expensive) and examining a connected peer end to end (credentials, pidfd,
// /proc/<pid>/exe, signature).
#include <benchmark/benchmark.h>

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Posix/UniqueFd.h"
#include "Signing/Admission.h"
#include "Signing/Signature.h"

namespace {

using orvale::UniqueFd;
using namespace std::string_literals;

// An ELF file in memory with `sections` section headers, a name table of
// `nameTable` bytes and a valid signature section.
UniqueFd craftedElf(std::uint16_t sections, size_t nameTable) {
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

void readSignatureOf(benchmark::State& state, const UniqueFd& fd, bool expectSigned) {
  if (fd.get() < 0) return state.SkipWithError("no file");
  for (auto _ : state) {
    auto info = orvale::readSignature(fd.get());
    if (info.has_value() != expectSigned) return state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(info);
  }
}

void BM_SignatureOfThisProgram(benchmark::State& state) {
  UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  readSignatureOf(state, self, true);
}
BENCHMARK(BM_SignatureOfThisProgram);

void BM_SignatureAtTheBounds(benchmark::State& state) {
  readSignatureOf(state, craftedElf(128, 8192), true);
}
BENCHMARK(BM_SignatureAtTheBounds);

// 65,535 section headers and a 1 MiB name table: refused at the header.
void BM_SignatureOfAFileBuiltToBeExpensive(benchmark::State& state) {
  readSignatureOf(state, craftedElf(65535, size_t{1} << 20), false);
}
BENCHMARK(BM_SignatureOfAFileBuiltToBeExpensive);

void BM_ExamineAConnectedPeer(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return state.SkipWithError("socketpair");
  }
  UniqueFd a(fds[0]), b(fds[1]);
  for (auto _ : state) {
    orvale::PeerExamination peer = orvale::examinePeer(a.get());
    if (peer.doubt || !peer.signature) return state.SkipWithError("not examined");
    benchmark::DoNotOptimize(peer);
  }
}
BENCHMARK(BM_ExamineAConnectedPeer);

}  // namespace
