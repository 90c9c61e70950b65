// The signature reader over arbitrary files: a peer's executable is outside
// input. The bytes go through a memory file, read as admission reads them.
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "Signing/Signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  orvale::parseSignatureRecord(
      std::string_view(reinterpret_cast<const char*>(data), size));
  int fd = memfd_create("executable", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) orvale::readSignature(fd);
  close(fd);
  return 0;
}
