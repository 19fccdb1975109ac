#include "tessarin/os_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

namespace tessarin::platform {
namespace {

// Every system failure becomes "<context>: <strerror text>". Callers read
// errno directly after the failing call and pass it here, because anything
// that runs in between (a close, an allocation) may overwrite it.
Status posix_error(std::string_view context, int error_number) {
  std::string message(context);
  message += ": ";
  message += std::strerror(error_number);
  return Status::io_error(std::move(message));
}

// Descriptors travel as 64-bit values but the system takes an int. Handing
// over a wider value would truncate it onto some other, possibly open,
// descriptor, so such values are refused as the system refuses any invalid
// descriptor.
bool fits_descriptor(std::int64_t fd) {
  return fd >= std::numeric_limits<int>::min() && fd <= std::numeric_limits<int>::max();
}

constexpr mode_t kNewFileMode = 0644;

constexpr std::string_view kNoProgress = "write failed: 0 bytes written";

// Parses a whole field of ASCII digits: no sign, no blanks, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Status open_append(const std::filesystem::path& path, std::int64_t* out) {
  if (out == nullptr) {
    return Status::invalid_argument("out file handle cannot be null");
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, kNewFileMode);
  if (fd < 0) {
    return posix_error("open append failed", errno);
  }
  *out = fd;
  return Status::ok();
}

Status write_all(std::int64_t fd, const void* data, std::uint64_t length) {
  if (length == 0) {
    return Status::ok();
  }
  if (!fits_descriptor(fd)) {
    return posix_error("write failed", EBADF);
  }
  const char* next = static_cast<const char*>(data);
  std::uint64_t remaining = length;
  while (remaining > 0) {
    // A request above the largest ssize_t has no defined result; longer
    // lengths go in several calls.
    constexpr auto kMaxRequest = static_cast<std::uint64_t>(std::numeric_limits<ssize_t>::max());
    const auto request = static_cast<std::size_t>(std::min(remaining, kMaxRequest));
    const ssize_t written = ::write(static_cast<int>(fd), next, request);
    if (written < 0) {
      return posix_error("write failed", errno);
    }
    if (written == 0) {
      // Nothing moved and nothing failed: asking again would spin forever.
      return Status::io_error(std::string(kNoProgress));
    }
    next += written;
    remaining -= static_cast<std::uint64_t>(written);  // written in [1, request]
  }
  return Status::ok();
}

Status flush(std::int64_t fd) {
  if (!fits_descriptor(fd)) {
    return posix_error("fsync failed", EBADF);
  }
  if (::fsync(static_cast<int>(fd)) != 0) {
    return posix_error("fsync failed", errno);
  }
  return Status::ok();
}

Status flush_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return posix_error("open for flush failed", errno);
  }
  const int synced = ::fsync(fd);
  const int sync_error = errno;
  const int closed = ::close(fd);
  const int close_error = errno;
  if (synced != 0) {
    return posix_error("fsync path failed", sync_error);
  }
  if (closed != 0) {
    return posix_error("close flushed path failed", close_error);
  }
  return Status::ok();
}

Status truncate_and_flush(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kNewFileMode);
  if (fd < 0) {
    return posix_error("open for truncate failed", errno);
  }
  const int synced = ::fsync(fd);
  const int sync_error = errno;
  ::close(fd);
  if (synced != 0) {
    return posix_error("fsync truncated file failed", sync_error);
  }
  return Status::ok();
}

Status create_file_exclusive(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, kNewFileMode);
  if (fd < 0) {
    const int open_error = errno;
    if (open_error == EEXIST) {
      return Status::already_exists("file already exists: " + path.native());
    }
    return posix_error("exclusive create failed", open_error);
  }
  Status status;
  try {
    status = write_all(fd, content.data(), content.size());
    if (status.is_ok()) {
      status = flush(fd);
    }
  } catch (...) {
    // Only building a failure message can throw (memory exhaustion); the
    // descriptor and the half-written file must not outlive it.
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0 && status.is_ok()) {
    status = posix_error("close exclusive file failed", errno);
  }
  if (!status.is_ok()) {
    // A reader must never find a file that exists but lacks part of its
    // content. If the removal fails too, the first failure is still the one
    // worth reporting.
    ::unlink(path.c_str());
  }
  return status;
}

Status durable_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The content goes to disk before the name moves: otherwise a crash after
  // the rename could leave `to` naming a file whose data never arrived.
  Status status = flush_path(from);
  if (!status.is_ok()) {
    return status;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return posix_error("atomic replace failed", errno);
  }
  // The rename only changed a directory entry; until that directory is
  // synced, a power failure may bring back the old entry or lose the new one.
  // A bare file name lives in the current directory.
  std::filesystem::path parent = to.parent_path();
  if (parent.empty()) {
    parent = ".";
  }
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) {
    return posix_error("open parent directory failed", errno);
  }
  const int synced = ::fsync(dir_fd);
  const int sync_error = errno;
  ::close(dir_fd);
  if (synced != 0) {
    return posix_error("fsync parent directory failed", sync_error);
  }
  return Status::ok();
}

void close_file(std::int64_t fd) {
  if (fd == kNoFile || !fits_descriptor(fd)) {
    return;
  }
  ::close(static_cast<int>(fd));
}

std::int64_t current_pid() {
  return static_cast<std::int64_t>(::getpid());
}

bool process_is_alive(std::uint64_t pid) {
  if (pid == 0 || pid == 1) {
    return true;
  }
  // A wider id would wrap to a negative pid_t, which `kill` reads as a
  // process group, or as every process for -1; no process has such an id.
  if (pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), 0) == 0) {
    return true;
  }
  // EPERM and the like: the process exists but belongs to someone else.
  return errno != ESRCH;
}

namespace {

// The start of the process whose stat file is `stat_path`.
std::optional<std::uint64_t> start_time_of(const std::string& stat_path) {
  std::ifstream self_stat(stat_path);
  std::ifstream system_stat("/proc/stat");
  if (!self_stat.is_open() || !system_stat.is_open()) {
    return std::nullopt;
  }

  // The command name sits in parentheses and may itself hold blanks and
  // parentheses, so fields are counted only after the last ')'.
  std::string line;
  if (!std::getline(self_stat, line)) {
    return std::nullopt;
  }
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t fields_begin = name_end + 2;  // past ") "
  std::istringstream fields(fields_begin < line.size() ? line.substr(fields_begin) : std::string());
  // The 20th field after the name is field 22 of the line: start time in
  // clock ticks since boot.
  std::string field;
  for (int index = 0; index < 20; ++index) {
    if (!(fields >> field)) {
      return std::nullopt;
    }
  }
  const std::optional<std::uint64_t> start_ticks = parse_unsigned(field);
  if (!start_ticks) {
    return std::nullopt;
  }

  std::optional<std::uint64_t> boot_seconds;
  while (std::getline(system_stat, line)) {
    if (line.starts_with("btime ")) {
      boot_seconds = parse_unsigned(std::string_view(line).substr(6));
      break;
    }
  }
  if (!boot_seconds || *boot_seconds == 0) {
    return std::nullopt;
  }

  const long tick_rate = ::sysconf(_SC_CLK_TCK);
  if (tick_rate <= 0) {
    return std::nullopt;
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  // [0, 1.85e28]: beyond 2^64 the conversion to an integer is undefined, and a
  // wrapped sum would be a wrong instant rather than an unknown one.
  const double since_boot =
      static_cast<double>(*start_ticks) / static_cast<double>(tick_rate) * 1e9;
  if (!(since_boot < 18446744073709551616.0)) {
    return std::nullopt;
  }
  const auto since_boot_ns = static_cast<std::uint64_t>(since_boot);  // truncated
  if (*boot_seconds > kMax / kNanosPerSecond) {
    return std::nullopt;
  }
  const std::uint64_t boot_ns = *boot_seconds * kNanosPerSecond;
  if (since_boot_ns > kMax - boot_ns) {
    return std::nullopt;
  }
  return boot_ns + since_boot_ns;
}

}  // namespace

std::optional<std::uint64_t> current_process_start_time() {
  return start_time_of("/proc/self/stat");
}

std::optional<std::uint64_t> process_start_time(std::uint64_t pid) {
  return start_time_of("/proc/" + std::to_string(pid) + "/stat");
}

}  // namespace tessarin::platform
