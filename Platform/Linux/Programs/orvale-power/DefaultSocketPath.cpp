// Compiled into each build of the command-line client with that build's
// ORVALE_SOCKET_DIR, so the client library itself carries no socket path.
#include "PowerHelperClient.h"
#include "PowerHelperKit/PowerHelperProtocol.h"
#include "orvale_config.h"

namespace orvale {

std::string PowerHelperClient::defaultSocketPath() {
  return std::string(ORVALE_SOCKET_DIR) + "/" + std::string(PowerHelper::machService);
}

}  // namespace orvale
