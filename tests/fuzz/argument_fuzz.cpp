// Fuzz target for argument validation. The first byte picks an argument type of the export
// table; the rest is the argument. Whatever the bytes, validation must not read outside them
// and its error must render; a value that validates must archive again into an image that
// validates and decodes to the same value (checked through a second round of archiving).
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "archive/src/layout.hpp"
#include "archive/src/text.hpp"
#include "core/src/catalogue.hpp"

namespace {

using namespace tarvik;

template <class T>
std::vector<std::uint8_t> archive_again(const T& value) {
  std::vector<std::uint8_t> out(archive::kArchiveLength);
  archive::Writer writer(out.data());
  std::uint32_t length = archive::write_root(writer, value);
  if (!writer.ok()) __builtin_trap();  // a value that arrived in the buffer fits in it again
  out.resize(length);
  return out;
}

template <class T>
void round_trip(const std::uint8_t* data, std::size_t size) {
  // The argument sits in its own allocation, so the sanitizer sees any read past it.
  std::vector<std::uint8_t> argument(data, data + size);
  archive::Validator validator(argument.data(), static_cast<std::uint32_t>(size), 0x10000);
  T value{};
  if (!archive::read_root(validator, value)) {
    static char text[archive::kArchiveLength];
    archive::Text rendered(text, sizeof text);
    archive::render(rendered, validator.error());
    if (rendered.failed() || rendered.size() == 0) __builtin_trap();
    return;
  }
  std::vector<std::uint8_t> first = archive_again(value);
  archive::Validator again(first.data(), static_cast<std::uint32_t>(first.size()), 0x10000);
  T decoded{};
  if (!archive::read_root(again, decoded)) __builtin_trap();
  if (archive_again(decoded) != first) __builtin_trap();
}

#define TARVIK_ARGUMENT(name, Arg, Result, Kind) TARVIK_TYPE(Arg),
using Arguments = std::tuple<TARVIK_EXPORTS(TARVIK_ARGUMENT) Unit>;
#undef TARVIK_ARGUMENT

template <std::size_t... I>
void dispatch(std::size_t pick, const std::uint8_t* data, std::size_t size, std::index_sequence<I...>) {
  auto one = [&](auto index) {
    using T = std::tuple_element_t<decltype(index)::value, Arguments>;
    if constexpr (!std::is_same_v<T, Unit>) round_trip<T>(data, size);
  };
  ((pick == I ? one(std::integral_constant<std::size_t, I>{}) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size - 1 > archive::kArchiveLength) return 0;
  constexpr std::size_t kinds = std::tuple_size_v<Arguments>;
  dispatch(data[0] % kinds, data + 1, size - 1, std::make_index_sequence<kinds>{});
  return 0;
}
