/*
 * Opens, sizes, reads, creates and rewrites the header of the store file with POSIX calls, and
 * turns each failure into a Status that names the path and a byte offset through the message
 * helpers of format.cpp. open_store_file checks the name with stat before opening it and the
 * descriptor with fstat after, so both a refused kind of file and a name that vanishes or changes
 * in between are caught. read_range and read_into share one loop of positioned reads. create_store
 * builds the header under a per-process temporary name and links it into place; upgrade_header
 * rewrites the header of an open file in place.
 */
#include "store_file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "store_file/format.h"
#include "tessarin/os_files.h"

namespace tessarin::host_internal {

namespace {

// What a path names when it is not a regular file, for the refusal.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  return "not a regular file";
}

// Reported as corrupt at byte 0 rather than as an I/O error: something exists under the name, but
// it cannot be a store.
Status not_regular(const std::string& path, mode_t mode) {
  return corrupt(path, 0,
                 std::string("not a store: the path names ") + kind_of(mode) +
                     ", and a store is a regular file");
}

}  // namespace

Status open_store_file(const std::string& path, bool writer, int* fd, bool* missing) {
  *missing = false;
  struct stat named {};
  // stat follows symbolic links, so a link to a regular file passes this check and is opened
  // below.
  if (::stat(path.c_str(), &named) != 0) {
    const int error_number = errno;
    // A missing name is not an error: the status is ok, `*missing` is set, and `*fd` is left
    // untouched.
    if (error_number == ENOENT) {
      *missing = true;
      return Status::ok();
    }
    return system_error(path, 0, "cannot open the store: stat failed", error_number);
  }
  if (!S_ISREG(named.st_mode)) {
    return not_regular(path, named.st_mode);
  }
  const int flags = (writer ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const int opened = ::open(path.c_str(), flags);
  if (opened < 0) {
    const int error_number = errno;
    // The name can vanish between the stat and the open; that case is reported as missing too,
    // just as the first check would report it.
    if (error_number == ENOENT) {
      *missing = true;
      return Status::ok();
    }
    return system_error(path, 0, "cannot open the store: open failed", error_number);
  }
  struct stat info {};
  if (::fstat(opened, &info) != 0) {
    const int error_number = errno;
    ::close(opened);
    return system_error(path, 0, "cannot open the store: stat failed", error_number);
  }
  // The descriptor is closed before the refusal, so a failed open leaks nothing and `*fd` is only
  // set on success.
  if (!S_ISREG(info.st_mode)) {
    ::close(opened);
    return not_regular(path, info.st_mode);
  }
  *fd = opened;
  return Status::ok();
}

Status file_size(const std::string& path, int fd, std::uint64_t* size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return system_error(path, 0, "stat failed", errno);
  }
  *size = static_cast<std::uint64_t>(info.st_size);
  return Status::ok();
}

Status read_into(const std::string& path, int fd, std::uint64_t from, char* out, std::size_t length,
                 std::size_t* done) {
  *done = 0;
  // pread may return fewer bytes than asked, hence the loop; a return of 0 is end of file and
  // stops it early with an ok status. Example: a 100-byte file read from 90 for 20 bytes leaves
  // `*done` at 10.
  while (*done < length) {
    const ssize_t got = ::pread(fd, out + *done, length - *done, static_cast<off_t>(from + *done));
    if (got < 0) {
      // The offset in the message is the byte this failed read started at, not the start of the
      // whole range.
      return system_error(path, from + *done, "read failed", errno);
    }
    if (got == 0) {
      break;
    }
    *done += static_cast<std::size_t>(got);
  }
  return Status::ok();
}

Status read_range(const std::string& path, int fd, std::uint64_t from, std::uint64_t to,
                  std::string* out) {
  // An empty or inverted range (to <= from) reads nothing instead of wrapping the unsigned
  // subtraction.
  out->resize(static_cast<std::size_t>(to > from ? to - from : 0));
  std::size_t done = 0;
  const Status status = read_into(path, fd, from, out->data(), out->size(), &done);
  // Cut to what was read, also after an error, so `*out` never holds bytes that were not read.
  out->resize(done);
  return status;
}

std::string temporary_name(const std::string& path) {
  // The process id keeps concurrent creators apart: store "db" in process 42 uses "db.42.new".
  return path + "." + std::to_string(platform::current_pid()) + ".new";
}

Status create_store(const std::string& path, std::uint32_t dimension, bool* created) {
  *created = false;
  const std::string temporary = temporary_name(path);
  // A leftover of an earlier process that had this id.
  ::unlink(temporary.c_str());
  const Status written = platform::create_file_exclusive(temporary, encode_header(dimension));
  if (!written.is_ok()) {
    return platform_error(path, 0,
                          Status{written.code, "cannot create the store: " + written.message});
  }
  // link refuses an existing target, so a second creator gets EEXIST, removes its temporary and
  // returns ok with `*created` still false.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    if (error_number == EEXIST) {
      return Status::ok();
    }
    return system_error(path, 0, "cannot create the store: link failed", error_number);
  }
  ::unlink(temporary.c_str());
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, so the current directory is synced instead.
  if (directory.empty()) {
    directory = ".";
  }
  const Status synced = platform::flush_path(directory);
  if (!synced.is_ok()) {
    return platform_error(
        path, 0, Status{synced.code, "cannot sync the store's directory: " + synced.message});
  }
  *created = true;
  return Status::ok();
}

Status upgrade_header(const std::string& path, std::uint32_t dimension, std::int64_t handle) {
  const std::string header = encode_header(dimension);
  const ssize_t wrote = ::pwrite(static_cast<int>(handle), header.data(), header.size(), 0);
  // A short write counts as a failure too; errno only means something when pwrite returned -1, so
  // a short write reports EIO.
  if (wrote != static_cast<ssize_t>(header.size())) {
    return system_error(path, 0, "cannot upgrade the header to version 2", wrote < 0 ? errno : EIO);
  }
  // Synced before returning, so the new header is on disk before the caller appends anything after
  // it.
  const Status synced = platform::flush(handle);
  if (!synced.is_ok()) {
    return platform_error(path, 0, synced);
  }
  return Status::ok();
}

bool names_file(const std::string& path, int fd) {
  struct stat named {};
  struct stat opened {};
  // The same device and inode mean the same file; if either call fails, for example because the
  // name was removed, the answer is false.
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

}  // namespace tessarin::host_internal
