#include "crc32c.h"

#include <cstring>

namespace tessarin::crc32c {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78U;  // reflected Castagnoli

// Slicing by eight: at[k][b] is the checksum contribution of byte b followed
// by k zero bytes, so eight bytes fold in with eight lookups. Plain arrays
// keep unoptimised (sanitizer) builds from paying a call per lookup.
struct Tables {
  std::uint32_t at[8][256];
};

constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) != 0 ? (crc >> 1) ^ kPolynomial : crc >> 1;
    }
    tables.at[0][byte] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t previous = tables.at[k - 1][byte];
      tables.at[k][byte] = (previous >> 8) ^ tables.at[0][previous & 0xFFU];
    }
  }
  return tables;
}

constexpr Tables kTables = make_tables();

std::uint32_t load_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARIN_CRC32C_INSTRUCTION 1
// The processor's own CRC-32C instruction (SSE 4.2) folds in eight bytes a
// cycle or so, ten times the tables: opening a large store checks a
// checksum of every chunk of its image.
__attribute__((target("sse4.2"))) std::uint32_t extend_instruction(std::uint32_t crc,
                                                                   const unsigned char* p,
                                                                   std::size_t size) {
  std::uint64_t wide = ~crc;
  while (size >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);  // little-endian, as the tables read
    wide = __builtin_ia32_crc32di(wide, word);
    p += 8;
    size -= 8;
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  while (size > 0) {
    narrow = __builtin_ia32_crc32qi(narrow, *p);
    ++p;
    --size;
  }
  return ~narrow;
}

bool has_instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2") != 0;
  return has;
}
#endif

}  // namespace

std::uint32_t extend(std::uint32_t crc, const void* data, std::size_t size) {
#ifdef TESSARIN_CRC32C_INSTRUCTION
  if (has_instruction()) {
    return extend_instruction(crc, static_cast<const unsigned char*>(data), size);
  }
#endif
  return extend_tables(crc, data, size);
}

std::uint32_t extend_tables(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (size >= 8) {
    const std::uint32_t low = crc ^ load_le32(p);
    const std::uint32_t high = load_le32(p + 4);
    const auto& t = kTables.at;
    crc = t[7][low & 0xFFU] ^ t[6][(low >> 8) & 0xFFU] ^ t[5][(low >> 16) & 0xFFU] ^
          t[4][low >> 24] ^ t[3][high & 0xFFU] ^ t[2][(high >> 8) & 0xFFU] ^
          t[1][(high >> 16) & 0xFFU] ^ t[0][high >> 24];
    p += 8;
    size -= 8;
  }
  while (size > 0) {
    crc = (crc >> 8) ^ kTables.at[0][(crc ^ *p) & 0xFFU];
    ++p;
    --size;
  }
  return ~crc;
}

}  // namespace tessarin::crc32c
