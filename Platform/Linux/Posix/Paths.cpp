/*
 * Prepares relative paths and walks down to a directory one component at a time, looking each name
 * up from its parent's open descriptor, not from a full path.
 */
#include "Posix/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvale::posix {

std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool splitComponents(std::string_view relative, std::vector<std::string>& components) {
  components.clear();
  std::size_t start = 0;
  // The bound includes size() itself: for "a/" the second pass starts at 2, finds an empty part
  // and drops it.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    // Callers must go by the result: "a/../b" is refused with "a" already in the vector.
    if (part == "." || part == "..") return false;
    if (!part.empty()) components.emplace_back(part);
    start = end + 1;
  }
  return true;
}

UniqueFd openDirectoryNoFollow(const std::string& start, const std::vector<std::string>& components,
                               bool create) {
  UniqueFd dir(::open(start.empty() ? "/" : start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return dir;
  for (const auto& component : components) {
    bool made = false;
    if (create) {
      // EEXIST says only that something has the name; the openat() below refuses it unless it is a
      // directory and not a link.
      if (::mkdirat(dir.get(), component.c_str(), 0755) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return UniqueFd();
      }
    }
    UniqueFd next(::openat(dir.get(), component.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return next;
    // The mode of a directory made here does not depend on the umask.
    if (made && ::fchmod(next.get(), 0755) != 0) return UniqueFd();
    dir = std::move(next);
  }
  return dir;
}

}  // namespace orvale::posix
