// Fuzz target for argument validation, one argument shape of the export table at a time.
// The shapes are the table's distinct argument types, each named after the first export that
// takes it; TARVIK_FUZZ_SHAPE=<name> picks one (unset: the first input byte picks any).
// Whatever the bytes, validation must not read outside them; a rejected argument renders one
// of the error forms of the encoding; an accepted one archives again into an image that
// validates and decodes to the same value (checked through a second round of archiving). For
// a shape without out-of-line data the quick check must give the same verdict and value, and
// where it is read in place the in-place read must find the same root.
//
// Other modes, for scripts/fuzz.sh: TARVIK_FUZZ_LIST=1 prints the shape names;
// TARVIK_FUZZ_SEEDS=<dir> writes a seed corpus of valid arguments to <dir>/<shape>/ and a
// dictionary to <dir>/<shape>.dict for every shape.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "archive/src/root.hpp"
#include "archive/src/text.hpp"
#include "core/src/catalogue.hpp"

namespace {

using namespace tarvik;
using Bytes = std::vector<std::uint8_t>;

#define TARVIK_ARGUMENT(name, Arg, Result, Kind) TARVIK_TYPE(Arg),
using Arguments = std::tuple<TARVIK_EXPORTS(TARVIK_ARGUMENT) Unit>;
#undef TARVIK_ARGUMENT
#define TARVIK_NAME(name, Arg, Result, Kind) #name,
constexpr const char* kNames[] = {TARVIK_EXPORTS(TARVIK_NAME) "unit"};
#undef TARVIK_NAME
constexpr std::size_t kKinds = std::tuple_size_v<Arguments>;

// ---- the error forms a rejected argument may render ----

// Consumes `pattern` from `text` at `at`: '@' an address (0x, lowercase hex digits, no
// leading zeros), '#' a decimal number (maybe negative), '%' an unsigned one; else literally.
bool take(std::string_view text, std::size_t& at, std::string_view pattern) {
  for (char p : pattern) {
    if (p == '@') {
      if (text.substr(at, 2) != "0x") return false;
      at += 2;
      std::size_t start = at;
      while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || (text[at] >= 'a' && text[at] <= 'f'))) ++at;
      if (at == start || (text[start] == '0' && at - start > 1)) return false;
    } else if (p == '#' || p == '%') {
      if (p == '#' && at < text.size() && text[at] == '-') ++at;
      std::size_t start = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == start || (text[start] == '0' && at - start > 1)) return false;
    } else {
      if (at >= text.size() || text[at] != p) return false;
      ++at;
    }
  }
  return true;
}

bool structural(std::string_view text, std::size_t& at) {
  static const char* kinds[] = {
      "ContextError(ArchiveError(Overflow { base: @, offset: # }))",
      "ContextError(ArchiveError(OutOfBounds { base: @, offset: #, range: @..@ }))",
      "ContextError(ArchiveError(Overrun { ptr: @, size: %, range: @..@ }))",
      "ContextError(ArchiveError(Unaligned { ptr: @, align: % }))",
      "ContextError(ArchiveError(SubtreePointerOutOfBounds { ptr: @, subtree_range: @..@ }))",
      "ContextError(ArchiveError(SubtreePointerOverrun { ptr: @, size: %, subtree_range: @..@ }))",
      "ContextError(ArchiveError(LayoutError { layout_error: LayoutError }))",
  };
  for (const char* kind : kinds) {
    std::size_t end = at;
    if (take(text, end, kind)) {
      at = end;
      return true;
    }
  }
  return false;
}

bool type_error(std::string_view text, std::size_t& at) {
  std::size_t start = at;
  if (take(text, at, "InvalidTag(%)")) return true;
  at = start;
  if (take(text, at, "T1(") || (at = start, take(text, at, "T0("))) return type_error(text, at) && take(text, at, ")");
  at = start;
  return take(text, at, "StructCheckError { field_name: \"provisioners\", inner: ") && structural(text, at) &&
         take(text, at, " }");
}

bool known_error_form(std::string_view text) {
  std::size_t at = 0;
  bool whole = structural(text, at) ||
               (at = 0, take(text, at, "CheckBytesError(") && type_error(text, at) && take(text, at, ")"));
  return whole && at == text.size();
}

// ---- the oracle ----

template <class T>
Bytes archive_again(const T& value) {
  Bytes out(archive::kArchiveLength);
  archive::Writer writer(out.data());
  std::uint32_t length = archive::write_root(writer, value);
  if (!writer.ok()) __builtin_trap();  // a value that arrived in the buffer fits in it again
  out.resize(length);
  return out;
}

// The frame's quick path: the verdict and the value of the whole validation.
template <class T>
void quick_agrees(const Bytes& argument, bool accepted, const T& value) {
  if constexpr (archive::Layout<T>::pending == 0) {
    const auto length = static_cast<std::uint32_t>(argument.size());
    T quick{};
    if (archive::read_inline_root(argument.data(), length, 0x10000, quick) != accepted) __builtin_trap();
    if (accepted && std::memcmp(&quick, &value, sizeof(T)) != 0) __builtin_trap();
    if constexpr (archive::Layout<T>::in_place) {
      const T* in_place = archive::root_in_place<T>(argument.data(), length, 0x10000);
      if (in_place != (accepted ? reinterpret_cast<const T*>(argument.data() + length - sizeof(T)) : nullptr))
        __builtin_trap();
    }
  }
}

template <class T>
void round_trip(const std::uint8_t* data, std::size_t size) {
  // The argument sits in its own allocation, so the sanitizer sees any read past it.
  Bytes argument(data, data + size);
  archive::Validator validator(argument.data(), static_cast<std::uint32_t>(size), 0x10000);
  T value{};
  bool accepted = archive::read_root(validator, value);
  quick_agrees(argument, accepted, value);
  if (!accepted) {
    static char text[archive::kArchiveLength];
    archive::Text rendered(text, sizeof text);
    archive::render(rendered, validator.error());
    if (rendered.failed() || !known_error_form(std::string_view(text, rendered.size()))) __builtin_trap();
    return;
  }
  Bytes first = archive_again(value);
  archive::Validator again(first.data(), static_cast<std::uint32_t>(first.size()), 0x10000);
  T decoded{};
  if (!archive::read_root(again, decoded)) __builtin_trap();
  if (archive_again(decoded) != first) __builtin_trap();
}

template <std::size_t I>
using Kind = std::tuple_element_t<I, Arguments>;

// Shape I is the first row of its argument type; Unit has nothing to validate.
template <std::size_t I, std::size_t... J>
constexpr bool first_of_type(std::index_sequence<J...>) {
  return !std::is_same_v<Kind<I>, Unit> && !((J < I && std::is_same_v<Kind<J>, Kind<I>>) || ...);
}
template <std::size_t... I>
constexpr auto shape_flags(std::index_sequence<I...> all) {
  return std::array<bool, kKinds>{first_of_type<I>(all)...};
}
constexpr auto kIsShape = shape_flags(std::make_index_sequence<kKinds>{});

template <class F, std::size_t... I>
void with_kind(std::size_t pick, F&& f, std::index_sequence<I...>) {
  ((pick == I ? f(std::integral_constant<std::size_t, I>{}) : void()), ...);
}
template <class F>
void with_kind(std::size_t pick, F&& f) {
  with_kind(pick, f, std::make_index_sequence<kKinds>{});
}

// ---- seeds and dictionaries ----

void sample(std::uint64_t& v, int n) { v = n == 0 ? 0 : n == 1 ? ~std::uint64_t{0} : std::uint64_t(n) * 1000003; }
void sample(std::uint8_t& v, int n) { v = static_cast<std::uint8_t>(n * 85); }
void sample(ContractId& v, int n) { std::memset(v.bytes, 0x11 * n, sizeof v.bytes); }
void sample(PublicKey& v, int n) { std::memset(v.bytes, 0x80 + n, sizeof v.bytes); }
void sample(Provisioner& v, int n) { sample(v.key, n); }
void sample(Account& v, int n) {
  ContractId id;
  PublicKey key;
  sample(id, n);
  sample(key, n);
  v = n % 2 == 0 ? Account::contract(id) : Account::external(key);
}
void sample(StakeFeeRateKind& v, int n) { v.tag = static_cast<std::uint8_t>(n % 2); }
void sample(Feature& v, int n) { v.tag = static_cast<std::uint8_t>(n % 2); }
void sample(OperatorFeeRateKind& v, int) { v.tag = 0; }
void sample(StakeFeeRate& v, int n) {
  v = {};
  v.tag = static_cast<std::uint8_t>(n % 2);
  v.rate = {std::uint64_t(n), 400};
}
void sample(OperatorFeeRate& v, int n) {
  v = {};
  v.rate = {std::uint64_t(n), 100};
}
void sample(SyncData& v, int n) { v = {std::uint64_t(n), std::uint64_t(n) * 7}; }
void sample(OperatorInfo& v, int n) {
  v = {};
  v.capacity = {std::uint64_t(n), 10};
  v.constraint = static_cast<std::uint8_t>(n);
  v.provisioners.resize(n == 3 ? 338 : n);  // 338: the most one argument carries
  for (std::size_t i = 0; i < v.provisioners.size(); ++i) sample(v.provisioners[i], static_cast<int>(i % 50));
}
template <class A, class B>
void sample(archive::Pair<A, B>& v, int n) {
  sample(v.first, n);
  sample(v.second, n);
}

bool write_file(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string dictionary_entry(const void* data, std::size_t size) {
  std::string out = "\"";
  char hex[8];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<const std::uint8_t*>(data)[i]);
    out += hex;
  }
  return out + "\"\n";
}

template <class T>
bool write_seeds(const std::string& dir, const char* shape) {
  std::string folder = dir + "/" + shape;
  if (std::system(("mkdir -p '" + folder + "'").c_str()) != 0) return false;
  for (int n = 0; n < 4; ++n) {
    T value{};
    sample(value, n);
    Bytes bytes = archive_again(value);
    if (!write_file(folder + "/seed-" + std::to_string(n), bytes)) return false;
    bytes.insert(bytes.begin(), 8, 0xEE);  // leading bytes keep the root aligned and are ignored
    if (!write_file(folder + "/seed-" + std::to_string(n) + "-led", bytes)) return false;
  }
  // Tags, list offsets back to the start and counts around the limits.
  std::string dict;
  for (std::uint8_t tag : {0, 1, 2, 255}) dict += dictionary_entry(&tag, 1);
  constexpr std::uint32_t root = archive::Layout<T>::size;
  for (std::int32_t n = 0; n < 4; ++n)
    for (std::int32_t base : {48, 248}) {
      std::int32_t offset = -(base + 193 * n);
      dict += dictionary_entry(&offset, 4);
    }
  for (std::uint32_t count : {0u, 1u, 2u, 338u, 339u, 11126858u, 11126859u, 0xFFFFFFFFu, root})
    dict += dictionary_entry(&count, 4);
  return write_file(dir + "/" + shape + ".dict", Bytes(dict.begin(), dict.end()));
}

std::size_t chosen = kKinds;  // the shape of this run, or kKinds for all

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("TARVIK_FUZZ_LIST") != nullptr) {
    for (std::size_t i = 0; i < kKinds; ++i)
      if (kIsShape[i]) std::printf("%s\n", kNames[i]);
    std::exit(0);
  }
  if (const char* dir = std::getenv("TARVIK_FUZZ_SEEDS")) {
    bool ok = true;
    for (std::size_t i = 0; i < kKinds; ++i)
      with_kind(i, [&](auto index) {
        if constexpr (kIsShape[index]) ok = ok && write_seeds<Kind<index>>(dir, kNames[index]);
      });
    std::exit(ok ? 0 : 1);
  }
  if (const char* shape = std::getenv("TARVIK_FUZZ_SHAPE")) {
    for (std::size_t i = 0; i < kKinds; ++i)
      if (kIsShape[i] && std::strcmp(kNames[i], shape) == 0) chosen = i;
    if (chosen == kKinds) {
      std::fprintf(stderr, "TARVIK_FUZZ_SHAPE=%s: not a shape (TARVIK_FUZZ_LIST=1 lists them)\n", shape);
      std::exit(2);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pick = chosen;
  if (pick == kKinds) {
    if (size < 1) return 0;
    pick = data[0] % kKinds;
    ++data;
    --size;
  }
  if (size > archive::kArchiveLength) return 0;
  with_kind(pick, [&](auto index) {
    if constexpr (!std::is_same_v<Kind<index>, Unit>) round_trip<Kind<index>>(data, size);
  });
  return 0;
}
