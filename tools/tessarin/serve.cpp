#include "serve.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "feeds.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/store_file.h"

namespace tessarin::tools {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Request bodies are JSON objects of scalars; anything nested deeper is not a
// request, and refusing it before parsing keeps a hostile body from costing
// more than its size.
constexpr std::size_t kMaxJsonDepth = 32;
// A source id names a feed; it is copied onto every edge of the ingest.
constexpr std::size_t kMaxSourceBytes = 256;

// Connections idle longer than this are closed, which also bounds how long a
// stop waits for an idle keep-alive connection.
constexpr time_t kKeepAliveSeconds = 5;
constexpr std::size_t kKeepAliveRequests = 100;
// A client that stalls mid-request or stops reading its reply is dropped.
constexpr time_t kIoTimeoutSeconds = 5;

// When the current request's headers were read, for the access log. Each
// request is served from start to end on one thread of the pool.
thread_local std::optional<Clock::time_point> request_started;

std::string json_text(const json& value) {
  // Feed text reaches messages and warnings byte for byte; bytes that are
  // not UTF-8 must not turn a reply into an exception.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(json_text(body), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, json{{"error", message}, {"status", status}});
}

// Replaces every byte sequence that is not UTF-8 in the strings and keys of
// `*value` by U+FFFD. Stored names and metadata are feed bytes, which need
// not be UTF-8, and JSON text must be.
void repair_utf8(json* value) {
  const auto repaired = [](const std::string& text) {
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
        .get<std::string>();
  };
  if (value->is_string()) {
    *value = repaired(value->get<std::string>());
  } else if (value->is_array()) {
    for (json& item : *value) {
      repair_utf8(&item);
    }
  } else if (value->is_object()) {
    json object = json::object();
    for (auto& [key, item] : value->items()) {
      repair_utf8(&item);
      object[repaired(key)] = std::move(item);
    }
    *value = std::move(object);
  }
}

// The path as it goes into the log: bytes outside printable ASCII, spaces
// and backslashes written as \xHH, so that a client can neither split nor
// forge a log line.
std::string log_safe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || byte == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// True when arrays and objects in `text` nest deeper than `limit`; brackets
// inside strings do not count.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The parse error without the library's bracketed prefix.
std::string parse_error_text(const json::parse_error& error) {
  std::string_view what = error.what();
  if (const auto close = what.find("] "); close != std::string_view::npos && what[0] == '[') {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

bool parse_flag(const std::string& text, bool* out) {
  if (text == "true" || text == "1") {
    *out = true;
  } else if (text == "false" || text == "0") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

enum class Route { health, stats, ask, ingest };

struct Endpoint {
  std::string_view path;
  Route route;
  bool post;  // POST only; otherwise GET and HEAD
};

constexpr Endpoint kEndpoints[] = {
    {"/v1/health", Route::health, false},
    {"/v1/stats", Route::stats, false},
    {"/v1/ask", Route::ask, true},
    {"/v1/ingest", Route::ingest, true},
};

const Endpoint* find_endpoint(std::string_view path) {
  for (const Endpoint& endpoint : kEndpoints) {
    if (endpoint.path == path) {
      return &endpoint;
    }
  }
  return nullptr;
}

Status invalid(std::string message) {
  return Status::invalid_argument(std::move(message));
}

// Errors that the HTTP layer answers by itself, before any handler runs.
std::string http_error_text(int status) {
  switch (status) {
    case 400:
      return "malformed HTTP request";
    case 413:
      return "the body is too large";
    case 414:
      return "the request target is too long";
    case 416:
      return "range not satisfiable";
    default:
      return "the request failed with status " + std::to_string(status);
  }
}

}  // namespace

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
  if (options.max_body_bytes < 1) {
    return invalid("the body limit must be at least 1 byte");
  }
  if (options.max_question_bytes < 1 || options.max_feed_lines < 1 ||
      options.max_feed_line_bytes < 1) {
    return invalid("the question and feed limits must be at least 1");
  }
  return Status{};
}

struct Server::Impl {
  Impl(const ServeOptions& serve_options, std::ostream* out, std::unique_ptr<StoreFile> file)
      : options(serve_options),
        log(out),
        store(std::move(file)),
        catalog(PredicateCatalog::with_core_relations()),
        published(store->db().snapshot()) {}

  const ServeOptions options;
  std::ostream* const log;
  std::unique_ptr<StoreFile> store;
  const PredicateCatalog catalog;
  httplib::Server http;
  std::thread listener;
  int port = 0;
  Clock::time_point started = Clock::now();

  // The snapshot asks read at: the store's snapshot after the last ingest
  // that reached the file.
  std::atomic<std::uint64_t> published;
  std::atomic<std::uint64_t> served{0};
  std::atomic<bool> listening{false};
  std::atomic<bool> started_once{false};
  bool stopped = false;

  // Requests in flight and the stopping flag, under one mutex so that a
  // request either sees the stop or is waited for.
  std::mutex state_mutex;
  std::condition_variable idle;
  bool stopping = false;
  std::size_t in_flight = 0;

  // Cleared under the writer guard when a flush fails: the file's state is
  // then unknown, and no later ingest may be reported as saved.
  bool writable = true;
  std::string write_failure;

  std::mutex log_mutex;

  void note(const std::string& line) {
    const std::lock_guard lock(log_mutex);
    *log << "tessarin serve: " << line << '\n' << std::flush;
  }

  bool is_stopping() {
    const std::lock_guard lock(state_mutex);
    return stopping;
  }

  // Holds a request in flight; `admitted` is false once stopping.
  class Work {
   public:
    explicit Work(Impl* impl) : impl_(impl) {
      const std::lock_guard lock(impl_->state_mutex);
      admitted_ = !impl_->stopping;
      if (admitted_) {
        ++impl_->in_flight;
      }
    }
    ~Work() {
      if (!admitted_) {
        return;
      }
      const std::lock_guard lock(impl_->state_mutex);
      if (--impl_->in_flight == 0) {
        impl_->idle.notify_all();
      }
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    [[nodiscard]] bool admitted() const { return admitted_; }

   private:
    Impl* impl_;
    bool admitted_ = false;
  };

  void install_handlers();
  bool announced_too_large(const httplib::Request& req) const;
  httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);
  bool read_body(httplib::Response& res, const httplib::ContentReader& reader, std::string* body);
  void handle_ask(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);
  void handle_ingest(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
  json stats();
  void access_line(const httplib::Request& req, const httplib::Response& res);
};

void Server::Impl::install_handlers() {
  http.new_task_queue = [threads = options.threads] { return new httplib::ThreadPool(threads); };
  http.set_payload_max_length(options.max_body_bytes);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_read_timeout(kIoTimeoutSeconds, 0);
  http.set_write_timeout(kIoTimeoutSeconds, 0);

  http.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
  http.Post(std::string(kEndpoints[2].path),
            [this](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { handle_ask(req, res, reader); });
  http.Post(std::string(kEndpoints[3].path),
            [this](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { handle_ingest(req, res, reader); });

  // Whatever the HTTP layer refuses by itself (a request line it cannot
  // read, a target that is too long, a body over the limit) still gets a
  // JSON error.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      reply_error(res, res.status, http_error_text(res.status));
    }
  });
  http.set_exception_handler(
      [this](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(std::move(error));
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        note("internal error: " + log_safe(what));
        reply_error(res, 500, "internal error");
      });
  http.set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) { access_line(req, res); });
}

// True when the request announces a body longer than the limit. A length
// that is not a number is left to the HTTP layer.
bool Server::Impl::announced_too_large(const httplib::Request& req) const {
  if (!req.has_header("Content-Length")) {
    return false;
  }
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error == std::errc::result_out_of_range) {
    return true;
  }
  return error == std::errc() && end == text.data() + text.size() &&
         length > options.max_body_bytes;
}

httplib::Server::HandlerResponse Server::Impl::pre_route(const httplib::Request& req,
                                                         httplib::Response& res) {
  using HandlerResponse = httplib::Server::HandlerResponse;
  request_started = Clock::now();
  const Endpoint* endpoint = find_endpoint(req.path);
  if (endpoint == nullptr) {
    reply_error(res, 404, "no such endpoint");
    return HandlerResponse::Handled;
  }
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (endpoint->post ? req.method != "POST" : !get) {
    res.set_header("Allow", endpoint->post ? "POST" : "GET, HEAD");
    reply_error(res, 405,
                std::string(endpoint->post ? "use POST for " : "use GET for ") +
                    std::string(endpoint->path));
    return HandlerResponse::Handled;
  }
  if (is_stopping()) {
    if (endpoint->route == Route::health) {
      reply(res, 503, json{{"status", "stopping"}});
    } else {
      reply_error(res, 503, "the server is stopping");
    }
    return HandlerResponse::Handled;
  }
  if (endpoint->post && announced_too_large(req)) {
    // Refused before a byte of the body is read. The client is asked to
    // close, since the unread body still stands between it and its next
    // request.
    res.set_header("Connection", "close");
    reply_error(res, 413,
                "the body is larger than " + std::to_string(options.max_body_bytes) + " bytes");
    return HandlerResponse::Handled;
  }
  switch (endpoint->route) {
    case Route::health:
      reply(res, 200, json{{"status", "ok"}});
      return HandlerResponse::Handled;
    case Route::stats:
      reply(res, 200, stats());
      return HandlerResponse::Handled;
    case Route::ask:
    case Route::ingest:
      break;
  }
  return HandlerResponse::Unhandled;
}

// Reads the body through `reader`, never holding more than the limit. A body
// announced as larger is refused by the HTTP layer before it is read; a
// chunked one is cut off here. Answers the request itself and returns false
// when the body cannot be had.
bool Server::Impl::read_body(httplib::Response& res, const httplib::ContentReader& reader,
                             std::string* body) {
  bool too_large = false;
  const bool read = reader([&](const char* data, std::size_t length) {
    if (length > options.max_body_bytes - body->size()) {
      too_large = true;
      return false;
    }
    body->append(data, length);
    return true;
  });
  if (too_large || res.status == 413) {
    res.set_header("Connection", "close");
    reply_error(res, 413,
                "the body is larger than " + std::to_string(options.max_body_bytes) + " bytes");
    return false;
  }
  if (!read) {
    reply_error(res, 400, "the body could not be read");
    return false;
  }
  return true;
}

void Server::Impl::handle_ask(const httplib::Request& /*req*/, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  const Work work(this);
  if (!work.admitted()) {
    reply_error(res, 503, "the server is stopping");
    return;
  }
  std::string body;
  if (!read_body(res, reader, &body)) {
    return;
  }
  if (nests_deeper_than(body, kMaxJsonDepth)) {
    reply_error(res, 400,
                "malformed JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return;
  }
  json request;
  try {
    request = json::parse(body);
  } catch (const json::parse_error& error) {
    reply_error(res, 400, "malformed JSON: " + parse_error_text(error));
    return;
  }
  if (!request.is_object()) {
    reply_error(res, 400, "the body must be a JSON object");
    return;
  }

  AskRequest ask;
  bool has_question = false;
  for (const auto& [key, value] : request.items()) {
    if (key == "question") {
      if (!value.is_string()) {
        reply_error(res, 400, "question must be a string");
        return;
      }
      ask.question = value.get<std::string>();
      has_question = true;
    } else if (key == "mode") {
      if (!value.is_string() || !parse_query_mode(value.get<std::string>(), &ask.mode)) {
        reply_error(res, 400, "mode must be \"factual\", \"standard\" or \"theoretical\"");
        return;
      }
    } else if (key == "as_of") {
      if (!value.is_string()) {
        reply_error(res, 400, "as_of must be an RFC 3339 instant in a string");
        return;
      }
      ask.as_of = value.get<std::string>();
    } else if (key == "evidence_only") {
      if (!value.is_boolean()) {
        reply_error(res, 400, "evidence_only must be true or false");
        return;
      }
      ask.evidence_only = value.get<bool>();
    } else if (key == "rounds") {
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          value.get<std::int64_t>() > 3) {
        reply_error(res, 400, "rounds must be an integer from 0 to 3");
        return;
      }
      ask.rounds = static_cast<std::uint32_t>(value.get<std::int64_t>());
    } else {
      reply_error(res, 400, "unknown member \"" + key + "\"");
      return;
    }
  }
  if (!has_question || ask.question.empty()) {
    reply_error(res, 400, "missing question");
    return;
  }
  if (ask.question.size() > options.max_question_bytes) {
    reply_error(
        res, 400,
        "the question is longer than " + std::to_string(options.max_question_bytes) + " bytes");
    return;
  }

  // One snapshot for the whole ask: ingests that finish meanwhile publish a
  // later one and leave this ask's reads alone.
  const std::uint64_t snapshot = published.load();
  json answer;
  const Status status = ask_json(store->db(), ask, snapshot, &answer);
  if (status.code == StatusCode::invalid_argument) {
    reply_error(res, 400, status.message);
    return;
  }
  if (!status.is_ok()) {
    note("ask failed: " + log_safe(status.message));
    reply_error(res, 500, status.message);
    return;
  }
  std::string text;
  try {
    text = dump_json(answer, -1);
  } catch (const json::type_error&) {
    repair_utf8(&answer);
    text = dump_json(answer, -1);
  }
  res.status = 200;
  res.set_content(std::move(text), "application/json");
}

void Server::Impl::handle_ingest(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
  const Work work(this);
  if (!work.admitted()) {
    reply_error(res, 503, "the server is stopping");
    return;
  }
  FeedIngestOptions feed;
  feed.format = req.get_param_value("format");
  feed.source = req.get_param_value("source");
  if (feed.format.empty()) {
    reply_error(res, 400, "missing format parameter");
    return;
  }
  if (!known_feed_format(feed.format)) {
    reply_error(res, 400,
                "unknown feed format \"" + feed.format + "\": use tsv, pipe, rdf, token or jsonl");
    return;
  }
  if (feed.source.size() > kMaxSourceBytes) {
    reply_error(res, 400, "source is longer than " + std::to_string(kMaxSourceBytes) + " bytes");
    return;
  }
  for (const char* flag : {"strict", "annotated"}) {
    if (req.has_param(flag)) {
      bool value = false;
      if (!parse_flag(req.get_param_value(flag), &value)) {
        reply_error(res, 400, std::string(flag) + " must be true or false");
        return;
      }
      (std::strcmp(flag, "strict") == 0 ? feed.strict : feed.annotated) = value;
    }
  }

  std::string body;
  if (!read_body(res, reader, &body)) {
    return;
  }
  std::size_t lines = 0;
  for (std::size_t begin = 0; begin < body.size();) {
    std::size_t end = body.find('\n', begin);
    if (end == std::string::npos) {
      end = body.size();
    }
    ++lines;
    if (end - begin > options.max_feed_line_bytes) {
      reply_error(res, 413,
                  "line " + std::to_string(lines) + " is longer than " +
                      std::to_string(options.max_feed_line_bytes) + " bytes");
      return;
    }
    if (lines > options.max_feed_lines) {
      reply_error(res, 413,
                  "the feed has more than " + std::to_string(options.max_feed_lines) + " lines");
      return;
    }
    begin = end + 1;
  }

  FeedIngestReport report;
  std::uint64_t snapshot = 0;
  {
    const auto guard = store->writer_guard();
    if (!writable) {
      reply_error(res, 503, "the store takes no more writes: " + write_failure);
      return;
    }
    const Status ingested = ingest_feed_text(store->db(), catalog, body, feed, &report);
    if (ingested.code == StatusCode::invalid_argument) {
      reply_error(res, 400, ingested.message);
      return;
    }
    // Whatever reached the store, even from an ingest that failed half way,
    // goes to the file, so that what asks may read is always durable.
    const Status flushed = store->flush();
    if (!flushed.is_ok()) {
      writable = false;
      write_failure = flushed.message;
      note("flush failed, ingest disabled: " + log_safe(flushed.message));
      reply_error(res, 500, "the ingest could not be saved: " + flushed.message);
      return;
    }
    snapshot = store->db().snapshot();
    published.store(snapshot);
    if (!ingested.is_ok()) {
      note("ingest failed: " + log_safe(ingested.message));
      reply_error(res, 500,
                  "the ingest failed part way; what it wrote is saved: " + ingested.message);
      return;
    }
  }

  json warnings = json::array();
  for (const WarningGroup& group : report.warnings) {
    warnings.push_back(
        json{{"code", group.code}, {"count", group.count}, {"examples", group.examples}});
  }
  reply(res, 200,
        json{{"lines", report.lines},
             {"records", report.records},
             {"rejected_count", report.rejected_count},
             {"rejected", report.rejected},
             {"warning_count", report.warning_count},
             {"warnings", std::move(warnings)},
             {"nodes_created", report.nodes_created},
             {"edges_created", report.edges_created},
             {"snapshot", snapshot}});
}

json Server::Impl::stats() {
  const std::uint64_t snapshot = published.load();
  std::size_t requests_in_flight = 0;
  {
    const std::lock_guard lock(state_mutex);
    requests_in_flight = in_flight;
  }
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  return json{{"nodes", store->db().node_count(snapshot)},
              {"edges", store->db().edge_count(snapshot)},
              {"snapshot", snapshot},
              {"uptime_seconds", uptime},
              {"requests_served", served.load()},
              {"requests_in_flight", requests_in_flight}};
}

void Server::Impl::access_line(const httplib::Request& req, const httplib::Response& res) {
  std::int64_t micros = 0;
  if (request_started) {
    micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *request_started)
                 .count();
    request_started.reset();
  }
  served.fetch_add(1);
  std::ostringstream line;
  line << log_safe(req.method.empty() ? "-" : req.method) << ' '
       << log_safe(req.path.empty() ? "-" : req.path) << ' ' << res.status << ' ' << micros
       << "us\n";
  const std::lock_guard lock(log_mutex);
  *log << line.str() << std::flush;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  (void)stop();
}

Status Server::open(const ServeOptions& options, std::ostream* log, std::unique_ptr<Server>* out) {
  if (log == nullptr || out == nullptr) {
    return invalid("null log or output");
  }
  if (Status checked = check_serve_options(options); !checked.is_ok()) {
    return checked;
  }
  std::unique_ptr<StoreFile> store;
  StoreFileReport report;
  if (Status opened =
          StoreFile::open(options.store_path, StoreFileOptions{.writer = true}, &store, &report);
      !opened.is_ok()) {
    return opened;
  }
  auto impl = std::make_unique<Impl>(options, log, std::move(store));
  for (const std::string& note : report.notes) {
    impl->note(log_safe(options.store_path) + ": " + note);
  }
  out->reset(new Server(std::move(impl)));
  return Status{};
}

Status Server::start() {
  Impl& impl = *impl_;
  if (impl.started_once) {
    return invalid("the server was already started");
  }
  impl.started_once = true;
  // A client that hangs up before its reply is written must cost a failed
  // write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  impl.install_handlers();
  int listener_fd = -1;
  impl.http.set_socket_options([&listener_fd](socket_t socket) {
    httplib::default_socket_options(socket);
    listener_fd = socket;
  });
  if (impl.options.port == 0) {
    impl.port = impl.http.bind_to_any_port(impl.options.host);
  } else if (impl.http.bind_to_port(impl.options.host, impl.options.port)) {
    impl.port = impl.options.port;
  } else {
    impl.port = -1;
  }
  if (impl.port <= 0) {
    impl.port = 0;
    return Status::io_error("cannot listen on " + impl.options.host + " port " +
                            std::to_string(impl.options.port));
  }
  // The HTTP layer listens with a backlog of 5: in a burst of clients
  // connecting at once, the rest would wait a second or more for the kernel
  // to retry their handshake.
  ::listen(listener_fd, SOMAXCONN);
  impl.listening = true;
  impl.listener = std::thread([&impl] {
    impl.http.listen_after_bind();
    impl.listening = false;
  });
  // `stop` can only end a listener that has begun listening.
  while (!impl.http.is_running() && impl.listening) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl.note("listening on " + impl.options.host + " port " + std::to_string(impl.port) +
            ", store " + log_safe(impl.store->path()) + " at snapshot " +
            std::to_string(impl.published.load()));
  return Status{};
}

int Server::port() const {
  return impl_->port;
}

bool Server::serving() const {
  return impl_->listening && !impl_->stopped;
}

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

Status Server::stop() {
  Impl& impl = *impl_;
  if (impl.stopped) {
    return Status{};
  }
  impl.stopped = true;
  begin_stop();
  {
    std::unique_lock lock(impl.state_mutex);
    impl.idle.wait(lock, [&impl] { return impl.in_flight == 0; });
  }
  // Closing the listener ends the accept loop; the pool then finishes the
  // connections it holds and is joined before listen_after_bind returns.
  impl.http.stop();
  if (impl.listener.joinable()) {
    impl.listener.join();
  }
  Status flushed;
  {
    const auto guard = impl.store->writer_guard();
    if (impl.writable) {
      flushed = impl.store->flush();
    }
  }
  impl.store.reset();
  if (impl.started_once) {
    impl.note(flushed.is_ok() ? "stopped" : "stopped: " + flushed.message);
  }
  return flushed;
}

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
  const timespec tick{0, 200 * 1000 * 1000};
  for (;;) {
    siginfo_t info{};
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
  if (Status stopped = server->stop(); !stopped.is_ok()) {
    exit_code = 1;
  }
  server.reset();
  restore();
  return exit_code;
}

}  // namespace tessarin::tools
