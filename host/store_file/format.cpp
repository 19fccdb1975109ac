/*
 * Builds and checks the store's 32-byte header, and formats every error as a Status whose message
 * begins "path: byte N: ". Checksums are CRC-32C over a byte range, starting from zero.
 * decode_header checks the name, the version, the length, the checksum, the flags and the
 * dimension in that order. It accepts a checksum mismatch only when interrupted_upgrade finds the
 * bytes of a version-1 header torn halfway through its rewrite as version 2.
 */
#include "store_file/format.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "crc32c.h"

namespace tessarin::host_internal {

std::string at(const std::string& path, std::uint64_t offset) {
  // For path "db" and offset 28 this gives "db: byte 28: ".
  return path + ": byte " + std::to_string(offset) + ": ";
}

Status corrupt(const std::string& path, std::uint64_t offset, const std::string& what) {
  return Status::invalid_argument(at(path, offset) + what);
}

Status system_error(const std::string& path, std::uint64_t offset, const std::string& what,
                    int error_number) {
  return Status::io_error(at(path, offset) + what + ": " + std::strerror(error_number));
}

Status platform_error(const std::string& path, std::uint64_t offset, const Status& status) {
  return Status{status.code, at(path, offset) + status.message};
}

std::uint32_t checksum(std::string_view data, std::uint64_t offset, std::uint64_t length) {
  // The range is not checked: offset plus length must lie within `data`.
  return crc32c::extend(0, data.data() + offset, static_cast<std::size_t>(length));
}

std::string encode_header(std::uint32_t dimension) {
  // 16 name bytes, then version, dimension, zero flags and the checksum of those 28 bytes, making
  // kHeaderSize.
  std::string header(kFormatName);
  put_fixed32(&header, kVersion);
  put_fixed32(&header, dimension);
  put_fixed32(&header, 0);
  put_fixed32(&header, checksum(header, 0, header.size()));
  return header;
}

std::uint32_t header_version(std::string_view file) {
  // Clamped to 1 to kVersion: a stored 0 reads as 1, anything above kVersion reads as kVersion.
  return std::max<std::uint32_t>(1, std::min(kVersion, get_fixed32(file, kVersionAt)));
}

namespace {

// Whether the first 32 bytes are a version-1 header caught halfway through
// its rewrite as version 2 (by a crash in that one write): only the version
// byte and the checksum change, so each of them holds its old or its new
// value, and nothing else differs from a header that checks.
bool interrupted_upgrade(std::string_view file) {
  // Only the low byte of the version field can differ between the two headers; the three bytes
  // above it stay as read and enter both sums.
  const auto version = static_cast<unsigned char>(file[kVersionAt]);
  if (version != 1 && version != 2) {
    return false;
  }
  std::string header(file.substr(0, kHeaderChecksumAt));
  header[kVersionAt] = 1;
  const std::uint32_t old_sum = checksum(header, 0, kHeaderChecksumAt);
  header[kVersionAt] = 2;
  const std::uint32_t new_sum = checksum(header, 0, kHeaderChecksumAt);
  const std::uint32_t stored = get_fixed32(file, kHeaderChecksumAt);
  // Each byte is compared on its own, because a torn write may land some checksum bytes and not
  // others: the low two bytes may match the old sum and the high two the new one.
  for (int shift = 0; shift < 32; shift += 8) {
    const std::uint32_t byte = (stored >> shift) & 0xFFU;
    if (byte != ((old_sum >> shift) & 0xFFU) && byte != ((new_sum >> shift) & 0xFFU)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status decode_header(const std::string& path, std::string_view file, std::uint32_t* dimension) {
  const std::uint64_t size = file.size();
  const std::uint64_t name_bytes = std::min<std::uint64_t>(size, kFormatName.size());
  // Only as much of the name as the file holds is compared, so a short file that begins like the
  // name passes here and is refused as truncated below.
  if (file.substr(0, name_bytes) != kFormatName.substr(0, name_bytes)) {
    return corrupt(path, 0,
                   "not a tessarin store: the file does not begin with \"tessarin-store\"");
  }
  const auto truncated = [&] {
    return corrupt(path, size,
                   "truncated header: " + std::to_string(size) + " of " +
                       std::to_string(kHeaderSize) + " bytes");
  };
  // The version needs 20 bytes: a 25-byte file has its version checked first and is then reported
  // truncated at byte 25.
  if (size < kVersionAt + 4) {
    return truncated();
  }
  const std::uint32_t version = get_fixed32(file, kVersionAt);
  if (version > kVersion) {
    return corrupt(path, kVersionAt,
                   "format version " + std::to_string(version) +
                       " is newer than this build reads (version " + std::to_string(kVersion) +
                       ")");
  }
  if (version == 0) {
    return corrupt(path, kVersionAt, "format version 0 does not exist");
  }
  if (size < kHeaderSize) {
    return truncated();
  }
  // The checksum is checked before the flags and the dimension, so damage to those fields is
  // reported as a checksum mismatch.
  if (checksum(file, 0, kHeaderChecksumAt) != get_fixed32(file, kHeaderChecksumAt) &&
      !interrupted_upgrade(file)) {
    return corrupt(path, kHeaderChecksumAt, "header checksum mismatch");
  }
  const std::uint32_t flags = get_fixed32(file, kHeaderFlagsAt);
  if (flags != 0) {
    return corrupt(path, kHeaderFlagsAt, "unknown header flags " + std::to_string(flags));
  }
  const std::uint32_t width = get_fixed32(file, kDimensionAt);
  // `*dimension` is written only after every check has passed; on any refusal it keeps its old
  // value.
  if (width == 0 || width > StoreFile::kMaxDimension) {
    return corrupt(path, kDimensionAt,
                   "dimension " + std::to_string(width) + " is outside 1 to " +
                       std::to_string(StoreFile::kMaxDimension));
  }
  *dimension = width;
  return Status::ok();
}

}  // namespace tessarin::host_internal
