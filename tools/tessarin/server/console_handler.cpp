// The web console's page, served as it was built when the server opened.

#include "server/handlers.h"

namespace tessarin::tools::server::handlers {

std::optional<Reply> console(ServerState& server, const Query& /*query*/) {
  return Reply{.body = server.console.html,
               .content_type = "text/html; charset=utf-8",
               .policy = server.console.content_security_policy};
}

}  // namespace tessarin::tools::server::handlers
