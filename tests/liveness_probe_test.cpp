// The built liveness_probe program against small servers inside the test.
// Every server listens on 127.0.0.1 only, serves at most one connection, and
// gives up by itself within a few seconds; every probe run is killed if it
// outlives a generous deadline. A server that must act between the probe's
// connect and its write holds the probe there by tracing its system calls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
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
  int signal = 0;        // the signal that ended it, if one did
  std::string output;    // everything it wrote to stdout and stderr
  milliseconds elapsed{0};
};

std::vector<char*> probe_argv(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kProbePath));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// Waits for `child` to end, killing it once `deadline` has passed, and
// records how it ended and what it wrote to `output_fd`, which it closes.
void finish_run(pid_t child, int output_fd, Clock::time_point start, Clock::time_point deadline,
                ProbeRun* run) {
  int wait_status = 0;
  while (::waitpid(child, &wait_status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &wait_status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  run->elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  if (WIFEXITED(wait_status)) {
    run->exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    run->signal = WTERMSIG(wait_status);
  }
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(output_fd, buffer, sizeof buffer)) > 0) {
    run->output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output_fd);
}

// Runs the probe with `arguments` and waits for it, killing it after 10 s.
ProbeRun run_probe(const std::vector<std::string>& arguments) {
  ProbeRun run;
  int output[2];
  if (::pipe(output) != 0) {
    return run;
  }
  std::vector<char*> argv = probe_argv(arguments);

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
  finish_run(child, output[0], start, start + milliseconds(10000), &run);
  return run;
}

constexpr int kTracingRefused = 126;

// Runs the probe under ptrace and holds it just after its `connect` has
// returned, runs `before_request` while the connection stands but nothing has
// been written, then lets the probe go on untraced and waits for it as
// run_probe does. Empty when this system does not let a test trace its child.
std::optional<ProbeRun> run_probe_held_after_connect(const std::vector<std::string>& arguments,
                                                     const std::function<void()>& before_request) {
  ProbeRun run;
  int output[2];
  if (::pipe(output) != 0) {
    return run;
  }
  std::vector<char*> argv = probe_argv(arguments);
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      ::_exit(kTracingRefused);
    }
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    ::raise(SIGSTOP);
    ::execv(kProbePath, argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  if (child < 0) {
    ::close(output[0]);
    return run;
  }

  // Steps from system call to system call until the exit from `connect`.
  const Clock::time_point deadline = start + milliseconds(10000);
  bool options_set = false;
  bool in_connect = false;
  bool held = false;
  bool unsupported = false;  // the kernel cannot describe a system call stop
  while (!held && !unsupported && Clock::now() < deadline) {
    int status = 0;
    const pid_t waited = ::waitpid(child, &status, WNOHANG);
    if (waited == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    if (waited < 0 || !WIFSTOPPED(status)) {
      break;  // ended before its connect returned
    }
    int deliver = 0;
    if (!options_set) {
      // The first stop is the child's own SIGSTOP, before exec.
      const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
      ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options));
      options_set = true;
    } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <=
          0) {
        unsupported = true;
        ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
        break;
      }
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        in_connect = info.entry.nr == SYS_connect;
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && in_connect) {
        held = true;
        continue;
      }
    } else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      deliver = WSTOPSIG(status);  // a signal of the probe's own
    }
    ::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  if (held) {
    before_request();
    // Loopback delivers at once; the pause only makes sure the probe's socket
    // has taken in whatever the server sent before the probe writes.
    std::this_thread::sleep_for(milliseconds(100));
    ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
  }
  finish_run(child, output[0], start, deadline, &run);
  if (run.exit_status == kTracingRefused || unsupported) {
    return std::nullopt;
  }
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

// A server that accepts and then closes, resets, or closes and resets the
// connection before the request arrives. The last makes the probe's write
// raise SIGPIPE, which must not end the probe: every failure exits 1.
TEST_F(LivenessProbe, ServerThatClosesOrResetsBeforeTheRequestIsUnhealthy) {
  struct Case {
    const char* name;
    bool close_sending_side;  // a FIN first
    bool reset;               // then an RST instead of an orderly close
  };
  for (const Case& c : {Case{"closes", true, false}, Case{"resets", false, true},
                        Case{"closes, then resets", true, true}}) {
    const LoopbackSocket listener;
    ASSERT_TRUE(listener.ok()) << c.name;
    bool accepted = false;
    const std::optional<ProbeRun> run =
        run_probe_held_after_connect({"127.0.0.1", listener.port_text()}, [&] {
          const int connection = ::accept(listener.fd(), nullptr, nullptr);
          if (connection < 0) {
            return;
          }
          accepted = true;
          if (c.close_sending_side) {
            ::shutdown(connection, SHUT_WR);
          }
          if (c.reset) {
            const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
          }
          ::close(connection);
        });
    if (!run.has_value()) {
      GTEST_SKIP() << "this system does not let a test trace its child";
    }
    EXPECT_TRUE(accepted) << c.name;
    EXPECT_EQ(run->signal, 0) << c.name;
    EXPECT_EQ(run->exit_status, 1) << c.name;
    EXPECT_EQ(run->output, "") << c.name;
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
