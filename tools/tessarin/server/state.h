// What the server's parts share: its options, the store and the snapshot
// asks read at, the network and its connections, the count of requests in
// flight and the log. Private to the server.
//
// Concurrency: the store is read by workers at once and written under its
// writer guard; the connections are touched by the network thread only
// (their counts, which stats read, are atomic); the rest is atomic or under
// the mutex beside it.

#ifndef TESSARIN_TOOLS_SERVER_STATE_H_
#define TESSARIN_TOOLS_SERVER_STATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "catalog.h"
#include "console.h"
#include "serve.h"
#include "server/reply.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/store.h"

namespace tessarin::tools::server {

using Clock = std::chrono::steady_clock;

// Connections beyond the limit are answered 503 while at most this many
// such answers are on their way; past that they are closed unanswered.
inline constexpr std::size_t kMaxRefusing = 64;

class Session;

struct ServerState {
  ServerState(const ServeOptions& serve_options, std::ostream* out, std::unique_ptr<Store> file,
              std::vector<std::string> notes, PredicateCatalog relations, CatalogFile declarations);

  const ServeOptions options;
  std::ostream* const log;
  std::unique_ptr<Store> store;
  // What opening the store found (a damaged last batch cut off), for stats.
  const std::vector<std::string> store_notes;
  // The store's catalog, with which feeds are read and statements retracted.
  // The server is the store's only writer and stores no catalog, so the one
  // in force when it opened stays in force.
  const PredicateCatalog catalog;
  const CatalogFile declared;
  const ConsolePage console;
  int port = 0;
  Clock::time_point started = Clock::now();

  // The network: one thread runs every connection, the workers run asks and
  // ingests. Declared in this order so that the listener goes before the
  // context it belongs to.
  struct Network {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::steady_timer accept_pause{io};
  };
  std::unique_ptr<Network> net;
  std::unique_ptr<boost::asio::thread_pool> workers;
  std::thread network_thread;

  // Touched by the network thread only (and after it has ended), except
  // the counts, which stats read on a worker too.
  std::unordered_set<Session*> sessions;
  std::atomic<std::size_t> connections{0};  // open connections served
  std::atomic<std::size_t> refusing{0};     // open connections that only get a 503
  // Sessions waiting for a request, the longest waiting first: at the
  // connection limit, the first of them makes room for a new connection.
  std::list<Session*> waiting;

  // The snapshot asks read at: the store's snapshot after the last ingest
  // that reached the file (read-only: after the last batch read).
  std::atomic<std::uint64_t> published;
  std::atomic<std::uint64_t> served{0};
  std::atomic<bool> listening{false};
  std::atomic<bool> started_once{false};
  bool stopped = false;

  // Requests in flight and the stopping flag, under one mutex so that a
  // request either sees the stop or is waited for. An ask or ingest is in
  // flight from its accepted headers until its reply is written.
  std::mutex state_mutex;
  std::condition_variable idle;
  bool stopping = false;
  std::size_t in_flight = 0;

  // Cleared under the writer guard when a flush fails: the file's state is
  // then unknown, and no later ingest may be reported as saved.
  bool writable = true;
  std::string write_failure;

  // The store's part of stats at the snapshot it was counted at. Counting
  // reads every edge, so it is done on a worker, once per published
  // snapshot; until the store changes, the network thread answers from here.
  std::mutex stats_mutex;
  std::optional<std::pair<std::uint64_t, nlohmann::json>> stats_counted;

  std::mutex log_mutex;

  // A read-only server's refreshes, one at a time, so that the snapshot
  // published only ever grows; `unreadable` is set once one has failed.
  std::mutex refresh_mutex;
  bool unreadable = false;

  // Before an ask or a view of a read-only server: reads the whole batches
  // the store's writer flushed since the last look and publishes their
  // snapshot. Nullopt when the request may go on (a writer's server has
  // nothing to read); 503 when the store can no longer be read further.
  std::optional<Reply> refresh();

  // The answer of a read-only server to a write: 409, naming the writer.
  Reply refuse_write();

  // A note in the log: "tessarin serve: <line>".
  void note(const std::string& line);

  bool is_stopping();

  // Takes a request in flight; false once stopping.
  bool admit();
  void release();

  // The access line of one request; counts it as served.
  void access_line(std::string_view method, std::string_view path, int status, std::int64_t micros);

  // What stats say of the server itself, counted now.
  nlohmann::json live_stats();
};

}  // namespace tessarin::tools::server

#endif  // TESSARIN_TOOLS_SERVER_STATE_H_
