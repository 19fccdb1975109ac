// 64-bit FNV-1a, the one hash behind the library's text embeddings, the audit
// card's fingerprint, the reasoning-state hash and the reference host's event
// log and bundle hashes.
//
// Numbers go in as eight little-endian bytes whatever the machine's byte
// order, so that a hash is the same on every machine: stored embeddings and
// fingerprints depend on it. Each user picks its own start value; the
// standard offset basis is the default.
//
// An Fnv1a is a plain value, one for each hash being built; separate objects
// may be used from any number of threads.

#ifndef TESSARIN_FNV1A_H_
#define TESSARIN_FNV1A_H_

#include <cstdint>
#include <string_view>

namespace tessarin {

class Fnv1a {
 public:
  static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

  constexpr Fnv1a() = default;
  constexpr explicit Fnv1a(std::uint64_t start) : value_(start) {}

  constexpr void byte(unsigned char b) {
    value_ = (value_ ^ b) * kPrime;  // wraps modulo 2^64
  }
  constexpr void bytes(std::string_view text) {
    for (const char c : text) {
      byte(static_cast<unsigned char>(c));
    }
  }
  constexpr void word(std::uint64_t w) {
    for (int shift = 0; shift < 64; shift += 8) {
      byte(static_cast<unsigned char>(w >> shift));
    }
  }

  [[nodiscard]] constexpr std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = kOffsetBasis;
};

}  // namespace tessarin

#endif  // TESSARIN_FNV1A_H_
