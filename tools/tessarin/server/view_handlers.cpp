// Health and the views of a snapshot: stats, entities, an entity's facts.

#include <mutex>
#include <utility>

#include "inspect.h"
#include "server/handlers.h"

namespace tessarin::tools::server::handlers {
namespace {

using nlohmann::json;

// The numbers listed unless the query asks for fewer (as `tessarin show`
// lists).
constexpr std::uint64_t kEntitiesListed = 100;
// Used when query.limit is 0: a facts view with no limit lists up to 500.
constexpr std::uint64_t kFactsListed = 500;

// The snapshot a view reads: the one the query names, or the published one.
std::optional<Reply> read_snapshot(const ServerState& server, const Query& query,
                                   std::uint64_t* snapshot) {
  // Read once, so the bound check and the default below use the same value even if a write
  // publishes in between.
  const std::uint64_t latest = server.published.load();
  // With 40 published, snapshot=41 gets a 400, while snapshot=40 or no snapshot reads at 40.
  if (query.snapshot && *query.snapshot > latest) {
    return error_reply(400, "snapshot " + std::to_string(*query.snapshot) +
                                " is beyond the store, whose latest snapshot is " +
                                std::to_string(latest));
  }
  *snapshot = query.snapshot.value_or(latest);
  return std::nullopt;
}

// A failed view is logged and answered 500 with the store's message; otherwise the document goes
// out as 200.
Reply view_reply(ServerState& server, const Status& status, json document) {
  if (!status.is_ok()) {
    server.note("view failed: " + log_safe(status.message));
    return error_reply(500, status.message);
  }
  return stored_json_reply(200, std::move(document));
}

}  // namespace

std::optional<Reply> health(ServerState& server, const Query& /*query*/) {
  // Answers 503 as soon as stopping is set, even while requests are still in flight.
  if (server.is_stopping()) {
    return json_reply(503, json{{"status", "stopping"}});
  }
  return json_reply(200, json{{"status", "ok"}});
}

// Answers stats from the cache only when no snapshot is named and the cache was counted at the
// current published snapshot; otherwise returns nullopt and gives no answer.
std::optional<Reply> cached_stats(ServerState& server, const Query& query) {
  if (query.snapshot) {
    return std::nullopt;
  }
  json document;
  {
    const std::lock_guard lock(server.stats_mutex);
    // Any publish since counting makes the cache stale, because its snapshot no longer matches.
    if (!server.stats_counted || server.stats_counted->first != server.published.load()) {
      return std::nullopt;
    }
    // The cached JSON is copied under the lock, so the live_stats merge below never changes the
    // cached copy.
    document = server.stats_counted->second;
  }
  document.update(server.live_stats());
  return stored_json_reply(200, std::move(document));
}

Reply stats(ServerState& server, const Query& query, const std::string& /*body*/) {
  std::uint64_t snapshot = 0;
  if (std::optional<Reply> refused = read_snapshot(server, query, &snapshot)) {
    return std::move(*refused);
  }
  json document;
  const Status status = stats_json(server.store->db(), snapshot, &document);
  // Only counts at the published snapshot are cached, because cached_stats serves only queries
  // without a snapshot. The cache is stored before live_stats is merged, so it holds only the
  // store's part.
  if (status.is_ok() && !query.snapshot) {
    const std::lock_guard lock(server.stats_mutex);
    server.stats_counted.emplace(snapshot, document);
  }
  if (status.is_ok()) {
    document.update(server.live_stats());
  }
  return view_reply(server, status, std::move(document));
}

Reply entities(ServerState& server, const Query& query, const std::string& /*body*/) {
  std::uint64_t snapshot = 0;
  if (std::optional<Reply> refused = read_snapshot(server, query, &snapshot)) {
    return std::move(*refused);
  }
  json document;
  const Status status =
      entities_json(server.store->db(), query.like,
                    query.limit == 0 ? kEntitiesListed : query.limit, snapshot, &document);
  return view_reply(server, status, std::move(document));
}

Reply facts(ServerState& server, const Query& query, const std::string& /*body*/) {
  std::uint64_t snapshot = 0;
  if (std::optional<Reply> refused = read_snapshot(server, query, &snapshot)) {
    return std::move(*refused);
  }
  // A bad instant is the request's fault; once the instant reads, the only
  // refusal left is an entity the store does not hold.
  std::string instant;
  if (const Status read = read_instant(query.as_of, &instant); !read.is_ok()) {
    return error_reply(400, read.message);
  }
  json document;
  const Status status =
      facts_json(server.store->db(), query.entity, instant,
                 query.limit == 0 ? kFactsListed : query.limit, snapshot, &document);
  // Once the instant has read, invalid_argument from facts_json means an entity the store does not
  // hold, so it is answered 404 rather than 400.
  if (status.code == StatusCode::invalid_argument) {
    return error_reply(404, status.message);
  }
  return view_reply(server, status, std::move(document));
}

}  // namespace tessarin::tools::server::handlers
