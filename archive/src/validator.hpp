// Validation of untrusted bytes [0, length) as one archived value whose root ends at `length`,
// before anything is read from them. Addresses in errors are the bytes' addresses as the reader
// sees them (`base_address` is the address of byte 0). Layouts check through either of two
// checkers with the same members: the `Validator`, which words the first failure, and the
// `QuickCheck`, which gives the same verdict for values without out-of-line data and no words.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive/src/error.hpp"

namespace tarvik::archive {

// Where a root lies: its last byte is the last one given, and it starts at a multiple of its
// alignment. The one rule both checkers apply (forced inline: `root` stays out of memory).
enum class RootFault : std::uint8_t { None, OutOfBounds, Unaligned };
[[gnu::always_inline]] inline RootFault place_root(std::uint32_t length, std::uint32_t size, std::uint32_t align,
                                                   std::uint32_t base_address, std::uint32_t& root) {
  if (length < size) return RootFault::OutOfBounds;
  root = length - size;
  return (base_address + root) % align == 0 ? RootFault::None : RootFault::Unaligned;
}

class Validator {
 public:
  // Out of line: one copy of the set-up for every type validated.
  Validator(const std::uint8_t* data, std::uint32_t length, std::uint32_t base_address);

  const std::uint8_t* data() const { return data_; }
  // Meaningful after a failed check only.
  const CheckError& error() const { return slot_.error; }

  // Root position and alignment; on success `root` is the root's position.
  bool check_root(std::uint32_t size, std::uint32_t align, std::uint32_t& root) {
    switch (place_root(length_, size, align, base_, root)) {
      case RootFault::OutOfBounds:
        return fail_root(CheckKind::OutOfBounds, base_, static_cast<std::int32_t>(length_ - size), 0);
      case RootFault::Unaligned:
        return fail_root(CheckKind::Unaligned, base_ + root, 0, align);
      case RootFault::None:
        break;
    }
    claim_start_ = 0;
    claim_end_ = root;
    return true;
  }

  // Out-of-line data of `count` elements at `offset` from the value at `base`: the target must
  // lie inside the archive, the elements inside the claimable region before the root, and
  // after everything claimed so far. On success the elements are claimed.
  bool check_subtree(std::uint32_t base, std::int32_t offset, std::uint32_t count, std::uint32_t element_size,
                     std::uint32_t element_align, std::uint32_t& target) {
    std::int64_t t = static_cast<std::int64_t>(base) + offset;
    if (t > INT32_MAX) return fail(CheckKind::Overflow, base_ + base, offset, 0, 0, 0);
    if (t < 0 || t > length_) return fail(CheckKind::OutOfBounds, base_ + base, offset, 0, base_, base_ + length_);
    if (count > (INT32_MAX - (element_align - 1)) / element_size) return fail(CheckKind::LayoutError, 0, 0, 0, 0, 0);
    std::uint64_t bytes = static_cast<std::uint64_t>(count) * element_size;
    std::uint32_t ptr = base_ + static_cast<std::uint32_t>(t);
    if (length_ - t < static_cast<std::int64_t>(bytes))
      return fail(CheckKind::Overrun, ptr, 0, static_cast<std::uint32_t>(bytes), base_, base_ + length_);
    bool inside = claim_start_ <= t && (count == 0 ? t <= claim_end_ : t < claim_end_);
    if (!inside) return fail(CheckKind::SubtreePointerOutOfBounds, ptr, 0, 0, base_ + claim_start_, base_ + claim_end_);
    if (claim_end_ - t < static_cast<std::int64_t>(bytes))
      return fail(CheckKind::SubtreePointerOverrun, ptr, 0, static_cast<std::uint32_t>(bytes), base_ + claim_start_,
                  base_ + claim_end_);
    target = static_cast<std::uint32_t>(t);
    claim_start_ = target + static_cast<std::uint32_t>(bytes);
    return true;
  }

  bool check_tag(std::uint32_t at, std::uint32_t variants) {
    std::uint8_t tag = data_[at];
    if (tag < variants) return true;
    fail(CheckKind::InvalidTag, 0, 0, 0, 0, 0);
    slot_.error.tag = tag;
    return false;
  }

  // Records that the failure found inside a member happened at this level of nesting.
  bool wrap(CheckFrame frame) {
    slot_.error.wrap(frame);
    return false;
  }

 private:
  bool fail(CheckKind kind, std::uint32_t ptr, std::int32_t offset, std::uint32_t size, std::uint32_t range_start,
            std::uint32_t range_end) {
    slot_.error = CheckError{};
    slot_.error.kind = kind;
    slot_.error.ptr = ptr;
    slot_.error.offset = offset;
    slot_.error.size = size;
    slot_.error.range_start = range_start;
    slot_.error.range_end = range_end;
    return false;
  }
  bool fail_root(CheckKind kind, std::uint32_t ptr, std::int32_t offset, std::uint32_t align) {
    fail(kind, ptr, offset, align, base_, base_ + length_);
    slot_.error.at_root = true;
    return false;
  }

  const std::uint8_t* data_;
  std::uint32_t length_;
  std::uint32_t base_;
  std::uint32_t claim_start_ = 0, claim_end_ = 0;
  // Written by the first failure, never zeroed up front: a valid argument never reads it.
  union ErrorSlot {
    ErrorSlot() {}
    CheckError error;
  } slot_;
};

// The validator's verdict on a value without out-of-line data, from the same layout checks, in
// a few instructions: nothing is claimed and a failure is not worded (the caller validates
// again to say why). It holds the bytes alone, so that it costs nothing to pass around.
class QuickCheck {
 public:
  explicit QuickCheck(const std::uint8_t* data) : data_(data) {}

  const std::uint8_t* data() const { return data_; }
  bool check_tag(std::uint32_t at, std::uint32_t variants) const { return data_[at] < variants; }
  static bool wrap(CheckFrame) { return false; }

 private:
  const std::uint8_t* data_;
};

}  // namespace tarvik::archive
