// A bounded text sink: pieces are appended while they fit; the first piece that does not fit
// marks the text as failed and everything after it is dropped.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive/src/error.hpp"

namespace tarvik::archive {

// Lower-case hex digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

class Text {
 public:
  Text(char* out, std::uint32_t capacity) : out_(out), capacity_(capacity) {}

  Text& put(const char* piece, std::uint32_t length) {
    if (failed_ || length > capacity_ - pos_) {
      failed_ = true;
      return *this;
    }
    std::memcpy(out_ + pos_, piece, length);
    pos_ += length;
    return *this;
  }
  template <std::uint32_t N>
  Text& put(const char (&literal)[N]) {
    return put(literal, N - 1);
  }
  Text& put_cstr(const char* text) { return put(text, static_cast<std::uint32_t>(std::strlen(text))); }
  Text& put_char(char c) { return put(&c, 1); }
  Text& put_decimal(std::int64_t value);
  Text& put_address(std::uint32_t address);  // "0x" and lowercase hex digits, no leading zeros

  std::uint32_t size() const { return pos_; }
  bool failed() const { return failed_; }
  const char* data() const { return out_; }

 private:
  char* out_;
  std::uint32_t capacity_;
  std::uint32_t pos_ = 0;
  bool failed_ = false;
};

// "SerializerError(Overflow { pos: .., bytes_needed: .., archive_len: 65536 })"
void render(Text& text, const WriteError& error);
// "ContextError(ArchiveError(..))" for root errors, "CheckBytesError(..)" for type errors.
void render(Text& text, const CheckError& error);

}  // namespace tarvik::archive
