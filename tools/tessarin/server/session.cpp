#include "server/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/endpoints.h"
#include "server/reply.h"
#include "server/request.h"

namespace tessarin::tools::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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
// After the system refuses a connection (no descriptor left), accepting
// waits this long instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

bool is_http_error(error_code error) {
  return error.category() == http::make_error_code(http::error::end_of_stream).category();
}

std::string seconds_text(std::chrono::milliseconds duration) {
  std::ostringstream text;
  text << static_cast<double>(duration.count()) / 1000.0 << " s";
  return text.str();
}

}  // namespace

// One connection, driven by the network thread: it waits for a request,
// reads it whole under the request deadline, answers it (on the network
// thread, or on a worker for asks and ingests) and writes the reply, then
// waits for the next one. Requests on one connection are answered in the
// order they came. Every wait has a deadline of its own: an idle connection,
// a request that does not arrive in time and a client that does not take its
// reply all end.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerState* server, tcp::socket socket)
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
    // Every endpoint goes the same way from here: the table names it (or
    // answers 404/405), a stop refuses it unless it reports the stop itself,
    // its query is decoded, what it has at hand answers on this thread, and
    // only then is it admitted in flight and its body read for a worker.
    Reply refusal;
    const Endpoint* endpoint = find_endpoint(method_, path_, &refusal);
    if (endpoint == nullptr) {
      answer(std::move(refusal));
      return;
    }
    if (!endpoint->answers_while_stopping && server_->is_stopping()) {
      answer(error_reply(503, "the server is stopping"));
      return;
    }
    // Only an endpoint with a handler reads a body; one answered at hand
    // alone never looks at it.
    if (const auto length = parser_->content_length();
        endpoint->handler != nullptr && length && *length > server_->options.max_body_bytes) {
      answer(too_large());
      return;
    }
    query_ = Query{};
    if (endpoint->decode != nullptr) {
      const std::string_view query = target.substr(std::min(query_at + 1, target.size()));
      if (const Status decoded =
              endpoint->decode(query, server_->options.max_question_bytes, &query_);
          !decoded.is_ok()) {
        answer(error_reply(400, decoded.message));
        return;
      }
    }
    if (endpoint->at_hand != nullptr) {
      if (std::optional<Reply> reply = endpoint->at_hand(*server_, query_)) {
        answer(std::move(*reply));
        return;
      }
    }
    if (endpoint->handler == nullptr) {
      answer(error_reply(500, "internal error"));
      return;
    }
    handler_ = endpoint->handler;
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
        reply = self->handler_(*self->server_, self->query_, body);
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

  ServerState* server_;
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
  Handler handler_ = nullptr;  // answers the request on a worker
  Query query_;                // what its target's query asks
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

namespace {

void take(ServerState& server, tcp::socket socket) {
  error_code ignored;
  // Replies are written whole, in one piece each: nothing to gain from
  // holding a small one back.
  socket.set_option(tcp::no_delay(true), ignored);
  // At the limit, a connection that waits for a request holds nothing but
  // its socket: the one that has waited longest makes room. Only when every
  // connection is busy with a request is the new one refused.
  if (server.connections >= server.options.max_connections && !server.waiting.empty()) {
    server.waiting.front()->end();
  }
  if (server.connections >= server.options.max_connections) {
    if (server.refusing >= kMaxRefusing) {
      socket.close(ignored);
      return;
    }
    std::make_shared<Session>(&server, std::move(socket))->refuse();
    return;
  }
  std::make_shared<Session>(&server, std::move(socket))->start();
}

}  // namespace

void accept_connections(ServerState& server) {
  server.net->acceptor.async_accept([&server](error_code error, tcp::socket socket) {
    if (!server.net->acceptor.is_open()) {
      return;
    }
    if (error) {
      server.net->accept_pause.expires_after(kAcceptPause);
      server.net->accept_pause.async_wait([&server](error_code cancelled) {
        if (!cancelled) {
          accept_connections(server);
        }
      });
      return;
    }
    take(server, std::move(socket));
    accept_connections(server);
  });
}

void end_connections(ServerState& server) {
  const std::vector<Session*> open(server.sessions.begin(), server.sessions.end());
  for (Session* session : open) {
    session->end();
  }
}

}  // namespace tessarin::tools::server
