// Path helpers shared by the Linux layers: the trailing-slash trim of a root
// directory and the no-follow walk down to a directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Posix/UniqueFd.h"

namespace orvale::posix {

// `path` without its trailing slashes: "/" gives "", "/a//" gives "/a".
std::string withoutTrailingSlashes(std::string path);

// The components of `relative` split at "/", empty ones dropped. None for a
// "." or ".." component.
bool splitComponents(std::string_view relative, std::vector<std::string>& components);

// Opens the directory `start` (which may be reached through links: it is
// chosen by the build, not by anyone else), then each of `components` below
// it one at a time with O_NOFOLLOW, so no symbolic link planted on the way is
// ever followed. With `create`, a missing component is made with mode 0755
// whatever the umask. An invalid descriptor, errno set, when any step fails.
UniqueFd openDirectoryNoFollow(const std::string& start, const std::vector<std::string>& components,
                               bool create);

}  // namespace orvale::posix
