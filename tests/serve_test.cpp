// The server in this process on a free loopback port, against a store file in
// a fresh folder. Clients are httplib clients, or raw sockets where the
// request itself must be malformed. Every socket has a time-out and every
// child process a deadline, so a fault fails the test instead of hanging it.

#include "serve.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "catalog.h"
#include "console_picture.h"
#include "feeds.h"
#include "inspect.h"
#include "render.h"
#include "support/temp_dir.h"
#include "tessarin/predicate_catalog.h"
#include "tessarin/store_file.h"

// posix_spawn takes the environment as an argument. Passing `environ` gives each child the test
// process's own variables; the variable is declared here as POSIX has it.
extern char** environ;

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

#ifdef TESSARIN_LIVENESS_PROBE_PATH
// The build defines the probe's path. Without it the path is empty, and each test that runs the
// probe checks its first character and skips.
constexpr const char* kProbePath = TESSARIN_LIVENESS_PROBE_PATH;
#else
constexpr const char* kProbePath = "";
#endif
#ifdef TESSARIN_COMMAND_PATH
// The path of the `tessarin` command. Tests that spawn it skip when the build leaves it undefined.
constexpr const char* kCommandPath = TESSARIN_COMMAND_PATH;
#else
constexpr const char* kCommandPath = "";
#endif
#ifdef TESSARIN_SOURCE_DIR
// The source tree. The browser test reads the example feeds from it and skips without it.
constexpr const char* kSourceDir = TESSARIN_SOURCE_DIR;
#else
constexpr const char* kSourceDir = "";
#endif

// Every ask in these tests carries this instant as `as_of`. The server's reply and the in-process
// `ask_json` answer are then computed for the same instant and can be compared byte for byte.
constexpr const char* kAsOf = "2024-06-01T00:00:00Z";

// Two sources agree on each film's director.
constexpr const char* kSeedFeed =
    "Alien|directed_by|Ridley Scott|work|person|source_id=studio|evidence_family_id=studio\n"
    "Alien|directed_by|Ridley Scott|work|person|source_id=almanac|evidence_family_id=almanac\n"
    "Heat|directed_by|Michael Mann|work|person|source_id=studio|evidence_family_id=studio\n"
    "Heat|directed_by|Michael Mann|work|person|source_id=almanac|evidence_family_id=almanac\n"
    "Dune|directed_by|Denis Villeneuve|work|person|source_id=studio|evidence_family_id=studio\n"
    "Dune|directed_by|David Lynch|work|person|source_id=almanac|evidence_family_id=almanac\n"
    "Ridley Scott|authored_by|Alien|person|work|source_id=almanac\n";

// Two more sources name another director of Alien: its answer changes.
constexpr const char* kLaterFeed =
    "Alien|directed_by|James Cameron|work|person|source_id=fans|evidence_family_id=fans\n"
    "Alien|directed_by|James Cameron|work|person|source_id=wiki|evidence_family_id=wiki\n";

// The list is built once, on the first call, and shared by request_for and the checks that map a
// request index back to its question. Its size (ten) is the modulus in request_for. Reordering it
// changes which question gets which mode and which one is evidence-only.
const std::vector<std::string>& questions() {
  static const std::vector<std::string> all = {
      "Who directed Alien?",     "Who directed Heat?",
      "Who directed Dune?",      "What did Ridley Scott make?",
      "Who is Michael Mann?",    "Alien",
      "Who directed The Thing?", "Dune director",
      "Heat Alien Dune",         "Who wrote Alien?"};
  return all;
}

// The ask for request `index`: the questions in turn, each with a mode of
// its own and one evidence-only.
AskRequest request_for(std::size_t index) {
  // Indexes wrap around the questions. For example, index 23 gives question 3, as do 3 and 13.
  const std::size_t question = index % questions().size();
  AskRequest request;
  request.question = questions()[question];
  request.as_of = kAsOf;
  // The cast cycles through enumerators 0, 1 and 2 by question number, so question 4 asks in mode
  // 1 and question 5 in mode 2. It relies on QueryMode having those three values.
  request.mode = static_cast<QueryMode>(question % 3);
  // Only question 5, the bare "Alien", asks for evidence only.
  request.evidence_only = question == 5;
  return request;
}

// Sends every member of the request, the mode by its name. The server then parses exactly the
// AskRequest that request_for built, and its reply can be checked against ask_json on that same
// request. `rounds` keeps the AskRequest default.
json body_for(const AskRequest& request) {
  return json{{"question", request.question},
              {"mode", query_mode_name(request.mode)},
              {"as_of", request.as_of},
              {"evidence_only", request.evidence_only},
              {"rounds", request.rounds}};
}

using test_support::TempDir;

// Creates a store at `path` holding `feed`.
void make_store(const std::string& path, const std::string& feed) {
  // Opens with create and writer set, so the file is new and this process holds the writer lock
  // until `store` goes out of scope at the end of the function.
  std::unique_ptr<StoreFile> store;
  StoreFileReport report;
  ASSERT_TRUE(StoreFile::open(path,
                              {.create = true, .dimension = kDefaultDimension, .writer = true},
                              &store, &report)
                  .is_ok());
  // The feeds in this file are pipe-separated: subject, relation, object, the two entity kinds,
  // then key=value annotations.
  FeedIngestOptions options;
  options.format = "pipe";
  options.source = "seed";
  FeedIngestReport ingested;
  ASSERT_TRUE(ingest_feed_text(store->db(), PredicateCatalog::with_core_relations(), feed, options,
                               &ingested)
                  .is_ok());
  // A rejected line would leave the store short of what the tests expect, so the fixture stops
  // here.
  ASSERT_EQ(ingested.rejected_count, 0U);
  // The flush puts the batch in the file. read_store and a server opened afterwards then find the
  // statements when they read it.
  ASSERT_TRUE(store->flush().is_ok());
}

// What is in the file now, read as a reader (no lock).
std::unique_ptr<StoreFile> read_store(const std::string& path) {
  // Default options open without the writer flag. No lock is taken, so this reader can open beside
  // a running server or a writer that holds the store.
  std::unique_ptr<StoreFile> store;
  StoreFileReport report;
  const Status opened = StoreFile::open(path, {}, &store, &report);
  // EXPECT rather than ASSERT: the failure is recorded and a null pointer comes back, which every
  // caller then checks with ASSERT_TRUE.
  EXPECT_TRUE(opened.is_ok()) << opened.message;
  return store;
}

// The expected reply: the answer computed in this process by the same `ask_json` the server uses,
// at an explicit snapshot. A failed status is recorded and `out` is returned as it stands.
json direct_answer(const TessarinDB& db, const AskRequest& request, std::uint64_t snapshot) {
  json out;
  const Status status = ask_json(db, request, snapshot, &out);
  EXPECT_TRUE(status.is_ok()) << status.message;
  return out;
}

// `port` stays 0 unless the server opened and started. Tests check `server` before using the port.
struct Running {
  std::unique_ptr<Server> server;
  int port = 0;
};

// Port 0 lets the system pick a free port. The real one is read back after start(). The options
// come by value, so the store path and port set here never touch the caller's copy.
Running start_server(const std::string& store, std::ostream* log, ServeOptions options = {}) {
  options.store_path = store;
  options.port = 0;
  Running running;
  const Status opened = Server::open(options, log, &running.server);
  EXPECT_TRUE(opened.is_ok()) << opened.message;
  if (running.server) {
    const Status started = running.server->start();
    EXPECT_TRUE(started.is_ok()) << started.message;
    running.port = running.server->port();
  }
  return running;
}

// A server in this process over a fresh store that holds the seed feed.
struct SeededServer {
  // The members are built in declaration order (`dir`, then `store` from `dir`, then `log`) before
  // this body runs. The store path therefore exists before make_store writes to it. Moving `store`
  // above `dir` would read an unbuilt directory.
  explicit SeededServer(ServeOptions options = {}) {
    make_store(store, kSeedFeed);
    running = start_server(store, &log, std::move(options));
  }
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  std::ostringstream log;
  Running running;
};

// The body of an ask about Alien at the fixed instant.
std::string alien_ask() {
  // Default mode and rounds, fixed instant. This matches the plain AskRequest the tests build for
  // their direct answers.
  return R"({"question":"Who directed Alien?","as_of":")" + std::string(kAsOf) + "\"}";
}

// Each wait has a bound, so a stalled server fails the request rather than hanging a client
// thread. The read time-out is the longest because an ask computes before it replies.
std::unique_ptr<httplib::Client> client_for(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(5, 0);
  client->set_read_timeout(30, 0);
  client->set_write_timeout(5, 0);
  return client;
}

// Runs `program` with `args`, killing it after `deadline`; its exit status,
// or -1 when it did not exit normally. Its standard error goes to
// `error_path` and its standard output to `output_path` when they are named.
int run_program(const std::string& program, const std::vector<std::string>& args,
                milliseconds deadline = milliseconds(10000), const std::string& error_path = "",
                const std::string& output_path = "") {
  // argv points into `program` and `args`, which outlive the spawn. The const_cast only meets
  // posix_spawn's `char* const[]` signature; the strings are not written.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  // The file actions are applied in the child before the program starts. Each named path is opened
  // there, created or truncated, and replaces standard error or output. Unnamed ones keep the
  // test's own streams.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!error_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!output_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t child = 0;
  // The program is run by the path given, with no search of PATH.
  const int spawned =
      ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The spawn has already applied the actions, so they can be destroyed whether or not it
  // succeeded.
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns -1, the same value as a child that was killed or did not exit normally.
  if (spawned != 0) {
    return -1;
  }
  // Polls without blocking every 5 ms until the deadline. For the default 10000 ms that is at most
  // about 2000 polls.
  const auto until = std::chrono::steady_clock::now() + deadline;
  int wait_status = 0;
  // Past the deadline the child is killed, then reaped with a blocking wait so no zombie is left.
  while (::waitpid(child, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &wait_status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Only a normal exit yields its status. Death by a signal, including the kill above, yields -1.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// The tests expect 0 while health answers 200. They expect 1 once the server answers 503 or no
// longer listens.
int probe(int port) {
  return run_program(kProbePath, {"127.0.0.1", std::to_string(port)});
}

// A raw TCP connection to the server, for requests no client library sends.
class RawConnection {
 public:
  // The 10 s receive and send time-outs are set before connecting, so every later recv or send on
  // this socket waits at most that long. When the connection fails, `fd_` becomes -1 and every
  // later send or receive fails at once.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // htons and htonl put the port and the loopback address in network byte order, as sockaddr_in
    // requires.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Copies are deleted, so only one object ever closes a given descriptor.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Loops because one send may write only part of the bytes. MSG_NOSIGNAL makes a write to a
  // socket the server has closed return an error, where SIGPIPE would end the whole test process.
  // Returns true only when every byte went out on an open connection.
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }

  // Reads one response: the status and the body that Content-Length gives.
  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };
  // The head ends at the first blank line. The body length comes only from a "Content-Length: "
  // header spelled in exactly that case, and is 0 without one. Reading continues until head,
  // separator and body are all present. For example, head_end 60 and length 15 need 79 bytes.
  Response receive() {
    Response response;
    // Bytes past the last response belong to the next one.
    std::string data = std::move(pending_);
    // A moved-from string is left valid but unspecified, so it is cleared before reuse.
    pending_.clear();
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    char buffer[4096];
    while (fd_ >= 0) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          response.head = data.substr(0, head_end);
          const auto at = response.head.find("Content-Length: ");
          // 16 is the length of "Content-Length: ". stoul stops at the CR that ends the header
          // line.
          length = at == std::string::npos ? 0 : std::stoul(response.head.substr(at + 16));
        }
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
        break;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // On time-out or close the partial bytes are dropped. The response comes back with status 0
      // and any head found so far.
      if (n <= 0) {
        return response;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos || data.compare(0, 9, "HTTP/1.1 ") != 0) {
      return response;
    }
    // The three digits after "HTTP/1.1 " are the status code.
    response.status = std::stoi(data.substr(9, 3));
    response.body = data.substr(head_end + 4, length);
    // Anything past this body is the start of the next pipelined response. It is kept for the next
    // receive().
    pending_ = data.substr(head_end + 4 + length);
    return response;
  }

  // True when the server has closed the connection: a read finds its end
  // (within the socket's time-out) and nothing before it.
  bool closed_by_server() {
    char byte = 0;
    return fd_ >= 0 && pending_.empty() && ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// One connection per request, closed when the function returns. Status 0 means the request could
// not be sent or no whole reply came back.
RawConnection::Response round_trip(int port, const std::string& request) {
  RawConnection connection(port);
  if (!connection.send(request)) {
    return {};
  }
  return connection.receive();
}

// Connection: close makes the server end the connection after its reply. Content-Length is the
// body's exact byte count. Each header in `extra_headers` must end with "\r\n", as it goes in just
// before Content-Length.
std::string post(const std::string& target, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request with no body and no Content-Length.
std::string request(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// Parsing with exceptions off yields a discarded value instead of throwing when the body is not
// JSON. The status check above has already recorded that failure.
json stats_of(int port) {
  const RawConnection::Response response = round_trip(port, request("GET", "/v1/stats"));
  EXPECT_EQ(response.status, 200) << response.body;
  return json::parse(response.body, nullptr, false);
}

// Lines of the access log for `method` `path` with `status`.
std::size_t access_lines(const std::string& log, const std::string& method, const std::string& path,
                         int status) {
  std::istringstream lines(log);
  const std::string prefix = method + " " + path + " " + std::to_string(status) + " ";
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size() + 2 &&
        line.compare(line.size() - 2, 2, "us") == 0) {
      ++count;
    }
  }
  return count;
}

// Skipped when the probe is not built, as it is run here as its own process.
TEST(Serve, ProbeSeesHealthWhileServingAndNotOnceStopping) {
  if (*kProbePath == '\0') {
    GTEST_SKIP() << "liveness_probe is not built";
  }
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  std::ostringstream log;
  Running running = start_server(store, &log);
  ASSERT_TRUE(running.server);

  EXPECT_EQ(probe(running.port), 0);
  RawConnection::Response health = round_trip(running.port, request("GET", "/v1/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json::parse(health.body, nullptr, false), json({{"status", "ok"}}));

  // begin_stop starts stopping without waiting. From then on health answers 503 "stopping", the
  // probe fails, and a new ask is refused with 503 before any work.
  running.server->begin_stop();
  health = round_trip(running.port, request("GET", "/v1/health"));
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(json::parse(health.body, nullptr, false), json({{"status", "stopping"}}));
  EXPECT_EQ(probe(running.port), 1) << "503";
  EXPECT_EQ(
      round_trip(running.port, post("/v1/ask", R"({"question":"Who directed Alien?"})")).status,
      503);

  // After stop() nothing listens, so the probe fails again.
  ASSERT_TRUE(running.server->stop().is_ok());
  EXPECT_EQ(probe(running.port), 1) << "stopped";
  // Closed cleanly: the writer lock is free and nothing was torn.
  std::unique_ptr<StoreFile> reopened;
  StoreFileReport report;
  ASSERT_TRUE(StoreFile::open(store, {.writer = true}, &reopened, &report).is_ok());
  EXPECT_EQ(report.dropped_bytes, 0U);
  EXPECT_TRUE(report.notes.empty());
}

// The holder keeps the writer lock for the whole test. Even so, `threads = 0` gets
// invalid_argument, not already_exists, so the options are checked before the lock is tried. After
// all three refusals `server` is still null.
TEST(Serve, OpenRefusesAStoreThatAnotherWriterHoldsOrThatIsMissing) {
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  std::unique_ptr<StoreFile> holder;
  StoreFileReport report;
  ASSERT_TRUE(StoreFile::open(store, {.writer = true}, &holder, &report).is_ok());
  std::ostringstream log;
  std::unique_ptr<Server> server;
  ServeOptions options;
  options.store_path = store;
  EXPECT_EQ(Server::open(options, &log, &server).code, StatusCode::already_exists);
  options.store_path = dir.file("missing.tsdb");
  EXPECT_EQ(Server::open(options, &log, &server).code, StatusCode::io_error);
  options.store_path = store;
  options.threads = 0;
  EXPECT_EQ(Server::open(options, &log, &server).code, StatusCode::invalid_argument);
  EXPECT_EQ(server, nullptr);
}

TEST(Serve, ConcurrentAsksMatchDirectAnswersAndAnIngestDisturbsNone) {
  // 8 clients × 50 asks make 400 asks in all.
  constexpr std::size_t kClients = 8;
  constexpr std::size_t kAsksPerClient = 50;
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  const std::unique_ptr<StoreFile> before = read_store(store);
  ASSERT_TRUE(before);
  const std::uint64_t first_snapshot = before->db().snapshot();

  std::ostringstream log;
  Running running = start_server(store, &log);
  ASSERT_TRUE(running.server);

  struct Answer {
    std::size_t request = 0;
    int status = 0;
    std::string body;
  };
  std::vector<std::vector<Answer>> answers(kClients);
  std::atomic<std::size_t> done{0};
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = client_for(running.port);
      for (std::size_t i = 0; i < kAsksPerClient; ++i) {
        // Client c starts at index 7c, so the clients begin at different questions. Client 2
        // starts at 14, which is question 4.
        const std::size_t index = c * 7 + i;
        Answer answer{index, 0, ""};
        if (const auto result =
                client->Post("/v1/ask", body_for(request_for(index)).dump(), "application/json")) {
          answer.status = result->status;
          answer.body = result->body;
        }
        // Each thread writes only to its own inner vector, and the outer one was sized before the
        // threads started. No lock is needed.
        answers[c].push_back(std::move(answer));
        done.fetch_add(1);
      }
    });
  }
  // The ingest lands while asks run: some answers come before it, most after.
  while (done.load() < kClients * kAsksPerClient / 4) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  // A client of its own: the ingest goes on a separate connection while the asks run.
  const httplib::Result ingested =
      client_for(running.port)
          ->Post("/v1/ingest?format=pipe&source=later", kLaterFeed, "text/plain");
  for (std::thread& client : clients) {
    client.join();
  }

  ASSERT_TRUE(ingested) << "ingest";
  ASSERT_EQ(ingested->status, 200) << ingested->body;
  const json ingest_report = json::parse(ingested->body, nullptr, false);
  // kLaterFeed has two lines from two new sources, so two records and two new edges.
  EXPECT_EQ(ingest_report["records"], 2);
  EXPECT_EQ(ingest_report["edges_created"], 2);
  const std::unique_ptr<StoreFile> after = read_store(store);
  ASSERT_TRUE(after);
  const std::uint64_t second_snapshot = after->db().snapshot();
  // The reply names the snapshot that a fresh reader of the file already sees. The ingest was on
  // disk before the reply.
  EXPECT_EQ(ingest_report["snapshot"], second_snapshot);
  ASSERT_GT(second_snapshot, first_snapshot);

  // The answers straight from ask_json at each snapshot, as the command
  // prints them: a reply must be one of the two, byte for byte.
  std::vector<std::pair<json, json>> expected;
  // If no fingerprint differed, the before and after answers would be the same text and the counts
  // below could not tell them apart.
  bool ingest_changes_an_answer = false;
  for (std::size_t q = 0; q < questions().size(); ++q) {
    expected.emplace_back(direct_answer(before->db(), request_for(q), first_snapshot),
                          direct_answer(after->db(), request_for(q), second_snapshot));
    ingest_changes_an_answer |= expected[q].first["audit_card"]["fingerprint"] !=
                                expected[q].second["audit_card"]["fingerprint"];
  }
  EXPECT_TRUE(ingest_changes_an_answer);
  std::vector<std::pair<std::string, std::string>> expected_text;
  for (const auto& [first, second] : expected) {
    // Compact text from dump_json with indent -1, the form the server's bodies must match byte for
    // byte.
    expected_text.emplace_back(dump_json(first, -1), dump_json(second, -1));
  }

  std::size_t before_ingest = 0;
  std::size_t after_ingest = 0;
  for (std::size_t c = 0; c < kClients; ++c) {
    ASSERT_EQ(answers[c].size(), kAsksPerClient);
    for (const Answer& answer : answers[c]) {
      const std::size_t q = answer.request % questions().size();
      const std::string tag = "client " + std::to_string(c) + " request " +
                              std::to_string(answer.request) + ": " + questions()[q];
      ASSERT_EQ(answer.status, 200) << tag << ": " << answer.body;
      // Each reply must equal the answer at one of the two snapshots exactly; a mix of the two
      // fails.
      if (answer.body == expected_text[q].first) {
        ++before_ingest;
      } else if (answer.body == expected_text[q].second) {
        ++after_ingest;
      } else {
        const json got = json::parse(answer.body, nullptr, false);
        ADD_FAILURE() << tag << ": fingerprint " << got["audit_card"]["fingerprint"]
                      << " at snapshot " << got["snapshot"] << ", expected "
                      << expected[q].first["audit_card"]["fingerprint"] << " at " << first_snapshot
                      << " or " << expected[q].second["audit_card"]["fingerprint"] << " at "
                      << second_snapshot;
      }
    }
  }
  // Both counts must be non-zero: the ingest really landed in the middle of the asks.
  EXPECT_GT(before_ingest, 0U);
  EXPECT_GT(after_ingest, 0U);

  const json stats = stats_of(running.port);
  EXPECT_EQ(stats["snapshot"], second_snapshot);
  EXPECT_EQ(stats["nodes"], after->db().node_count(second_snapshot));
  EXPECT_EQ(stats["edges"], after->db().edge_count(second_snapshot));
  // The count follows each reply, so the last ones may still be on their way.
  EXPECT_GE(stats["requests_served"], kClients * kAsksPerClient - kClients);
  EXPECT_LE(stats["requests_served"], kClients * kAsksPerClient + 1);

  // Stopping first lets every access-log line be written before the log is counted.
  ASSERT_TRUE(running.server->stop().is_ok());
  EXPECT_EQ(access_lines(log.str(), "POST", "/v1/ask", 200), kClients * kAsksPerClient);
  EXPECT_EQ(access_lines(log.str(), "POST", "/v1/ingest", 200), 1U);
  EXPECT_EQ(access_lines(log.str(), "GET", "/v1/stats", 200), 1U);
}

TEST(Serve, BadRequestsGetJsonErrorsWithTheirStatus) {
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  std::ostringstream log;
  ServeOptions options;
  // Small limits let short inputs trigger them. 101 characters pass the 100-byte question limit;
  // 4097 spaces pass 4096; five chunks of 0x400 = 1024 bytes make 5120; five feed lines pass four;
  // "a|directed_by|" plus 200 b's makes 214 bytes, past 200.
  options.max_body_bytes = 4096;
  options.max_question_bytes = 100;
  options.max_feed_lines = 4;
  options.max_feed_line_bytes = 200;
  Running running = start_server(store, &log, options);
  ASSERT_TRUE(running.server);
  // The snapshot and the Alien answer before the bad requests, to compare against once they are
  // done.
  const json stats_before = stats_of(running.port);
  const std::string ask =
      R"({"question":"Who directed Alien?","as_of":")" + std::string(kAsOf) + "\"}";
  const RawConnection::Response answer_before = round_trip(running.port, post("/v1/ask", ask));
  ASSERT_EQ(answer_before.status, 200);

  // JSON nested 100 arrays deep.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  const std::string chunked_over =
      "POST /v1/ask HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      [] {
        std::string chunks;
        for (int i = 0; i < 5; ++i) {
          chunks += "400\r\n" + std::string(1024, ' ') + "\r\n";
        }
        return chunks + "0\r\n\r\n";
      }();
  const struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"malformed JSON", post("/v1/ask", R"({"question": )"), 400},
      {"not an object", post("/v1/ask", R"(["Who directed Alien?"])"), 400},
      {"empty body", post("/v1/ask", ""), 400},
      {"missing question", post("/v1/ask", R"({"mode":"factual"})"), 400},
      {"empty question", post("/v1/ask", R"({"question":""})"), 400},
      {"blank question", post("/v1/ask", R"({"question":"  "})"), 400},
      {"question not a string", post("/v1/ask", R"({"question":7})"), 400},
      {"question too long", post("/v1/ask", R"({"question":")" + std::string(101, 'a') + "\"}"),
       400},
      {"unknown member", post("/v1/ask", R"({"question":"Alien","evidence-only":true})"), 400},
      {"unknown mode", post("/v1/ask", R"({"question":"Alien","mode":"poetic"})"), 400},
      {"rounds too many", post("/v1/ask", R"({"question":"Alien","rounds":4})"), 400},
      {"rounds negative", post("/v1/ask", R"({"question":"Alien","rounds":-1})"), 400},
      {"rounds fraction", post("/v1/ask", R"({"question":"Alien","rounds":1.5})"), 400},
      {"rounds text", post("/v1/ask", R"({"question":"Alien","rounds":"3"})"), 400},
      {"evidence_only text", post("/v1/ask", R"({"question":"Alien","evidence_only":"yes"})"), 400},
      {"as_of not an instant", post("/v1/ask", R"({"question":"Alien","as_of":"yesterday"})"), 400},
      {"nested too deep", post("/v1/ask", nested), 400},
      {"not UTF-8", post("/v1/ask", "{\"question\":\"\xff\xfe\"}"), 400},
      {"body over the limit", post("/v1/ask", std::string(4097, ' ')), 413},
      {"announced body over the limit",
       "POST /v1/ask HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
       "Content-Length: 1000000000\r\n\r\n{",
       413},
      {"chunked body over the limit", chunked_over, 413},
      {"rounds beyond a double", post("/v1/ask", R"({"question":"Alien","rounds":1e400})"), 400},
      {"a number beyond a double anywhere", post("/v1/ask", R"({"question":"Alien","x":-1e999})"),
       400},
      {"negative Content-Length",
       "POST /v1/ask HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", 400},
      {"malformed Content-Length",
       "POST /v1/ask HTTP/1.1\r\nHost: localhost\r\nContent-Length: 12abc\r\n\r\n", 400},
      {"two different Content-Lengths",
       "POST /v1/ask HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: "
       "3\r\n\r\n{}",
       400},
      {"header too large",
       "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(70000, 'x') +
           "\r\n\r\n",
       431},
      {"target too long", request("GET", "/v1/health?" + std::string(9000, 'q')), 414},
      {"unknown path", request("GET", "/v1/nothing"), 404},
      {"a page that is not the console", request("GET", "/index.html"), 404},
      {"POST the console", post("/", "{}"), 405},
      {"trailing slash", request("GET", "/v1/health/"), 404},
      {"GET ask", request("GET", "/v1/ask"), 405},
      {"POST health", post("/v1/health", "{}"), 405},
      {"DELETE stats", request("DELETE", "/v1/stats"), 405},
      {"PUT ingest", request("PUT", "/v1/ingest?format=pipe"), 405},
      {"ingest without format", post("/v1/ingest", "Alien|directed_by|Ridley Scott\n"), 400},
      {"ingest unknown format", post("/v1/ingest?format=xml", "<a/>\n"), 400},
      {"ingest bad flag", post("/v1/ingest?format=pipe&strict=maybe", "a|directed_by|b\n"), 400},
      {"ingest long source",
       post("/v1/ingest?format=pipe&source=" + std::string(300, 's'), "a|directed_by|b\n"), 400},
      {"ingest strict bad line", post("/v1/ingest?format=pipe&strict=true", "a|directed_by|b\nx\n"),
       400},
      {"ingest bare carriage return", post("/v1/ingest?format=pipe", "a|directed_by|b\rc|d|e\n"),
       400},
      {"ingest line too long",
       post("/v1/ingest?format=pipe", "a|directed_by|" + std::string(200, 'b') + "\n"), 413},
      {"ingest too many lines", post("/v1/ingest?format=pipe", "a|b|c\na|b|c\na|b|c\na|b|c\na\n"),
       413},
      {"malformed request line", "BREW /v1/ask\r\n\r\n", 400},
      {"ask beyond the latest snapshot",
       post("/v1/ask", R"({"question":"Alien","snapshot":999999})"), 400},
      {"ask at a snapshot in text", post("/v1/ask", R"({"question":"Alien","snapshot":"1"})"), 400},
      {"picture without a question", post("/v1/picture", R"({"mode":"factual"})"), 400},
      {"GET picture", request("GET", "/v1/picture"), 405},
      {"GET retract", request("GET", "/v1/retract?source=almanac"), 405},
      {"retract nothing", post("/v1/retract", ""), 400},
      {"retract without format", post("/v1/retract", "Alien|directed_by|Ridley Scott\n"), 400},
      {"retract unknown format", post("/v1/retract?format=xml", "<a/>\n"), 400},
      {"retract no statement", post("/v1/retract?format=pipe", "# only a comment\n"), 400},
      {"retract bad flag", post("/v1/retract?source=almanac&dry_run=perhaps", ""), 400},
      {"retract too many lines", post("/v1/retract?format=pipe", "a|b|c\na|b|c\na|b|c\na|b|c\na\n"),
       413},
      {"facts without entity", request("GET", "/v1/facts"), 400},
      {"facts of an empty name", request("GET", "/v1/facts?entity="), 400},
      {"facts of no stored entity", request("GET", "/v1/facts?entity=Nobody+Known"), 404},
      {"facts at a bad instant", request("GET", "/v1/facts?entity=Alien&as_of=yesterday"), 400},
      {"entities limit zero", request("GET", "/v1/entities?limit=0"), 400},
      {"entities limit too large", request("GET", "/v1/entities?limit=10001"), 400},
      {"entities limit signed", request("GET", "/v1/entities?limit=%2B5"), 400},
      {"entities limit text", request("GET", "/v1/entities?limit=ten"), 400},
      {"entities name too long", request("GET", "/v1/entities?like=" + std::string(101, 'a')), 400},
      {"malformed escape", request("GET", "/v1/entities?like=Ali%2"), 400},
      {"escape that is not hex", request("GET", "/v1/facts?entity=%zzAlien"), 400},
      {"unknown parameter", request("GET", "/v1/entities?name=Alien"), 400},
      {"parameter twice", request("GET", "/v1/entities?like=Alien&like=Heat"), 400},
      {"stats beyond the latest snapshot", request("GET", "/v1/stats?snapshot=999999"), 400},
      {"stats snapshot negative", request("GET", "/v1/stats?snapshot=-1"), 400},
      {"ingest unknown parameter", post("/v1/ingest?format=pipe&sourse=x", "a|directed_by|b\n"),
       400},
      {"POST stats", post("/v1/stats", "{}"), 405},
      {"POST entities", post("/v1/entities", "{}"), 405},
  };
  // Each case gets a fresh connection, so one malformed request cannot leave bytes that the next
  // one would be read with.
  for (const Case& c : cases) {
    const RawConnection::Response response = round_trip(running.port, c.request);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    const json body = json::parse(response.body, nullptr, false);
    // Every error reply, whatever its cause, is a JSON object: `error` is a string and `status`
    // equals the HTTP status.
    EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string() &&
                body["status"] == c.status)
        << c.name << ": " << response.body;
    // A 405 reply must name the allowed methods in an Allow header.
    if (c.status == 405) {
      EXPECT_NE(response.head.find("\r\nAllow: "), std::string::npos) << c.name;
    }
  }

  // Nothing of it reached the store or changed an answer.
  const json stats_after = stats_of(running.port);
  EXPECT_EQ(stats_after["snapshot"], stats_before["snapshot"]);
  EXPECT_EQ(stats_after["edges"], stats_before["edges"]);
  const RawConnection::Response answer_after = round_trip(running.port, post("/v1/ask", ask));
  EXPECT_EQ(answer_after.status, 200);
  EXPECT_EQ(answer_after.body, answer_before.body);
  EXPECT_EQ(round_trip(running.port, request("GET", "/v1/health")).status, 200);
  ASSERT_TRUE(running.server->stop().is_ok());
}

// Feeds are bytes: a stored name that is not UTF-8 reaches the answer as
// U+FFFD instead of failing the ask.
TEST(Serve, AnswersOverNamesThatAreNotUtf8) {
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  std::ostringstream log;
  Running running = start_server(store, &log);
  ASSERT_TRUE(running.server);
  // A lone \xe9 byte is not valid UTF-8. Two sources with their own families state the same film,
  // as in the seed.
  const std::string latin1 =
      "Caf\xe9 Noir|directed_by|Ren\xe9 Cl\xe9ment|work|person|source_id=a|evidence_family_id=a\n"
      "Caf\xe9 Noir|directed_by|Ren\xe9 Cl\xe9ment|work|person|source_id=b|evidence_family_id=b\n";
  ASSERT_EQ(round_trip(running.port, post("/v1/ingest?format=pipe", latin1)).status, 200);
  const RawConnection::Response answer =
      round_trip(running.port, post("/v1/ask", R"({"question":"Who directed Caf\u00e9 Noir?"})"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json body = json::parse(answer.body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << answer.body;
  // The re-dumped body holds the UTF-8 bytes of U+FFFD where the stored name had its Latin-1 byte.
  EXPECT_NE(body.dump().find("Caf\xef\xbf\xbd Noir"), std::string::npos) << answer.body;
  ASSERT_TRUE(running.server->stop().is_ok());
}

TEST(Serve, StopLetsARequestInFlightFinish) {
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  std::ostringstream log;
  Running running = start_server(store, &log);
  ASSERT_TRUE(running.server);

  // An ask whose body is still on its way holds a request in flight.
  const std::string body =
      R"({"question":"Who directed Alien?","as_of":")" + std::string(kAsOf) + "\"}";
  const std::string whole = post("/v1/ask", body);
  RawConnection slow(running.port);
  // Holding back the last 5 bytes keeps the ask incomplete on the server, counted as a request in
  // flight.
  ASSERT_TRUE(slow.send(whole.substr(0, whole.size() - 5)));
  // Polls stats up to 1000 times, 2 ms apart, until the held ask shows as in flight.
  for (int i = 0; i < 1000 && stats_of(running.port).value("requests_in_flight", 0) == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(stats_of(running.port)["requests_in_flight"], 1);

  Status stopped;
  // stop() waits for the request in flight, so it runs on a thread of its own while this thread
  // goes on.
  std::thread stopper([&] { stopped = running.server->stop(); });
  // Health turns 503 while the ask is in flight; the ask still completes.
  RawConnection::Response health;
  for (int i = 0; i < 1000; ++i) {
    health = round_trip(running.port, request("GET", "/v1/health"));
    if (health.status == 503) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(health.status, 503);
  // The rest of the body is sent only after health shows the stop has begun. The ask thus
  // completes during the stop.
  ASSERT_TRUE(slow.send(whole.substr(whole.size() - 5)));
  const RawConnection::Response answer = slow.receive();
  // Joined after the reply: stop() can return only once the held request is done.
  stopper.join();
  EXPECT_TRUE(stopped.is_ok()) << stopped.message;
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::unique_ptr<StoreFile> reader = read_store(store);
  ASSERT_TRUE(reader);
  AskRequest request;
  request.question = "Who directed Alien?";
  request.as_of = kAsOf;
  EXPECT_EQ(json::parse(answer.body, nullptr, false),
            direct_answer(reader->db(), request, reader->db().snapshot()));
}

// The whole file as a string, or an empty string when it cannot be opened.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json body_of(const RawConnection::Response& response) {
  return json::parse(response.body, nullptr, false);
}

// A retraction over HTTP is what `tessarin retract` does: the answer changes
// from its snapshot on, the snapshot before it answers as it did, byte for
// byte, and what it withdrew is in the file before the reply.
TEST(Serve, RetractChangesTheAnswerWhileTheSnapshotBeforeAnswersAsItDid) {
  SeededServer served;
  const int port = served.running.port;
  ASSERT_TRUE(served.running.server);
  const RawConnection::Response before = round_trip(port, post("/v1/ask", alien_ask()));
  ASSERT_EQ(before.status, 200) << before.body;
  // The snapshot the first answer was given at. The last check asks at it again.
  const std::uint64_t first = body_of(before)["snapshot"];
  ASSERT_EQ(body_of(before)["status"], "resolved") << before.body;
  EXPECT_EQ(stats_of(port)["retracted_edges"], 0);

  const std::string almanac_alien =
      "Alien|directed_by|Ridley Scott|work|person|source_id=almanac\n";
  const struct Step {
    const char* name;
    std::string request;
    std::uint64_t edges;  // withdrawn (or found, in a dry run)
    bool writes;
  } steps[] = {
      {"dry run", post("/v1/retract?format=pipe&dry_run=true", almanac_alien), 1, false},
      {"one statement of one source", post("/v1/retract?format=pipe", almanac_alien), 1, true},
      {"the same again: nothing live is left", post("/v1/retract?format=pipe", almanac_alien), 0,
       false},
      {"everything a source said", post("/v1/retract?source=almanac", ""), 3, true},
  };
  // Each writing step must publish a snapshot above the last one; steps that write nothing leave
  // it as it was.
  std::uint64_t snapshot = first;
  for (const Step& step : steps) {
    const RawConnection::Response response = round_trip(port, step.request);
    ASSERT_EQ(response.status, 200) << step.name << ": " << response.body;
    const json report = body_of(response);
    EXPECT_EQ(report["edge_count"], step.edges) << step.name << ": " << response.body;
    EXPECT_EQ(report["edges"].size(), step.edges) << step.name;
    for (const json& edge : report["edges"]) {
      EXPECT_EQ(edge["source_id"], "almanac") << step.name << ": " << edge;
    }
    if (step.writes) {
      ASSERT_TRUE(report["snapshot"].is_number()) << step.name << ": " << response.body;
      EXPECT_GT(report["snapshot"].get<std::uint64_t>(), snapshot) << step.name;
      snapshot = report["snapshot"];
    } else {
      EXPECT_TRUE(report["snapshot"].is_null()) << step.name << ": " << response.body;
    }
    // `not_found` holds the statement only in the step that found nothing to withdraw.
    EXPECT_EQ(report["not_found"].size(), step.edges == 0 ? 1U : 0U) << step.name;
    // Published and durable before the reply: the stats and a reader of the
    // file see it at once.
    EXPECT_EQ(stats_of(port)["snapshot"], snapshot) << step.name;
    // A reader opened after the reply already sees the new snapshot, so the retraction was in the
    // file before the reply.
    const std::unique_ptr<StoreFile> reader = read_store(served.store);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->db().snapshot(), snapshot) << step.name;
  }
  const json stats = stats_of(port);
  // 1 + 3 edges withdrawn by the two writing steps. The dry run and the repeat count toward
  // neither total.
  EXPECT_EQ(stats["retracted_edges"], 4) << stats;
  EXPECT_EQ(stats["retractions"], 2) << stats;

  const RawConnection::Response after = round_trip(port, post("/v1/ask", alien_ask()));
  ASSERT_EQ(after.status, 200) << after.body;
  // With the almanac gone, only the studio family backs Alien's answer, and it is no longer
  // resolved.
  EXPECT_NE(body_of(after)["status"], "resolved") << "one family is left: " << after.body;
  const std::string at_first = R"({"question":"Who directed Alien?","as_of":")" +
                               std::string(kAsOf) + R"(","snapshot":)" + std::to_string(first) +
                               "}";
  // Asking at the first snapshot reproduces the original reply exactly; later retractions do not
  // reach back.
  const RawConnection::Response earlier = round_trip(port, post("/v1/ask", at_first));
  ASSERT_EQ(earlier.status, 200) << earlier.body;
  EXPECT_EQ(earlier.body, before.body);
  ASSERT_TRUE(served.running.server->stop().is_ok());
}

// A read-only server beside the store's writer: before each ask and view it
// reads the batches the writer flushed since, so that it answers exactly as
// a fresh open of the file at that snapshot; ingest and retract are refused
// with 409 naming the writer, and stopping writes nothing.
TEST(Serve, AReadOnlyServerAnswersWhatTheWriterFlushesAndRefusesWrites) {
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  std::unique_ptr<StoreFile> writer;
  StoreFileReport opened;
  // The test process holds the writer lock itself; the read-only server opens beside it.
  ASSERT_TRUE(StoreFile::open(store, {.writer = true}, &writer, &opened).is_ok());
  std::ostringstream log;
  ServeOptions options;
  options.read_only = true;
  Running running = start_server(store, &log, options);
  ASSERT_TRUE(running.server);

  // The empty entry checks the state at start-up without writing. The two feeds then each add a
  // batch the server must pick up.
  const char* const later_feeds[] = {
      "", kLaterFeed,
      "Heat|directed_by|Kathryn Bigelow|work|person|source_id=fans|evidence_family_id=fans\n"};
  for (const char* feed : later_feeds) {
    if (*feed != '\0') {
      FeedIngestOptions reading;
      reading.format = "pipe";
      reading.source = "later";
      FeedIngestReport ingested;
      // The guard lives to the end of this block, through the ingest and the flush.
      const auto guard = writer->writer_guard();
      ASSERT_TRUE(ingest_feed_text(writer->db(), PredicateCatalog::with_core_relations(), feed,
                                   reading, &ingested)
                      .is_ok());
      ASSERT_TRUE(writer->flush().is_ok());
    }
    // A fresh open at this point is the reference. The server's reply must match ask_json on it,
    // so the server caught up with the flushed batch before answering.
    const std::unique_ptr<StoreFile> fresh = read_store(store);
    ASSERT_TRUE(fresh);
    const std::uint64_t snapshot = fresh->db().snapshot();
    for (std::size_t q = 0; q < questions().size(); ++q) {
      const AskRequest request = request_for(q);
      const RawConnection::Response response =
          round_trip(running.port, post("/v1/ask", body_for(request).dump()));
      ASSERT_EQ(response.status, 200) << response.body;
      EXPECT_EQ(body_of(response), direct_answer(fresh->db(), request, snapshot))
          << request.question << " at " << snapshot;
    }
    const json stats = stats_of(running.port);
    EXPECT_EQ(stats["snapshot"], snapshot);
    EXPECT_EQ(stats["edges"], fresh->db().edge_count(snapshot));
  }

  const std::uintmax_t size = fs::file_size(store);
  // Each write is refused with 409. The message names the holder by this test's process id.
  for (const std::string target : {"/v1/ingest?format=pipe", "/v1/retract?source=studio"}) {
    const RawConnection::Response response =
        round_trip(running.port,
                   post(target, target.find("ingest") != std::string::npos ? std::string(kLaterFeed)
                                                                           : std::string()));
    EXPECT_EQ(response.status, 409) << target << ": " << response.body;
    EXPECT_NE(body_of(response)["error"].get<std::string>().find(
                  "process " + std::to_string(::getpid()) + " (started "),
              std::string::npos)
        << target << ": " << response.body;
  }
  // Even with no writer left, the read-only server refuses. The message says no process holds the
  // lock now.
  writer.reset();
  const RawConnection::Response unheld =
      round_trip(running.port, post("/v1/ingest?format=pipe", kLaterFeed));
  EXPECT_EQ(unheld.status, 409) << unheld.body;
  EXPECT_NE(body_of(unheld)["error"].get<std::string>().find(
                "no process holds the store's writer lock now"),
            std::string::npos)
      << unheld.body;
  // Comparing sizes shows the refusals and the catching up wrote nothing.
  EXPECT_EQ(fs::file_size(store), size) << "a reader writes nothing";

  // A store that no longer only grows (here another file now has its name)
  // is read no further: asks and views say so until a restart.
  fs::copy_file(store, dir.file("copy.tsdb"));
  fs::rename(dir.file("copy.tsdb"), store);
  for (const std::string& request : {post("/v1/ask", alien_ask()), request("GET", "/v1/stats")}) {
    const RawConnection::Response refused = round_trip(running.port, request);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(body_of(refused)["error"].get<std::string>().find(
                  "the store cannot be read further: " + store +
                  ": the name no longer leads to the file this reader opened"),
              std::string::npos)
        << refused.body;
  }
  ASSERT_TRUE(running.server->stop().is_ok());
}

// GET /v1/stats, /v1/entities and /v1/facts answer what `tessarin show
// stats|entities|facts --json` prints for the same store, names decoded
// from their escapes; stats keeps the server's own members beside.
TEST(Serve, ViewsAnswerWhatShowPrints) {
  SeededServer served;
  const int port = served.running.port;
  ASSERT_TRUE(served.running.server);
  const std::unique_ptr<StoreFile> reader = read_store(served.store);
  ASSERT_TRUE(reader);
  const TessarinDB& db = reader->db();
  const std::uint64_t snapshot = db.snapshot();
  // Records a failed status and returns the document. `stats` is used twice: the first Case keeps
  // a copy before the second call overwrites it, because braced initialisers run in order.
  const auto shown = [](Status status, const json& document) {
    EXPECT_TRUE(status.is_ok()) << status.message;
    return document;
  };
  json stats;
  json ridley;
  json one;
  json all;
  json alien;
  json ridley_facts;
  const struct Case {
    std::string target;
    json expected;
  } cases[] = {
      {"/v1/stats", shown(stats_json(db, snapshot, &stats), stats)},
      {"/v1/stats?snapshot=1", shown(stats_json(db, 1, &stats), stats)},
      {"/v1/entities?like=Ridley+Scott",
       shown(entities_json(db, "Ridley Scott", 100, snapshot, &ridley), ridley)},
      {"/v1/entities?like=ridley%20&limit=1",
       shown(entities_json(db, "ridley ", 1, snapshot, &one), one)},
      {"/v1/entities", shown(entities_json(db, "", 100, snapshot, &all), all)},
      {"/v1/facts?entity=Alien&as_of=2024-06-01",
       shown(facts_json(db, "Alien", "2024-06-01", 500, snapshot, &alien), alien)},
      {"/v1/facts?entity=Ridley%20Scott&as_of=2024-06-01T00%3A00%3A00Z&limit=2",
       shown(facts_json(db, "Ridley Scott", kAsOf, 2, snapshot, &ridley_facts), ridley_facts)},
  };
  for (const Case& c : cases) {
    // Twice: the second stats is the one the network thread keeps.
    for (int time = 0; time < 2; ++time) {
      const RawConnection::Response response = round_trip(port, request("GET", c.target));
      ASSERT_EQ(response.status, 200) << c.target << ": " << response.body;
      json got = body_of(response);
      // These members change from one request to the next and are not in what `show` prints. Each
      // must be present, then it is removed before the comparison.
      if (c.target.starts_with("/v1/stats")) {
        for (const char* live : {"uptime_seconds", "requests_served", "requests_in_flight",
                                 "connections", "store_notes"}) {
          EXPECT_TRUE(got.contains(live)) << c.target << ": " << live;
          got.erase(live);
        }
      }
      EXPECT_EQ(got, c.expected) << c.target;
    }
  }
  // cases[5] is the Alien facts case. Moving a case changes this index.
  EXPECT_EQ(cases[5].expected["entities"][0]["facts"].size(), 3U) << "the fixture shows both ways";
  ASSERT_TRUE(served.running.server->stop().is_ok());
}

// An ingest over HTTP reads as `tessarin ingest` does, with the catalog the
// store keeps and its annotation keys, and says what it did: statements
// already stored, lines that retracted, a header row set aside.
TEST(Serve, IngestReadsWithTheStoresCatalogAndReportsWhatItDid) {
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  {
    std::unique_ptr<StoreFile> writer;
    StoreFileReport report;
    ASSERT_TRUE(StoreFile::open(store, {.writer = true}, &writer, &report).is_ok());
    CatalogFile catalog;
    // The catalog declares one more relation and one annotation key. It is flushed before the
    // server opens, so the server ingests with it.
    ASSERT_TRUE(
        parse_catalog(R"({"relations":[{"name":"headquartered_in",)"
                      R"("question_phrases":["based in"]}],"annotation_keys":["reviewer"]})",
                      &catalog)
            .is_ok());
    ASSERT_TRUE(writer->db().put_catalog(catalog.text).is_ok());
    ASSERT_TRUE(writer->flush().is_ok());
  }
  std::ostringstream log;
  Running running = start_server(store, &log);
  ASSERT_TRUE(running.server);
  const struct Case {
    const char* name;
    std::string feed;
    json expected;  // members of the reply
  } cases[] = {
      {"the seed again",
       kSeedFeed,
       {{"records", 7}, {"already_stored", 7}, {"edges_created", 0}, {"nodes_created", 0}}},
      {"a declared relation and annotation key",
       "Acme|headquartered_in|Boston|company|city|source_id=registry|reviewer=kim\n",
       {{"edges_created", 1}, {"warning_count", 0}, {"already_stored", 0}}},
      {"a header row",
       "subject|relation|object\nHeat|directed_by|Michael Mann|work|person|source_id=studio|"
       "evidence_family_id=studio\n",
       {{"records", 1}, {"already_stored", 1}, {"rejected_count", 0}}},
      {"a line that retracts",
       "Dune|directed_by|David Lynch|work|person|source_id=almanac|evidence_family_id=almanac|"
       "evidence_state=retracted\n",
       {{"retractions", 1}, {"retracted", 1}, {"edges_created", 0}}},
      {"a key neither known nor declared",
       "Heat|directed_by|Michael Mann|work|person|source_id=guide|sourse=guide\n",
       {{"edges_created", 1}, {"warning_count", 1}}},
  };
  for (const Case& c : cases) {
    const RawConnection::Response response =
        round_trip(running.port, post("/v1/ingest?format=pipe", c.feed));
    ASSERT_EQ(response.status, 200) << c.name << ": " << response.body;
    const json report = body_of(response);
    for (const auto& [member, value] : c.expected.items()) {
      EXPECT_EQ(report[member], value) << c.name << ": " << member << " in " << response.body;
    }
    // Only the header row leaves a note.
    EXPECT_EQ(report["notes"].size(), std::string(c.name) == "a header row" ? 1U : 0U)
        << c.name << ": " << response.body;
  }
  ASSERT_TRUE(running.server->stop().is_ok());
}

// GET / is one page with nothing from outside: its script and style inline
// and named by hash in its policy. The picture is drawn by the server.
TEST(Serve, TheConsoleIsOnePageOfItsOwnAndThePictureIsDrawnByTheServer) {
  SeededServer served;
  const int port = served.running.port;
  ASSERT_TRUE(served.running.server);
  const RawConnection::Response page = round_trip(port, request("GET", "/"));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.head.find("\r\nContent-Type: text/html; charset=utf-8"), std::string::npos);
  // The policy allows nothing by default and scripts only by hash, so only the inline script can
  // run.
  const std::string policy = "\r\nContent-Security-Policy: default-src 'none'; script-src 'sha256-";
  EXPECT_NE(page.head.find(policy), std::string::npos) << page.head;
  // Nothing from outside, and nothing from a reply ever read as markup.
  for (const char* banned : {"http:", "https:", "src=", "href=", "@import", "url(", "innerHTML",
                             "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
    EXPECT_EQ(page.body.find(banned), std::string::npos) << banned;
  }
  EXPECT_NE(page.body.find("id=\"question\""), std::string::npos);
  EXPECT_NE(page.body.find(status_meaning("contested")), std::string::npos)
      << "the plain sentences travel with the page";

  // The picture takes the same body as an ask and answers SVG drawn by the server.
  const RawConnection::Response picture = round_trip(port, post("/v1/picture", alien_ask()));
  ASSERT_EQ(picture.status, 200) << picture.body;
  EXPECT_NE(picture.head.find("\r\nContent-Type: image/svg+xml"), std::string::npos);
  EXPECT_NE(picture.body.find("<svg"), std::string::npos);
  EXPECT_NE(picture.body.find(">Ridley Scott</text>"), std::string::npos) << picture.body;
  EXPECT_NE(picture.body.find(">legend</text>"), std::string::npos);
  ASSERT_TRUE(served.running.server->stop().is_ok());
}

// The picture's limits hold before any layout: a graph beyond them, or text
// Graphviz cannot read, is refused with what was wrong; within them, SVG.
TEST(RenderSvg, RefusesWhatIsBeyondItsLimitsBeforeLayout) {
  // The graph has 4 nodes (a, b, c, d) and 3 edges.
  const std::string dot = "digraph g { a -> b [label=\"x\"]; b -> c; c -> a; d; }";
  const struct Case {
    const char* name;
    std::string dot;
    PictureLimits limits;
    const char* error;  // empty: drawn
  } cases[] = {
      {"within the limits", dot, {}, ""},
      {"exactly at the limits",
       dot,
       {.max_dot_bytes = dot.size(), .max_nodes = 4, .max_edges = 3},
       ""},
      {"a node too many", dot, {.max_nodes = 3}, "4 entities and 3 statements, more than the 3"},
      {"an edge too many", dot, {.max_edges = 2}, "more than the 300 and 2 drawn"},
      {"text too long", dot, {.max_dot_bytes = dot.size() - 1}, " bytes, more than the "},
      {"text that does not read", "digraph g { a -> ", {}, "does not read"},
  };
  for (const Case& c : cases) {
    // On refusal the output must keep this text, so a failed render never leaves partial SVG
    // behind.
    std::string svg = "untouched";
    const Status status = render_svg(c.dot, c.limits, &svg);
    if (*c.error == '\0') {
      ASSERT_TRUE(status.is_ok()) << c.name << ": " << status.message;
      EXPECT_NE(svg.find("<svg"), std::string::npos) << c.name;
      EXPECT_NE(svg.find(">x</text>"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(status.code, StatusCode::invalid_argument) << c.name;
      EXPECT_NE(status.message.find(c.error), std::string::npos)
          << c.name << ": " << status.message;
      EXPECT_EQ(svg, "untouched") << c.name;
    }
  }
}

// `tessarin serve` as a process of its own on a free port, its standard
// error in a file; killed at the end of the test if still running.
class ServeCommand {
 public:
  // Spawns `serve --port 0` with standard error in a file. It then polls the log up to 2000 times,
  // 5 ms apart, for " port " followed later by a comma. Waiting for the comma makes sure the
  // number is fully written before stoi reads it. `port_` stays 0 if it never appears.
  ServeCommand(const std::string& store, std::string log_path) : log_path_(std::move(log_path)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The args are mutable copies, so `data()` gives the `char*` that argv needs. They live until
    // the spawn returns.
    std::vector<std::string> args = {kCommandPath, "serve", "--store", store, "--port", "0"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kCommandPath, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The start-up line names the port.
    for (int i = 0; i < 2000 && pid_ != 0 && port_ == 0; ++i) {
      const std::string text = log();
      if (const auto at = text.find(" port ");
          at != std::string::npos && text.find(',', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + 6));
      } else {
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
  }
  // A server still running at the end of the test is killed and reaped.
  ~ServeCommand() {
    if (pid_ != 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServeCommand(const ServeCommand&) = delete;
  ServeCommand& operator=(const ServeCommand&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string log() const { return read_text(log_path_); }

  // Sends SIGTERM and waits up to 10 s; the exit status, or -1 when it did
  // not exit by itself in time (it is then killed).
  int terminate() {
    if (pid_ == 0 || ::kill(pid_, SIGTERM) != 0) {
      return -1;
    }
    int wait_status = 0;
    for (int i = 0; i < 2000 && ::waitpid(pid_, &wait_status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // If the child was reaped in the loop, this second call returns -1, not 0. Only a child still
    // running comes back as -1 here.
    if (::waitpid(pid_, &wait_status, WNOHANG) == 0) {
      return -1;  // the destructor kills it
    }
    // Cleared only after a reap, so the destructor never signals a process id that is no longer
    // this child's.
    pid_ = 0;
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  }

 private:
  std::string log_path_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// The console in a real browser: headless chromium loads the page of
// `tessarin serve` over the example feeds with a question in its address,
// and the page it leaves holds the answer, its status in plain words, the
// evidence and the picture the browser has drawn. Virtual time lets the
// page's requests finish before the page is written out.
TEST(ServeBrowser, TheConsoleAsksAndShowsTheAnswer) {
  constexpr const char* kChromium = "/usr/bin/chromium";
  if (*kCommandPath == '\0' || *kSourceDir == '\0') {
    GTEST_SKIP() << "tessarin is not built";
  }
  // Skips unless the browser binary is executable at that path.
  if (::access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << "chromium is not installed at " << kChromium
                 << " (Debian package chromium; scripts/test.sh installs it)";
  }
  TempDir dir;
  const std::string store = dir.file("examples.tsdb");
  std::vector<std::string> feeds;
  for (const fs::directory_entry& feed :
       fs::directory_iterator(fs::path(kSourceDir) / "examples" / "feeds")) {
    feeds.push_back(feed.path().string());
  }
  // Directory order is unspecified. Sorting makes the ingest read the feeds in the same order on
  // every run.
  std::sort(feeds.begin(), feeds.end());
  std::vector<std::string> ingest = {"ingest", "--store", store};
  ingest.insert(ingest.end(), feeds.begin(), feeds.end());
  ASSERT_EQ(run_program(kCommandPath, ingest, milliseconds(120000), dir.file("ingest.log"),
                        dir.file("ingest.out")),
            0)
      << read_text(dir.file("ingest.log"));
  ServeCommand serve(store, dir.file("serve.log"));
  ASSERT_NE(serve.port(), 0) << serve.log();

  // The page reads the question and instant from its address, URL-encoded.
  const std::string address = "http://127.0.0.1:" + std::to_string(serve.port()) +
                              "/?q=Who+directed+Alien%3F&as_of=2024-06-01T00%3A00%3A00Z";
  const std::string page_path = dir.file("page.html");
  // Headless, with a profile in the temp folder. The virtual time budget lets the page's own
  // requests finish before the DOM is written to `page_path`.
  const int browser = run_program(
      kChromium,
      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-extensions", "--no-first-run", "--user-data-dir=" + dir.file("profile"),
       "--virtual-time-budget=30000", "--dump-dom", address},
      milliseconds(240000), dir.file("chromium.log"), page_path);
  // Read before the assertions, so a failure can show both the page and the server log.
  const std::string page = read_text(page_path);
  ASSERT_EQ(browser, 0) << read_text(dir.file("chromium.log"));
  ASSERT_NE(page.find("data-answered=\"yes\""), std::string::npos)
      << "the page never showed an answer:\n"
      << page << "\n"
      << serve.log();
  const std::string status =
      "<span id=\"status\" class=\"status resolved\">resolved: " + status_meaning("resolved") +
      "</span>";
  EXPECT_NE(page.find(status), std::string::npos) << page;
  EXPECT_NE(page.find("<div id=\"answer\">Ridley Scott (confidence "), std::string::npos) << page;
  // The evidence text appears HTML-escaped, with ">" as "&gt;".
  EXPECT_NE(page.find("Alien --directed_by--&gt; Ridley Scott"), std::string::npos)
      << "the evidence: " << page;
  EXPECT_NE(page.find("<div id=\"picture\" data-state=\"drawn\"><img"), std::string::npos)
      << "the picture: " << page << "\n"
      << serve.log();
  const std::string log = serve.log();
  EXPECT_NE(log.find("GET / 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("POST /v1/ask 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("POST /v1/picture 200 "), std::string::npos) << log;
  EXPECT_EQ(serve.terminate(), 0) << log;
}

// The command: SIGTERM ends it gracefully, and it says so.
TEST(Serve, CommandStopsOnSigterm) {
  if (*kCommandPath == '\0' || *kProbePath == '\0') {
    GTEST_SKIP() << "tessarin or liveness_probe is not built";
  }
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  ServeCommand serve(store, dir.file("serve.log"));
  const int port = serve.port();
  ASSERT_NE(port, 0) << serve.log();
  // The log's health line below comes from this probe.
  EXPECT_EQ(probe(port), 0);
  const int exit_status = serve.terminate();
  ASSERT_NE(exit_status, -1) << "still running 10 s after SIGTERM\n" << serve.log();
  EXPECT_EQ(exit_status, 0) << serve.log();
  EXPECT_EQ(probe(port), 1);
  const std::string text = serve.log();
  EXPECT_NE(text.find("GET /v1/health 200 "), std::string::npos) << text;
  EXPECT_NE(text.find("stopping on SIGTERM"), std::string::npos) << text;
  EXPECT_NE(text.find("stopped"), std::string::npos) << text;
  std::unique_ptr<StoreFile> reopened;
  StoreFileReport report;
  // A writer open succeeding shows the stopped server released its lock.
  EXPECT_TRUE(StoreFile::open(store, {.writer = true}, &reopened, &report).is_ok());
}

// The writer's lock belongs to the store file, not to the name it was
// opened by: while `tessarin serve` holds the store, `tessarin ingest`
// through a symbolic link or a hard link to it is refused and writes
// nothing, and every ingest the server acknowledged is in the file.
TEST(Serve, ASecondWriterThroughAnotherNameIsRefusedWhileTheServerHoldsTheStore) {
  if (*kCommandPath == '\0') {
    GTEST_SKIP() << "tessarin is not built";
  }
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  // The symbolic link and the hard link both lead to the one store file, so its lock must cover
  // them.
  const std::string symlink = dir.file("symlink.tsdb");
  const std::string hard_link = dir.file("hard_link.tsdb");
  fs::create_symlink(store, symlink);
  fs::create_hard_link(store, hard_link);
  const std::string feed = dir.file("more.psv");
  std::ofstream(feed) << "Heat|directed_by|Michael Mann|work|person|source_id=guide\n";

  ServeCommand serve(store, dir.file("serve.log"));
  ASSERT_NE(serve.port(), 0) << serve.log();
  const auto ingest_over_http = [&](const std::string& body) {
    const RawConnection::Response response =
        round_trip(serve.port(), post("/v1/ingest?format=pipe&source=later", body));
    EXPECT_EQ(response.status, 200) << response.body;
    // 0 when the reply has no snapshot. The status check has already failed in that case.
    return json::parse(response.body, nullptr, false).value("snapshot", std::uint64_t{0});
  };
  ingest_over_http(kLaterFeed);
  const std::string size_before = std::to_string(fs::file_size(store));
  for (const std::string& name : {symlink, hard_link}) {
    const std::string error_path = dir.file("ingest.err");
    // Through either link, the second writer exits 1, names the server's process, and leaves the
    // file's size unchanged.
    EXPECT_EQ(run_program(kCommandPath, {"ingest", "--store", name, feed}, milliseconds(30000),
                          error_path),
              1)
        << name;
    const std::string error = read_text(error_path);
    EXPECT_NE(error.find(name + ": another writer holds the store: process " +
                         std::to_string(serve.pid()) + " (started "),
              std::string::npos)
        << error;
    EXPECT_EQ(std::to_string(fs::file_size(store)), size_before) << name << ": nothing written";
  }
  // The server goes on writing after the refusals.
  const std::uint64_t acknowledged = ingest_over_http(
      "Dune|directed_by|Denis Villeneuve|work|person|source_id=guide|evidence_family_id=guide\n");
  ASSERT_EQ(serve.terminate(), 0) << serve.log();

  for (const std::string& name : {store, symlink, hard_link}) {
    std::unique_ptr<StoreFile> reader;
    StoreFileReport report;
    ASSERT_TRUE(StoreFile::open(name, {}, &reader, &report).is_ok()) << name;
    EXPECT_EQ(reader->db().snapshot(), acknowledged) << name;
    // Three batches: the seed, the first HTTP ingest and the last one. The refused ingests added
    // none.
    EXPECT_EQ(report.batches, 3U) << name;
    EXPECT_EQ(report.dropped_bytes, 0U) << name;
  }
  // With the server gone, the same command through the link may write.
  EXPECT_EQ(run_program(kCommandPath, {"ingest", "--store", symlink, feed}, milliseconds(30000)),
            0);
}

// A whole last batch that fails its checksum is cut off like a torn write
// when the server opens the store, and the server says so: in its log and
// in GET /v1/stats.
TEST(Serve, ADamagedLastBatchIsToldInTheLogAndTheStats) {
  TempDir dir;
  const std::string store = dir.file("films.tsdb");
  make_store(store, kSeedFeed);
  {
    std::unique_ptr<StoreFile> writer;
    StoreFileReport report;
    ASSERT_TRUE(StoreFile::open(store, {.writer = true}, &writer, &report).is_ok());
    FeedIngestReport ingested;
    ASSERT_TRUE(ingest_feed_text(writer->db(), PredicateCatalog::with_core_relations(), kLaterFeed,
                                 {.format = "pipe", .source = "later"}, &ingested)
                    .is_ok());
    ASSERT_TRUE(writer->flush().is_ok());
  }
  std::string bytes = read_text(store);
  // Flipping the lowest bit of the file's last byte spoils the checksum of the last batch, the one
  // just flushed.
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  // Written back in binary mode, truncating, so the file keeps its length and only that byte
  // differs.
  std::ofstream(store, std::ios::binary | std::ios::trunc) << bytes;

  std::ostringstream log;
  Running running = start_server(store, &log);
  ASSERT_TRUE(running.server);
  // The server opens the store, cuts off the damaged batch and reports one note.
  const json notes = stats_of(running.port)["store_notes"];
  ASSERT_EQ(notes.size(), 1U) << notes;
  const std::string note = notes[0];
  EXPECT_TRUE(note.starts_with(store + ": byte ")) << note;
  EXPECT_NE(note.find(": cut off a torn or corrupt last batch (batch checksum mismatch): "),
            std::string::npos)
      << note;
  // The same note appears in the log, after the command's prefix.
  EXPECT_NE(log.str().find("tessarin serve: " + note + "\n"), std::string::npos) << log.str();
  ASSERT_TRUE(running.server->stop().is_ok());
}

// Requests sent one after another on one connection, before any reply has
// come back, are all answered, in the order they were sent.
TEST(Serve, PipelinedRequestsAreAnsweredInOrder) {
  SeededServer served;
  Running& running = served.running;
  ASSERT_TRUE(running.server);
  const std::string ask = alien_ask();
  RawConnection connection(running.port);
  // All four requests in one send. Only the last asks to close, so the server keeps the connection
  // open until it has answered all four.
  ASSERT_TRUE(
      connection.send("GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      "POST /v1/ask HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                      std::to_string(ask.size()) + "\r\n\r\n" + ask +
                      "GET /v1/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      "GET /v1/stats HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  // Each receive takes the next response, starting from the bytes the one before left in
  // `pending_`.
  const RawConnection::Response health = connection.receive();
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json::parse(health.body, nullptr, false), json({{"status", "ok"}}));
  const RawConnection::Response answer = connection.receive();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::unique_ptr<StoreFile> reader = read_store(served.store);
  ASSERT_TRUE(reader);
  AskRequest request;
  request.question = "Who directed Alien?";
  request.as_of = kAsOf;
  EXPECT_EQ(json::parse(answer.body, nullptr, false),
            direct_answer(reader->db(), request, reader->db().snapshot()));
  // A 404 for one request does not end the connection or the ones after it.
  EXPECT_EQ(connection.receive().status, 404);
  const RawConnection::Response stats = connection.receive();
  EXPECT_EQ(stats.status, 200);
  EXPECT_TRUE(json::parse(stats.body, nullptr, false).contains("requests_served")) << stats.body;
  // The last request's Connection: close ends the connection.
  EXPECT_TRUE(connection.closed_by_server());
  ASSERT_TRUE(running.server->stop().is_ok());
}

// Every wait has its deadline: a connection that sends nothing is closed once
// idle, a kept-alive connection too; a request that does not arrive whole in
// time is answered 408, however steadily its bytes trickle in. Meanwhile
// none of them holds the one worker: another client is answered.
TEST(Serve, IdleAndSlowConnectionsMeetTheirDeadlinesAndHoldNoWorker) {
  ServeOptions options;
  // One worker and short deadlines: 300 ms idle, 1 s for a whole request.
  options.threads = 1;
  options.idle_timeout = milliseconds(300);
  options.request_timeout = milliseconds(1000);
  SeededServer served(options);
  Running& running = served.running;
  ASSERT_TRUE(running.server);
  const std::string ask = alien_ask();
  const std::string kept_alive =
      "POST /v1/ask HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(ask.size()) +
      "\r\n\r\n" + ask;

  // `silent` never sends. `kept` gets one answer and, without Connection: close, stays open.
  // `slow` sends one byte.
  RawConnection silent(running.port);
  RawConnection kept(running.port);
  ASSERT_TRUE(kept.send(kept_alive));
  EXPECT_EQ(kept.receive().status, 200);
  RawConnection slow(running.port);
  const std::string whole = post("/v1/ask", ask);
  ASSERT_TRUE(slow.send(whole.substr(0, 1)));
  // Answered while the three are open, so none of them holds the only worker.
  EXPECT_EQ(round_trip(running.port, post("/v1/ask", ask)).status, 200) << "another client";
  // Both wait for the server's close, at most the socket's 10 s time-out each.
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(kept.closed_by_server());

  // A byte every 100 ms for 1.5 s: a sixth of the request, past its
  // deadline.
  for (std::size_t i = 1; i < 16; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    if (!slow.send(whole.substr(i, 1))) {
      break;
    }
  }
  const RawConnection::Response late = slow.receive();
  EXPECT_EQ(late.status, 408) << late.body;
  EXPECT_EQ(json::parse(late.body, nullptr, false)["status"], 408) << late.body;
  EXPECT_TRUE(slow.closed_by_server());
  ASSERT_TRUE(running.server->stop().is_ok());
  // The timed-out request logs once, with "-" for method and path.
  EXPECT_EQ(access_lines(served.log.str(), "-", "-", 408), 1U) << served.log.str();
}

// At the connection limit, the connection that has waited longest for a
// request makes room for a new one; when every connection is busy with a
// request, a new one is answered 503 at once, before it sends a byte, and
// the busy ones are still served.
TEST(Serve, TheConnectionLimitRefusesAtOnceWith503) {
  ServeOptions options;
  // Room for two connections.
  options.max_connections = 2;
  SeededServer served(options);
  Running& running = served.running;
  ASSERT_TRUE(running.server);
  const std::string health_start = "GET /v1/health HTTP/1.1\r\n";
  const std::string health_end = "Host: localhost\r\n\r\n";

  RawConnection oldest(running.port);
  RawConnection second(running.port);
  RawConnection third(running.port);
  // The third connection evicted the oldest, the one that had waited longest for a request.
  EXPECT_TRUE(oldest.closed_by_server()) << "made room";
  ASSERT_TRUE(third.send(health_start + health_end));
  EXPECT_EQ(third.receive().status, 200);

  // Both open connections busy with a request that has not arrived whole.
  ASSERT_TRUE(second.send(health_start));
  ASSERT_TRUE(third.send(health_start));
  // Gives the server time to read those partial requests before the next connection arrives.
  std::this_thread::sleep_for(milliseconds(200));
  RawConnection refused(running.port);
  // The refused connection sends nothing and still gets a 503, closed at once.
  const RawConnection::Response busy = refused.receive();
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(json::parse(busy.body, nullptr, false)["status"], 503) << busy.body;
  EXPECT_NE(busy.head.find("\r\nConnection: close"), std::string::npos) << busy.head;
  EXPECT_TRUE(refused.closed_by_server());

  // The busy connections finish their requests and are still answered.
  for (RawConnection* connection : {&second, &third}) {
    ASSERT_TRUE(connection->send(health_end));
    EXPECT_EQ(connection->receive().status, 200);
  }
  ASSERT_TRUE(running.server->stop().is_ok());
  EXPECT_EQ(access_lines(served.log.str(), "-", "-", 503), 1U) << served.log.str();
}

// The bounded load test: 200 connections that send nothing and 8 that send
// their request a byte at a time, all open together. Health still answers
// within 100 ms, the liveness probe finds the server healthy, and an ask
// takes at most twice as long as on a quiet server (give or take the
// scheduler's few milliseconds).
TEST(ServeLoad, IdleAndTricklingConnectionsSilenceNothing) {
  if (*kProbePath == '\0') {
    GTEST_SKIP() << "liveness_probe is not built";
  }
  constexpr std::size_t kIdle = 200;
  constexpr std::size_t kTrickling = 8;
  SeededServer served;
  Running& running = served.running;
  ASSERT_TRUE(running.server);
  const std::string ask = post("/v1/ask", alien_ask());
  using Seconds = std::chrono::duration<double>;
  // The median of seven asks, each on a connection of its own.
  const auto ask_time = [&] {
    // Seven timed asks, sorted. times[3] is the median, so one outlier cannot move it.
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(round_trip(running.port, ask).status, 200);
      times.push_back(Seconds(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const double quiet = ask_time();

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>(running.port));
  }
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (std::size_t i = 0; i < kTrickling; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(running.port));
  }
  std::atomic<bool> done{false};
  // Each round sends the next byte to all eight connections, then sleeps 250 ms, so no request
  // completes during the test. Send results are ignored.
  std::thread trickle([&] {
    for (std::size_t byte = 0; !done.load() && byte < ask.size(); ++byte) {
      for (const auto& connection : trickling) {
        (void)connection->send(ask.substr(byte, 1));
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
  });
  // Waits up to 400 × 5 ms for the server to count all 208 connections.
  for (int i = 0; i < 400 && stats_of(running.port)["connections"] < kIdle + kTrickling; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GE(stats_of(running.port)["connections"], kIdle + kTrickling);

  double slowest_health = 0;
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(round_trip(running.port, request("GET", "/v1/health")).status, 200);
    slowest_health =
        std::max(slowest_health, Seconds(std::chrono::steady_clock::now() - started).count());
  }
  // The slowest of 20 health requests must take under 100 ms while the idle and trickling
  // connections are open.
  EXPECT_LT(slowest_health, 0.100);
  EXPECT_EQ(probe(running.port), 0);
  const double loaded = ask_time();
  // Starvation shows as seconds; a quiet ask in an optimised build takes
  // about a millisecond, where the scheduler of a busy two-core machine
  // alone can double it. Five milliseconds of slack keep the bound about the
  // server.
  EXPECT_LE(loaded, 2 * quiet + 0.005) << "quiet " << quiet << " s";
  std::printf(
      "ask %.1f ms quiet, %.1f ms among %zu idle and %zu trickling connections; "
      "slowest health %.1f ms\n",
      quiet * 1e3, loaded * 1e3, kIdle, kTrickling, slowest_health * 1e3);

  // The thread checks `done` before each byte, so it ends within one 250 ms sleep. It must be
  // joined before it is destroyed, because destroying a joinable std::thread calls std::terminate.
  done = true;
  trickle.join();
  ASSERT_TRUE(running.server->stop().is_ok());
}

}  // namespace
}  // namespace tessarin::tools
