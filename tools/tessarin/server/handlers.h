// The endpoints' handlers. Those that answer at hand run on the network
// thread and must not wait (nullopt: a worker must answer); the others run
// on a worker once the whole request has arrived. Every handler answers a
// client's fault with a 4xx reply and notes a server's failure in the log
// with its 5xx reply.

#ifndef TESSARIN_TOOLS_SERVER_HANDLERS_H_
#define TESSARIN_TOOLS_SERVER_HANDLERS_H_

#include <optional>
#include <string>

#include "server/reply.h"
#include "server/request.h"
#include "server/state.h"

namespace tessarin::tools::server::handlers {

// At hand: "ok", or 503 "stopping" once the server stops.
std::optional<Reply> health(ServerState& server, const Query& query);
// At hand: the web console's page.
std::optional<Reply> console(ServerState& server, const Query& query);
// At hand: stats of the published snapshot, when counted already.
std::optional<Reply> cached_stats(ServerState& server, const Query& query);

// Views of a snapshot, as `tessarin show --json` prints them.
Reply stats(ServerState& server, const Query& query, const std::string& body);
Reply entities(ServerState& server, const Query& query, const std::string& body);
Reply facts(ServerState& server, const Query& query, const std::string& body);

// An ask's answer as `tessarin ask --json` prints it, and its picture (SVG).
Reply ask(ServerState& server, const Query& query, const std::string& body);
Reply picture(ServerState& server, const Query& query, const std::string& body);

// Writes: a feed ingested, statements withdrawn.
Reply ingest(ServerState& server, const Query& query, const std::string& body);
Reply retract(ServerState& server, const Query& query, const std::string& body);

}  // namespace tessarin::tools::server::handlers

#endif  // TESSARIN_TOOLS_SERVER_HANDLERS_H_
