#pragma once

namespace orvale::mediaremote {

// Where the library finds MediaRemote. It is all that differs between
// flavours of the library, so only FrameworkPath.cpp is built for each.
extern const char kFrameworkPath[];

}  // namespace orvale::mediaremote
