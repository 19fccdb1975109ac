/*
 * Holds the fixed table of endpoints and looks requests up in it. A lookup walks the table in
 * order, matches HEAD as GET, and returns the first entry whose path and method both match. While
 * it walks, it gathers every method the path does take, so one pass yields the endpoint, a 404
 * when no entry has the path, or a 405 with its Allow header.
 */
#include "server/endpoints.h"

#include "server/handlers.h"

namespace tessarin::tools::server {
namespace {

// The first match is returned, so a later entry with the same method and path would never be
// reached.
constexpr Endpoint kEndpoints[] = {
    // Answered by the network thread.
    {.method = "GET", .path = "/", .at_hand = handlers::console},
    {.method = "GET",
     .path = "/v1/health",
     .at_hand = handlers::health,
     .answers_while_stopping = true},
    // Read the store on a worker (stats only once per published snapshot).
    {.method = "GET",
     .path = "/v1/stats",
     .decode = decode_stats_query,
     .at_hand = handlers::cached_stats,
     .handler = handlers::stats},
    {.method = "GET",
     .path = "/v1/entities",
     .decode = decode_entities_query,
     .handler = handlers::entities},
    {.method = "GET",
     .path = "/v1/facts",
     .decode = decode_facts_query,
     .handler = handlers::facts},
    {.method = "POST", .path = "/v1/ask", .handler = handlers::ask},
    {.method = "POST", .path = "/v1/picture", .handler = handlers::picture},
    // Write the store on a worker, one at a time.
    {.method = "POST",
     .path = "/v1/ingest",
     .decode = decode_ingest_query,
     .handler = handlers::ingest},
    {.method = "POST",
     .path = "/v1/retract",
     .decode = decode_retract_query,
     .handler = handlers::retract},
};

}  // namespace

std::span<const Endpoint> endpoints() {
  return kEndpoints;
}

const Endpoint* find_endpoint(std::string_view method, std::string_view path, Reply* refusal) {
  // HEAD finds the GET entry; leaving out the body is for the code that writes the reply.
  const std::string_view asked = method == "HEAD" ? std::string_view("GET") : method;
  std::string methods;
  std::string allow;
  for (const Endpoint& endpoint : kEndpoints) {
    if (endpoint.path != path) {
      continue;
    }
    if (endpoint.method == asked) {
      return &endpoint;
    }
    // For a path listed only under POST, a GET gets 405 "use POST for /v1/ask" with Allow "POST";
    // a GET entry would add ", HEAD" to Allow.
    methods += (methods.empty() ? "" : " or ") + std::string(endpoint.method);
    allow += (allow.empty() ? "" : ", ") + std::string(endpoint.method) +
             (endpoint.method == "GET" ? ", HEAD" : "");
  }
  // Nothing was collected, so no entry has this path at all.
  if (methods.empty()) {
    *refusal = error_reply(404, "no such endpoint");
  } else {
    *refusal = error_reply(405, "use " + methods + " for " + std::string(path));
    refusal->allow = std::move(allow);
  }
  return nullptr;
}

}  // namespace tessarin::tools::server
