// The reference store's arrays as one image, and back.
//
// A checkpoint of a store file (docs/store.md) holds the store's arrays as
// they are in memory, so that opening it copies them in bulk instead of
// decoding and putting every record again. An image is a sequence of
// numbers and arrays, each array its element count and then its elements'
// bytes, padded to eight bytes. It is read only by a build of the same
// memory layout (the checkpoint says which), so elements are copied as
// they are; whatever is read is checked before it is used, so an image
// that does not hold together is refused, never followed.

#ifndef TESSARIN_HOST_STORE_IMAGE_H_
#define TESSARIN_HOST_STORE_IMAGE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessarin::host_internal {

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
    static_assert(std::is_trivially_copyable_v<T>);
    number(count);
    const std::size_t size = count * sizeof(T);
    if (size > 0) {
      out_->append(reinterpret_cast<const char*>(data), size);
    }
    out_->append((8 - size % 8) % 8, '\0');
  }

  template <typename T>
  void array(const std::vector<T>& values) {
    array(values.data(), values.size());
  }

  void bytes(std::string_view text) { array(text.data(), text.size()); }

 private:
  std::string* out_;
};

class ImageReader {
 public:
  explicit ImageReader(std::string_view image) : image_(image) {}

  [[nodiscard]] bool number(std::uint64_t* value) {
    if (image_.size() - pos_ < sizeof *value) {
      return false;
    }
    std::memcpy(value, image_.data() + pos_, sizeof *value);
    pos_ += sizeof *value;
    return true;
  }

  // The next array, left in the image: its count and where its bytes are.
  template <typename T>
  [[nodiscard]] bool view(const char** data, std::size_t* count) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::uint64_t elements = 0;
    if (!number(&elements) || elements > (image_.size() - pos_) / sizeof(T)) {
      return false;
    }
    const std::size_t size = static_cast<std::size_t>(elements) * sizeof(T);
    const std::size_t padded = size + (8 - size % 8) % 8;
    if (image_.size() - pos_ < padded) {
      return false;
    }
    *data = image_.data() + pos_;
    *count = static_cast<std::size_t>(elements);
    pos_ += padded;
    return true;
  }

  template <typename T>
  [[nodiscard]] bool array(std::vector<T>* values) {
    const char* data = nullptr;
    std::size_t count = 0;
    if (!view<T>(&data, &count)) {
      return false;
    }
    values->resize(count);
    if (count > 0) {
      std::memcpy(values->data(), data, count * sizeof(T));
    }
    return true;
  }

  [[nodiscard]] bool bytes(std::string* text) {
    const char* data = nullptr;
    std::size_t count = 0;
    if (!view<char>(&data, &count)) {
      return false;
    }
    text->assign(data, count);
    return true;
  }

  [[nodiscard]] bool done() const { return pos_ == image_.size(); }

 private:
  std::string_view image_;
  std::size_t pos_ = 0;
};

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_STORE_IMAGE_H_
