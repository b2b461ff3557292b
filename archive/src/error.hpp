// Error values of the archive encoding. They stay values until the caller decides how to
// abort; `render` turns them into the exact texts the host sees.
#pragma once

#include <cstdint>

namespace tarvik::archive {

// The archive always lives in a buffer of this many bytes.
inline constexpr std::uint32_t kArchiveLength = 65536;
// Work area of the writer for lists whose elements are enums (one byte per element).
inline constexpr std::uint32_t kScratchLength = 1024;

// A write that did not fit: the buffer (or, with `scratch`, the scratch area) would overflow.
struct WriteError {
  std::uint32_t pos = 0;           // where the failed write would begin
  std::uint32_t bytes_needed = 0;  // the size of that write
  bool scratch = false;
};

enum class CheckKind : std::uint8_t {
  Overflow,                   // base, offset
  OutOfBounds,                // base, offset, range
  Overrun,                    // ptr, size, range
  Unaligned,                  // ptr, align
  SubtreePointerOutOfBounds,  // ptr, subtree_range
  SubtreePointerOverrun,      // ptr, size, subtree_range
  LayoutError,                // layout_error
  InvalidTag,                 // the tag byte
};

// One level of nesting between the root and the failing value.
struct CheckFrame {
  enum Kind : std::uint8_t { Second, First, Field } kind;  // pair member after 0, at 0, record field
  const char* field_name;
};

struct CheckError {
  CheckKind kind = CheckKind::OutOfBounds;
  bool at_root = false;                          // raised by the root position/alignment checks
  std::uint32_t ptr = 0;                         // address: "base" or "ptr"
  std::int32_t offset = 0;                       // "offset"
  std::uint32_t size = 0;                        // "size", or "align" for Unaligned
  std::uint32_t range_start = 0, range_end = 0;  // "range" or "subtree_range" (addresses)
  std::uint8_t tag = 0;                          // InvalidTag
  std::uint8_t depth = 0;                        // frames, innermost first
  CheckFrame frames[6] = {};

  void wrap(CheckFrame frame) {
    if (depth < sizeof frames / sizeof frames[0]) frames[depth++] = frame;
  }
};

}  // namespace tarvik::archive
