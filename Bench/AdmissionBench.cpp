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

#include "CraftedElf.h"
#include "Posix/UniqueFd.h"
#include "Signing/Admission.h"
#include "Signing/Signature.h"

namespace {

using orvale::UniqueFd;
using orvale::test::craftedElf;
using namespace std::string_literals;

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
