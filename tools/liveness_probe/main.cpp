// liveness_probe [host [port]]
//
// Health check for containers and scripts: asks the database server's health
// endpoint over one TCP connection and exits 0 only when the reply begins with
// "HTTP/1.1 200"; every other outcome exits 1. It prints nothing.
//
//   host  IPv4 address in dotted-decimal form (default 127.0.0.1); names are
//         never resolved, so a probe cannot hang on a name service.
//   port  whole base-10 number in 1..65535 (default 8080); leading blanks and
//         a sign are accepted. Anything else exits 1 before any socket opens.
//
// Further arguments are ignored. The send and the read are each bounded by a
// 3-second time-out, so a server that accepts but never answers still gives an
// answer in about 3 seconds. A server that closes or resets the connection
// early is a failure like any other: the probe ignores SIGPIPE, so it never
// ends by a signal.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

constexpr int kHealthy = 0;
constexpr int kUnhealthy = 1;

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr std::uint16_t kDefaultPort = 8080;

// The Host header always names the loopback interface, whatever address is
// probed: the probe knows the server only by its address.
constexpr std::string_view kRequest =
    "GET /v1/health HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Connection: close\r\n"
    "\r\n";

constexpr std::string_view kHealthyStatus = "HTTP/1.1 200";

constexpr int kTimeoutSeconds = 3;
constexpr std::size_t kReplyLimit = 511;

// A port that is not one whole base-10 number in 1..65535 is refused rather
// than cut to 16 bits, which would probe some unrelated port.
std::optional<std::uint16_t> parse_port(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

int close_and_report(int fd, int status) {
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A server that closes and resets the connection before the request is
  // written makes that write raise SIGPIPE, whose default action would end
  // the probe with status 141 instead of 1. Ignored, the signal becomes an
  // EPIPE result of the write, which the short-write check reports.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

  const char* host = argc > 1 ? argv[1] : kDefaultHost;
  std::uint16_t port = kDefaultPort;
  if (argc > 2) {
    const std::optional<std::uint16_t> parsed = parse_port(argv[2]);
    if (!parsed) {
      return kUnhealthy;
    }
    port = *parsed;
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return kUnhealthy;
  }

  // Failures here are not examined: without the time-outs the probe still
  // works, it only waits as long as the system lets it.
  const timeval timeout{.tv_sec = kTimeoutSeconds, .tv_usec = 0};
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout));

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    return close_and_report(fd, kUnhealthy);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return close_and_report(fd, kUnhealthy);
  }

  const ssize_t sent = ::write(fd, kRequest.data(), kRequest.size());
  if (sent != static_cast<ssize_t>(kRequest.size())) {
    return close_and_report(fd, kUnhealthy);
  }

  // One read only: a server that is alive sends its status line at once.
  char reply[kReplyLimit + 1] = {};
  const ssize_t received = ::read(fd, reply, kReplyLimit);
  ::close(fd);
  if (received <= 0) {
    return kUnhealthy;
  }
  const std::string_view answer(reply, static_cast<std::size_t>(received));
  return answer.starts_with(kHealthyStatus) ? kHealthy : kUnhealthy;
}
