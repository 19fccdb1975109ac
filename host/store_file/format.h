// The store file: a header, then one batch per flush, each holding the puts
// made since the previous one in the order they were made. The format is
// described byte by byte in docs/store.md; the constants below are its
// vocabulary.
//
// Replaying the puts in file order through put_node, put_edge, retract_edges
// and put_catalog gives every record the id and snapshot it had: the store
// numbers ids from 1 and raises the snapshot by one per put, so nothing but
// the order needs storing. Duplicate edges are replayed as they were put:
// the store refuses them only when a program asks it to, after the replay.

#ifndef TESSARIN_HOST_STORE_FILE_FORMAT_H_
#define TESSARIN_HOST_STORE_FILE_FORMAT_H_

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "tessarin/host/words.h"
#include "tessarin/store_file.h"

namespace tessarin::host_internal {

// --- The format ------------------------------------------------------------------

// Header: format name, version, dimension, flags, checksum of the 28 bytes
// before it. Every number in the file is little-endian.
inline constexpr std::string_view kFormatName("tessarin-store\0\0", 16);
// Version 2 added retractions and catalogs; a version-1 file holds nodes and
// edges only and reads exactly as it did.
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::uint32_t kFirstCurationVersion = 2;
inline constexpr std::uint64_t kHeaderSize = 32;
inline constexpr std::uint64_t kVersionAt = 16;
inline constexpr std::uint64_t kDimensionAt = 20;
inline constexpr std::uint64_t kHeaderFlagsAt = 24;
inline constexpr std::uint64_t kHeaderChecksumAt = 28;

// Batch frame: payload length, put count, snapshot of the first put,
// checksum of the payload, checksum of the 28 frame bytes before it. The
// frame has a checksum of its own so that a damaged length is never believed:
// only a trusted length tells where the next batch starts.
inline constexpr std::uint64_t kFrameSize = 32;
inline constexpr std::uint64_t kCountAt = 8;
inline constexpr std::uint64_t kFirstSnapshotAt = 16;
inline constexpr std::uint64_t kPayloadChecksumAt = 24;
inline constexpr std::uint64_t kFrameChecksumAt = 28;

inline constexpr std::uint8_t kNodeRecord = 1;
inline constexpr std::uint8_t kEdgeRecord = 2;
inline constexpr std::uint8_t kRetractionRecord = 3;  // version 2 on
inline constexpr std::uint8_t kCatalogRecord = 4;     // version 2 on

inline constexpr std::uint8_t kNodePrimary = 1U << 0;
inline constexpr std::uint8_t kNodeSecondary = 1U << 1;
inline constexpr std::uint8_t kNodeTertiary = 1U << 2;
inline constexpr std::uint8_t kNodeExtraFlag = 1U << 3;
inline constexpr std::uint8_t kNodeLattice = 1U << 4;
inline constexpr std::uint8_t kNodeSparse = 1U << 5;
inline constexpr std::uint8_t kNodeFlags = (1U << 6) - 1;

inline constexpr std::uint8_t kEdgeLayoutLink = 1U << 0;
inline constexpr std::uint8_t kEdgeConfidence = 1U << 1;
inline constexpr std::uint8_t kEdgeWeight = 1U << 2;
inline constexpr std::uint8_t kEdgeLinks = 1U << 3;
inline constexpr std::uint8_t kEdgeFlags = (1U << 4) - 1;

// Fields left at their defaults are not written; the defaults are compared
// bit for bit, so that a NaN or -0.0 is always written out.
inline const std::uint64_t kDefaultConfidenceBits =
    std::bit_cast<std::uint64_t>(EdgeInput{}.confidence);
inline const std::uint64_t kDefaultWeightBits = std::bit_cast<std::uint64_t>(EdgeInput{}.weight);

inline constexpr std::uint64_t kMaxId = std::numeric_limits<NodeId>::max();

// --- Messages ----------------------------------------------------------------------

std::string at(const std::string& path, std::uint64_t offset);

// Damage, or content that no writer of this format produces.
Status corrupt(const std::string& path, std::uint64_t offset, const std::string& what);

// A failed system call; `error_number` is read right after it.
Status system_error(const std::string& path, std::uint64_t offset, const std::string& what,
                    int error_number);

// A failure of a platform operation, whose message already names the call
// and the system's text.
Status platform_error(const std::string& path, std::uint64_t offset, const Status& status);

// --- Bytes -------------------------------------------------------------------------

// Defined here, so that the codecs' calls, one or more for every byte, inline.

inline void put_u8(std::string* out, std::uint8_t value) {
  out->push_back(static_cast<char>(value));
}

inline void put_fixed32(std::string* out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    put_u8(out, static_cast<std::uint8_t>(value >> shift));
  }
}

inline void put_fixed64(std::string* out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) {
    put_u8(out, static_cast<std::uint8_t>(value >> shift));
  }
}

// Seven bits per byte, low bits first; the high bit says another byte follows.
inline void put_varint(std::string* out, std::uint64_t value) {
  while (value >= 0x80) {
    put_u8(out, static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  put_u8(out, static_cast<std::uint8_t>(value));
}

// Small magnitudes of either sign in few bytes: 0, -1, 1, -2 -> 0, 1, 2, 3.
inline std::uint64_t zigzag(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return (bits << 1) ^ (value < 0 ? 0xFFFFFFFFU : 0U);
}

inline std::int32_t unzigzag(std::uint32_t value) {
  return static_cast<std::int32_t>((value >> 1) ^ (0U - (value & 1U)));
}

inline void set_fixed32(std::string* out, std::uint64_t offset, std::uint32_t value) {
  for (std::uint64_t i = 0; i < 4; ++i) {
    (*out)[offset + i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

inline void set_fixed64(std::string* out, std::uint64_t offset, std::uint64_t value) {
  for (std::uint64_t i = 0; i < 8; ++i) {
    (*out)[offset + i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

inline std::uint64_t get_fixed(std::string_view data, std::uint64_t offset, std::uint64_t width) {
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[offset + i])) << (8 * i);
  }
  return value;
}

inline std::uint32_t get_fixed32(std::string_view data, std::uint64_t offset) {
  return static_cast<std::uint32_t>(get_fixed(data, offset, 4));
}

inline std::uint64_t get_fixed64(std::string_view data, std::uint64_t offset) {
  return get_fixed(data, offset, 8);
}

std::uint32_t checksum(std::string_view data, std::uint64_t offset, std::uint64_t length);

// --- Header ------------------------------------------------------------------------

std::string encode_header(std::uint32_t dimension);

// The version of a file whose header `decode_header` accepted. A header
// caught halfway through its upgrade reads as version 2: nothing of version 2
// is appended before the upgraded header is on disk.
std::uint32_t header_version(std::string_view file);

// The version is read before the length and the checksum are checked: a later
// version may lay out a longer header, and then it is the version that the
// reader must be told about.
Status decode_header(const std::string& path, std::string_view file, std::uint32_t* dimension);

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_STORE_FILE_FORMAT_H_
