// The runtime logind drop-in that turns lid sleep off:
// <root>/run/systemd/logind.conf.d/99-orvale-lid-switch.conf.
#pragma once

#include <string>

namespace orvale::powertool {

inline constexpr const char* kDropInDirectory = "/run/systemd/logind.conf.d";
inline constexpr const char* kDropInName = "99-orvale-lid-switch.conf";

// The drop-in's text: all three lid-switch actions are ignore.
extern const char* const kDropInText;

// Ends the drop-in's text when the tool made its directory for it, so that
// its removal takes the directory too.
extern const char* const kMadeDirectoryLine;

// Writes the drop-in atomically (a temporary file renamed over it), mode
// 0644, creating missing directories of mode 0755. The text is kDropInText,
// followed by kMadeDirectoryLine when this call made the drop-in's own
// directory or the drop-in it replaces had that line. No path component
// below `root` is followed if it is a symbolic link. False with a reason in
// `error`.
bool writeDropIn(const std::string& root, std::string& error);

// Removes the drop-in, then its directory when the drop-in had
// kMadeDirectoryLine and the directory is empty; a drop-in or directory that
// does not exist is success. Follows no symbolic link below `root`.
bool removeDropIn(const std::string& root, std::string& error);

}  // namespace orvale::powertool
