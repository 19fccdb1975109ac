// Durable files and process identity: the POSIX calls the server uses to keep
// its files crash-safe and to recognise its own process.
//
// The file operations make their system calls in a fixed order, report the
// first failure as a Status whose message is a fixed prefix followed by the
// system's `strerror` text, and never retry (an interrupted call is reported
// like any other failure). Every descriptor an operation opens is closed
// before it returns, on every path, except the one `open_append` hands to its
// caller. Descriptors are opened without close-on-exec; files are created with
// permission bits 0644 before the process umask.
//
// The process functions are Linux-specific: they read "/proc/self/stat" and
// "/proc/stat".
//
// Concurrency: nothing here keeps state. Calls on different files are
// independent and may run on any thread; sharing one descriptor or path
// between concurrent calls is the caller's concern.

#ifndef TESSARIN_OS_FILES_H_
#define TESSARIN_OS_FILES_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tessarin/status.h"

namespace tessarin::platform {

// File handles are POSIX descriptors carried in 64 bits. A value outside the
// range of the system's `int` names no open file: operations on it fail with
// the system's text for EBADF and never touch a descriptor it might truncate
// to.
inline constexpr std::int64_t kNoFile = -1;

// Opens `path` for appending, creating it (0644) when missing; every write
// through the descriptor lands at the current end of the file. The caller owns
// the descriptor and releases it with `close_file`. Writes `*out` only on
// success.
// Errors: invalid_argument "out file handle cannot be null";
//         io_error "open append failed: <error text>".
[[nodiscard]] Status open_append(const std::filesystem::path& path, std::int64_t* out);

// Writes all `length` bytes at `data`, continuing after short writes. A length
// of 0 succeeds without a system call. On failure an unknown number of bytes
// may already have been written.
// Errors: io_error "write failed: <error text>"; io_error
//         "write failed: 0 bytes written" when the system accepts nothing of
//         a non-empty request, which asking again would not change.
[[nodiscard]] Status write_all(std::int64_t fd, const void* data, std::uint64_t length);

// Makes everything written through `fd` durable (`fsync`).
// Errors: io_error "fsync failed: <error text>".
[[nodiscard]] Status flush(std::int64_t fd);

// Makes an existing file's content durable without an open descriptor: opens
// it read-only, syncs it and closes it. The file is left unchanged.
// Errors (the first that applies): io_error "open for flush failed: ",
//         "fsync path failed: " or "close flushed path failed: " + error text.
[[nodiscard]] Status flush_path(const std::filesystem::path& path);

// Empties `path`, or creates it empty (0644), and syncs it.
// Errors: io_error "open for truncate failed: " or
//         "fsync truncated file failed: " + error text.
[[nodiscard]] Status truncate_and_flush(const std::filesystem::path& path);

// Creates `path`, which must not exist, holding exactly `content`, synced to
// disk. Either the complete file exists afterwards or, on any failure after
// the file was created, no file at all: a half-written file is removed.
// Errors: already_exists "file already exists: <path>" (the existing file is
//         left untouched); io_error "exclusive create failed: ",
//         "close exclusive file failed: " + error text, or the messages of
//         `write_all` and `flush`.
[[nodiscard]] Status create_file_exclusive(const std::filesystem::path& path,
                                           std::string_view content);

// Atomically puts the already written file `from` in place of `to` and makes
// the change durable: `from` is synced, renamed onto `to`, and the directory
// that holds `to` is synced (the current directory when `to` has no directory
// part). `from` is never removed on failure; once the rename has succeeded, a
// later failure leaves `to` replaced but perhaps not yet durable.
// Errors: those of `flush_path` (nothing renamed); io_error
//         "atomic replace failed: ", "open parent directory failed: " or
//         "fsync parent directory failed: " + error text.
[[nodiscard]] Status durable_replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Closes `fd` and ignores the result. Does nothing for kNoFile.
void close_file(std::int64_t fd);

// The calling process's id, as `getpid` gives it.
std::int64_t current_pid();

// Whether a process with id `pid` exists. 0 and 1 are always reported alive.
// An existing process that the caller may not signal counts as alive. An id
// beyond the range of the system's process ids names no process and gives
// false without a system call.
bool process_is_alive(std::uint64_t pid);

// When the calling process started, in nanoseconds since the Unix epoch: the
// boot time plus the start time in clock ticks since boot, converted through
// double precision. Together with the id it tells a process apart from a later
// one that reuses the id. Empty when a proc file cannot be read or parsed, or
// when the value does not fit 64 bits.
std::optional<std::uint64_t> current_process_start_time();
// The same for process `pid`, so that a process can tell whether the one a
// record names is still the one that wrote it. Empty as above, and when no
// such process is visible.
std::optional<std::uint64_t> process_start_time(std::uint64_t pid);

}  // namespace tessarin::platform

#endif  // TESSARIN_OS_FILES_H_
