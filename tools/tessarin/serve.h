// The governed-answer server: `tessarin serve` over HTTP/1.1.
//
// One process serves one store file, which it opens as the store's single
// writer, or, read-only, as one of its readers beside the writer, reading
// the batches that writer flushes before each ask and view. Questions are
// answered exactly as `tessarin ask --json` answers them (answer.h), feeds
// are ingested as `tessarin ingest` ingests them (feeds.h), statements are
// withdrawn as `tessarin retract` withdraws them (retraction.h), the views
// answer what `tessarin show --json` prints (inspect.h), `GET /` is the web
// console (console.h), and the health endpoint is what `liveness_probe` asks
// for. The endpoints, their JSON, statuses and limits are described in
// docs/serve.md.
//
// Every ask reads the snapshot that was published when it began: the store's
// snapshot after the last ingest or retraction that reached the file. A write
// running at the same time never changes what an ask reads, and no ask ever
// sees part of a write or a record that is not yet durable.
//
// Connections are served by one network thread that never waits on a client
// or on a question: a connection that is idle, or that sends its request
// slowly, costs a socket and a little memory, never a thread. Whatever reads
// or writes the store runs on a pool of worker threads once its whole
// request has arrived; health, the console's page and stats counted already
// for the published snapshot are answered by the network thread itself, so
// that busy workers never delay them. The limits, deadlines and what a
// client sees when it meets them are in docs/serve.md.
//
// Concurrency: a Server serves requests on threads of its own. Its public
// operations are meant for the one thread that owns it; `begin_stop` may
// also be called from any other thread.

#ifndef TESSARIN_TOOLS_SERVE_H_
#define TESSARIN_TOOLS_SERVE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "tessarin/status.h"

namespace tessarin::tools {

struct ServeOptions {
  std::string store_path;  // an existing store file, or a database address
  // Serve the store as one of its readers, beside the writer that holds it:
  // asks and views read the batches that writer flushes, writes get 409.
  bool read_only = false;
  std::string host = "127.0.0.1";  // address to listen on; loopback unless told
  int port = 8080;                 // [0, 65535]; 0 takes any free port
  std::size_t threads = 8;         // [1, 256] asks and ingests worked on at once
  // [1, 65536] connections open at once; a connection beyond them is
  // answered 503 at once and closed.
  std::size_t max_connections = 512;
  // [1 ms, 1 h] for a whole request, headers and body, from its first byte;
  // a request still incomplete then is answered 408 and its connection
  // closed, however steadily its bytes trickle in.
  std::chrono::milliseconds request_timeout{30000};
  // [1 ms, 1 h] a connection may wait for its next request (its first, too)
  // before it is closed.
  std::chrono::milliseconds idle_timeout{5000};
  // Bodies larger than this get 413 without being read.
  std::size_t max_body_bytes = std::size_t{4} << 20;
  // Longer questions, and longer names and instants in a query, get 400.
  std::size_t max_question_bytes = 4096;
  std::size_t max_feed_lines = 100000;      // more lines in one feed body get 413
  std::size_t max_feed_line_bytes = 65536;  // a longer feed line gets 413
};

// Checks the options that do not need the store or the network. Returns
// invalid_argument naming the first option out of range.
[[nodiscard]] Status check_serve_options(const ServeOptions& options);

class Server {
 public:
  // Checks `options` and opens the store as its writer (as a reader with
  // `read_only`); serves nothing yet.
  // Access lines and notes go to `*log`, which must outlive the server.
  // Returns the store's error (a missing file, a store held by another
  // writer, ...) or invalid_argument; writes `*out` only on success.
  [[nodiscard]] static Status open(const ServeOptions& options, std::ostream* log,
                                   std::unique_ptr<Server>* out);

  // Stops first when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and serves on threads of its own; returns once
  // connections are accepted. Returns io_error when the address cannot be
  // bound and invalid_argument when called twice.
  [[nodiscard]] Status start();

  // The port it listens on (the free port chosen for port 0); 0 before
  // `start`.
  [[nodiscard]] int port() const;

  // True while it serves: from a successful `start` until `stop`, unless the
  // listener failed.
  [[nodiscard]] bool serving() const;

  // Turns health to 503 and refuses new work with 503 while the requests in
  // flight finish; the listener stays open so that health checks see it.
  // Safe to call from any thread, any number of times; the first call logs
  // `reason` when given ("SIGTERM").
  void begin_stop(const std::string& reason = "");

  // Stops gracefully: `begin_stop`, waits for the requests in flight, closes
  // the listener, joins the threads, and closes the store. Returns the
  // store's error when its last flush fails. Further calls do nothing.
  [[nodiscard]] Status stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the server until SIGTERM or SIGINT, then stops it gracefully. Notes
// and one access line per request go to `log`. Returns 0 after a graceful
// stop and 1 when the store cannot be opened, the address cannot be bound or
// the store cannot be closed cleanly.
[[nodiscard]] int run_serve(const ServeOptions& options, std::ostream& log);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_SERVE_H_
