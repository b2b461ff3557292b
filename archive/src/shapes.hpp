// The shapes a layout is made of (the members each must have: archive/src/layout.hpp).
//
//   Plain     the object's bytes are its archived form (byte arrays; records of such members)
//   Number    an integer or bool
//   Tagged    an enum whose object is its archived form: tag byte, then the variant's payload
//   Record    members at offsets written out from the type's table, written and checked in the
//             order listed (the writing order), placed as the offsets say (checked at compile time)
//   Pair      first member at 0, the second at the next multiple of its alignment
//   Option    tag 0 (absent, value area zero) or 1 (present, the value); `OptionRef` the same
//             archive written from a value held by pointer
//   Str       a string, inline up to 7 bytes or out of line; `InlineStr` one known to be short
//   List      offset and count, the elements out of line (`std::vector`, or any sized range
//             written from where its elements lie)
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "archive/src/layout.hpp"

namespace tarvik::archive {

// A member of a record, by name: where it is in the object, and its name in errors and
// descriptions. `Field` adds where it sits in the archived record.
template <auto Pointer, Name FieldName>
struct Member {
  static constexpr const char* name = FieldName.text;
  template <class R>
  static constexpr auto& of(R& record) {
    return record.*Pointer;
  }
  template <class R>
  static constexpr const auto& of(const R& record) {
    return record.*Pointer;
  }
};
template <auto Pointer, std::uint32_t Offset, Name FieldName>
struct Field : Member<Pointer, FieldName> {
  static constexpr std::uint32_t offset = Offset;
};

template <class T, class M>
using MemberLayout = Layout<std::remove_cvref_t<decltype(M::of(std::declval<const T&>()))>>;

// Types whose object bytes are their archived form: nothing out of line, nothing to check, read
// in place. A record of such members lists them in declaration order; their offsets are then
// those of the object (checked: each member is plain and naturally aligned, and they are packed
// as the object is).
template <class T, std::uint32_t Align, class... Members>
struct Plain {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::uint32_t size = sizeof(T);
  static constexpr std::uint32_t align = Align;
  static constexpr std::uint32_t pending = 0;
  static constexpr bool is_enum = false;
  static constexpr bool fills_root = true;
  // For a `Tagged` value read where it lies, the bytes beyond its variant are as sent: they
  // carry no meaning.
  static constexpr bool in_place = true;

  // The members' offsets, and where the last one ends.
  static constexpr std::array<std::uint32_t, sizeof...(Members) + 1> offsets = [] {
    std::array<std::uint32_t, sizeof...(Members) + 1> at{};
    std::uint32_t end = 0, i = 0;
    ((at[i] = round_up(end, MemberLayout<T, Members>::align), end = at[i++] + MemberLayout<T, Members>::size), ...);
    at[i] = end;
    return at;
  }();
  static_assert(((MemberLayout<T, Members>::in_place &&
                  MemberLayout<T, Members>::align == alignof(decltype(Members::of(std::declval<const T&>())))) &&
                 ...),
                "members whose objects are their archived form, naturally aligned");
  static_assert(sizeof...(Members) == 0 || round_up(offsets.back(), Align) == sizeof(T), "packed as the object is");

  static constexpr bool resolve(Writer&, const T&) { return true; }
  static constexpr void emplace(std::uint8_t* at, std::uint32_t, const T& value, Writer&) { store_bytes(at, value); }
  template <class Checker>
  static bool check(Checker&, std::uint32_t) {
    return true;
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, T& value) { std::memcpy(&value, data + pos, size); }
  template <class Sink>
  static void describe(Sink& sink) {
    if constexpr (sizeof...(Members) == 0) {
      sink.shape("bytes", size, align);
    } else {
      sink.shape("record", size, align);
      std::uint32_t i = 0;
      (sink.template member<MemberLayout<T, Members>>(Members::name, offsets[i++]), ...);
    }
  }
};

// An integer or a bool, described by its name ("u64").
template <class T, Name TypeName>
struct Number : Plain<T, sizeof(T)> {
  template <class Sink>
  static void describe(Sink& sink) {
    sink.shape(TypeName.text, sizeof(T), sizeof(T));
  }
};

template <>
struct Layout<std::uint8_t> : Number<std::uint8_t, "u8"> {};
// Read as a byte: any byte but 0 or 1 must not become a bool object's representation.
template <>
struct Layout<bool> : Number<bool, "bool"> {
  static void decode(const std::uint8_t* data, std::uint32_t pos, bool& value) { value = data[pos] != 0; }
};
template <>
struct Layout<std::uint32_t> : Number<std::uint32_t, "u32"> {};
template <>
struct Layout<std::uint64_t> : Number<std::uint64_t, "u64"> {};

// A variant of a `Tagged` enum: its name and its payload, if it has one.
template <Name VariantName, class... Payload>
struct Variant;
template <Name VariantName>
struct Variant<VariantName> {
  static constexpr const char* name = VariantName.text;
  static constexpr std::uint32_t payload_size = 0, payload_align = 1;
  using PayloadLayout = void;
};
template <Name VariantName, class Payload>
struct Variant<VariantName, Payload> {
  static constexpr const char* name = VariantName.text;
  using PayloadLayout = Layout<Payload>;
  static constexpr std::uint32_t payload_size = PayloadLayout::size, payload_align = PayloadLayout::align;
};

// An enum whose object is its archived form: the tag byte (the variant's number, in the order
// listed), then the variant's payload at the first multiple of the widest payload alignment.
// Decoding zeroes every byte that the chosen variant does not cover, so equal values have equal
// bytes; a value read in place keeps them as sent.
template <class T, class... Variants>
struct Tagged : Plain<T, largest_of({Variants::payload_align...})> {
  using Plain<T, largest_of({Variants::payload_align...})>::align;
  static constexpr std::uint32_t variants = sizeof...(Variants);
  static constexpr std::uint32_t payload_at = round_up(1, align);
  // Where each variant's bytes end.
  static constexpr std::uint32_t end_of(std::uint32_t payload_size) {
    return payload_size == 0 ? 1 : payload_at + payload_size;
  }
  static constexpr std::uint32_t ends[] = {end_of(Variants::payload_size)...};
  static_assert(sizeof(T) == round_up(largest_of({end_of(Variants::payload_size)...}), align) && alignof(T) == align,
                "the object is the archived enum");
  static constexpr bool is_enum = true;

  template <class Checker>
  static bool check(Checker& c, std::uint32_t pos) {
    return c.check_tag(pos, variants);
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, T& value) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
    std::uint32_t end = ends[data[pos] < variants ? data[pos] : 0];
    std::memcpy(bytes, data + pos, end);  // only what the variant covers
    if constexpr (payload_at > 1) std::memset(bytes + 1, 0, payload_at - 1);
    std::memset(bytes + end, 0, sizeof(T) - end);
  }
  template <class Sink>
  static void describe(Sink& sink) {
    sink.shape("enum", sizeof(T), align);
    std::uint8_t tag = 0;
    (describe_variant<Variants>(sink, tag++), ...);
  }
  template <class V, class Sink>
  static void describe_variant(Sink& sink, std::uint8_t tag) {
    auto variant = sink.variant(V::name, tag);
    if constexpr (V::payload_size != 0) variant.template member<typename V::PayloadLayout>("value", payload_at);
  }
};

// Members at the offsets of the type's table, listed in writing order (the order their
// out-of-line data is written in); size and alignment as the table gives them. At compile time
// the offsets must place the members as a record does, the alignment be the widest member's
// and the size the end of the members rounded up to it.
template <class T, std::uint32_t Size, std::uint32_t Align, class... Fields>
struct Record {
  static constexpr std::uint32_t size = Size;
  static constexpr std::uint32_t align = Align;
  static constexpr std::uint32_t pending = pending_sum({0, MemberLayout<T, Fields>::pending...});
  static constexpr bool is_enum = false;
  // Its members leave no gap (they are placed without overlap) and fill their own bytes.
  static constexpr bool fills_root =
      (MemberLayout<T, Fields>::fills_root && ...) && (0 + ... + MemberLayout<T, Fields>::size) == Size;
  static constexpr bool in_place = false;

  static constexpr std::array<Placement, sizeof...(Fields)> placements = {
      Placement{Fields::offset, MemberLayout<T, Fields>::size, MemberLayout<T, Fields>::align}...};
  static_assert(packed_in_order(placements), "members placed as a record places them");
  static_assert(Align == widest_align(placements) && Size == round_up(end_of(placements), Align),
                "the record's alignment and size follow from its members");

  static constexpr bool resolve(Writer& w, const T& v) {
    return (MemberLayout<T, Fields>::resolve(w, Fields::of(v)) && ...);
  }
  static constexpr void emplace(std::uint8_t* at, std::uint32_t pos, const T& v, Writer& w) {
    (MemberLayout<T, Fields>::emplace(at + Fields::offset, pos + Fields::offset, Fields::of(v), w), ...);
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
    if constexpr (MemberLayout<T, F>::pending == 0)
      MemberLayout<T, F>::emplace(at + F::offset, F::offset, F::of(v), unused);
  }
  // The largest member that `emplace_inline_members` writes in full: `write_over_image` need
  // not copy the image's bytes there.
  static constexpr ByteRange filled_by_inline_members = [] {
    ByteRange widest;
    (
        [&] {
          using M = MemberLayout<T, Fields>;
          if constexpr (M::pending == 0 && M::fills_root)
            if (M::size > widest.end - widest.begin) widest = {Fields::offset, Fields::offset + M::size};
        }(),
        ...);
    return widest;
  }();
  template <class Checker>
  static bool check(Checker& c, std::uint32_t pos) {
    return ((MemberLayout<T, Fields>::check(c, pos + Fields::offset) ||
             c.wrap(CheckFrame{CheckFrame::Field, Fields::name})) &&
            ...);
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, T& v) {
    (MemberLayout<T, Fields>::decode(data, pos + Fields::offset, Fields::of(v)), ...);
  }
  template <class Sink>
  static void describe(Sink& sink) {
    sink.shape("record", size, align);
    (sink.template member<MemberLayout<T, Fields>>(Fields::name, Fields::offset), ...);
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
  static constexpr bool fills_root = LA::fills_root && LB::fills_root && LA::size + LB::size == size;
  // Read in place where both members are and the pair lies in memory as it is archived.
  using Self = Pair<A, B>;
  static constexpr bool in_place = LA::in_place && LB::in_place && offsetof(Self, second) == second_at &&
                                   sizeof(Self) == size && alignof(Self) == align;

  static bool resolve(Writer& w, const Self& v) { return LA::resolve(w, v.first) && LB::resolve(w, v.second); }
  static void emplace(std::uint8_t* at, std::uint32_t pos, const Self& v, Writer& w) {
    LA::emplace(at, pos, v.first, w);
    LB::emplace(at + second_at, pos + second_at, v.second, w);
  }
  template <class Checker>
  static bool check(Checker& c, std::uint32_t pos) {
    if (!LB::check(c, pos + second_at)) return c.wrap(CheckFrame{CheckFrame::Second, nullptr});
    if (!LA::check(c, pos)) return c.wrap(CheckFrame{CheckFrame::First, nullptr});
    return true;
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, Self& v) {
    LA::decode(data, pos, v.first);
    LB::decode(data, pos + second_at, v.second);
  }
  template <class Sink>
  static void describe(Sink& sink) {
    sink.shape("pair", size, align);
    sink.template member<LA>("first", 0);
    sink.template member<LB>("second", second_at);
  }
};

// An optional value: tag 0 (absent, value area zero) or 1 (present, the value).
template <class T>
struct Option {
  bool present = false;
  T value{};
};

// What `Option<T>` and `OptionRef<T>` share: the tag, the value's place, the description.
template <class T>
struct OptionShape {
  using L = Layout<T>;
  static constexpr std::uint32_t value_at = round_up(1, L::align);
  static constexpr std::uint32_t align = L::align;
  static constexpr std::uint32_t size = round_up(value_at + L::size, align);
  static constexpr std::uint32_t pending = L::pending;
  static constexpr bool is_enum = true;
  template <class Sink>
  static void describe(Sink& sink) {
    sink.shape("option", size, align);
    sink.template member<L>("value", value_at);
  }
};

template <class T>
struct Layout<Option<T>> : OptionShape<T> {
  using typename OptionShape<T>::L;
  using OptionShape<T>::value_at;
  static constexpr bool fills_root = false;  // the value area of an absent one is left zero
  static constexpr bool in_place = false;

  static constexpr bool resolve(Writer& w, const Option<T>& v) { return !v.present || L::resolve(w, v.value); }
  static constexpr void emplace(std::uint8_t* at, std::uint32_t pos, const Option<T>& v, Writer& w) {
    if (!v.present) return;
    at[0] = 1;
    L::emplace(at + value_at, pos + value_at, v.value, w);
  }
  template <class Checker>
  static bool check(Checker& c, std::uint32_t pos) {
    return c.check_tag(pos, 2) && (c.data()[pos] == 0 || L::check(c, pos + value_at));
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
struct Layout<OptionRef<T>> : OptionShape<T> {
  using typename OptionShape<T>::L;
  using OptionShape<T>::value_at;
  using OptionShape<T>::size;
  static constexpr bool fills_root = L::fills_root;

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

// A value held by pointer archives as the value it points to (payloads that refer to stored
// records or to values where they lie).
template <class T>
struct Layout<const T*> {
  using L = Layout<T>;
  static constexpr std::uint32_t size = L::size;
  static constexpr std::uint32_t align = L::align;
  static constexpr std::uint32_t pending = L::pending;
  static constexpr bool is_enum = L::is_enum;
  static constexpr bool fills_root = L::fills_root;
  static constexpr bool in_place = false;  // written only
  static bool resolve(Writer& w, const T* v) { return L::resolve(w, *v); }
  static void emplace(std::uint8_t* at, std::uint32_t pos, const T* v, Writer& w) { L::emplace(at, pos, *v, w); }
  template <class Sink>
  static void describe(Sink& sink) {
    L::describe(sink);
  }
};

// ---- out-of-line data ----

// Where out-of-line data lies and how much of it there is: an i32 offset from the position of
// the value that holds it and a u32 count (a list's elements, a string's bytes). A list holds
// them in this order; an out-of-line string holds the count first.
struct OutOfLine {
  std::int32_t offset;
  std::uint32_t count;

  template <std::uint32_t OffsetAt, std::uint32_t CountAt>
  static OutOfLine read(const std::uint8_t* data, std::uint32_t pos) {
    return {load_bytes<std::int32_t>(data + pos + OffsetAt), load_bytes<std::uint32_t>(data + pos + CountAt)};
  }
  template <std::uint32_t OffsetAt, std::uint32_t CountAt>
  constexpr void store(std::uint8_t* at) const {
    store_bytes(at + OffsetAt, offset);
    store_bytes(at + CountAt, count);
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
  // Out of line: the text's length at 0, the offset to it at 4.
  static constexpr std::uint32_t length_at = 0, offset_at = 4;
  static constexpr std::uint32_t pending = 1;  // the text, when out of line
  static constexpr bool is_enum = false;
  static constexpr bool fills_root = false;  // an inline text leaves its unused bytes zero
  static constexpr bool in_place = false;
  // The out-of-line form's header: the length, then the offset.
  static OutOfLine header(const std::uint8_t* data, std::uint32_t pos) {
    return OutOfLine::read<offset_at, length_at>(data, pos);
  }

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
    OutOfLine{static_cast<std::int32_t>(w.recall() - pos), s.length}.store<offset_at, length_at>(at);
  }
  // An out-of-line text is checked like a list of bytes whose offset counts from the string.
  static bool check(Validator& c, std::uint32_t pos) {
    if (c.data()[pos + 7] <= max_inline) return true;
    OutOfLine text = header(c.data(), pos);
    std::uint32_t target;
    return c.check_subtree(pos, text.offset, text.count, 1, 1, target);
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, Str& s) {
    if (data[pos + 7] <= max_inline) {
      s = Str(reinterpret_cast<const char*>(data + pos), data[pos + 7]);
      return;
    }
    OutOfLine text = header(data, pos);
    s = Str(reinterpret_cast<const char*>(data + pos + text.offset), text.count);
  }
  template <class Sink>
  static void describe(Sink& sink) {
    sink.shape("string", size, align);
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
  template <class Sink>
  static void describe(Sink& sink) {
    Layout<Str>::describe(sink);
  }
};

// A list: i32 offset from the list's own position to the first element, then the u32 count.
// `Seq` is any sized range of `E`; only growable lists can be decoded into.
template <class Seq, class E>
struct ListLayout {
  using L = Layout<E>;
  static constexpr std::uint32_t size = 8;
  static constexpr std::uint32_t align = 4;
  // The offset to the elements at 0, their count at 4.
  static constexpr std::uint32_t offset_at = 0, count_at = 4;
  // Its elements, written with it; elements that queue positions of their own would need one
  // per element.
  static constexpr std::uint32_t pending = L::pending == 0 ? 1 : kUnbounded;
  static constexpr bool is_enum = false;
  static constexpr bool fills_root = true;  // the offset and the count
  static constexpr bool in_place = false;
  static OutOfLine header(const std::uint8_t* data, std::uint32_t pos) {
    return OutOfLine::read<offset_at, count_at>(data, pos);
  }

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
      if constexpr (L::fills_root && L::size == sizeof(E)) {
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
    OutOfLine{static_cast<std::int32_t>(w.recall() - pos), static_cast<std::uint32_t>(items.size())}
        .store<offset_at, count_at>(at);
  }
  static bool check(Validator& c, std::uint32_t pos) {
    OutOfLine elements = header(c.data(), pos);
    std::uint32_t target;
    if (!c.check_subtree(pos, elements.offset, elements.count, L::size, L::align, target)) return false;
    for (std::uint32_t i = 0; i < elements.count; ++i)
      if (!L::check(c, target + i * L::size)) return false;
    return true;
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, Seq& items) {
    OutOfLine elements = header(data, pos);
    std::uint32_t target = pos + static_cast<std::uint32_t>(elements.offset);
    if constexpr (L::in_place && !L::is_enum && L::align >= alignof(E)) {
      // Elements whose bytes are their archived form, validated and aligned: copied at once.
      const E* first = reinterpret_cast<const E*>(data + target);
      items.assign(first, first + elements.count);
    } else {
      items.resize(elements.count);
      for (std::uint32_t i = 0; i < elements.count; ++i) L::decode(data, target + i * L::size, items[i]);
    }
  }
  template <class Sink>
  static void describe(Sink& sink) {
    sink.shape("list", size, align);
    sink.template member<L>("element", 0);
  }
};

template <class E>
struct Layout<std::vector<E>> : ListLayout<std::vector<E>, E> {};

}  // namespace tarvik::archive
