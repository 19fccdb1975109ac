#include "store_file/writer_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "store_file/format.h"
#include "tessarin/os_files.h"

namespace tessarin::host_internal {

namespace {

struct LockHolder {
  std::uint64_t pid = 0;
  std::optional<std::uint64_t> start_time;  // nanoseconds since the epoch
};

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

std::string describe(const LockHolder& holder) {
  std::string text = "process " + std::to_string(holder.pid);
  if (!holder.start_time) {
    return text + " (start time unknown)";
  }
  const auto seconds = static_cast<std::time_t>(*holder.start_time / 1'000'000'000);
  std::tm utc{};
  char when[32] = {};
  if (::gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return text + " (started " + std::to_string(*holder.start_time) + " ns after the epoch)";
  }
  return text + " (started " + when + ")";
}

// The process that holds the flock on the file behind `fd`, for the refusal.
// The system lists every lock in /proc/locks, one a line, as in
//   "3: FLOCK  ADVISORY  WRITE 4242 08:01:1835021 0 EOF"
// with the file's device (major and minor, in hex) and inode. A holder the
// system does not name, or names as process 0 (one outside this process's
// view of process ids), is an unknown process: pid 0 names no process.
std::optional<LockHolder> lock_holder(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::nullopt;
  }
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number;
    std::string type;
    std::string advisory;
    std::string access;
    std::string pid;
    std::string file;
    fields >> number >> type;
    if (type == "->") {
      continue;  // a process waiting for the lock, not holding it
    }
    fields >> advisory >> access >> pid >> file;
    if (type != "FLOCK" || access != "WRITE" || file != device) {
      continue;
    }
    const std::optional<std::uint64_t> holder = parse_decimal(pid);
    if (!holder || *holder == 0) {
      return std::nullopt;
    }
    return LockHolder{.pid = *holder, .start_time = platform::process_start_time(*holder)};
  }
  return std::nullopt;
}

}  // namespace

std::string lock_holder_text(int fd) {
  const std::optional<LockHolder> holder = lock_holder(fd);
  return holder ? describe(*holder) : std::string();
}

Status lock_store(const std::string& path, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return Status::ok();
  }
  const int error_number = errno;
  if (error_number != EWOULDBLOCK) {
    return system_error(path, 0, "cannot lock the store", error_number);
  }
  const std::optional<LockHolder> holder = lock_holder(fd);
  return Status::already_exists(path + ": another writer holds the store: " +
                                (holder ? describe(*holder) : std::string("an unknown process")));
}

}  // namespace tessarin::host_internal
