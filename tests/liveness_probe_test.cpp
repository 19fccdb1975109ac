// The built liveness_probe program against small servers inside the test.
// Every server listens on 127.0.0.1 only, serves at most one connection, and
// gives up by itself within a few seconds; every probe run is killed if it
// outlives a generous deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifdef TESSARIN_LIVENESS_PROBE_PATH
constexpr const char* kProbePath = TESSARIN_LIVENESS_PROBE_PATH;
#else
constexpr const char* kProbePath = "";  // not built: every test skips
#endif

constexpr const char* kExpectedRequest =
    "GET /v1/health HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Connection: close\r\n"
    "\r\n";

// A TCP socket bound to 127.0.0.1; listening unless asked not to. A bound
// socket that does not listen reserves a port on which every connection is
// refused.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(std::uint16_t port = 0, bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
      return;
    }
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd_, 4) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  // Whether a connection waits to be accepted. Once a probe has exited, any
  // connection it made has completed its handshake and waits here.
  bool has_pending_connection() const {
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What a server sends after it has read the request: chunks, each after a
// pause, then either an immediate close or a wait for the client to close.
struct Reply {
  std::vector<std::pair<milliseconds, std::string>> chunks;
  bool wait_for_client_close = false;
};

bool readable_within(int fd, milliseconds timeout) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

// Accepts one connection on its own thread, records the request bytes and
// plays its reply. Every wait is bounded, so the thread always ends.
class OneShotServer {
 public:
  explicit OneShotServer(Reply reply, std::uint16_t port = 0)
      : socket_(port), reply_(std::move(reply)) {
    if (socket_.ok()) {
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~OneShotServer() { join(); }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  bool ok() const { return socket_.ok(); }
  std::string port_text() const { return socket_.port_text(); }

  // The bytes received before the reply; waits for the server to finish.
  const std::string& request() {
    join();
    return request_;
  }

 private:
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void serve() {
    if (!readable_within(socket_.fd(), milliseconds(8000))) {
      return;
    }
    const int connection = ::accept(socket_.fd(), nullptr, nullptr);
    if (connection < 0) {
      return;
    }
    char buffer[1024];
    while (request_.find("\r\n\r\n") == std::string::npos && request_.size() < 4096 &&
           readable_within(connection, milliseconds(3000))) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    for (const auto& [pause, bytes] : reply_.chunks) {
      std::this_thread::sleep_for(pause);
      ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (reply_.wait_for_client_close) {
      // The client closes after its time-out; its close makes the socket
      // readable with end of file.
      readable_within(connection, milliseconds(8000));
    }
    ::close(connection);
  }

  LoopbackSocket socket_;
  Reply reply_;
  std::thread thread_;
  std::string request_;
};

struct ProbeRun {
  int exit_status = -1;  // -1 when the probe did not exit normally
  std::string output;    // everything it wrote to stdout and stderr
  milliseconds elapsed{0};
};

// Runs the probe with `arguments` and waits for it, killing it after 10 s.
ProbeRun run_probe(const std::vector<std::string>& arguments) {
  ProbeRun run;
  int output[2];
  if (::pipe(output) != 0) {
    return run;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kProbePath));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  const Clock::time_point start = Clock::now();
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, kProbePath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  if (spawned != 0) {
    ::close(output[0]);
    return run;
  }

  int wait_status = 0;
  while (::waitpid(child, &wait_status, WNOHANG) == 0) {
    if (Clock::now() - start > milliseconds(10000)) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &wait_status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  run.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  if (WIFEXITED(wait_status)) {
    run.exit_status = WEXITSTATUS(wait_status);
  }
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  return run;
}

class LivenessProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kProbePath[0] == '\0') {
      GTEST_SKIP() << "the probe program is not built";
    }
  }
};

TEST_F(LivenessProbe, ExitsZeroOnlyWhenTheReplyBeginsWithTheHealthyStatusLine) {
  struct Case {
    std::string name;
    Reply reply;
    int expected;
  };
  const auto at_once = [](std::string bytes) {
    return Reply{.chunks = {{milliseconds(0), std::move(bytes)}}};
  };
  const std::vector<Case> cases = {
      {"200", at_once("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), 0},
      {"status line alone", at_once("HTTP/1.1 200"), 0},
      {"longer than one read", at_once("HTTP/1.1 200 OK\r\n" + std::string(2000, 'x')), 0},
      {"503", at_once("HTTP/1.1 503 Service Unavailable\r\n\r\n"), 1},
      {"HTTP/1.0 200", at_once("HTTP/1.0 200 OK\r\n\r\n"), 1},
      {"lower case", at_once("http/1.1 200 OK\r\n\r\n"), 1},
      {"200 after other bytes", at_once("\r\nHTTP/1.1 200 OK\r\n\r\n"), 1},
      {"200 after another reply",
       at_once("HTTP/1.1 503 Service Unavailable\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"), 1},
      {"first read shorter than the status line",
       Reply{.chunks = {{milliseconds(0), "HTTP/1.1"}, {milliseconds(500), " 200 OK\r\n\r\n"}}}, 1},
      {"closed without a reply", Reply{}, 1},
  };
  for (const Case& c : cases) {
    OneShotServer server(c.reply);
    ASSERT_TRUE(server.ok()) << c.name;
    const ProbeRun run = run_probe({"127.0.0.1", server.port_text()});
    EXPECT_EQ(run.exit_status, c.expected) << c.name;
    EXPECT_EQ(run.output, "") << c.name;
    EXPECT_EQ(server.request(), kExpectedRequest) << c.name;
  }
}

TEST_F(LivenessProbe, GivesUpOnASilentServerAfterItsTimeOut) {
  OneShotServer server(Reply{.wait_for_client_close = true});
  ASSERT_TRUE(server.ok());
  const ProbeRun run = run_probe({"127.0.0.1", server.port_text(), "ignored", "arguments"});
  EXPECT_EQ(run.exit_status, 1);
  // The read time-out is 3 s: the probe neither gives up early nor hangs.
  EXPECT_GE(run.elapsed, milliseconds(2500));
  EXPECT_LT(run.elapsed, milliseconds(6000));
  EXPECT_EQ(server.request(), kExpectedRequest);
}

TEST_F(LivenessProbe, NothingListeningIsUnhealthy) {
  const LoopbackSocket refusing(0, /*listening=*/false);
  ASSERT_TRUE(refusing.ok());
  EXPECT_EQ(run_probe({"127.0.0.1", refusing.port_text()}).exit_status, 1);
}

TEST_F(LivenessProbe, HostMustBeADottedDecimalAddress) {
  const LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  for (const std::string host : {"localhost", "127.0.0.1.", "127.1", "::1", ""}) {
    EXPECT_EQ(run_probe({host, listener.port_text()}).exit_status, 1) << host;
    EXPECT_FALSE(listener.has_pending_connection()) << host;
  }
}

TEST_F(LivenessProbe, BadPortEndsBeforeAnyConnection) {
  const LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener.port();
  const std::string text = listener.port_text();
  // Several of these would reach the listener if read loosely: a leading
  // number with junk behind it, or a value cut to 16 bits.
  const std::vector<std::string> ports = {
      text + "x",
      text + ".0",
      text + " ",
      std::to_string(port + 65536),
      std::to_string(port + 4294967296LL),
      "-" + std::to_string(65536 - port),
      "0x" + text,
      "",
      " ",
      "+",
      "0",
      "65536",
      "-1",
      "99999999999999999999",
  };
  for (const std::string& bad : ports) {
    EXPECT_EQ(run_probe({"127.0.0.1", bad}).exit_status, 1) << '"' << bad << '"';
    EXPECT_FALSE(listener.has_pending_connection()) << '"' << bad << '"';
  }
}

TEST_F(LivenessProbe, PortAcceptsLeadingBlanksASignAndLeadingZeros) {
  for (const std::string prefix : {"+", " ", "\t+", "000"}) {
    OneShotServer server(Reply{.chunks = {{milliseconds(0), "HTTP/1.1 200 OK\r\n\r\n"}}});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(run_probe({"127.0.0.1", prefix + server.port_text()}).exit_status, 0)
        << '"' << prefix << '"';
    EXPECT_EQ(server.request(), kExpectedRequest) << '"' << prefix << '"';
  }
}

TEST_F(LivenessProbe, DefaultsToPort8080OnTheLoopbackAddress) {
  const std::vector<std::vector<std::string>> invocations = {{}, {"127.0.0.1"}};
  for (const std::vector<std::string>& arguments : invocations) {
    OneShotServer server(Reply{.chunks = {{milliseconds(0), "HTTP/1.1 200 OK\r\n\r\n"}}}, 8080);
    if (!server.ok()) {
      GTEST_SKIP() << "port 8080 is taken on this machine";
    }
    EXPECT_EQ(run_probe(arguments).exit_status, 0) << arguments.size() << " arguments";
    EXPECT_EQ(server.request(), kExpectedRequest) << arguments.size() << " arguments";
  }
}

}  // namespace
