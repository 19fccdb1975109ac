// Flat, append-only interning for the reference store.
//
// A feed repeats a handful of metadata keys, relation names and sources on
// every edge, and often the whole set of an edge's metadata. Storing each
// once and referring to it by a 32-bit number keeps an edge a few dozen bytes
// and spares an allocation per key. Nothing here is ever removed, so a number
// handed out stays valid for the life of the store.

#ifndef TESSARIN_HOST_INTERNING_H_
#define TESSARIN_HOST_INTERNING_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columns.h"
#include "store_image.h"

namespace tessarin::host_internal {

// Mixes a 64-bit value so that every bit of it reaches the low bits, which
// pick a table slot.
inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

inline std::uint64_t text_hash(std::string_view text) {
  return mix(std::hash<std::string_view>{}(text));
}

// An open-addressed table of 32-bit ids found by a 64-bit hash. The table
// keeps only the hash's low half and the id; the caller says whether an id
// with a matching hash is the one sought. At most half the slots are used,
// so probe runs stay short.
class IdTable {
 public:
  // The id whose hash is `hash` and for which `matches(id)` holds.
  template <typename Matches>
  [[nodiscard]] std::optional<std::uint32_t> find(std::uint64_t hash, Matches&& matches) const {
    if (slots_.empty()) {
      return std::nullopt;
    }
    const auto low = static_cast<std::uint32_t>(hash);
    const std::size_t mask = slots_.size() - 1;
    // A table read from an image is walked at most once round.
    std::size_t i = low & mask;
    for (std::size_t probes = 0; probes < slots_.size(); ++probes, i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) {
        return std::nullopt;
      }
      if (slot.hash == low && matches(slot.id_plus_one - 1)) {
        return slot.id_plus_one - 1;
      }
    }
    return std::nullopt;
  }

  // The id whose hash is `hash` and for which `matches(id)` holds; when
  // there is none, adds `id` (which must not be in the table yet) in the
  // same walk over the slots and returns nothing.
  template <typename Matches>
  std::optional<std::uint32_t> find_or_insert(std::uint64_t hash, Matches&& matches,
                                              std::uint32_t id) {
    if ((size_ + 1) * 2 > slots_.size()) {
      grow();
    }
    const auto low = static_cast<std::uint32_t>(hash);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = low & mask;
    for (std::size_t probes = 0; probes < slots_.size(); ++probes, i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) {
        slot = Slot{low, id + 1};
        ++size_;
        return std::nullopt;
      }
      if (slot.hash == low && matches(slot.id_plus_one - 1)) {
        return slot.id_plus_one - 1;
      }
    }
    full();
  }

  // Adds `id`, which must not be in the table yet.
  void insert(std::uint64_t hash, std::uint32_t id) {
    if ((size_ + 1) * 2 > slots_.size()) {
      grow();
    }
    place(Slot{static_cast<std::uint32_t>(hash), id + 1});
    ++size_;
  }

  void save(ImageWriter* image) const {
    image->number(size_);
    slots_.save(image);
  }

  // The table of an image, read where it lies. Its slots are checked when
  // they are read: an id is checked by the array it indexes, and a walk
  // ends after one round.
  [[nodiscard]] bool attach(ImageReader* image) {
    std::uint64_t size = 0;
    if (!image->number(&size) || !slots_.attach(image)) {
      return false;
    }
    if ((!slots_.empty() && !std::has_single_bit(slots_.size())) || size * 2 > slots_.size()) {
      return false;
    }
    size_ = static_cast<std::size_t>(size);
    return true;
  }

  // Whether every slot names an id below `ids` and as many are used as the
  // table says: the check of a whole image before it is used.
  [[nodiscard]] bool holds(std::size_t ids) const {
    std::uint64_t used = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& slot = slots_[i];
      if (slot.id_plus_one != 0) {
        ++used;
        if (slot.id_plus_one - 1 >= ids) {
          return false;
        }
      }
    }
    return used == size_;
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;         // the low half of the id's hash
    std::uint32_t id_plus_one = 0;  // 0 marks a free slot
  };

  [[noreturn]] void full() const {
    image_damaged(slots_.image(), nullptr, "a hash table without a free slot");
  }

  void place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    for (std::size_t probes = 0; probes < slots_.size(); ++probes, i = (i + 1) & mask) {
      if (slots_[i].id_plus_one == 0) {
        slots_[i] = slot;
        return;
      }
    }
    full();
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    Column<Slot> bigger;
    bigger.assign(std::move(old));
    std::swap(bigger, slots_);
    for (std::size_t i = 0; i < bigger.size(); ++i) {
      if (bigger[i].id_plus_one != 0) {
        place(bigger[i]);
      }
    }
  }

  Column<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
};

// Distinct strings, each stored once, back to back, and numbered from 0 in
// the order they were first seen.
class StringPool {
 public:
  // The largest number of strings a pool holds.
  static constexpr std::uint32_t kMaxStrings = 0xFFFFFFFEU;

  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view text) const {
    return table_.find(text_hash(text), [&](std::uint32_t id) { return view(id) == text; });
  }

  // The number of `text`, added when new. The caller checks `size()` against
  // `kMaxStrings` first.
  std::uint32_t intern(std::string_view text) {
    const std::uint64_t hash = text_hash(text);
    if (const auto found = table_.find(hash, [&](std::uint32_t id) { return view(id) == text; })) {
      return *found;
    }
    const auto id = static_cast<std::uint32_t>(ends_.size());
    bytes_.append(text.data(), text.size());
    ends_.push_back(bytes_.size());
    table_.insert(hash, id);
    return id;
  }

  [[nodiscard]] std::string_view view(std::uint32_t id) const {
    const std::uint64_t begin = id == 0 ? 0 : ends_[id - 1];
    const std::uint64_t end = ends_[id];
    if (begin > end) {
      image_damaged(bytes_.image(), nullptr, "a string that ends before it begins");
    }
    const auto length = static_cast<std::size_t>(end - begin);
    return {bytes_.span(static_cast<std::size_t>(begin), length), length};
  }

  [[nodiscard]] std::size_t size() const { return ends_.size(); }

  void save(ImageWriter* image) const {
    bytes_.save(image);
    ends_.save(image);
    table_.save(image);
  }

  [[nodiscard]] bool attach(ImageReader* image) {
    return bytes_.attach(image) && ends_.attach(image) && ends_.size() <= kMaxStrings &&
           table_.attach(image);
  }

  // Whether every string lies inside the bytes and the table names only
  // strings: the check of a whole image before it is used.
  [[nodiscard]] bool holds() const {
    std::uint64_t previous = 0;
    for (std::size_t id = 0; id < ends_.size(); ++id) {
      if (ends_[id] < previous || ends_[id] > bytes_.size()) {
        return false;
      }
      previous = ends_[id];
    }
    return table_.holds(ends_.size());
  }

 private:
  Column<char> bytes_;          // every string, back to back
  Column<std::uint64_t> ends_;  // per string: where it ends in `bytes_`
  IdTable table_;
};

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_INTERNING_H_
