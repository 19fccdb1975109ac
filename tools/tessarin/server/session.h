// Connections: accepting them within the connection limit, and serving each
// one's requests in order under its deadlines. Everything here runs on the
// network thread.

#ifndef TESSARIN_TOOLS_SERVER_SESSION_H_
#define TESSARIN_TOOLS_SERVER_SESSION_H_

#include "server/state.h"

namespace tessarin::tools::server {

// Accepts connections on `server.net->acceptor` until it closes.
void accept_connections(ServerState& server);

// Ends every open connection at once, whatever it was doing.
void end_connections(ServerState& server);

}  // namespace tessarin::tools::server

#endif  // TESSARIN_TOOLS_SERVER_SESSION_H_
