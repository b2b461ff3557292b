// A growable array of pointers: an operator's provisioner entries, a ranking of operators. What
// the registry needs of a vector (append, insertion, swap-removal, indexing, a range) in a
// fraction of its code; it grows by doubling, like the vector it replaces, so memory use is the same.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

namespace tarvik::substrate {

template <class T>
class PointerList {
 public:
  PointerList() = default;
  PointerList(PointerList&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PointerList& operator=(PointerList&& other) noexcept {
    std::swap(items_, other.items_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  PointerList(const PointerList&) = delete;
  PointerList& operator=(const PointerList&) = delete;
  ~PointerList() { delete[] items_; }

  std::uint32_t size() const { return size_; }
  T* const* begin() const { return items_; }
  T* const* end() const { return items_ + size_; }
  T*& operator[](std::uint32_t i) { return items_[i]; }
  T* back() const { return items_[size_ - 1]; }

  void reserve(std::uint32_t capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  void push_back(T* item) {
    if (size_ == capacity_) grow(capacity_ == 0 ? 1 : 2 * capacity_);
    items_[size_++] = item;
  }
  void pop_back() { --size_; }
  // Inserts before position `at`: the items from there on move up in one bulk move.
  void insert(std::uint32_t at, T* item) {
    if (size_ == capacity_) grow(capacity_ == 0 ? 1 : 2 * capacity_);
    std::memmove(items_ + at + 1, items_ + at, (size_ - at) * sizeof(T*));
    items_[at] = item;
    ++size_;
  }

 private:
  [[gnu::noinline]] void grow(std::uint32_t capacity) {
    T** grown = new T*[capacity];
    if (size_ != 0) std::memcpy(grown, items_, size_ * sizeof(T*));
    delete[] items_;
    items_ = grown;
    capacity_ = capacity;
  }

  T** items_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace tarvik::substrate
