/*
 * Supplies the framework's path, fixed when the library is built.
 */
#include "FrameworkPath.h"

#include "orvale_config.h"

namespace orvale::mediaremote {

const char kFrameworkPath[] = ORVALE_MEDIAREMOTE_PATH;

}  // namespace orvale::mediaremote
