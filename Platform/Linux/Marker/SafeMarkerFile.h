// The marker file as root keeps it: every step goes through a directory
// descriptor opened from "/" down without following symbolic links, so no
// link planted at the marker path or in its directories can make the daemon
// create, truncate or chmod another file.
#pragma once

#include <string>

#include "PowerHelper/Ports.h"

namespace orvale {

class SafeMarkerFile final : public MarkerFile {
 public:
  // `path` is absolute, e.g. ORVALE_MARKER_PATH.
  explicit SafeMarkerFile(std::string path);

  // A regular file at the path, in a trusted directory (see tryCreate()).
  // Links and other kinds of file do not count.
  bool exists() override;

  // tryCreate().
  bool create() override { return tryCreate(); }

  // Unlinks whatever is at the marker's name; missing directories or a
  // missing marker are not an error.
  void remove() override;

  // Creates the missing directories (mode 0755), then requires the marker's
  // directory to be owned by root or by this process's effective user and
  // writable by nobody else. Removes what is at the marker's name and creates
  // a new empty file exclusively, mode 0644 whatever the umask, owned by the
  // effective user. Returns false, with nothing logged, when any step fails
  // or any check refuses; no other file is touched on any path.
  bool tryCreate();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orvale
