// A Unix stream socket that listens and never says a word: whatever connects
// waits forever for an answer (a bus whose handshake never ends).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "Posix/UniqueFd.h"

namespace orvale::test {

class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd_.valid() || path.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listening_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(fd_.get(), 8) == 0;
  }

  bool listening() const { return listening_; }
  int fd() const { return fd_.get(); }
  // As a D-Bus address.
  std::string address() const { return "unix:path=" + path_; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool listening_ = false;
};

}  // namespace orvale::test
