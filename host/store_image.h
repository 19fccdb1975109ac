// The reference store's arrays as one image, and the image read in place.
//
// A checkpoint of a store file (docs/store.md) holds the store's arrays as
// they are in memory. An image is a sequence of numbers and arrays, each
// array its element count and then its elements' bytes, padded to eight
// bytes, so every array starts eight-aligned. It is read only by a build of
// the same memory layout (the checkpoint says which), so a reader uses the
// elements where they lie: the store's arrays become views of the image
// followed by what was put since.
//
// Nothing is read from an image before it is checked. The image is cut into
// chunks of `kImageChunk` bytes, each with its own checksum, and a chunk is
// read in (when the image is read on demand) and checked the first time
// anything in it is read, so that opening costs what the first reads touch
// and not the image's size. Every number a read follows is checked against
// the array it points into when it is followed. What fails either check is
// damage: the reads of a store have no way to say so, and an answer built
// on it would be a confident wrong one, so the process is stopped with a
// message that names the file and the byte (`image_damage_handler`). The
// log behind a checkpoint is never damaged by this: the store opens from it
// once the checkpoint is removed or written again.

#ifndef TESSARIN_HOST_STORE_IMAGE_H_
#define TESSARIN_HOST_STORE_IMAGE_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crc32c.h"

namespace tessarin::host_internal {

// Bytes of an image under one checksum: a page, so that a read checks no
// more than it maps.
inline constexpr std::size_t kImageChunk = 4096;

// Called with the message when a read finds an image damaged; it must not
// return. By default it prints the message and ends the process; a test or
// a fuzz target may throw instead, to go on after the damage is seen.
using ImageDamageHandler = void (*)(const std::string& message);

[[noreturn]] inline void stop_on_image_damage(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

inline std::atomic<ImageDamageHandler>& image_damage_handler() {
  static std::atomic<ImageDamageHandler> handler{&stop_on_image_damage};
  return handler;
}

// The bytes of one image, read on demand or copied, with per-chunk
// checksums and which chunks were checked already.
class MappedImage {
 public:
  // Reads `length` bytes of the image from `from` into `to`; false when
  // they cannot all be read.
  using Fill = std::function<bool(std::size_t from, char* to, std::size_t length)>;

  // The chunks' checksums, four bytes each in chunk order, at `data`, or
  // none (`data` null) when every byte was checked before. With `fill`, a
  // page of them is read into `data` by it when a chunk it covers is first
  // touched, and checked against its own checksum in `checksums` (four
  // bytes per page of checksums).
  struct Sums {
    char* data = nullptr;
    Fill fill;
    std::string checksums;
  };

  // `data` (eight-aligned) holds `size` bytes that start at byte `offset` of
  // the file `name`. With `fill`, a chunk's bytes are read into `data` by it
  // when the chunk is first touched (so `data` costs memory only where a
  // read reached). `release` frees the bytes.
  MappedImage(std::string name, std::uint64_t offset, char* data, std::size_t size, Sums sums,
              std::function<void()> release, Fill fill = nullptr)
      : name_(std::move(name)),
        offset_(offset),
        data_(data),
        size_(size),
        sums_(std::move(sums)),
        release_(std::move(release)),
        fill_(std::move(fill)),
        chunks_((size + kImageChunk - 1) / kImageChunk),
        checked_(sums_.data == nullptr ? nullptr
                                       : std::make_unique<std::atomic<std::uint8_t>[]>(chunks_)),
        sum_pages_read_(sums_.fill ? (chunks_ * 4 + kImageChunk - 1) / kImageChunk : 0, 0) {}
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;
  ~MappedImage() {
    if (release_) {
      release_();
    }
  }

  [[nodiscard]] char* data() const { return data_; }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] std::size_t size() const { return size_; }

  // Checks the chunks that hold `length` bytes at `at` (inside the image)
  // before they are read.
  void touch(const void* at, std::size_t length) const {
    if (checked_ == nullptr || length == 0) {
      return;
    }
    const auto begin = static_cast<std::size_t>(static_cast<const char*>(at) - data_);
    const std::size_t last = (begin + length - 1) / kImageChunk;
    for (std::size_t chunk = begin / kImageChunk; chunk <= last; ++chunk) {
      if (checked_[chunk].load(std::memory_order_acquire) == 0) {
        check(chunk);
      }
    }
  }

  // Checks the chunks that hold `length` bytes at `at` like `touch`, but
  // answers false, with the damaged chunk's byte, instead of stopping.
  [[nodiscard]] bool try_touch(const void* at, std::size_t length, std::uint64_t* byte) const {
    if (checked_ == nullptr || length == 0) {
      return true;
    }
    const auto begin = static_cast<std::size_t>(static_cast<const char*>(at) - data_);
    const std::size_t last = (begin + length - 1) / kImageChunk;
    for (std::size_t chunk = begin / kImageChunk; chunk <= last; ++chunk) {
      if (checked_[chunk].load(std::memory_order_acquire) == 0 && !load(chunk)) {
        *byte = offset_ + chunk * kImageChunk;
        return false;
      }
    }
    return true;
  }

  // Checks every chunk not checked yet; false, with the first damaged
  // chunk's byte and what is wrong, when one fails.
  [[nodiscard]] bool check_all(std::uint64_t* byte) const {
    for (std::size_t chunk = 0; checked_ != nullptr && chunk < chunks_; ++chunk) {
      if (checked_[chunk].load(std::memory_order_acquire) == 0 && !load(chunk)) {
        *byte = offset_ + chunk * kImageChunk;
        return false;
      }
    }
    return true;
  }

  // Stops the read that found `what` at `at` (a place in the image, or null
  // when it is not one).
  [[noreturn]] void fail(const void* at, const std::string& what) const {
    std::uint64_t byte = offset_;
    const auto* place = static_cast<const char*>(at);
    if (place >= data_ && place < data_ + size_) {
      byte += static_cast<std::uint64_t>(place - data_);
    }
    image_damage_handler().load()(name_ + ": byte " + std::to_string(byte) + ": " + what +
                                  "; the checkpoint is damaged and nothing is read from it: "
                                  "remove it, and the store opens from its log");
    std::abort();  // a handler that returns
  }

 private:
  // Reads the chunk in when it is read in on demand, checks it, and marks
  // it checked; false when it cannot be read or fails its checksum. One
  // thread at a time, so that two readers never write the same bytes.
  [[nodiscard]] bool load(std::size_t chunk) const {
    const std::lock_guard lock(loading_);
    if (checked_[chunk].load(std::memory_order_relaxed) != 0) {
      return true;
    }
    const std::size_t begin = chunk * kImageChunk;
    const std::size_t length = std::min(kImageChunk, size_ - begin);
    if (!read_sums(chunk * 4 / kImageChunk) || (fill_ && !fill_(begin, data_ + begin, length))) {
      return false;
    }
    std::uint32_t expected = 0;
    std::memcpy(&expected, sums_.data + chunk * sizeof expected, sizeof expected);
    if (crc32c::value(std::string_view(data_ + begin, length)) != expected) {
      return false;
    }
    checked_[chunk].store(1, std::memory_order_release);
    return true;
  }

  // Reads in and checks the page of chunk checksums `page` when they are
  // read on demand and it was not read yet; false when it cannot be read or
  // fails its checksum. Under `loading_`.
  [[nodiscard]] bool read_sums(std::size_t page) const {
    if (!sums_.fill || sum_pages_read_[page] != 0) {
      return true;
    }
    const std::size_t begin = page * kImageChunk;
    const std::size_t length = std::min(kImageChunk, chunks_ * 4 - begin);
    std::uint32_t expected = 0;
    if (sums_.checksums.size() < (page + 1) * sizeof expected ||
        !sums_.fill(begin, sums_.data + begin, length)) {
      return false;
    }
    std::memcpy(&expected, sums_.checksums.data() + page * sizeof expected, sizeof expected);
    if (crc32c::value(std::string_view(sums_.data + begin, length)) != expected) {
      return false;
    }
    sum_pages_read_[page] = 1;
    return true;
  }

  void check(std::size_t chunk) const {
    if (!load(chunk)) {
      fail(data_ + chunk * kImageChunk, "checksum mismatch in the chunk read");
    }
  }

  std::string name_;
  std::uint64_t offset_;
  char* data_;
  std::size_t size_;
  Sums sums_;
  std::function<void()> release_;
  Fill fill_;
  std::size_t chunks_;
  mutable std::mutex loading_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> checked_;
  mutable std::vector<std::uint8_t> sum_pages_read_;  // under `loading_`
};

// Stops a read that found `what` in `image`, or in the store's own memory
// when there is no image (which a correct store never does).
[[noreturn]] inline void image_damaged(const MappedImage* image, const void* at,
                                       const std::string& what) {
  if (image != nullptr) {
    image->fail(at, what);
  }
  image_damage_handler().load()("the store's memory: " + what);
  std::abort();
}

class ImageWriter {
 public:
  explicit ImageWriter(std::string* out) : out_(out) {}

  void number(std::uint64_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out_->append(bytes, sizeof value);
  }

  template <typename T>
  void array(const T* data, std::size_t count) {
    begin_array(count);
    part(data, count);
    end_array();
  }

  template <typename T>
  void array(const std::vector<T>& values) {
    array(values.data(), values.size());
  }

  void bytes(std::string_view text) { array(text.data(), text.size()); }

  // An array written in parts: its count, then `part` until they add up to
  // it, then `end_array`.
  void begin_array(std::size_t count) {
    number(count);
    started_ = out_->size();
  }
  template <typename T>
  void part(const T* data, std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count > 0) {
      out_->append(reinterpret_cast<const char*>(data), count * sizeof(T));
    }
  }
  void end_array() {
    const std::size_t size = out_->size() - started_;
    out_->append((8 - size % 8) % 8, '\0');
  }

 private:
  std::string* out_;
  std::size_t started_ = 0;
};

// Reads an image's numbers and finds its arrays, leaving their elements
// where they lie: only the bytes of the numbers are checked here.
class ImageReader {
 public:
  explicit ImageReader(const MappedImage& image) : image_(&image) {}

  [[nodiscard]] const MappedImage* image() const { return image_; }

  // The byte of the first damaged chunk a read here met, if any.
  [[nodiscard]] const std::optional<std::uint64_t>& damaged() const { return damaged_; }

  [[nodiscard]] bool number(std::uint64_t* value) {
    if (image_->size() - pos_ < sizeof *value) {
      return false;
    }
    const char* at = image_->data() + pos_;
    if (!sound(at, sizeof *value)) {
      return false;
    }
    std::memcpy(value, at, sizeof *value);
    pos_ += sizeof *value;
    return true;
  }

  // The next array, left in the image: its count and where its elements are.
  template <typename T>
  [[nodiscard]] bool view(T** data, std::size_t* count) {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(alignof(T) <= 8);
    std::uint64_t elements = 0;
    if (!number(&elements) || elements > (image_->size() - pos_) / sizeof(T)) {
      return false;
    }
    const std::size_t size = static_cast<std::size_t>(elements) * sizeof(T);
    const std::size_t padded = size + (8 - size % 8) % 8;
    if (image_->size() - pos_ < padded) {
      return false;
    }
    // The image is eight-aligned and so is every array in it.
    *data = reinterpret_cast<T*>(image_->data() + pos_);
    *count = static_cast<std::size_t>(elements);
    pos_ += padded;
    return true;
  }

  // The next array, copied out: for the few small arrays a store keeps in
  // its own memory.
  template <typename T>
  [[nodiscard]] bool array(std::vector<T>* values) {
    T* data = nullptr;
    std::size_t count = 0;
    if (!view(&data, &count)) {
      return false;
    }
    if (!sound(data, count * sizeof(T))) {
      return false;
    }
    values->assign(data, data + count);
    return true;
  }

  [[nodiscard]] bool bytes(std::string* text) {
    char* data = nullptr;
    std::size_t count = 0;
    if (!view(&data, &count)) {
      return false;
    }
    if (!sound(data, count)) {
      return false;
    }
    text->assign(data, count);
    return true;
  }

  [[nodiscard]] bool done() const { return pos_ == image_->size(); }

 private:
  [[nodiscard]] bool sound(const void* at, std::size_t length) {
    std::uint64_t byte = 0;
    if (!image_->try_touch(at, length, &byte)) {
      damaged_ = byte;
      return false;
    }
    return true;
  }

  const MappedImage* image_;
  std::optional<std::uint64_t> damaged_;
  std::size_t pos_ = 0;
};

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_STORE_IMAGE_H_
