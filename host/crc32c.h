// CRC-32C (Castagnoli): the checksum that guards the store file's header and
// batches. Reflected polynomial 0x82F63B78, initial value and final xor
// 0xFFFFFFFF, so that crc32c("123456789") is 0xE3069283.
//
// Internal to the reference host; not installed. Stateless and thread-safe.

#ifndef TESSARIN_HOST_CRC32C_H_
#define TESSARIN_HOST_CRC32C_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessarin::crc32c {

// The checksum of `data` appended to bytes whose checksum was `crc`:
// extend(value(a), b) == value(a + b), and extend(0, b) == value(b).
// With the processor's CRC-32C instruction where it has one.
std::uint32_t extend(std::uint32_t crc, const void* data, std::size_t size);

// The same checksum from tables alone, on every processor (and what the
// tests hold the instruction to).
std::uint32_t extend_tables(std::uint32_t crc, const void* data, std::size_t size);

inline std::uint32_t value(std::string_view data) {
  return extend(0, data.data(), data.size());
}

}  // namespace tessarin::crc32c

#endif  // TESSARIN_HOST_CRC32C_H_
