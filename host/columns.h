// The reference store's arrays: a part read in place from an image, then
// what was put since.
//
// A store opened from a checkpoint reads the checkpoint's arrays where the
// image holds them, so that an open costs nothing per record and a read
// costs the pages it touches. Records put afterwards go to memory of the
// store's own. The image's memory is the store's own too, so the few
// records a writer changes in place (an edge list's last block, a hash
// table's slot) are changed there, and the file never changes.
//
// Every element read from the image is checked first (its chunk's checksum,
// once) and every index is checked against the array's length, so a damaged
// or forged image stops the read (store_image.h) instead of being followed.

#ifndef TESSARIN_HOST_COLUMNS_H_
#define TESSARIN_HOST_COLUMNS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "store_image.h"

namespace tessarin::host_internal {

// Records in blocks of a fixed size. Growing never moves a record, so nothing
// is copied and no memory is reserved beyond the last block.
template <typename Record>
class Blocks {
 public:
  static_assert(std::is_trivially_destructible_v<Record>);

  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() {
    for (Record* block : blocks_) {
      std::allocator<Record>().deallocate(block, kSize);
    }
  }

  void push_back(const Record& record) {
    if (size_ == blocks_.size() * kSize) {
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(std::allocator<Record>().allocate(kSize));
    }
    std::construct_at(&(*this)[size_], record);
    ++size_;
  }

  Record& operator[](std::size_t index) { return blocks_[index / kSize][index % kSize]; }
  const Record& operator[](std::size_t index) const {
    return blocks_[index / kSize][index % kSize];
  }
  [[nodiscard]] std::size_t size() const { return size_; }

  // Shows `visit(first, count)` each run of records side by side, in order.
  template <typename Visit>
  void runs(Visit&& visit) const {
    for (std::size_t first = 0; first < size_; first += kSize) {
      visit(blocks_[first / kSize], std::min(kSize, size_ - first));
    }
  }

 private:
  static constexpr std::size_t kSize = 1024;
  std::vector<Record*> blocks_;
  std::size_t size_ = 0;
};

// An array: the elements of an image, when the store was opened from one,
// then those appended since, in `Tail` (a vector, or Blocks for records that
// must not move).
template <typename T, typename Tail = std::vector<T>>
class Column {
 public:
  static_assert(std::is_trivially_copyable_v<T>);

  [[nodiscard]] std::size_t size() const { return base_size_ + tail_.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  void push_back(const T& value) { tail_.push_back(value); }
  // Appends `count` elements (a vector tail only).
  void append(const T* values, std::size_t count) {
    tail_.insert(tail_.end(), values, values + count);
  }

  const T& operator[](std::size_t index) const {
    if (index < base_size_) {
      image_->touch(base_ + index, sizeof(T));
      return base_[index];
    }
    if (index - base_size_ >= tail_.size()) {
      out_of_range(index);
    }
    return tail_[index - base_size_];
  }
  T& operator[](std::size_t index) {
    return const_cast<T&>(static_cast<const Column&>(*this)[index]);
  }

  // `count` elements from `first`, side by side; they lie either all in the
  // image or all after it (a string or a list is appended whole).
  [[nodiscard]] const T* span(std::size_t first, std::size_t count) const {
    if (first > size() || count > size() - first) {
      out_of_range(first);
    }
    if (base_size_ > 0 && first + count <= base_size_) {
      image_->touch(base_ + first, count * sizeof(T));
      return base_ + first;
    }
    if (first < base_size_) {
      image_damaged(image_, base_ + first, "a run of the store's array crosses the image's end");
    }
    return tail_.data() + (first - base_size_);
  }

  [[nodiscard]] const MappedImage* image() const { return image_; }

  // The image's part, read where it lies.
  [[nodiscard]] bool attach(ImageReader* image) {
    image_ = image->image();
    return image->view(&base_, &base_size_);
  }

  // Replaces the whole column by `values`, held in the store's memory.
  void assign(Tail values) {
    image_ = nullptr;
    base_ = nullptr;
    base_size_ = 0;
    tail_ = std::move(values);
  }

  void save(ImageWriter* image) const {
    image->begin_array(size());
    if (base_size_ > 0) {
      image_->touch(base_, base_size_ * sizeof(T));
      image->part(base_, base_size_);
    }
    if constexpr (std::is_same_v<Tail, std::vector<T>>) {
      image->part(tail_.data(), tail_.size());
    } else {
      tail_.runs([&](const T* run, std::size_t count) { image->part(run, count); });
    }
    image->end_array();
  }

 private:
  [[noreturn]] void out_of_range(std::size_t index) const {
    image_damaged(image_, nullptr,
                  "index " + std::to_string(index) + " of an array of " + std::to_string(size()));
  }

  const MappedImage* image_ = nullptr;
  T* base_ = nullptr;
  std::size_t base_size_ = 0;
  Tail tail_;
};

// One list of a FlatLists: its part in the image, then its part since.
template <typename T>
class ListRef {
 public:
  ListRef(const T* base, std::size_t base_size, const std::vector<T>* more,
          const MappedImage* image)
      : base_(base), base_size_(base_size), more_(more), image_(image) {}

  [[nodiscard]] std::size_t size() const {
    return base_size_ + (more_ == nullptr ? 0 : more_->size());
  }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // `index` < size().
  [[nodiscard]] T operator[](std::size_t index) const {
    if (index < base_size_) {
      image_->touch(base_ + index, sizeof(T));
      return base_[index];
    }
    return (*more_)[index - base_size_];
  }

 private:
  const T* base_;
  std::size_t base_size_;
  const std::vector<T>* more_;
  const MappedImage* image_;
};

// Lists of values. In an image they are one flat array of values and the
// offset where each list begins, so reading a list reads only its pages;
// lists added or grown since live in the store's memory.
template <typename T>
class FlatLists {
 public:
  FlatLists() = default;
  explicit FlatLists(std::size_t lists) : fresh_(lists) {}

  [[nodiscard]] std::size_t size() const { return base_lists_ + fresh_.size(); }

  // Adds an empty list; returns its number.
  std::size_t add_list() {
    fresh_.emplace_back();
    return size() - 1;
  }

  void push_back(std::size_t list, const T& value) {
    if (list < base_lists_) {
      grown_[list].push_back(value);
    } else {
      fresh_[list - base_lists_].push_back(value);
    }
  }

  // `list` < size().
  [[nodiscard]] ListRef<T> operator[](std::size_t list) const {
    if (list >= size()) {
      image_damaged(image_, nullptr,
                    "list " + std::to_string(list) + " of " + std::to_string(size()));
    }
    if (list >= base_lists_) {
      return ListRef<T>(nullptr, 0, &fresh_[list - base_lists_], nullptr);
    }
    const std::uint64_t begin = offsets_[list];
    const std::uint64_t end = offsets_[list + 1];
    if (begin > end || end > values_.size()) {
      image_damaged(image_, &offsets_[list], "a list that ends outside its values");
    }
    const auto found = grown_.find(list);
    return ListRef<T>(values_.span(static_cast<std::size_t>(begin), 0),
                      static_cast<std::size_t>(end - begin),
                      found == grown_.end() ? nullptr : &found->second, image_);
  }

  // Whether every list of the image lies inside its values and every value
  // `fits`: the check of a whole image before it is used.
  template <typename Fits>
  [[nodiscard]] bool holds(Fits&& fits) const {
    for (std::size_t list = 0; list < base_lists_; ++list) {
      if (offsets_[list] > offsets_[list + 1] || offsets_[list + 1] > values_.size()) {
        return false;
      }
    }
    for (std::size_t list = 0; list < size(); ++list) {
      const ListRef<T> values = (*this)[list];
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (!fits(values[i])) {
          return false;
        }
      }
    }
    return true;
  }

  void save(ImageWriter* image) const {
    std::vector<std::uint64_t> offsets{0};
    offsets.reserve(size() + 1);
    for (std::size_t list = 0; list < size(); ++list) {
      offsets.push_back(offsets.back() + (*this)[list].size());
    }
    image->array(offsets);
    image->begin_array(static_cast<std::size_t>(offsets.back()));
    for (std::size_t list = 0; list < size(); ++list) {
      const ListRef<T> values = (*this)[list];
      for (std::size_t i = 0; i < values.size(); ++i) {
        const T value = values[i];
        image->part(&value, 1);
      }
    }
    image->end_array();
  }

  // The image's lists, read where they lie; each list's bounds are checked
  // when it is read.
  [[nodiscard]] bool attach(ImageReader* image) {
    image_ = image->image();
    fresh_.clear();
    grown_.clear();
    if (!offsets_.attach(image) || !values_.attach(image) || offsets_.empty()) {
      return false;
    }
    base_lists_ = offsets_.size() - 1;
    return true;
  }

 private:
  const MappedImage* image_ = nullptr;
  Column<std::uint64_t> offsets_;  // the image's: where each list begins, then the end
  Column<T> values_;               // the image's lists, back to back
  std::size_t base_lists_ = 0;
  std::unordered_map<std::size_t, std::vector<T>> grown_;  // values added to the image's lists
  std::vector<std::vector<T>> fresh_;                      // lists added since
};

}  // namespace tessarin::host_internal

#endif  // TESSARIN_HOST_COLUMNS_H_
