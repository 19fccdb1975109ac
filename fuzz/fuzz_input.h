// What the fuzz targets share: the abort on a broken promise and a reader
// that turns the fuzzer's bytes into numbers and short texts.
//
// Texts are built from a target's own alphabet of pieces (single bytes or
// whole words), so that inputs of a few bytes already produce the collisions
// the code under test must sort out: names that normalise alike, an alias
// that is another record's name, a relation written in another case.

#ifndef TESSARIN_FUZZ_FUZZ_INPUT_H_
#define TESSARIN_FUZZ_FUZZ_INPUT_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace tessarin::fuzz {

// libFuzzer reports an abort as a crash and saves the input that caused it.
inline void require(bool holds, const char* invariant) {
  if (!holds) {
    std::fprintf(stderr, "broken invariant: %s\n", invariant);
    std::abort();
  }
}

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

inline constexpr std::array<double, 16> kSpecialValues = {
    0.0,
    1.0,
    0.5,
    -0.0,
    std::numeric_limits<double>::quiet_NaN(),
    kInfinity,
    -kInfinity,
    std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::max(),
    std::numeric_limits<double>::lowest(),
    1e-12,
    -1.0,
    2.0,
    0.9,
    0.25,
    0.05,
};

// Reads the input front to back; past its end every byte reads as 0, so a
// short input still describes a whole (mostly empty) case.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }
  // [0, most]
  std::size_t count(std::size_t most) { return byte() % (most + 1); }

  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      value = (value << 8) | byte();
    }
    return value;
  }

  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value = (value << 8) | byte();
    }
    return value;
  }

  // A tag byte selects a special value (0, 1, -0, NaN, infinities, the
  // smallest subnormal, the extremes, ...), a fraction byte / 255 in [0, 1],
  // or eight raw bytes of the bit pattern.
  double real() {
    const std::uint8_t tag = byte();
    if (tag < 0x60) {
      return kSpecialValues[tag % kSpecialValues.size()];
    }
    if (tag < 0xE0) {
      return static_cast<double>(byte()) / 255.0;
    }
    return std::bit_cast<double>(u64());
  }

  // Up to `most_pieces` pieces of `alphabet`; a piece byte of 0xF0 or above
  // takes the next byte raw instead, so that every byte value stays
  // reachable.
  std::string text(std::size_t most_pieces, std::span<const std::string_view> alphabet) {
    std::string out;
    const std::size_t pieces = count(most_pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::uint8_t piece = byte();
      if (piece >= 0xF0) {
        out.push_back(static_cast<char>(byte()));
      } else {
        out.append(alphabet[piece % alphabet.size()]);
      }
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// The plain reading of the relation-name normaliser: the maximal runs of
// ASCII letters and digits (what `isalnum` accepts in the default locale,
// which no target changes), lower-cased and joined by `separator`.
inline std::string plain_normalised(std::string_view name, char separator) {
  std::string out;
  std::string run;
  const auto flush = [&] {
    if (!run.empty()) {
      if (!out.empty()) {
        out.push_back(separator);
      }
      out += run;
      run.clear();
    }
  };
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      run.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      run.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// The plain reading of the entity-name normaliser: the maximal runs of ASCII
// letters and digits and bytes from 0x80 up, ASCII letters lower-cased, the
// rest as written, joined by one space.
inline std::string plain_entity_key(std::string_view name) {
  std::string out;
  bool gap = false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool upper = byte >= 'A' && byte <= 'Z';
    const bool kept =
        upper || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte >= 0x80;
    if (!kept) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) {
      out.push_back(' ');
    }
    gap = false;
    out.push_back(upper ? static_cast<char>(byte - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace tessarin::fuzz

#endif  // TESSARIN_FUZZ_FUZZ_INPUT_H_
