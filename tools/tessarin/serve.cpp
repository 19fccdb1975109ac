#include "serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "answer.h"
#include "catalog.h"
#include "console.h"
#include "console_picture.h"
#include "feeds.h"
#include "inspect.h"
#include "json_parts.h"
#include "render.h"
#include "retraction.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/store_file.h"

namespace tessarin::tools {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Request bodies are JSON objects of scalars; anything nested deeper is not a
// request, and refusing it before parsing keeps a hostile body from costing
// more than its size.
constexpr std::size_t kMaxJsonDepth = 32;
// A source id names a feed; it is copied onto every edge of the ingest.
constexpr std::size_t kMaxSourceBytes = 256;
// A keep-alive connection is closed after this many requests, so that no
// client holds one connection for ever.
constexpr std::size_t kKeepAliveRequests = 100;
constexpr std::size_t kMaxTargetBytes = 8192;
// The request line and every header field together.
constexpr std::size_t kMaxHeaderBytes = 65536;
// How much a connection reads ahead: the header, or a piece of the body, and
// requests a client sends before it has its replies (answered in order).
constexpr std::size_t kReadBufferBytes = kMaxHeaderBytes + 65536;
// A client must take its whole reply within this time, or be dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// A reply that ends its connection is followed by a lingering close: what
// the client still sends (an unread body, pipelined requests) is read and
// dropped for a moment, since closing with unread bytes would reset the
// connection and could destroy the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
// Connections beyond the limit are answered 503 while at most this many
// such answers are on their way; past that they are closed unanswered.
constexpr std::size_t kMaxRefusing = 64;
// After the system refuses a connection (no descriptor left), accepting
// waits this long instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// Descriptors besides the connections: the store, the log, the listener.
constexpr std::size_t kSpareDescriptors = 64;
// Edges a retraction's reply lists; the count says how many there were.
constexpr std::size_t kListedEdges = 1000;
// The most entities, and statements per entity, one view may list, and the
// numbers listed unless the query asks for fewer (as `tessarin show` lists).
constexpr std::uint64_t kMaxViewLimit = 10000;
constexpr std::uint64_t kEntitiesListed = 100;
constexpr std::uint64_t kFactsListed = 500;

std::string json_text(const json& value) {
  // Feed text reaches messages and warnings byte for byte; bytes that are
  // not UTF-8 must not turn a reply into an exception.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A reply: a JSON body unless it says otherwise, with its status and the
// headers that vary.
struct Reply {
  int status = 200;
  std::string body;
  const char* allow = nullptr;  // the Allow header of a 405
  bool close = false;           // the connection ends after it
  const char* content_type = "application/json";
  std::string policy;  // the Content-Security-Policy header, when not empty
};

Reply json_reply(int status, const json& body) {
  return {.status = status, .body = json_text(body)};
}

Reply error_reply(int status, const std::string& message) {
  return json_reply(status, json{{"error", message}, {"status", status}});
}

// Bytes on the wire: the status line, the headers and, unless the request
// was HEAD, the body.
std::string wire(const Reply& reply, bool head, bool close) {
  const beast::string_view reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    std::string(reason.data(), reason.size()) +
                    "\r\nContent-Type: " + reply.content_type +
                    "\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\n";
  if (!reply.policy.empty()) {
    out += "Content-Security-Policy: " + reply.policy + "\r\n";
  }
  if (reply.allow != nullptr) {
    out += std::string("Allow: ") + reply.allow + "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  if (!head) {
    out += reply.body;
  }
  return out;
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

// A JSON reply whose strings may hold stored bytes that are not UTF-8.
Reply stored_json_reply(int status, json document) {
  Reply reply{.status = status};
  try {
    reply.body = dump_json(document, -1);
  } catch (const json::type_error&) {
    repair_utf8(&document);
    reply.body = dump_json(document, -1);
  }
  return reply;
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

// The JSON library's message without its bracketed prefix.
std::string json_error_text(const json::exception& error) {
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// %XX becomes its byte; in a query, '+' is a space, as forms encode it.
// Empty for a '%' that is not followed by two hex digits.
std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || hex_digit(text[i + 1]) < 0 || hex_digit(text[i + 2]) < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Reads a query (the target after its '?') into its parameters, decoded.
// Returns the error reply for a malformed percent-escape, a parameter named
// twice or one that `allowed` does not name.
std::optional<Reply> read_query(std::string_view query,
                                std::initializer_list<std::string_view> allowed, Params* out) {
  Params params;
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = std::min(pair.find('='), pair.size());
    std::optional<std::string> name = percent_decoded(pair.substr(0, equals), true);
    std::optional<std::string> value =
        percent_decoded(equals < pair.size() ? pair.substr(equals + 1) : std::string_view(), true);
    if (!name || !value) {
      return error_reply(400,
                         "malformed percent-escape in the query: '%' must be followed by "
                         "two hex digits");
    }
    if (std::find(allowed.begin(), allowed.end(), *name) == allowed.end()) {
      std::string known;
      for (const std::string_view allowed_name : allowed) {
        known += (known.empty() ? "" : ", ") + std::string(allowed_name);
      }
      return error_reply(400, "unknown parameter \"" + *name + "\"; this endpoint takes " +
                                  (known.empty() ? std::string("none") : known));
    }
    for (const auto& [seen, ignored] : params) {
      if (seen == *name) {
        return error_reply(400, "parameter \"" + *name + "\" is given twice");
      }
    }
    params.emplace_back(std::move(*name), std::move(*value));
  }
  *out = std::move(params);
  return std::nullopt;
}

// The value of `name`, when the query has one.
const std::string* param(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

// A count written in decimal digits alone, at most `max`.
bool parse_count(const std::string& text, std::uint64_t max, std::uint64_t* out) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || text[0] == '+' || error != std::errc() || stop != end || value > max) {
    return false;
  }
  *out = value;
  return true;
}

enum class Route { console, health, stats, entities, facts, ask, picture, ingest, retract };

struct Endpoint {
  std::string_view path;
  Route route;
  bool post;  // POST only; otherwise GET and HEAD
};

constexpr Endpoint kEndpoints[] = {
    // Answered by the network thread.
    {"/", Route::console, false},
    {"/v1/health", Route::health, false},
    // Read the store on a worker (stats only once per published snapshot).
    {"/v1/stats", Route::stats, false},
    {"/v1/entities", Route::entities, false},
    {"/v1/facts", Route::facts, false},
    {"/v1/ask", Route::ask, true},
    {"/v1/picture", Route::picture, true},
    // Write the store on a worker, one at a time.
    {"/v1/ingest", Route::ingest, true},
    {"/v1/retract", Route::retract, true},
};

const Endpoint* find_endpoint(std::string_view path) {
  for (const Endpoint& endpoint : kEndpoints) {
    if (endpoint.path == path) {
      return &endpoint;
    }
  }
  return nullptr;
}

bool is_http_error(error_code error) {
  return error.category() == http::make_error_code(http::error::end_of_stream).category();
}

Status invalid(std::string message) {
  return Status::invalid_argument(std::move(message));
}

// What a request asks of a worker, as its target says it, read before its
// body.
struct Work {
  Route route = Route::health;
  FeedIngestOptions feed;                 // ingest; retract reads format and annotated
  std::string source;                     // retract: only what this source said
  bool dry_run = false;                   // retract
  std::string text;                       // entities: the name to match; facts: the entity
  std::string as_of;                      // facts
  std::uint64_t limit = 0;                // entities, facts
  std::optional<std::uint64_t> snapshot;  // stats, entities, facts; unset: the published one
};

// Reads the query of a request for `route` into `*work`; an error reply
// when a parameter is wrong. Texts are bounded by `max_text` bytes.
std::optional<Reply> read_work(Route route, std::string_view query, std::size_t max_text,
                               Work* work) {
  Params params;
  std::optional<Reply> refused;
  switch (route) {
    case Route::ingest:
      refused = read_query(query, {"format", "source", "strict", "annotated"}, &params);
      break;
    case Route::retract:
      refused = read_query(query, {"format", "source", "annotated", "dry_run"}, &params);
      break;
    case Route::stats:
      refused = read_query(query, {"snapshot"}, &params);
      break;
    case Route::entities:
      refused = read_query(query, {"like", "limit", "snapshot"}, &params);
      break;
    case Route::facts:
      refused = read_query(query, {"entity", "as_of", "limit", "snapshot"}, &params);
      break;
    default:
      return std::nullopt;  // the body says it all
  }
  if (refused) {
    return refused;
  }
  work->route = route;
  const auto text = [&](std::string_view name, std::string* out) -> std::optional<Reply> {
    if (const std::string* value = param(params, name)) {
      if (value->size() > max_text) {
        return error_reply(
            400, std::string(name) + " is longer than " + std::to_string(max_text) + " bytes");
      }
      *out = *value;
    }
    return std::nullopt;
  };
  const auto flag = [&](std::string_view name, bool* out) -> std::optional<Reply> {
    if (const std::string* value = param(params, name)) {
      if (!parse_flag(*value, out)) {
        return error_reply(400, std::string(name) + " must be true or false");
      }
    }
    return std::nullopt;
  };
  const auto count = [&](std::string_view name, std::uint64_t min, std::uint64_t max,
                         std::uint64_t* out) -> std::optional<Reply> {
    if (const std::string* value = param(params, name)) {
      if (!parse_count(*value, max, out) || *out < min) {
        return error_reply(400, std::string(name) + " must be a whole number from " +
                                    std::to_string(min) + " to " + std::to_string(max));
      }
    }
    return std::nullopt;
  };
  for (const std::optional<Reply>& wrong :
       {text("format", &work->feed.format), text("like", &work->text), text("entity", &work->text),
        text("as_of", &work->as_of), flag("strict", &work->feed.strict),
        flag("annotated", &work->feed.annotated), flag("dry_run", &work->dry_run),
        count("limit", 1, kMaxViewLimit, &work->limit)}) {
    if (wrong) {
      return wrong;
    }
  }
  if (param(params, "snapshot") != nullptr) {
    std::uint64_t snapshot = 0;
    if (std::optional<Reply> wrong =
            count("snapshot", 0, std::numeric_limits<std::int64_t>::max(), &snapshot)) {
      return wrong;
    }
    work->snapshot = snapshot;
  }
  if (const std::string* source = param(params, "source")) {
    if (source->size() > kMaxSourceBytes) {
      return error_reply(400,
                         "source is longer than " + std::to_string(kMaxSourceBytes) + " bytes");
    }
    (route == Route::retract ? work->source : work->feed.source) = *source;
  }
  if (!work->feed.format.empty() && !known_feed_format(work->feed.format)) {
    return error_reply(400, "unknown feed format \"" + work->feed.format +
                                "\": use tsv, pipe, csv, rdf, token or jsonl");
  }
  if (route == Route::ingest && work->feed.format.empty()) {
    return error_reply(400, "missing format parameter");
  }
  if (route == Route::facts && work->text.empty()) {
    return error_reply(400, "missing entity parameter: /v1/facts?entity=NAME");
  }
  return std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  std::ostringstream text;
  text << static_cast<double>(duration.count()) / 1000.0 << " s";
  return text.str();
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
  if (options.max_connections < 1 || options.max_connections > 65536) {
    return invalid("max connections " + std::to_string(options.max_connections) +
                   " is outside [1, 65536]");
  }
  constexpr std::chrono::milliseconds kHour = std::chrono::hours(1);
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

struct Server::Impl {
  class Session;

  Impl(const ServeOptions& serve_options, std::ostream* out, std::unique_ptr<StoreFile> file,
       std::vector<std::string> notes, PredicateCatalog relations, CatalogFile declarations)
      : options(serve_options),
        log(out),
        store(std::move(file)),
        store_notes(std::move(notes)),
        catalog(std::move(relations)),
        declared(std::move(declarations)),
        console(console_page()),
        published(store->db().snapshot()) {}

  const ServeOptions options;
  std::ostream* const log;
  std::unique_ptr<StoreFile> store;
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
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
  };
  std::unique_ptr<Network> net;
  std::unique_ptr<asio::thread_pool> workers;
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
  // that reached the file.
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
  std::optional<std::pair<std::uint64_t, json>> stats_counted;

  std::mutex log_mutex;

  void note(const std::string& line) {
    const std::lock_guard lock(log_mutex);
    *log << "tessarin serve: " << line << '\n' << std::flush;
  }

  bool is_stopping() {
    const std::lock_guard lock(state_mutex);
    return stopping;
  }

  // Takes a request in flight; false once stopping.
  bool admit() {
    const std::lock_guard lock(state_mutex);
    if (stopping) {
      return false;
    }
    ++in_flight;
    return true;
  }

  void release() {
    const std::lock_guard lock(state_mutex);
    if (--in_flight == 0) {
      idle.notify_all();
    }
  }

  void accept();
  void take(tcp::socket socket);
  Reply perform(const Work& work, const std::string& body);
  std::optional<Reply> read_ask(const std::string& body, AskRequest* asked,
                                std::uint64_t* snapshot);
  std::optional<Reply> feed_within_limits(const std::string& body) const;
  std::optional<Reply> save(const char* what);
  // Reads an ask's body and answers it into `*answer`; the error reply when
  // either fails, `what` naming the request in the log.
  std::optional<Reply> answer_ask(const std::string& body, const char* what, json* answer);
  Reply ask(const std::string& body);
  Reply picture(const std::string& body);
  Reply ingest(const FeedIngestOptions& feed, const std::string& body);
  Reply retract(const Work& work, const std::string& body);
  std::optional<Reply> read_snapshot(const Work& work, std::uint64_t* snapshot) const;
  Reply view(const Work& work);
  std::optional<Reply> cached_stats();
  json live_stats();
  void access_line(std::string_view method, std::string_view path, int status, std::int64_t micros);
};

// One connection, driven by the network thread: it waits for a request,
// reads it whole under the request deadline, answers it (on the network
// thread, or on a worker for asks and ingests) and writes the reply, then
// waits for the next one. Requests on one connection are answered in the
// order they came. Every wait has a deadline of its own: an idle connection,
// a request that does not arrive in time and a client that does not take its
// reply all end.
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl* server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(kReadBufferBytes) {
    server_->sessions.insert(this);
  }

  ~Session() {
    stop_waiting();
    uncount();
    server_->sessions.erase(this);
    if (admitted_) {
      server_->release();
    }
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    counted_ = &server_->connections;
    ++*counted_;
    wait_for_request();
  }

  // Answers 503 at once, before reading anything, and closes: the server
  // has as many connections as it may hold.
  void refuse() {
    refusing_ = true;
    counted_ = &server_->refusing;
    ++*counted_;
    send(error_reply(503, "the server holds as many connections as it may; try again later"), true);
  }

  // Ends the connection now, whatever it was doing.
  void end() {
    if (phase_ == Phase::closed) {
      return;
    }
    phase_ = Phase::closed;
    stop_waiting();
    uncount();
    ++generation_;
    timer_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (admitted_) {
      admitted_ = false;
      server_->release();
    }
  }

 private:
  enum class Phase { idle, reading, working, writing, lingering, closed };

  // Sets the deadline of the phase that begins; a deadline set earlier no
  // longer counts.
  void arm(Clock::duration after) {
    const std::uint64_t generation = ++generation_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), generation](error_code error) {
      if (!error && generation == self->generation_) {
        self->on_deadline();
      }
    });
  }

  void disarm() {
    ++generation_;
    timer_.cancel();
  }

  void on_deadline() {
    if (phase_ == Phase::reading) {
      // The read ends with an error, which answers 408.
      timed_out_ = true;
      error_code ignored;
      socket_.cancel(ignored);
    } else {
      end();
    }
  }

  void wait_for_request() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The body's limit is judged once the route is known.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    head_ = false;
    method_ = "-";
    path_ = "-";
    if (buffer_.size() > 0) {
      read_header();  // the client sent it before it had its last reply
      return;
    }
    phase_ = Phase::idle;
    waiting_at_ = server_->waiting.insert(server_->waiting.end(), this);
    arm(server_->options.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code error) {
      if (self->phase_ != Phase::idle) {
        return;
      }
      self->stop_waiting();
      if (error) {
        self->end();
        return;
      }
      self->read_header();
    });
  }

  void uncount() {
    if (counted_ != nullptr) {
      --*counted_;
      counted_ = nullptr;
    }
  }

  void stop_waiting() {
    if (waiting_at_) {
      server_->waiting.erase(*waiting_at_);
      waiting_at_.reset();
    }
  }

  // The request deadline runs from the first byte of the request on.
  void read_header() {
    phase_ = Phase::reading;
    timed_out_ = false;
    arm(server_->options.request_timeout);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code error, std::size_t) { self->on_header(error); });
  }

  // A read that failed: a timed-out request gets 408, a request the HTTP
  // parser refuses gets 400 (or 413, 431), and a client that went away
  // before it sent anything just goes.
  void on_read_error(error_code error) {
    if (phase_ == Phase::closed) {
      return;
    }
    if (timed_out_) {
      send(error_reply(408, "the request did not arrive whole within " +
                                seconds_text(server_->options.request_timeout)),
           true);
      return;
    }
    if (!parser_->got_some() || !is_http_error(error)) {
      end();
      return;
    }
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
      send(error_reply(431, "the request header is larger than " + std::to_string(kMaxHeaderBytes) +
                                " bytes"),
           true);
    } else if (error == http::error::body_limit) {
      send(too_large(), true);
    } else if (error == http::error::partial_message) {
      end();  // the client closed part way through; nobody is left to answer
    } else {
      send(error_reply(400, "malformed HTTP request: " + error.message()), true);
    }
  }

  Reply too_large() const {
    return error_reply(413, "the body is larger than " +
                                std::to_string(server_->options.max_body_bytes) + " bytes");
  }

  void on_header(error_code error) {
    if (error) {
      on_read_error(error);
      return;
    }
    header_read_ = Clock::now();
    const auto& request = parser_->get();
    method_ = std::string(request.method_string());
    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t query_at = std::min(target.find('?'), target.size());
    const std::string_view raw_path = target.substr(0, query_at);
    // A path with a malformed escape names no endpoint.
    path_ = percent_decoded(raw_path, false).value_or(std::string(raw_path));
    head_ = request.method() == http::verb::head;
    // Answered before the body is read; the unread body then stands between
    // the client and its next request, so the connection ends.
    const bool body_unread = !parser_->is_done();
    const auto answer = [this, body_unread](Reply reply) {
      const bool close = body_unread || reply.close;
      send(std::move(reply), close);
    };
    if (target.size() > kMaxTargetBytes) {
      answer(error_reply(
          414, "the request target is longer than " + std::to_string(kMaxTargetBytes) + " bytes"));
      return;
    }
    const Endpoint* endpoint = find_endpoint(path_);
    if (endpoint == nullptr) {
      answer(error_reply(404, "no such endpoint"));
      return;
    }
    const bool get = request.method() == http::verb::get || head_;
    const bool post = request.method() == http::verb::post;
    if (endpoint->post ? !post : !get) {
      Reply reply =
          error_reply(405, std::string(endpoint->post ? "use POST for " : "use GET for ") +
                               std::string(endpoint->path));
      reply.allow = endpoint->post ? "POST" : "GET, HEAD";
      answer(std::move(reply));
      return;
    }
    if (server_->is_stopping()) {
      answer(endpoint->route == Route::health ? json_reply(503, json{{"status", "stopping"}})
                                              : error_reply(503, "the server is stopping"));
      return;
    }
    // What needs nothing of the store is answered here, on the network
    // thread.
    if (endpoint->route == Route::health) {
      answer(json_reply(200, json{{"status", "ok"}}));
      return;
    }
    if (endpoint->route == Route::console) {
      answer(Reply{.body = server_->console.html,
                   .content_type = "text/html; charset=utf-8",
                   .policy = server_->console.content_security_policy});
      return;
    }
    if (const auto length = parser_->content_length();
        length && *length > server_->options.max_body_bytes) {
      answer(too_large());
      return;
    }
    work_ = Work{.route = endpoint->route};
    const std::string_view query = target.substr(std::min(query_at + 1, target.size()));
    if (std::optional<Reply> refused =
            read_work(endpoint->route, query, server_->options.max_question_bytes, &work_)) {
      answer(std::move(*refused));
      return;
    }
    if (work_.route == Route::stats && !work_.snapshot) {
      if (std::optional<Reply> cached = server_->cached_stats()) {
        answer(std::move(*cached));
        return;
      }
    }
    if (!server_->admit()) {
      answer(error_reply(503, "the server is stopping"));
      return;
    }
    admitted_ = true;
    parser_->body_limit(server_->options.max_body_bytes);
    if (beast::iequals(request[http::field::expect], "100-continue") && !parser_->is_done()) {
      continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(continue_),
                        [self = shared_from_this()](error_code failed, std::size_t) {
                          if (failed) {
                            self->end();
                          } else {
                            self->read_body();
                          }
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    if (phase_ != Phase::reading) {
      return;
    }
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code error, std::size_t) { self->on_body(error); });
  }

  void on_body(error_code error) {
    if (error) {
      on_read_error(error);
      return;
    }
    phase_ = Phase::working;
    disarm();
    std::string body = std::move(parser_->get().body());
    // The worker hands its reference back with the reply, so that the last
    // one is always dropped on the network thread, which owns the session.
    asio::post(*server_->workers, [self = shared_from_this(), body = std::move(body),
                                   executor = socket_.get_executor()]() mutable {
      Reply reply;
      try {
        reply = self->server_->perform(self->work_, body);
      } catch (const std::exception& failure) {
        self->server_->note("internal error: " + log_safe(failure.what()));
        reply = error_reply(500, "internal error");
      }
      asio::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
        self->send(std::move(reply), false);
      });
    });
  }

  // Writes `reply`, which ends the connection when `close` or when the
  // client, the request count or a stop asks for it.
  void send(Reply reply, bool close) {
    if (phase_ == Phase::closed) {
      return;
    }
    ++requests_;
    close = close || reply.close || refusing_ || requests_ >= kKeepAliveRequests ||
            (parser_ && parser_->is_header_done() && !parser_->get().keep_alive()) ||
            server_->is_stopping();
    close_after_ = close;
    std::int64_t micros = 0;
    if (header_read_) {
      micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *header_read_)
                   .count();
      header_read_.reset();
    }
    server_->access_line(method_, path_, reply.status, micros);
    out_ = wire(reply, head_, close);
    phase_ = Phase::writing;
    arm(kWriteTimeout);
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](error_code error, std::size_t) { self->on_sent(error); });
  }

  void on_sent(error_code error) {
    if (phase_ != Phase::writing) {
      return;
    }
    if (admitted_) {
      admitted_ = false;
      server_->release();
    }
    if (error) {
      end();
    } else if (close_after_) {
      linger();
    } else {
      wait_for_request();
    }
  }

  void linger() {
    phase_ = Phase::lingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(kLingerTime);
    drain_.resize(4096);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](error_code error, std::size_t bytes) {
                              if (self->phase_ != Phase::lingering) {
                                return;
                              }
                              self->drained_ += bytes;
                              if (error || self->drained_ > kLingerBytes) {
                                self->end();
                              } else {
                                self->drain();
                              }
                            });
  }

  Impl* server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;  // of the deadline that counts
  Phase phase_ = Phase::idle;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool timed_out_ = false;
  bool admitted_ = false;  // holds a request in flight
  bool refusing_ = false;
  bool head_ = false;
  bool close_after_ = false;
  std::size_t requests_ = 0;
  Work work_;  // what the request asks of a worker
  std::string method_ = "-";
  std::string path_ = "-";
  std::optional<Clock::time_point> header_read_;
  std::string continue_;
  std::string out_;
  std::vector<char> drain_;
  std::size_t drained_ = 0;
  std::optional<std::list<Session*>::iterator> waiting_at_;  // in server_->waiting
  std::atomic<std::size_t>* counted_ = nullptr;              // the count this open connection is in
};

void Server::Impl::accept() {
  net->acceptor.async_accept([this](error_code error, tcp::socket socket) {
    if (!net->acceptor.is_open()) {
      return;
    }
    if (error) {
      net->accept_pause.expires_after(kAcceptPause);
      net->accept_pause.async_wait([this](error_code cancelled) {
        if (!cancelled) {
          accept();
        }
      });
      return;
    }
    take(std::move(socket));
    accept();
  });
}

void Server::Impl::take(tcp::socket socket) {
  error_code ignored;
  // Replies are written whole, in one piece each: nothing to gain from
  // holding a small one back.
  socket.set_option(tcp::no_delay(true), ignored);
  // At the limit, a connection that waits for a request holds nothing but
  // its socket: the one that has waited longest makes room. Only when every
  // connection is busy with a request is the new one refused.
  if (connections >= options.max_connections && !waiting.empty()) {
    waiting.front()->end();
  }
  if (connections >= options.max_connections) {
    if (refusing >= kMaxRefusing) {
      socket.close(ignored);
      return;
    }
    std::make_shared<Session>(this, std::move(socket))->refuse();
    return;
  }
  std::make_shared<Session>(this, std::move(socket))->start();
}

Reply Server::Impl::perform(const Work& work, const std::string& body) {
  switch (work.route) {
    case Route::ask:
      return ask(body);
    case Route::picture:
      return picture(body);
    case Route::ingest:
      return ingest(work.feed, body);
    case Route::retract:
      return retract(work, body);
    default:
      return view(work);
  }
}

// The body of an ask as the ask and the picture take it: the answer's
// members of docs/serve.md, and the snapshot to read (the published one
// unless it names an earlier one).
std::optional<Reply> Server::Impl::read_ask(const std::string& body, AskRequest* asked,
                                            std::uint64_t* snapshot) {
  if (nests_deeper_than(body, kMaxJsonDepth)) {
    return error_reply(
        400, "malformed JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  json request;
  try {
    request = json::parse(body);
  } catch (const json::parse_error& error) {
    return error_reply(400, "malformed JSON: " + json_error_text(error));
  } catch (const json::exception& error) {
    // A number beyond a double's range, such as 1e400.
    return error_reply(400, "a number is out of range: " + json_error_text(error));
  }
  if (!request.is_object()) {
    return error_reply(400, "the body must be a JSON object");
  }

  // One snapshot for the whole ask: writes that finish meanwhile publish a
  // later one and leave this ask's reads alone.
  const std::uint64_t latest = published.load();
  *snapshot = latest;
  bool has_question = false;
  for (const auto& [key, value] : request.items()) {
    if (key == "question") {
      if (!value.is_string()) {
        return error_reply(400, "question must be a string");
      }
      asked->question = value.get<std::string>();
      has_question = true;
    } else if (key == "mode") {
      if (!value.is_string() || !parse_query_mode(value.get<std::string>(), &asked->mode)) {
        return error_reply(400, "mode must be \"factual\", \"standard\" or \"theoretical\"");
      }
    } else if (key == "as_of") {
      if (!value.is_string()) {
        return error_reply(400, "as_of must be an RFC 3339 instant in a string");
      }
      asked->as_of = value.get<std::string>();
    } else if (key == "evidence_only") {
      if (!value.is_boolean()) {
        return error_reply(400, "evidence_only must be true or false");
      }
      asked->evidence_only = value.get<bool>();
    } else if (key == "rounds") {
      // An unsigned beyond 2^63 reads as a negative signed number: refused
      // like any other out of range.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          value.get<std::int64_t>() > 3) {
        return error_reply(400, "rounds must be an integer from 0 to 3");
      }
      asked->rounds = static_cast<std::uint32_t>(value.get<std::int64_t>());
    } else if (key == "snapshot") {
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          static_cast<std::uint64_t>(value.get<std::int64_t>()) > latest) {
        return error_reply(400, "snapshot must be an integer from 0 to " + std::to_string(latest) +
                                    ", the latest snapshot");
      }
      *snapshot = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
      return error_reply(400, "unknown member \"" + key + "\"");
    }
  }
  if (!has_question || asked->question.empty()) {
    return error_reply(400, "missing question");
  }
  if (asked->question.size() > options.max_question_bytes) {
    return error_reply(400, "the question is longer than " +
                                std::to_string(options.max_question_bytes) + " bytes");
  }
  return std::nullopt;
}

std::optional<Reply> Server::Impl::answer_ask(const std::string& body, const char* what,
                                              json* answer) {
  AskRequest asked;
  std::uint64_t snapshot = 0;
  if (std::optional<Reply> refused = read_ask(body, &asked, &snapshot)) {
    return refused;
  }
  const Status status = ask_json(store->db(), asked, snapshot, answer);
  if (status.code == StatusCode::invalid_argument) {
    return error_reply(400, status.message);
  }
  if (!status.is_ok()) {
    note(std::string(what) + " failed: " + log_safe(status.message));
    return error_reply(500, status.message);
  }
  return std::nullopt;
}

Reply Server::Impl::ask(const std::string& body) {
  json answer;
  if (std::optional<Reply> failed = answer_ask(body, "ask", &answer)) {
    return std::move(*failed);
  }
  return stored_json_reply(200, std::move(answer));
}

Reply Server::Impl::picture(const std::string& body) {
  json answer;
  if (std::optional<Reply> failed = answer_ask(body, "picture", &answer)) {
    return std::move(*failed);
  }
  // Graphviz reads its labels as UTF-8.
  repair_utf8(&answer);
  std::string svg;
  const Status drawn = render_svg(render_dot(answer), PictureLimits{}, &svg);
  if (drawn.code == StatusCode::invalid_argument) {
    return error_reply(422, drawn.message);
  }
  if (!drawn.is_ok()) {
    note("picture failed: " + log_safe(drawn.message));
    return error_reply(500, drawn.message);
  }
  // The drawing holds no script and loads nothing; should it be opened on
  // its own, it may not either.
  return Reply{.body = std::move(svg),
               .content_type = "image/svg+xml",
               .policy = "default-src 'none'; style-src 'unsafe-inline'"};
}

std::optional<Reply> Server::Impl::feed_within_limits(const std::string& body) const {
  std::size_t lines = 0;
  LineCursor cursor(body);
  for (std::string_view line; cursor.next(&line);) {
    ++lines;
    if (line.size() > options.max_feed_line_bytes) {
      return error_reply(413, "line " + std::to_string(lines) + " is longer than " +
                                  std::to_string(options.max_feed_line_bytes) + " bytes");
    }
    if (lines > options.max_feed_lines) {
      return error_reply(
          413, "the feed has more than " + std::to_string(options.max_feed_lines) + " lines");
    }
  }
  return std::nullopt;
}

// Called under the writer guard after a write: whatever reached the store,
// even from a write that failed half way, goes to the file, and only then is
// its snapshot published, so that what asks may read is always durable.
// Returns the error reply when the file could not be saved; no later write
// is then taken.
std::optional<Reply> Server::Impl::save(const char* what) {
  const Status flushed = store->flush();
  if (!flushed.is_ok()) {
    writable = false;
    write_failure = flushed.message;
    note("flush failed, writes disabled: " + log_safe(flushed.message));
    return error_reply(500, std::string("the ") + what + " could not be saved: " + flushed.message);
  }
  published.store(store->db().snapshot());
  return std::nullopt;
}

Reply Server::Impl::ingest(const FeedIngestOptions& feed, const std::string& body) {
  if (std::optional<Reply> refused = feed_within_limits(body)) {
    return std::move(*refused);
  }
  FeedIngestOptions reading = feed;
  reading.annotation_keys = declared.annotation_keys;
  FeedIngestReport report;
  std::uint64_t snapshot = 0;
  {
    const auto guard = store->writer_guard();
    if (!writable) {
      return error_reply(503, "the store takes no more writes: " + write_failure);
    }
    const Status ingested = ingest_feed_text(store->db(), catalog, body, reading, &report);
    if (ingested.code == StatusCode::invalid_argument) {
      return error_reply(400, ingested.message);
    }
    if (std::optional<Reply> failed = save("ingest")) {
      return std::move(*failed);
    }
    snapshot = published.load();
    if (!ingested.is_ok()) {
      note("ingest failed: " + log_safe(ingested.message));
      return error_reply(500,
                         "the ingest failed part way; what it wrote is saved: " + ingested.message);
    }
  }

  json warnings = json::array();
  for (const WarningGroup& group : report.warnings) {
    warnings.push_back(
        json{{"code", group.code}, {"count", group.count}, {"examples", group.examples}});
  }
  return json_reply(200, json{{"lines", report.lines},
                              {"records", report.records},
                              {"rejected_count", report.rejected_count},
                              {"rejected", report.rejected},
                              {"warning_count", report.warning_count},
                              {"warnings", std::move(warnings)},
                              {"nodes_created", report.nodes_created},
                              {"edges_created", report.edges_created},
                              {"already_stored", report.already_stored},
                              {"retractions", report.retractions},
                              {"retracted", report.retracted},
                              {"notes", report.notes},
                              {"snapshot", snapshot}});
}

Reply Server::Impl::retract(const Work& work, const std::string& body) {
  if (std::optional<Reply> refused = feed_within_limits(body)) {
    return std::move(*refused);
  }
  RetractRequest request{.source = work.source, .dry_run = work.dry_run};
  FeedRecords read;
  if (!body.empty()) {
    if (work.feed.format.empty()) {
      return error_reply(400, "missing format parameter: the body is a feed of statements");
    }
    // A statement names its source only when its line does; `source` then
    // narrows every statement to what that source said.
    const Status status = read_feed_records(
        body, {.format = work.feed.format, .source = "", .annotated = work.feed.annotated}, &read);
    if (!status.is_ok()) {
      return error_reply(400, status.message);
    }
    if (read.records.empty()) {
      return error_reply(400, "the feed names no statement" +
                                  (read.errors.empty() ? std::string() : ": " + read.errors[0]));
    }
    request.statements = std::move(read.records);
    request.lines = std::move(read.lines);
  } else if (work.source.empty()) {
    return error_reply(400, "nothing to retract: give statements in the body or a source");
  }
  request.why = {{"via", "serve"}};
  if (!work.source.empty()) {
    request.why["source_id"] = work.source;
  }

  RetractReport report;
  std::uint64_t snapshot = 0;
  {
    const auto guard = store->writer_guard();
    if (!writable && !work.dry_run) {
      return error_reply(503, "the store takes no more writes: " + write_failure);
    }
    const Status status = retract_statements(store->db(), catalog, request, &report);
    if (status.code == StatusCode::invalid_argument) {
      return error_reply(400, status.message);
    }
    // A retraction that failed in the store may have written part of its
    // record: saved and published like any write, so that asks read only
    // what is durable.
    if (!work.dry_run && (!report.edges.empty() || !status.is_ok())) {
      if (std::optional<Reply> failed = save("retraction")) {
        return std::move(*failed);
      }
    }
    if (!status.is_ok()) {
      note("retraction failed: " + log_safe(status.message));
      return error_reply(500, "the retraction failed: " + status.message);
    }
    snapshot = published.load();
  }

  JsonParts parts(store->db(), snapshot, current_instant_text());
  json edges = json::array();
  for (std::size_t i = 0; i < report.edges.size() && i < kListedEdges; ++i) {
    edges.push_back(parts.edge(report.edges[i], nullptr));
  }
  // As many unreadable lines as an ingest's reply lists.
  std::vector<std::string> rejected = read.errors;
  rejected.resize(std::min(rejected.size(), FeedIngestOptions{}.max_examples));
  return stored_json_reply(
      200, json{{"dry_run", work.dry_run},
                {"snapshot", report.snapshot == 0 ? json(nullptr) : json(report.snapshot)},
                {"statements", request.statements.size()},
                {"statements_found", report.found},
                {"not_found", report.not_found},
                {"rejected_count", read.errors.size()},
                {"rejected", std::move(rejected)},
                {"notes", read.notes},
                {"edge_count", report.edges.size()},
                {"edges", std::move(edges)},
                {"more", report.edges.size() > kListedEdges}});
}

std::optional<Reply> Server::Impl::read_snapshot(const Work& work, std::uint64_t* snapshot) const {
  const std::uint64_t latest = published.load();
  if (work.snapshot && *work.snapshot > latest) {
    return error_reply(400, "snapshot " + std::to_string(*work.snapshot) +
                                " is beyond the store, whose latest snapshot is " +
                                std::to_string(latest));
  }
  *snapshot = work.snapshot.value_or(latest);
  return std::nullopt;
}

Reply Server::Impl::view(const Work& work) {
  std::uint64_t snapshot = 0;
  if (std::optional<Reply> refused = read_snapshot(work, &snapshot)) {
    return std::move(*refused);
  }
  const TessarinDB& db = store->db();
  json document;
  Status status;
  switch (work.route) {
    case Route::stats:
      status = stats_json(db, snapshot, &document);
      if (status.is_ok() && !work.snapshot) {
        const std::lock_guard lock(stats_mutex);
        stats_counted.emplace(snapshot, document);
      }
      if (status.is_ok()) {
        document.update(live_stats());
      }
      break;
    case Route::entities:
      status = entities_json(db, work.text, work.limit == 0 ? kEntitiesListed : work.limit,
                             snapshot, &document);
      break;
    case Route::facts: {
      // A bad instant is the request's fault; once the instant reads, the
      // only refusal left is an entity the store does not hold.
      std::string instant;
      if (const Status read = read_instant(work.as_of, &instant); !read.is_ok()) {
        return error_reply(400, read.message);
      }
      status = facts_json(db, work.text, instant, work.limit == 0 ? kFactsListed : work.limit,
                          snapshot, &document);
      if (status.code == StatusCode::invalid_argument) {
        return error_reply(404, status.message);
      }
      break;
    }
    default:
      return error_reply(500, "internal error");
  }
  if (!status.is_ok()) {
    note("view failed: " + log_safe(status.message));
    return error_reply(500, status.message);
  }
  return stored_json_reply(200, std::move(document));
}

std::optional<Reply> Server::Impl::cached_stats() {
  json document;
  {
    const std::lock_guard lock(stats_mutex);
    if (!stats_counted || stats_counted->first != published.load()) {
      return std::nullopt;
    }
    document = stats_counted->second;
  }
  document.update(live_stats());
  return stored_json_reply(200, std::move(document));
}

json Server::Impl::live_stats() {
  std::size_t requests_in_flight = 0;
  {
    const std::lock_guard lock(state_mutex);
    requests_in_flight = in_flight;
  }
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  return json{{"uptime_seconds", uptime},
              {"requests_served", served.load()},
              {"requests_in_flight", requests_in_flight},
              {"connections", connections.load()},
              {"store_notes", store_notes}};
}

void Server::Impl::access_line(std::string_view method, std::string_view path, int status,
                               std::int64_t micros) {
  served.fetch_add(1);
  std::ostringstream line;
  line << log_safe(method) << ' ' << log_safe(path) << ' ' << status << ' ' << micros << "us\n";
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
  PredicateCatalog catalog;
  CatalogFile declared;
  if (Status read = store_catalog(store->db(), kCurrentSnapshot, &catalog, &declared);
      !read.is_ok()) {
    return invalid(options.store_path + ": " + read.message);
  }
  auto impl = std::make_unique<Impl>(options, log, std::move(store), report.notes,
                                     std::move(catalog), std::move(declared));
  for (const std::string& note : report.notes) {
    impl->note(note);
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
  // Every connection is a descriptor: the limit on open files must leave
  // room for the connections allowed, or accepting would fail before the
  // connection limit is reached.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t wanted = impl.options.max_connections + kMaxRefusing + kSpareDescriptors;
    if (files.rlim_cur < wanted) {
      files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
      (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
  }

  impl.net = std::make_unique<Impl::Network>();
  const std::string where = impl.options.host + " port " + std::to_string(impl.options.port);
  error_code error;
  tcp::endpoint endpoint;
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
  impl.port = acceptor.local_endpoint(error).port();
  impl.workers = std::make_unique<asio::thread_pool>(impl.options.threads);
  impl.accept();
  impl.listening = true;
  impl.network_thread = std::thread([&impl] {
    for (;;) {
      try {
        impl.net->io.run();
        break;
      } catch (const std::exception& failure) {
        impl.note("internal error: " + log_safe(failure.what()));
      }
    }
    impl.listening = false;
  });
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
  if (impl.net) {
    // Nothing is in flight: the listener and every connection close, which
    // ends the network thread's work.
    asio::post(impl.net->io, [&impl] {
      error_code ignored;
      impl.net->acceptor.close(ignored);
      impl.net->accept_pause.cancel();
      const std::vector<Impl::Session*> open(impl.sessions.begin(), impl.sessions.end());
      for (Impl::Session* session : open) {
        session->end();
      }
    });
    if (impl.network_thread.joinable()) {
      impl.network_thread.join();
    }
    impl.workers->join();
    impl.net.reset();
    impl.workers.reset();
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
