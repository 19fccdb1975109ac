// The store file on disk: opening, reading, creating and upgrading it.

#ifndef TESSARIN_HOST_STORE_FILE_FILE_H_
#define TESSARIN_HOST_STORE_FILE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessarin/store_file.h"

namespace tessarin::host_internal {

// Opens the store file for reading, or for reading and writing, without ever
// waiting: a FIFO or a device given as the store would otherwise hold the
// open until someone else writes to it. The path is looked at first, so that
// anything but a regular file is refused before it is opened; the opened file
// is looked at again, since the name may have changed in between. Sets
// `*missing` (and leaves `*fd` alone) when nothing has the name.
//
// The descriptor is closed on exec: a writer's carries the writer's lock,
// which must end with the writer and not live on in a program it starts, and
// a reader's is of no use to such a program.
Status open_store_file(const std::string& path, bool writer, int* fd, bool* missing);

// The size of the file behind `fd`.
Status file_size(const std::string& path, int fd, std::uint64_t* size);

// Reads the bytes of the file behind `fd` from `from` to `to` into `*out`. A
// writer may append or cut off a torn batch while a reader reads: what was
// asked is read, or less when the file shrank.
Status read_into(const std::string& path, int fd, std::uint64_t from, char* out, std::size_t length,
                 std::size_t* done);

Status read_range(const std::string& path, int fd, std::uint64_t from, std::uint64_t to,
                  std::string* out);

std::string temporary_name(const std::string& path);

// Creates the store file holding just its header, unless another process
// created it first (then `*created` stays false and its file is used). The
// header is written and synced under a temporary name and then linked into
// place, which fails rather than replaces when the name exists: the store
// never appears without its whole header, and two creators cannot both win.
// The directory is synced last, so that the new name survives a power loss.
Status create_store(const std::string& path, std::uint32_t dimension, bool* created);

// Makes the header of the file behind `handle` the version-2 header, and
// syncs it, before a record of version 2 is appended, so that a build that
// reads only version 1 refuses the file rather than misreading it; a
// version-1 file keeps its header until then. The header is written in
// place, in one write of its 32 bytes: over a version-2 header it writes the
// same bytes, and `interrupted_upgrade` reads a version-1 header that a
// crash caught halfway.
Status upgrade_header(const std::string& path, std::uint32_t dimension, std::int64_t handle);

// Whether `path` still names the file behind `fd`.
bool names_file(const std::string& path, int fd);

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_STORE_FILE_FILE_H_
