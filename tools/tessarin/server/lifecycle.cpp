// Opening, starting and stopping the server, and running it until a stop
// signal.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "serve.h"
#include "server/reply.h"
#include "server/session.h"
#include "server/state.h"

namespace tessarin::tools {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Descriptors besides the connections: the store, the log, the listener.
constexpr std::size_t kSpareDescriptors = 64;

Status invalid(std::string message) {
  return Status::invalid_argument(std::move(message));
}

}  // namespace

// Checks each option in turn and returns at the first one out of range, so a caller sees one
// failure at a time; a valid set returns the default Status. Nothing here opens the store or
// touches the network.
Status check_serve_options(const ServeOptions& options) {
  if (options.store_path.empty()) {
    return invalid("no store file given");
  }
  if (options.host.empty()) {
    return invalid("no address to listen on");
  }
  if (options.port < 0 || options.port > 65535) {
    return invalid("port " + std::to_string(options.port) + " is outside [0, 65535]");
  }
  if (options.threads < 1 || options.threads > 256) {
    return invalid("threads " + std::to_string(options.threads) + " is outside [1, 256]");
  }
  if (options.max_connections < 1 || options.max_connections > 65536) {
    return invalid("max connections " + std::to_string(options.max_connections) +
                   " is outside [1, 65536]");
  }
  constexpr std::chrono::milliseconds kHour = std::chrono::hours(1);
  // Both timeouts share the same bounds; for example, an idle timeout of 0 ms returns "idle
  // timeout 0 ms is outside 1 ms to 1 hour".
  for (const auto& [name, value] : {std::pair{"request timeout", options.request_timeout},
                                    {"idle timeout", options.idle_timeout}}) {
    if (value < std::chrono::milliseconds(1) || value > kHour) {
      return invalid(std::string(name) + " " + std::to_string(value.count()) +
                     " ms is outside 1 ms to 1 hour");
    }
  }
  if (options.max_body_bytes < 1) {
    return invalid("the body limit must be at least 1 byte");
  }
  if (options.max_question_bytes < 1 || options.max_feed_lines < 1 ||
      options.max_feed_line_bytes < 1) {
    return invalid("the question and feed limits must be at least 1");
  }
  return Status{};
}

// The server is its shared state; the lifecycle below is all it adds.
struct Server::Impl : server::ServerState {
  using ServerState::ServerState;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The destructor drops stop's status, so a caller that needs the flush's error must call stop
// first; a second stop returns at once.
Server::~Server() {
  (void)stop();
}

// The steps run in order: the pointers, the options, the read-only database refusal, opening the
// store, then reading its predicate catalog at the current snapshot. Any failure returns before
// `*out` is written, and a store already opened is released with its unique_ptr.
Status Server::open(const ServeOptions& options, std::ostream* log, std::unique_ptr<Server>* out) {
  if (log == nullptr || out == nullptr) {
    return invalid("null log or output");
  }
  if (Status checked = check_serve_options(options); !checked.is_ok()) {
    return checked;
  }
  std::unique_ptr<Store> store;
  StoreFileReport report;
  if (options.read_only && is_database_address(options.store_path)) {
    // A database reader sees the store as it opened; readers that follow a
    // writer are what a store file offers.
    return Status::invalid_argument(
        "--read-only serves a store file; a database's server is its writer");
  }
  if (Status opened = open_store(options.store_path, StoreOptions{.writer = !options.read_only},
                                 &store, &report);
      !opened.is_ok()) {
    return opened;
  }
  PredicateCatalog catalog;
  CatalogFile declared;
  // A catalog that cannot be read is reported as invalid_argument prefixed with the store's path,
  // not with the store's own code.
  if (Status read = store_catalog(store->db(), kCurrentSnapshot, &catalog, &declared);
      !read.is_ok()) {
    return invalid(options.store_path + ": " + read.message);
  }
  auto impl = std::make_unique<Impl>(options, log, std::move(store), report.notes,
                                     std::move(catalog), std::move(declared));
  // The open notes are handed to the state and are also logged here.
  for (const std::string& note : report.notes) {
    impl->note(note);
  }
  out->reset(new Server(std::move(impl)));
  return Status{};
}

// started_once is set before any step that can fail, so a start whose bind failed cannot be tried
// again and returns invalid_argument.
Status Server::start() {
  Impl& impl = *impl_;
  if (impl.started_once) {
    return invalid("the server was already started");
  }
  impl.started_once = true;
  // A client that hangs up before its reply is written must cost a failed
  // write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection is a descriptor: the limit on open files must leave
  // room for the connections allowed, or accepting would fail before the
  // connection limit is reached.
  rlimit files{};
  // The soft limit is raised only when it is finite and below what is wanted, and never above the
  // hard limit. A failed setrlimit is ignored and keeps the old limit. Example: with 512
  // connections, wanted is 512 + kMaxRefusing + 64.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t wanted = impl.options.max_connections + server::kMaxRefusing + kSpareDescriptors;
    if (files.rlim_cur < wanted) {
      files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
      (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
  }

  // The network state is made first so the resolver can use its io_context. Every failure resets
  // it, which leaves impl.net null and makes stop skip the network part.
  impl.net = std::make_unique<server::ServerState::Network>();
  const std::string where = impl.options.host + " port " + std::to_string(impl.options.port);
  error_code error;
  tcp::endpoint endpoint;
  // A literal address is used as it is; only a name goes to the resolver, and the first result it
  // finds is taken.
  const asio::ip::address address = asio::ip::make_address(impl.options.host, error);
  if (!error) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(impl.options.port));
  } else {
    tcp::resolver resolver(impl.net->io);
    const auto found = resolver.resolve(impl.options.host, std::to_string(impl.options.port),
                                        tcp::resolver::passive, error);
    if (error || found.empty()) {
      impl.net.reset();
      return Status::io_error("cannot listen on " + where + ": " +
                              (error ? error.message() : std::string("no such address")));
    }
    endpoint = found.begin()->endpoint();
  }
  tcp::acceptor& acceptor = impl.net->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    // reuse_address lets the port be bound again while old connections on it still linger in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    impl.net.reset();
    return Status::io_error("cannot listen on " + where + ": " + error.message());
  }
  // For port 0 this is the free port the system chose, which port() then reports.
  impl.port = acceptor.local_endpoint(error).port();
  impl.workers = std::make_unique<asio::thread_pool>(impl.options.threads);
  server::accept_connections(impl);
  impl.listening = true;
  // The network thread runs the io_context again after an exception escapes a handler, logging it,
  // so one failure does not end serving. When run returns normally, no work is left, and listening
  // turns false, which serving() and run_serve's loop both see.
  impl.network_thread = std::thread([&impl] {
    for (;;) {
      try {
        impl.net->io.run();
        break;
      } catch (const std::exception& failure) {
        impl.note("internal error: " + server::log_safe(failure.what()));
      }
    }
    impl.listening = false;
  });
  impl.note("listening on " + impl.options.host + " port " + std::to_string(impl.port) +
            ", store " + server::log_safe(impl.store->address()) + " at snapshot " +
            std::to_string(impl.published.load()));
  return Status{};
}

int Server::port() const {
  return impl_->port;
}

// False before start and after stop. It is also false when the network thread has left its loop
// without a stop.
bool Server::serving() const {
  return impl_->listening && !impl_->stopped;
}

// stopping is tested and set under state_mutex, so only the first of several concurrent callers
// goes on to log. in_flight is read under the same lock for the note. Nothing is logged for a
// server that never started.
void Server::begin_stop(const std::string& reason) {
  std::size_t in_flight = 0;
  {
    const std::lock_guard lock(impl_->state_mutex);
    if (impl_->stopping) {
      return;
    }
    impl_->stopping = true;
    in_flight = impl_->in_flight;
  }
  if (impl_->started_once) {
    impl_->note("stopping" + (reason.empty() ? "" : " on " + reason) + ", " +
                std::to_string(in_flight) + " requests in flight");
  }
}

// The order is: mark stopped, refuse new work, wait until in_flight is zero, close the network on
// its own thread, join the threads, then flush and close the store. Waiting first means no request
// is still being served when the store is flushed and released.
Status Server::stop() {
  Impl& impl = *impl_;
  if (impl.stopped) {
    return Status{};
  }
  impl.stopped = true;
  begin_stop();
  {
    std::unique_lock lock(impl.state_mutex);
    // The predicate form checks in_flight again after every wakeup, so a spurious wakeup does not
    // end the wait early.
    impl.idle.wait(lock, [&impl] { return impl.in_flight == 0; });
  }
  if (impl.net) {
    // Nothing is in flight: the listener and every connection close, which
    // ends the network thread's work.
    asio::post(impl.net->io, [&impl] {
      error_code ignored;
      impl.net->acceptor.close(ignored);
      impl.net->accept_pause.cancel();
      server::end_connections(impl);
    });
    if (impl.network_thread.joinable()) {
      impl.network_thread.join();
    }
    // The pool is joined after the network thread, before the pool and the network state are
    // destroyed.
    impl.workers->join();
    impl.net.reset();
    impl.workers.reset();
  }
  Status flushed;
  {
    const auto guard = impl.store->writer_guard();
    // A reader has nothing to flush.
    if (impl.writable && impl.store->writer()) {
      flushed = impl.store->flush();
    }
  }
  // The store is closed even when its flush failed; that failure is still logged and returned.
  impl.store.reset();
  if (impl.started_once) {
    impl.note(flushed.is_ok() ? "stopped" : "stopped: " + flushed.message);
  }
  return flushed;
}

// This also returns 1 when the listener stopped by itself, even though the stop that follows is
// graceful.
int run_serve(const ServeOptions& options, std::ostream& log) {
  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and the signals are only ever taken by sigtimedwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  const auto restore = [&previous] { pthread_sigmask(SIG_SETMASK, &previous, nullptr); };

  std::unique_ptr<Server> server;
  if (Status opened = Server::open(options, &log, &server); !opened.is_ok()) {
    log << "tessarin serve: " << opened.message << '\n';
    restore();
    return 1;
  }
  if (Status started = server->start(); !started.is_ok()) {
    log << "tessarin serve: " << started.message << '\n';
    (void)server->stop();
    restore();
    return 1;
  }
  int exit_code = 0;
  // Without a signal, sigtimedwait wakes every 200 ms, so a failed listener is noticed within one
  // tick.
  const timespec tick{0, 200 * 1000 * 1000};
  for (;;) {
    siginfo_t info{};
    // A timeout or an interruption returns -1 and falls through to the serving check.
    const int signal_number = sigtimedwait(&stop_signals, &info, &tick);
    if (signal_number == SIGINT || signal_number == SIGTERM) {
      server->begin_stop(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
    if (!server->serving()) {
      server->begin_stop("a failure of the listener");
      exit_code = 1;
      break;
    }
  }
  // A failed final flush turns an otherwise clean exit into 1.
  if (Status stopped = server->stop(); !stopped.is_ok()) {
    exit_code = 1;
  }
  server.reset();
  // The old mask is restored only after the server has been destroyed and its threads joined.
  restore();
  return exit_code;
}

}  // namespace tessarin::tools
