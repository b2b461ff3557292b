// The archive validator: checks untrusted bytes [0, length) as one archived value whose root
// ends at `length`, before anything is read from them. Addresses in errors are the bytes'
// addresses as the reader sees them (`base_address` is the address of byte 0).
#pragma once

#include <cstdint>
#include <cstring>

#include "archive/src/error.hpp"

namespace tarvik::archive {

class Validator {
 public:
  // Out of line: one copy of the set-up for every type validated.
  Validator(const std::uint8_t* data, std::uint32_t length, std::uint32_t base_address);

  const std::uint8_t* data() const { return data_; }
  // Meaningful after a failed check only.
  const CheckError& error() const { return slot_.error; }

  // Root position and alignment; on success `root` is the root's position.
  bool check_root(std::uint32_t size, std::uint32_t align, std::uint32_t& root) {
    std::int64_t r = static_cast<std::int64_t>(length_) - size;
    if (r < 0) return fail_root(CheckKind::OutOfBounds, base_, static_cast<std::int32_t>(r), 0);
    root = static_cast<std::uint32_t>(r);
    if ((base_ + root) % align != 0) return fail_root(CheckKind::Unaligned, base_ + root, 0, align);
    claim_start_ = 0;
    claim_end_ = root;
    return true;
  }

  // A list header at `at` (relative offset, then count) whose elements are `element_size`
  // bytes of alignment `element_align`. On success `target` is the first element's position
  // and the elements are claimed.
  bool check_list(std::uint32_t at, std::uint32_t element_size, std::uint32_t element_align, std::uint32_t& target) {
    std::int32_t offset;
    std::uint32_t count;
    std::memcpy(&offset, data_ + at, 4);
    std::memcpy(&count, data_ + at + 4, 4);
    return check_subtree(at, offset, count, element_size, element_align, target);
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

}  // namespace tarvik::archive
