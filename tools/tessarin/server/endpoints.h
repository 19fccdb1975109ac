// The server's endpoints: one table of method, path and handler, from which
// both the dispatch and the answer to a wrong method (405 with its Allow
// header) are read.

#ifndef TESSARIN_TOOLS_SERVER_ENDPOINTS_H_
#define TESSARIN_TOOLS_SERVER_ENDPOINTS_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/reply.h"
#include "server/request.h"
#include "server/state.h"
#include "tessarin/status.h"

namespace tessarin::tools::server {

// Reads a target's query; texts are bounded by `max_text` bytes.
using QueryDecoder = Status (*)(std::string_view query, std::size_t max_text, Query* out);
// Answers on the network thread from what the server holds, or nullopt.
using AtHand = std::optional<Reply> (*)(ServerState& server, const Query& query);
// Answers on a worker, the whole body read.
using Handler = Reply (*)(ServerState& server, const Query& query, const std::string& body);

struct Endpoint {
  std::string_view method;  // "GET" (which answers HEAD too) or "POST"
  std::string_view path;
  QueryDecoder decode = nullptr;  // null: the query is not read
  AtHand at_hand = nullptr;       // null: a worker always answers
  // Null: answered at hand alone, before any body is read; otherwise the
  // request is in flight (and waited for by a stop) until it is answered.
  Handler handler = nullptr;
  bool answers_while_stopping = false;  // it says itself that the server stops
};

[[nodiscard]] std::span<const Endpoint> endpoints();

// The endpoint that answers `method` (HEAD as GET) on `path`. Null when
// there is none, with `*refusal` set: 404 for a path no endpoint has, 405
// naming the methods the path takes.
[[nodiscard]] const Endpoint* find_endpoint(std::string_view method, std::string_view path,
                                            Reply* refusal);

}  // namespace tessarin::tools::server

#endif  // TESSARIN_TOOLS_SERVER_ENDPOINTS_H_
