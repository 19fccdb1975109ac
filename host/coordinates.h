// The stored coordinates of an embedding: those whose bits are not the bits
// of +0.0 (-0.0 and NaN payloads are kept as they came).

#ifndef TESSARIN_HOST_COORDINATES_H_
#define TESSARIN_HOST_COORDINATES_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessarin::host_internal {

// Sets `*out` to the stored coordinates of `values`, ascending. An embedding
// of a wide store is +0.0 almost everywhere (a name of three words sets
// about three of 65536), so it is read sixteen values at a time and a block
// of zeros is passed over with one test: the store and the log each scan
// every new node's embedding once.
inline void stored_coordinates(std::span<const float> values, std::vector<std::uint32_t>* out) {
  out->clear();
  constexpr std::size_t kBlock = 16;
  const std::size_t size = values.size();
  const auto bits = [&](std::size_t index) { return std::bit_cast<std::uint32_t>(values[index]); };
  std::size_t block = 0;
  for (; block + kBlock <= size; block += kBlock) {
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      any |= bits(block + i);
    }
    if (any == 0) {
      continue;
    }
    for (std::size_t i = block; i < block + kBlock; ++i) {
      if (bits(i) != 0) {
        out->push_back(static_cast<std::uint32_t>(i));
      }
    }
  }
  for (std::size_t i = block; i < size; ++i) {
    if (bits(i) != 0) {
      out->push_back(static_cast<std::uint32_t>(i));
    }
  }
}

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_COORDINATES_H_
