// Archives of constants made at compile time, for payloads whose out-of-line data never change
// (the attribute names of an announcement): at run time the image is copied and only the
// members without out-of-line data are filled in, from the values where they lie.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "archive/src/root.hpp"

namespace tarvik::archive {

// The archive of the constant `Value`, made by the same layouts as every other archive.
template <class T, const T& Value>
struct ConstantImage {
  static constexpr std::uint32_t kMaxLength = 1024;
  static constexpr std::uint32_t length = [] {
    std::uint8_t out[kMaxLength] = {};
    Writer w(out, kMaxLength, Writer::AtCompileTime{});
    return write_root(w, Value);
  }();
  static_assert(length != 0, "a constant image must fit in kMaxLength bytes");
  static constexpr std::array<std::uint8_t, length> bytes = [] {
    std::uint8_t out[kMaxLength] = {};
    Writer w(out, kMaxLength, Writer::AtCompileTime{});
    write_root(w, Value);
    std::array<std::uint8_t, length> image{};
    for (std::uint32_t i = 0; i < length; ++i) image[i] = out[i];
    return image;
  }();
};

// What a record layout offers for being written over an image (`Record` has both).
template <class T>
concept WrittenOverImage = requires(std::uint8_t* at, const T& v) {
  Layout<T>::emplace_inline_members(at, v);
  { Layout<T>::filled_by_inline_members } -> std::convertible_to<ByteRange>;
};

// The image's bytes under the widest member that the values fill in are not copied, when
// there are enough of them to pay for a second copy.
inline constexpr std::uint32_t kWorthSkipping = 64;
// Bytes [0, skip_begin) and [skip_end, length) of `image` to `out`: one body for every image
// (sizes known at compile time would unroll into loads and stores in each caller).
[[gnu::noinline]] inline void copy_around(std::uint8_t* out, const std::uint8_t* image, std::uint32_t length,
                                          std::uint32_t skip_begin, std::uint32_t skip_end) {
  std::memcpy(out, image, skip_begin);
  std::memcpy(out + skip_end, image + skip_end, length - skip_end);
}

// Copies the image of `Template` to offset 0 of `out`, but for the bytes that the members
// without out-of-line data fill in (`emplace_inline_members`); returns where its root is.
template <WrittenOverImage T, const T& Template>
std::uint8_t* copy_image(std::uint8_t* out) {
  using Image = ConstantImage<T, Template>;
  constexpr std::uint32_t root = Image::length - Layout<T>::size;
  constexpr ByteRange filled = Layout<T>::filled_by_inline_members;
  if constexpr (filled.end - filled.begin < kWorthSkipping)
    std::memcpy(out, Image::bytes.data(), Image::length);
  else
    copy_around(out, Image::bytes.data(), Image::length, root + filled.begin, root + filled.end);
  return out + root;
}

// Archives `value` at offset 0 of `out` as the image of `Template` with the members without
// out-of-line data taken from `value`: the same bytes as `write_root` when `value`'s other
// members equal `Template`'s, and `Template`'s inline members are zero. `value` may be a view
// of a `T` (its values by pointer) whose layout places and fills them alike. Returns the length.
template <WrittenOverImage T, const T& Template, WrittenOverImage View>
std::uint32_t write_over_image(std::uint8_t* out, const View& value) {
  using L = Layout<View>;
  static_assert(L::size == Layout<T>::size &&
                L::filled_by_inline_members.begin == Layout<T>::filled_by_inline_members.begin &&
                L::filled_by_inline_members.end == Layout<T>::filled_by_inline_members.end);
  L::emplace_inline_members(copy_image<T, Template>(out), value);
  return ConstantImage<T, Template>::length;
}

}  // namespace tarvik::archive
