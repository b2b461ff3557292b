/*
 * Turns write and check errors into text by appending to a caller's `Text`, piece by piece, with
 * numbers going through the two formatters defined first. A check error raised at the root is
 * printed as a bare archive error; one raised deeper is nested inside its frames, outermost first,
 * and the same helper words the structural kinds in both cases.
 */
#include "archive/src/text.hpp"

namespace tarvik::archive {

// Digits are produced lowest first and emitted in reverse; 20 places are enough, since the largest
// magnitude, 2^63, has 19.
Text& Text::put_decimal(std::int64_t value) {
  char digits[20];
  int n = 0;
  // Negating in unsigned arithmetic keeps the minimum int64 defined: its magnitude comes out as
  // 2^63.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) put_char('-');
  while (n > 0) put_char(digits[--n]);
  return *this;
}

// Leading zero nibbles are skipped, but never the last one: 0x1a0 starts at shift 8, and 0 prints
// as "0x0".
Text& Text::put_address(std::uint32_t address) {
  put("0x");
  int shift = 28;
  while (shift > 0 && ((address >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) put_char(kHexDigits[(address >> shift) & 0xF]);
  return *this;
}

// The error carries no buffer length, so the limit printed is the constant for whichever area
// `scratch` selects.
void render(Text& text, const WriteError& error) {
  text.put_cstr(error.scratch ? "SerializerError(ScratchSpaceOverflow { pos: " : "SerializerError(Overflow { pos: ")
      .put_decimal(error.pos)
      .put(", bytes_needed: ")
      .put_decimal(error.bytes_needed)
      .put_cstr(error.scratch ? ", scratch_len: " : ", archive_len: ")
      .put_decimal(error.scratch ? kScratchLength : kArchiveLength)
      .put(" })");
}

namespace {

void put_range(Text& text, const char* name, const CheckError& error) {
  text.put(", ").put_cstr(name).put(": ").put_address(error.range_start).put("..").put_address(error.range_end);
}

// The structural kinds, each wrapped as the archive's context error.
void render_archive_error(Text& text, const CheckError& error) {
  text.put("ContextError(ArchiveError(");
  switch (error.kind) {
    case CheckKind::Overflow:
      text.put("Overflow { base: ").put_address(error.ptr).put(", offset: ").put_decimal(error.offset);
      break;
    case CheckKind::OutOfBounds:
      text.put("OutOfBounds { base: ").put_address(error.ptr).put(", offset: ").put_decimal(error.offset);
      put_range(text, "range", error);
      break;
    case CheckKind::Overrun:
      text.put("Overrun { ptr: ").put_address(error.ptr).put(", size: ").put_decimal(error.size);
      put_range(text, "range", error);
      break;
    case CheckKind::Unaligned:
      // For this kind `size` holds the required alignment.
      text.put("Unaligned { ptr: ").put_address(error.ptr).put(", align: ").put_decimal(error.size);
      break;
    case CheckKind::SubtreePointerOutOfBounds:
      text.put("SubtreePointerOutOfBounds { ptr: ").put_address(error.ptr);
      put_range(text, "subtree_range", error);
      break;
    case CheckKind::SubtreePointerOverrun:
      text.put("SubtreePointerOverrun { ptr: ").put_address(error.ptr).put(", size: ").put_decimal(error.size);
      put_range(text, "subtree_range", error);
      break;
    case CheckKind::LayoutError:
      text.put("LayoutError { layout_error: LayoutError");
      break;
    case CheckKind::InvalidTag:
      break;  // not a structural kind; rendered by the caller
  }
  text.put(" }))");
}

}  // namespace

void render(Text& text, const CheckError& error) {
  if (error.at_root) {
    render_archive_error(text, error);
    return;
  }
  text.put("CheckBytesError(");
  // Frames are stored innermost first, so openings run backwards and closings forwards. With
  // frames {Field "amount", Second} and tag 7: CheckBytesError(T0(StructCheckError { field_name:
  // "amount", inner: InvalidTag(7) })).
  for (int i = error.depth - 1; i >= 0; --i) {
    const CheckFrame& frame = error.frames[i];
    if (frame.kind == CheckFrame::Field) {
      text.put("StructCheckError { field_name: \"")
          .put_cstr(frame.field_name != nullptr ? frame.field_name : "")
          .put("\", inner: ");
    } else {
      text.put_cstr(frame.kind == CheckFrame::First ? "T1(" : "T0(");
    }
  }
  if (error.kind == CheckKind::InvalidTag) {
    text.put("InvalidTag(").put_decimal(error.tag).put(")");
  } else {
    render_archive_error(text, error);
  }
  for (int i = 0; i < error.depth; ++i) text.put_cstr(error.frames[i].kind == CheckFrame::Field ? " }" : ")");
  text.put(")");
}

}  // namespace tarvik::archive
