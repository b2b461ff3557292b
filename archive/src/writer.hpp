// The archive writer: one forward pass into a fixed buffer, out-of-line data first and the
// root last. Every write is bounds-checked before anything is written; the first failure is
// kept as a WriteError and every later write is refused.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "archive/src/error.hpp"

namespace tarvik::archive {

class Writer {
 public:
  // Out of line: one copy of the set-up for every type written. Only the counters and the
  // failure flag start at zero: the error is written by the first failure, and the queue
  // below `remembered_` before it is read.
  explicit Writer(std::uint8_t* out, std::uint32_t capacity = kArchiveLength);
  // The same at compile time, for archives of constants (`ConstantImage`).
  struct AtCompileTime {};
  constexpr Writer(std::uint8_t* out, std::uint32_t capacity, AtCompileTime) : out_(out), capacity_(capacity) {}
  // A writer with no room, for layouts that never write through it.
  constexpr Writer() = default;

  constexpr std::uint32_t pos() const { return pos_; }
  constexpr bool ok() const { return !failed_; }
  // Meaningful after a failure only.
  const WriteError& error() const { return slot_.error; }

  // Claims `size` zeroed bytes at the current position and returns them, or nullptr.
  constexpr std::uint8_t* reserve(std::uint32_t size) {
    if (failed_) return nullptr;
    if (size > capacity_ - pos_) return fail(WriteError{pos_, size, false});
    std::uint8_t* at = out_ + pos_;
    if (std::is_constant_evaluated()) {
      for (std::uint32_t i = 0; i < size; ++i) at[i] = 0;
    } else {
      std::memset(at, 0, size);
    }
    pos_ += size;
    return at;
  }
  // Copies `size` bytes to the current position (not zeroed first: every byte is written).
  constexpr bool write(const char* data, std::uint32_t size) {
    if (failed_) return false;
    if (size > capacity_ - pos_) return fail(WriteError{pos_, size, false}) != nullptr;
    if (std::is_constant_evaluated()) {
      for (std::uint32_t i = 0; i < size; ++i) out_[pos_ + i] = static_cast<std::uint8_t>(data[i]);
    } else if (size != 0) {
      std::memcpy(out_ + pos_, data, size);
    }
    pos_ += size;
    return true;
  }
  // `align` is a power of two.
  constexpr bool pad_to(std::uint32_t align) {
    std::uint32_t gap = (0 - pos_) & (align - 1);
    return gap == 0 || reserve(gap) != nullptr;
  }
  // A root's bytes: pads to `align`, then claims `size` zeroed bytes (nullptr on failure).
  // Not inlined: one copy for every type written.
  [[gnu::noinline]] constexpr std::uint8_t* reserve_root(std::uint32_t size, std::uint32_t align) {
    return pad_to(align) ? reserve(size) : nullptr;
  }
  // Where a list's elements begin: pads to their `align` and remembers the position for the
  // list's root. Not inlined: shared by every list.
  [[gnu::noinline]] bool begin_elements(std::uint32_t align) {
    if (!pad_to(align)) return false;
    remember(pos_);
    return true;
  }
  // One byte per element of a list of enums, recorded before the elements are written.
  constexpr bool claim_scratch(std::uint32_t count) {
    if (failed_) return false;
    if (count > kScratchLength - scratch_used_) {
      fail(WriteError{kScratchLength, 1, true});
      return false;
    }
    scratch_used_ += count;
    return true;
  }

  // Positions of out-of-line data, remembered while resolving and taken back, in the same
  // order, while the root image is filled in. `write_root` only accepts types whose layouts
  // queue at most kMaxPending of them (checked at compile time), so the bound here is never
  // reached; it only keeps a misuse from writing past the queue.
  static constexpr std::uint32_t kMaxPending = 8;
  constexpr void remember(std::uint32_t position) {
    if (remembered_ < kMaxPending) pending_[remembered_++] = position;
  }
  constexpr std::uint32_t recall() { return taken_ < remembered_ ? pending_[taken_++] : 0; }

 private:
  constexpr std::uint8_t* fail(WriteError error) {
    failed_ = true;
    slot_.error = error;
    return nullptr;
  }

  std::uint8_t* out_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t pos_ = 0;
  std::uint32_t scratch_used_ = 0;
  bool failed_ = false;
  union ErrorSlot {
    constexpr ErrorSlot() {}
    WriteError error;
  } slot_;
  std::uint32_t pending_[kMaxPending];
  std::uint32_t remembered_ = 0, taken_ = 0;
};

}  // namespace tarvik::archive
