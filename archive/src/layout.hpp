// Layout descriptions. Each archived type specialises `Layout<T>` once, by deriving from one
// of the shapes below, and the writer, the validator and the decoder all follow from that:
//
//   size, align                      the archived root size and alignment
//   pending                          how many out-of-line positions its writing queues (at most);
//                                    0 for a value that is its root alone
//   resolve(w, v)                    writes v's out-of-line data (string texts, list elements)
//   emplace(at, pos, v, w)           fills v's image into the zeroed bytes `at`, archive position `pos`
//   check(c, pos)                    validates the archived bytes at `pos`
//   valid(data, pos)                 the same verdict without a validator (layouts without
//                                    out-of-line data only); a failure is explained by `check`
//   decode(data, pos, v)             copies the (validated or trusted) archived value out
//
// Shapes: `Plain` (the object's bytes are its archived form), `Tagged` (the same, led by a
// variant tag), `Record` (members at fixed offsets, written and checked in declaration order),
// `Pair`, `Option`, `Str` and `List`.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "archive/src/validator.hpp"
#include "archive/src/writer.hpp"

namespace tarvik::archive {

template <class T>
struct Layout;

constexpr std::uint32_t round_up(std::uint32_t n, std::uint32_t align) { return (n + align - 1) / align * align; }
constexpr std::uint32_t max_of(std::uint32_t a, std::uint32_t b) { return a > b ? a : b; }

// Whether a layout's emplace writes every byte of its root (`fills_root`), so nothing needs
// zeroing or copying under it first.
template <class L>
inline constexpr bool writes_whole_root = requires { requires L::fills_root; };

// Bytes [begin, end) of a root.
struct ByteRange {
  std::uint32_t begin = 0, end = 0;
};

// The writer keeps the positions of out-of-line data in a fixed queue between resolving a value
// and filling in its root. Every layout counts what it queues, so that `write_root` refuses, at
// compile time, a type that would need more: a list of values that queue positions themselves
// queues without bound.
inline constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;
constexpr std::uint32_t pending_sum(std::initializer_list<std::uint32_t> counts) {
  std::uint32_t sum = 0;
  for (std::uint32_t n : counts) sum = n > kUnbounded - sum ? kUnbounded : sum + n;
  return sum;
}

// Stores the bytes of a trivially copyable value; at compile time too, where the archives of
// constants are made (`ConstantImage`).
template <class T>
constexpr void store_bytes(std::uint8_t* at, const T& value) {
  if (std::is_constant_evaluated()) {
    auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = bytes[i];
  } else {
    std::memcpy(at, &value, sizeof(T));
  }
}

// Types with no out-of-line data and nothing to check.
template <class T, std::uint32_t Align>
struct Plain {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::uint32_t size = sizeof(T);
  static constexpr std::uint32_t align = Align;
  static constexpr std::uint32_t pending = 0;
  static constexpr bool is_enum = false;
  static constexpr bool fills_root = true;  // emplace writes every byte of the root
  // The archived bytes are the value, so a validated root may be read where it lies (for a
  // `Tagged` value the bytes beyond its variant are then as sent: they carry no meaning).
  static constexpr bool in_place = true;
  static constexpr bool resolve(Writer&, const T&) { return true; }
  static constexpr void emplace(std::uint8_t* at, std::uint32_t, const T& value, Writer&) { store_bytes(at, value); }
  static bool check(Validator&, std::uint32_t) { return true; }
  static bool valid(const std::uint8_t*, std::uint32_t) { return true; }
  static void decode(const std::uint8_t* data, std::uint32_t pos, T& value) { std::memcpy(&value, data + pos, size); }
};

// An enum whose in-memory form is its archived form: tag byte at 0, the variant's members
// from `PayloadAt` on, where variant i ends at `Ends[i]`. Decoding zeroes every byte that
// the chosen variant does not cover, so equal values have equal bytes.
template <class T, std::uint32_t Align, std::uint32_t PayloadAt, std::uint32_t... Ends>
struct Tagged : Plain<T, Align> {
  static constexpr bool is_enum = true;
  static constexpr std::uint32_t variants = sizeof...(Ends);
  static bool check(Validator& c, std::uint32_t pos) { return c.check_tag(pos, variants); }
  static bool valid(const std::uint8_t* data, std::uint32_t pos) { return data[pos] < variants; }
  static void decode(const std::uint8_t* data, std::uint32_t pos, T& value) {
    static constexpr std::uint32_t ends[] = {Ends...};
    auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
    std::uint32_t end = ends[data[pos] < variants ? data[pos] : 0];
    std::memcpy(bytes, data + pos, end);  // only what the variant covers
    if constexpr (PayloadAt > 1) std::memset(bytes + 1, 0, PayloadAt - 1);
    std::memset(bytes + end, 0, sizeof(T) - end);
  }
};

// A member of a record: where it sits in the archived record, and its name for errors.
template <auto Member, std::uint32_t Offset, const char* Name = nullptr>
struct Field {
  static constexpr std::uint32_t offset = Offset;
  static constexpr const char* name = Name;
  template <class R>
  static constexpr auto& of(R& record) {
    return record.*Member;
  }
  template <class R>
  static constexpr const auto& of(const R& record) {
    return record.*Member;
  }
};

template <class T, std::uint32_t Size, std::uint32_t Align, class... Fields>
struct Record {
  static constexpr std::uint32_t size = Size;
  static constexpr std::uint32_t align = Align;
  static constexpr bool is_enum = false;

  template <class F>
  using MemberLayout = Layout<std::remove_cvref_t<decltype(F::of(std::declval<const T&>()))>>;
  static constexpr std::uint32_t pending = pending_sum({0, MemberLayout<Fields>::pending...});

  static constexpr bool resolve(Writer& w, const T& v) {
    return (MemberLayout<Fields>::resolve(w, Fields::of(v)) && ...);
  }
  static constexpr void emplace(std::uint8_t* at, std::uint32_t pos, const T& v, Writer& w) {
    (MemberLayout<Fields>::emplace(at + Fields::offset, pos + Fields::offset, Fields::of(v), w), ...);
  }
  // Over the root of a `ConstantImage`: fills in the members without out-of-line data (whose
  // bytes the image holds zeroed) and leaves the others as the image has them. Forced inline:
  // the members are a few stores each, and out of line they would be passed through memory.
  [[gnu::always_inline]] static void emplace_inline_members(std::uint8_t* at, const T& v) {
    Writer unused;  // never touched by an inline layout's emplace
    (emplace_if_inline<Fields>(at, v, unused), ...);
  }
  template <class F>
  [[gnu::always_inline]] static void emplace_if_inline(std::uint8_t* at, const T& v, Writer& unused) {
    if constexpr (MemberLayout<F>::pending == 0) MemberLayout<F>::emplace(at + F::offset, F::offset, F::of(v), unused);
  }
  // The largest member that `emplace_inline_members` writes in full: `write_over_image` need
  // not copy the image's bytes there.
  static constexpr ByteRange filled_by_inline_members = [] {
    ByteRange widest;
    (
        [&] {
          using M = MemberLayout<Fields>;
          if constexpr (M::pending == 0 && writes_whole_root<M>)
            if (M::size > widest.end - widest.begin) widest = {Fields::offset, Fields::offset + M::size};
        }(),
        ...);
    return widest;
  }();
  static bool check(Validator& c, std::uint32_t pos) {
    return (
        (MemberLayout<Fields>::check(c, pos + Fields::offset) || c.wrap(CheckFrame{CheckFrame::Field, Fields::name})) &&
        ...);
  }
  static bool valid(const std::uint8_t* data, std::uint32_t pos) {
    return (MemberLayout<Fields>::valid(data, pos + Fields::offset) && ...);
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, T& v) {
    (MemberLayout<Fields>::decode(data, pos + Fields::offset, Fields::of(v)), ...);
  }
};

// A pair: the first member at 0, the second at the next multiple of its alignment. The
// member at the higher position is checked first; errors are labelled T1 (member at 0) and
// T0 (the member after it).
template <class A, class B>
struct Pair {
  A first;
  B second;
};

template <class A, class B>
struct Layout<Pair<A, B>> {
  using LA = Layout<A>;
  using LB = Layout<B>;
  static constexpr std::uint32_t second_at = round_up(LA::size, LB::align);
  static constexpr std::uint32_t align = max_of(LA::align, LB::align);
  static constexpr std::uint32_t size = round_up(second_at + LB::size, align);
  static constexpr std::uint32_t pending = pending_sum({LA::pending, LB::pending});
  static constexpr bool is_enum = false;
  // Read in place where both members are and the pair lies in memory as it is archived.
  using Self = Pair<A, B>;
  static constexpr bool in_place = requires {
    requires LA::in_place && LB::in_place;
  } && offsetof(Self, second) == second_at && sizeof(Self) == size && alignof(Self) == align;

  static bool resolve(Writer& w, const Pair<A, B>& v) { return LA::resolve(w, v.first) && LB::resolve(w, v.second); }
  static void emplace(std::uint8_t* at, std::uint32_t pos, const Pair<A, B>& v, Writer& w) {
    LA::emplace(at, pos, v.first, w);
    LB::emplace(at + second_at, pos + second_at, v.second, w);
  }
  static bool check(Validator& c, std::uint32_t pos) {
    if (!LB::check(c, pos + second_at)) return c.wrap(CheckFrame{CheckFrame::Second, nullptr});
    if (!LA::check(c, pos)) return c.wrap(CheckFrame{CheckFrame::First, nullptr});
    return true;
  }
  static bool valid(const std::uint8_t* data, std::uint32_t pos) {
    return LB::valid(data, pos + second_at) && LA::valid(data, pos);
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, Pair<A, B>& v) {
    LA::decode(data, pos, v.first);
    LB::decode(data, pos + second_at, v.second);
  }
};

// An optional value: tag 0 (absent, value area zero) or 1 (present, the value).
template <class T>
struct Option {
  bool present = false;
  T value{};
};

template <class T>
struct Layout<Option<T>> {
  using L = Layout<T>;
  static constexpr std::uint32_t value_at = round_up(1, L::align);
  static constexpr std::uint32_t align = L::align;
  static constexpr std::uint32_t size = round_up(value_at + L::size, align);
  static constexpr std::uint32_t pending = L::pending;
  static constexpr bool is_enum = true;

  static constexpr bool resolve(Writer& w, const Option<T>& v) { return !v.present || L::resolve(w, v.value); }
  static constexpr void emplace(std::uint8_t* at, std::uint32_t pos, const Option<T>& v, Writer& w) {
    if (!v.present) return;
    at[0] = 1;
    L::emplace(at + value_at, pos + value_at, v.value, w);
  }
  static bool check(Validator& c, std::uint32_t pos) {
    return c.check_tag(pos, 2) && (c.data()[pos] == 0 || L::check(c, pos + value_at));
  }
  static bool valid(const std::uint8_t* data, std::uint32_t pos) {
    return data[pos] < 2 && (data[pos] == 0 || L::valid(data, pos + value_at));
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, Option<T>& v) {
    v.present = data[pos] != 0;
    v.value = T{};
    if (v.present) L::decode(data, pos + value_at, v.value);
  }
};

// An optional value answered by reference, absent where `value` is null: archived exactly as an
// `Option<T>`, but written straight from the value, with no copy of it first. Where T's layout
// writes every byte of its image, so does this one, and a root of it needs no zeroing pass.
template <class T>
struct OptionRef {
  const T* value = nullptr;
};

template <class T>
struct Layout<OptionRef<T>> {
  using L = Layout<T>;
  static constexpr std::uint32_t value_at = Layout<Option<T>>::value_at;
  static constexpr std::uint32_t align = Layout<Option<T>>::align;
  static constexpr std::uint32_t size = Layout<Option<T>>::size;
  static constexpr std::uint32_t pending = L::pending;
  static constexpr bool is_enum = true;
  static constexpr bool fills_root = writes_whole_root<L>;

  static constexpr bool resolve(Writer& w, const OptionRef<T>& v) {
    return v.value == nullptr || L::resolve(w, *v.value);
  }
  static void emplace(std::uint8_t* at, std::uint32_t pos, const OptionRef<T>& v, Writer& w) {
    if constexpr (fills_root) {
      // The tag with the padding up to the value, as one store.
      using TagWord =
          std::conditional_t<value_at == 8, std::uint64_t,
                             std::conditional_t<value_at == 4, std::uint32_t,
                                                std::conditional_t<value_at == 2, std::uint16_t, std::uint8_t>>>;
      static_assert(sizeof(TagWord) == value_at);
      store_bytes(at, static_cast<TagWord>(v.value != nullptr));
      if constexpr (size > value_at + L::size) std::memset(at + value_at + L::size, 0, size - value_at - L::size);
      if (v.value == nullptr) {
        std::memset(at + value_at, 0, L::size);
        return;
      }
    } else {
      if (v.value == nullptr) return;
      at[0] = 1;
    }
    L::emplace(at + value_at, pos + value_at, *v.value, w);
  }
};

// A string: inline (up to 7 bytes, length in byte 7) or out of line (u32 length, then the
// offset from the string's own position to its text). The text is borrowed, not owned.
struct Str {
  const char* text = nullptr;
  std::uint32_t length = 0;
  Str() = default;
  constexpr Str(const char* t, std::uint32_t n) : text(t), length(n) {}
  template <std::uint32_t N>
  constexpr Str(const char (&literal)[N]) : text(literal), length(N - 1) {}
};

template <>
struct Layout<Str> {
  static constexpr std::uint32_t size = 8;
  static constexpr std::uint32_t align = 4;
  static constexpr std::uint32_t max_inline = 7;
  static constexpr std::uint32_t pending = 1;  // the text, when out of line
  static constexpr bool is_enum = false;

  static constexpr bool resolve(Writer& w, const Str& s) {
    if (s.length <= max_inline) return true;
    w.remember(w.pos());
    return w.write(s.text, s.length);
  }
  static constexpr void emplace(std::uint8_t* at, std::uint32_t pos, const Str& s, Writer& w) {
    if (s.length <= max_inline) {
      if (std::is_constant_evaluated()) {
        for (std::uint32_t i = 0; i < s.length; ++i) at[i] = static_cast<std::uint8_t>(s.text[i]);
      } else if (s.length != 0) {
        std::memcpy(at, s.text, s.length);
      }
      at[7] = static_cast<std::uint8_t>(s.length);
      return;
    }
    std::int32_t offset = static_cast<std::int32_t>(w.recall() - pos);
    store_bytes(at, s.length);
    store_bytes(at + 4, offset);
  }
  // An out-of-line text is checked like a list of bytes whose offset counts from the string.
  static bool check(Validator& c, std::uint32_t pos) {
    if (c.data()[pos + 7] <= max_inline) return true;
    std::uint32_t length, target;
    std::int32_t offset;
    std::memcpy(&length, c.data() + pos, 4);
    std::memcpy(&offset, c.data() + pos + 4, 4);
    return c.check_subtree(pos, offset, length, 1, 1, target);
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, Str& s) {
    if (data[pos + 7] <= max_inline) {
      s = Str(reinterpret_cast<const char*>(data + pos), data[pos + 7]);
      return;
    }
    std::uint32_t length;
    std::int32_t offset;
    std::memcpy(&length, data + pos, 4);
    std::memcpy(&offset, data + pos + 4, 4);
    s = Str(reinterpret_cast<const char*>(data + pos + offset), length);
  }
};

// A string short enough for the inline form, archived exactly as a `Str` of the same text
// but known to have no out-of-line part (so it needs no writer).
struct InlineStr {
  char text[Layout<Str>::max_inline] = {};
  std::uint8_t length = 0;
  template <std::uint32_t N>
  constexpr InlineStr(const char (&literal)[N]) : length(N - 1) {
    static_assert(N - 1 <= Layout<Str>::max_inline);
    for (std::uint32_t i = 0; i < N - 1; ++i) text[i] = literal[i];
  }
};

template <>
struct Layout<InlineStr> : Plain<InlineStr, Layout<Str>::align> {
  static_assert(sizeof(InlineStr) == Layout<Str>::size);
};

// A list: i32 offset from the list's own position to the first element, then the u32 count.
// `Seq` is any sized range of `E`; only growable lists can be decoded into.
template <class Seq, class E>
struct ListLayout {
  using L = Layout<E>;
  static constexpr std::uint32_t size = 8;
  static constexpr std::uint32_t align = 4;
  // Its elements, written with it; elements that queue positions of their own would need one
  // per element.
  static constexpr std::uint32_t pending = L::pending == 0 ? 1 : kUnbounded;
  static constexpr bool is_enum = false;

  static bool resolve(Writer& w, const Seq& items) {
    auto count = static_cast<std::uint32_t>(items.size());
    if constexpr (L::is_enum) {
      if (!w.claim_scratch(count)) return false;
    }
    // Elements without out-of-line data resolve to nothing: no pass over them.
    if constexpr (L::pending != 0) {
      for (const E& item : items)
        if (!L::resolve(w, item)) return false;
    }
    if (!w.begin_elements(L::align)) return false;
    for (const E& item : items) {
      if constexpr (writes_whole_root<L> && L::size == sizeof(E)) {
        // Elements whose bytes are their archived form: copied, without zeroing them first.
        if (!w.write(reinterpret_cast<const char*>(&item), L::size)) return false;
      } else {
        std::uint32_t pos = w.pos();
        std::uint8_t* at = w.reserve(L::size);
        if (at == nullptr) return false;
        L::emplace(at, pos, item, w);
      }
    }
    return true;
  }
  static void emplace(std::uint8_t* at, std::uint32_t pos, const Seq& items, Writer& w) {
    std::int32_t offset = static_cast<std::int32_t>(w.recall() - pos);
    auto count = static_cast<std::uint32_t>(items.size());
    std::memcpy(at, &offset, 4);
    std::memcpy(at + 4, &count, 4);
  }
  static bool check(Validator& c, std::uint32_t pos) {
    std::uint32_t target, count;
    if (!c.check_list(pos, L::size, L::align, target)) return false;
    std::memcpy(&count, c.data() + pos + 4, 4);
    for (std::uint32_t i = 0; i < count; ++i)
      if (!L::check(c, target + i * L::size)) return false;
    return true;
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, Seq& items) {
    std::int32_t offset;
    std::uint32_t count;
    std::memcpy(&offset, data + pos, 4);
    std::memcpy(&count, data + pos + 4, 4);
    std::uint32_t target = pos + static_cast<std::uint32_t>(offset);
    if constexpr (std::is_base_of_v<Plain<E, L::align>, L> && !L::is_enum && L::align >= alignof(E)) {
      // Elements whose bytes are their archived form, validated and aligned: copied at once.
      const E* first = reinterpret_cast<const E*>(data + target);
      items.assign(first, first + count);
    } else {
      items.resize(count);
      for (std::uint32_t i = 0; i < count; ++i) L::decode(data, target + i * L::size, items[i]);
    }
  }
};

template <class E>
struct Layout<std::vector<E>> : ListLayout<std::vector<E>, E> {};

// A borrowed run of elements, archived as a list (for results taken straight from state).
template <class E>
struct Span {
  const E* items = nullptr;
  std::size_t count = 0;
  std::size_t size() const { return count; }
  const E* begin() const { return items; }
  const E* end() const { return items + count; }
};

template <class E>
struct Layout<Span<E>> : ListLayout<Span<E>, E> {};

// A pointer archives as the value it points to (payloads that refer to stored records).
template <class T>
struct Layout<const T*> {
  using L = Layout<T>;
  static constexpr std::uint32_t size = L::size;
  static constexpr std::uint32_t align = L::align;
  static constexpr std::uint32_t pending = L::pending;
  static constexpr bool is_enum = L::is_enum;
  static constexpr bool fills_root = writes_whole_root<L>;
  static bool resolve(Writer& w, const T* v) { return L::resolve(w, *v); }
  static void emplace(std::uint8_t* at, std::uint32_t pos, const T* v, Writer& w) { L::emplace(at, pos, *v, w); }
};

template <>
struct Layout<std::uint8_t> : Plain<std::uint8_t, 1> {};
template <>
struct Layout<bool> : Plain<bool, 1> {};
template <>
struct Layout<std::uint32_t> : Plain<std::uint32_t, 4> {};
template <>
struct Layout<std::uint64_t> : Plain<std::uint64_t, 8> {};

// ---- whole archives ----

// Whether the writer's queue holds every out-of-line position of a `T`.
template <class T>
inline constexpr bool fits_writer = Layout<T>::pending <= Writer::kMaxPending;

// Archives `value` as a root at the start of `w`'s buffer; returns the end position (the
// length to hand on), or 0 with `w.error()` set.
template <class T>
constexpr std::uint32_t write_root(Writer& w, const T& value) {
  using L = Layout<T>;
  static_assert(fits_writer<T>, "more out-of-line members than the writer's queue holds");
  if (!L::resolve(w, value)) return 0;
  std::uint8_t* at = w.reserve_root(L::size, L::align);
  if (at == nullptr) return 0;
  L::emplace(at, w.pos() - L::size, value, w);
  return w.pos();
}

// The archive of the constant `Value`, made at compile time by the same layouts, for payloads
// whose out-of-line data never change (event attribute names): at run time the image is copied
// and only the members without out-of-line data are filled in (`write_over_image`).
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
template <class T, const T& Template>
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
template <class T, const T& Template, class View>
std::uint32_t write_over_image(std::uint8_t* out, const View& value) {
  using L = Layout<View>;
  static_assert(L::size == Layout<T>::size &&
                L::filled_by_inline_members.begin == Layout<T>::filled_by_inline_members.begin &&
                L::filled_by_inline_members.end == Layout<T>::filled_by_inline_members.end);
  L::emplace_inline_members(copy_image<T, Template>(out), value);
  return ConstantImage<T, Template>::length;
}

// A value without out-of-line data is its root alone, written at offset 0: no writer state
// is needed, and it fits any buffer of at least its size.
template <class T>
std::uint32_t write_inline_root(std::uint8_t* out, const T& value) {
  using L = Layout<T>;
  static_assert(L::pending == 0);
  if constexpr (!writes_whole_root<L>) std::memset(out, 0, L::size);
  Writer unused;  // never touched by an inline layout's emplace
  L::emplace(out, 0, value, unused);
  return L::size;
}

// Validates bytes [0, length) as a `T` with its root at the end and decodes it.
template <class T>
bool read_root(Validator& c, T& value) {
  using L = Layout<T>;
  std::uint32_t root;
  if (!c.check_root(L::size, L::align, root) || !L::check(c, root)) return false;
  L::decode(c.data(), root, value);
  return true;
}

// The same for a `T` without out-of-line data, in a few instructions: false when the bytes
// are not a valid `T` (or its root is misplaced), and `read_root` then says why.
template <class T>
bool read_inline_root(const std::uint8_t* data, std::uint32_t length, std::uint32_t base_address, T& value) {
  using L = Layout<T>;
  static_assert(L::pending == 0);
  if (length < L::size) return false;
  std::uint32_t root = length - L::size;
  if ((base_address + root) % L::align != 0 || !L::valid(data, root)) return false;
  L::decode(data, root, value);
  return true;
}

// The same check for a layout read in place: the valid root itself, or nullptr.
template <class T>
const T* root_in_place(const std::uint8_t* data, std::uint32_t length, std::uint32_t base_address) {
  using L = Layout<T>;
  static_assert(L::in_place);
  if (length < L::size) return nullptr;
  std::uint32_t root = length - L::size;
  if ((base_address + root) % L::align != 0 || !L::valid(data, root)) return nullptr;
  return reinterpret_cast<const T*>(data + root);
}

// Decodes a trusted archive of `length` bytes (no checks) with its root at the end.
template <class T>
bool read_trusted(const std::uint8_t* data, std::uint32_t length, T& value) {
  using L = Layout<T>;
  if (length < L::size) return false;
  L::decode(data, length - L::size, value);
  return true;
}

}  // namespace tarvik::archive
