/*
 * Builds the server's shared state and implements its small locked helpers: refreshing a read-only
 * store's published snapshot, refusing writes, logging, and counting requests in flight. Each
 * helper takes only the mutex that guards the data it touches: refresh_mutex for refreshes,
 * log_mutex for log output, state_mutex for the stopping flag and the in-flight count. admit and
 * release bracket each request, and release wakes the waiters on idle when the count returns to
 * zero.
 */
#include "server/state.h"

#include <sstream>

#include "server/reply.h"

namespace tessarin::tools::server {

ServerState::ServerState(const ServeOptions& serve_options, std::ostream* out,
                         std::unique_ptr<Store> file, std::vector<std::string> notes,
                         PredicateCatalog relations, CatalogFile declarations)
    : options(serve_options),
      log(out),
      store(std::move(file)),
      store_notes(std::move(notes)),
      catalog(std::move(relations)),
      declared(std::move(declarations)),
      console(console_page()),
      published(store->db().snapshot()) {}

std::optional<Reply> ServerState::refresh() {
  if (!options.read_only) {
    return std::nullopt;
  }
  // Held across both the file refresh and the publish below, so two refreshes cannot publish their
  // snapshots out of order.
  const std::lock_guard lock(refresh_mutex);
  StoreFileReport report;
  // Only a store file is served read-only (`Server::open`).
  const Status refreshed = store->file()->refresh(&report);
  if (!refreshed.is_ok()) {
    // Every later refresh fails alike: say it once in the log.
    if (!unreadable) {
      // Set under refresh_mutex, so of several failing refreshes only the first writes the note.
      unreadable = true;
      note("the store cannot be read further: " + log_safe(refreshed.message));
    }
    // The client gets the raw message; only the log copy goes through log_safe.
    return error_reply(
        503, "the store cannot be read further: " + refreshed.message + "; restart the server");
  }
  published.store(store->flushed_snapshot());
  return std::nullopt;
}

Reply ServerState::refuse_write() {
  // An empty name means no process holds the writer lock, and the reply suggests a restart
  // instead.
  const std::string writer = store->file()->writer_process();
  return error_reply(
      409, "this server reads the store only (--read-only); " +
               (writer.empty() ? std::string("no process holds the store's writer lock now: "
                                             "restart the server without --read-only to write")
                               : "its writer is " + writer));
}

void ServerState::note(const std::string& line) {
  const std::lock_guard lock(log_mutex);
  *log << "tessarin serve: " << line << '\n' << std::flush;
}

bool ServerState::is_stopping() {
  const std::lock_guard lock(state_mutex);
  return stopping;
}

bool ServerState::admit() {
  const std::lock_guard lock(state_mutex);
  if (stopping) {
    return false;
  }
  ++in_flight;
  return true;
}

void ServerState::release() {
  const std::lock_guard lock(state_mutex);
  // Only the release that brings the count to zero wakes idle's waiters.
  if (--in_flight == 0) {
    idle.notify_all();
  }
}

void ServerState::access_line(std::string_view method, std::string_view path, int status,
                              std::int64_t micros) {
  // served is atomic, so it is counted outside log_mutex.
  served.fetch_add(1);
  std::ostringstream line;
  line << log_safe(method) << ' ' << log_safe(path) << ' ' << status << ' ' << micros << "us\n";
  // The line is formatted before the lock, so log_mutex covers only the write.
  const std::lock_guard lock(log_mutex);
  *log << line.str() << std::flush;
}

nlohmann::json ServerState::live_stats() {
  std::size_t requests_in_flight = 0;
  {
    // in_flight is copied under the lock and the JSON is built after the lock is released.
    const std::lock_guard lock(state_mutex);
    requests_in_flight = in_flight;
  }
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  return nlohmann::json{{"uptime_seconds", uptime},
                        {"requests_served", served.load()},
                        {"requests_in_flight", requests_in_flight},
                        {"connections", connections.load()},
                        {"store_notes", store_notes}};
}

}  // namespace tessarin::tools::server
