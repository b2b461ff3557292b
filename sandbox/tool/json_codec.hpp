// JSON forms of every value that crosses the module boundary. Each type has one `Codec`:
// `encode` gives its JSON form, `decode` reads it back (reporting the first problem with the
// path where it was found), `example` gives a sample for the export listing. The types an event
// carries also have `write`: the text compact(encode(value)) appended straight to a string (a
// batch answers with every event of every call, and building each as a tree first was the
// largest part of answering a call; tests hold both forms to the same text).
//
//   u64, u8            numbers (a decimal string is accepted too: exact past 2^53 everywhere)
//   ContractId         64 hex digits              Provisioner, PublicKey   386 hex digits
//   Account            {"contract": "<64 hex>"} or {"external": "<386 hex>"}
//   Capacity, FeeRate, SyncData, OperatorInfo     objects with their field names
//   plain enums        their variant name: "deposit", "maintenance", "performance"
//   enums with data    {"<variant>": value}: {"deposit": {"numerator": 1, "denominator": 400}}
//   Option             null or the value           lists   arrays
//   Pair               an object with the pair's two names, e.g. {"operator": .., "value": ..}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/catalogue.hpp"

namespace tarvik::tool {

using Json = nlohmann::ordered_json;

// What is wrong with an input, and where: "argument.info.capacity.current".
struct Problem {
  std::string where;
  std::string what;
  std::string text() const { return where.empty() ? what : where + ": " + what; }
};

// Fails with `what` at `where`; always returns false so decoders can `return fail(..)`.
bool fail(Problem& problem, const std::string& where, std::string what);
// JSON text that never throws on bytes that are not UTF-8 (abort messages may be anything).
std::string compact(const Json& value);
std::string describe(const Json& value);  // "a string", "the number -1", ... for messages
std::string field_path(const std::string& path, std::string_view field);
std::string index_path(const std::string& path, std::size_t index);

std::string to_hex(const std::uint8_t* data, std::size_t size);
bool decode_hex(const Json& value, const std::string& where, std::uint8_t* out, std::size_t size, Problem& problem);
// Any number of bytes as hex digits ("" is none; a leading "0x" is allowed).
bool decode_hex_bytes(const Json& value, const std::string& where, Bytes& out, Problem& problem);
bool decode_u64(const Json& value, const std::string& where, std::uint64_t max, std::uint64_t& out, Problem& problem);

// An object must have exactly the keys `names`: unknown and missing keys are reported.
bool check_keys(const Json& value, const std::string& where, std::initializer_list<std::string_view> names,
                Problem& problem);

template <class T>
struct Codec;

// JSON text as compact writes it, appended to `out`: a number, a string (escaped as compact
// escapes it), hex digits of bytes as a string, a key (`"name":`).
void write_number(std::string& out, std::uint64_t value);
void write_string(std::string& out, std::string_view text);
void write_hex_string(std::string& out, const std::uint8_t* data, std::size_t size);
// Text of the tool's own, a literal, appended as it is (its length known where it is written).
template <std::size_t N>
void write_literal(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}
// `name` is one of the tool's own keys, a lower-case identifier: written as it is.
inline void write_key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  write_literal(out, "\":");
}

template <class T>
Json encode(const T& value) {
  return Codec<T>::encode(value);
}
template <class T>
bool decode(const Json& value, const std::string& where, T& out, Problem& problem) {
  return Codec<T>::decode(value, where, out, problem);
}
template <class T>
void write_json(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}

// ---- scalars ----

template <>
struct Codec<Unit> {
  static Json encode(const Unit&) { return nullptr; }
  static void write(std::string& out, const Unit&) { out += "null"; }
  static bool decode(const Json& value, const std::string& where, Unit&, Problem& problem) {
    return value.is_null() || fail(problem, where, "takes no argument, got " + describe(value));
  }
  static Json example() { return nullptr; }
};

template <>
struct Codec<std::uint64_t> {
  static Json encode(std::uint64_t value) { return value; }
  static void write(std::string& out, std::uint64_t value) { write_number(out, value); }
  static bool decode(const Json& value, const std::string& where, std::uint64_t& out, Problem& problem) {
    return decode_u64(value, where, UINT64_MAX, out, problem);
  }
  static Json example() { return 1000; }
};

template <>
struct Codec<std::uint8_t> {
  static Json encode(std::uint8_t value) { return value; }
  static void write(std::string& out, std::uint8_t value) { write_number(out, value); }
  static bool decode(const Json& value, const std::string& where, std::uint8_t& out, Problem& problem) {
    std::uint64_t wide;
    if (!decode_u64(value, where, UINT8_MAX, wide, problem)) return false;
    out = static_cast<std::uint8_t>(wide);
    return true;
  }
  static Json example() { return 7; }
};

template <>
struct Codec<bool> {
  static Json encode(bool value) { return value; }
  static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
  static bool decode(const Json& value, const std::string& where, bool& out, Problem& problem) {
    if (!value.is_boolean()) return fail(problem, where, "expected true or false, got " + describe(value));
    out = value.get<bool>();
    return true;
  }
  static Json example() { return true; }
};

template <>
struct Codec<std::string> {
  static Json encode(const std::string& value) { return value; }
  static void write(std::string& out, const std::string& value) { write_string(out, value); }
  static bool decode(const Json& value, const std::string& where, std::string& out, Problem& problem) {
    if (!value.is_string()) return fail(problem, where, "expected a string, got " + describe(value));
    out = value.get<std::string>();
    return true;
  }
  static Json example() { return "text"; }
};

// Byte strings of a fixed length, as hex digits.
template <class T, std::size_t Size>
struct HexCodec {
  static_assert(sizeof(T) == Size);
  static Json encode(const T& value) { return to_hex(reinterpret_cast<const std::uint8_t*>(&value), Size); }
  static void write(std::string& out, const T& value) {
    write_hex_string(out, reinterpret_cast<const std::uint8_t*>(&value), Size);
  }
  static bool decode(const Json& value, const std::string& where, T& out, Problem& problem) {
    return decode_hex(value, where, reinterpret_cast<std::uint8_t*>(&out), Size, problem);
  }
  static Json example() { return std::string(Size * 2, 'a'); }
};
template <>
struct Codec<ContractId> : HexCodec<ContractId, 32> {};
template <>
struct Codec<PublicKey> : HexCodec<PublicKey, 193> {};
template <>
struct Codec<Provisioner> : HexCodec<Provisioner, 193> {};

template <>
struct Codec<Account> {
  static Json encode(const Account& account);
  static void write(std::string& out, const Account& account);
  static bool decode(const Json& value, const std::string& where, Account& out, Problem& problem);
  static Json example() { return {{"contract", std::string(64, 'c')}}; }
};

// ---- enums ----

// An enum without data, by variant name; `Names` lists the names in tag order.
template <class T, const char* const* Names, std::size_t Count>
struct NameCodec {
  static Json encode(const T& value) { return value.tag < Count ? Json(Names[value.tag]) : Json(value.tag); }
  static void write(std::string& out, const T& value) {
    if (value.tag < Count)
      write_string(out, Names[value.tag]);
    else
      write_number(out, value.tag);
  }
  static bool decode(const Json& value, const std::string& where, T& out, Problem& problem) {
    std::string choices;
    for (std::size_t i = 0; i < Count; ++i) {
      if (value.is_string() && value.get<std::string>() == Names[i]) {
        out = T{};
        out.tag = static_cast<std::uint8_t>(i);
        return true;
      }
      choices += (i == 0 ? "\"" : ", \"") + std::string(Names[i]) + "\"";
    }
    return fail(problem, where, "expected one of " + choices + ", got " + describe(value));
  }
  static Json example() { return Names[0]; }
};

namespace names {
inline constexpr const char* stake_fee_rate_kinds[] = {"deposit", "reward"};
inline constexpr const char* features[] = {"maintenance", "synchronization"};
inline constexpr const char* operator_fee_rate_kinds[] = {"performance"};
inline constexpr const char* lifecycle_kinds[] = {"inserted", "deleted"};
}  // namespace names

template <>
struct Codec<StakeFeeRateKind> : NameCodec<StakeFeeRateKind, names::stake_fee_rate_kinds, 2> {};
template <>
struct Codec<Feature> : NameCodec<Feature, names::features, 2> {};
template <>
struct Codec<OperatorFeeRateKind> : NameCodec<OperatorFeeRateKind, names::operator_fee_rate_kinds, 1> {};
template <>
struct Codec<LifecycleKind> : NameCodec<LifecycleKind, names::lifecycle_kinds, 2> {};

// ---- records ----

template <class T, class M>
struct Member {
  const char* name;
  M T::* pointer;
};
template <class T, class M>
constexpr Member<T, M> member(const char* name, M T::* pointer) {
  return {name, pointer};
}

// An object with one key per member; `Fields::list` is a tuple of `Member`s in writing order.
template <class T, class Fields>
struct RecordCodec {
  static Json encode(const T& value) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... m) {
          ((out[m.name] = Codec<std::remove_cvref_t<decltype(value.*m.pointer)>>::encode(value.*m.pointer)), ...);
        },
        Fields::list);
    return out;
  }
  static void write(std::string& out, const T& value) {
    char separator = '{';
    std::apply(
        [&](const auto&... m) {
          ((out += separator, separator = ',', write_key(out, m.name),
            Codec<std::remove_cvref_t<decltype(value.*m.pointer)>>::write(out, value.*m.pointer)),
           ...);
        },
        Fields::list);
    out += separator == '{' ? "{}" : "}";
  }
  static bool decode(const Json& value, const std::string& where, T& out, Problem& problem) {
    return std::apply(
        [&](const auto&... m) {
          return check_keys(value, where, {m.name...}, problem) &&
                 (Codec<std::remove_cvref_t<decltype(out.*m.pointer)>>::decode(
                      value.at(m.name), field_path(where, m.name), out.*m.pointer, problem) &&
                  ...);
        },
        Fields::list);
  }
  static Json example() {
    Json out = Json::object();
    std::apply(
        [&](const auto&... m) {
          ((out[m.name] = Codec<std::remove_cvref_t<decltype(std::declval<T>().*m.pointer)>>::example()), ...);
        },
        Fields::list);
    return out;
  }
};

struct CapacityFields {
  static constexpr auto list =
      std::make_tuple(member("current", &Capacity::current), member("maximum", &Capacity::maximum));
};
struct FeeRateFields {
  static constexpr auto list =
      std::make_tuple(member("numerator", &FeeRate::numerator), member("denominator", &FeeRate::denominator));
};
struct SyncDataFields {
  static constexpr auto list = std::make_tuple(member("first", &SyncData::first), member("second", &SyncData::second));
};
struct OperatorInfoFields {
  static constexpr auto list = std::make_tuple(
      member("capacity", &OperatorInfo::capacity), member("performance_fee_rate", &OperatorInfo::performance_fee_rate),
      member("sync_data", &OperatorInfo::sync_data), member("provisioners", &OperatorInfo::provisioners),
      member("constraint", &OperatorInfo::constraint));
};

template <>
struct Codec<Capacity> : RecordCodec<Capacity, CapacityFields> {};
template <>
struct Codec<FeeRate> : RecordCodec<FeeRate, FeeRateFields> {};
template <>
struct Codec<SyncData> : RecordCodec<SyncData, SyncDataFields> {};
template <>
struct Codec<OperatorInfo> : RecordCodec<OperatorInfo, OperatorInfoFields> {};

// An enum whose every variant carries a FeeRate: {"<variant>": {"numerator": .., "denominator": ..}}.
template <class T, const char* const* Names, std::size_t Count>
struct TaggedRateCodec {
  static Json encode(const T& value) {
    Json out = Json::object();
    out[value.tag < Count ? Names[value.tag] : "unknown"] = Codec<FeeRate>::encode(value.rate);
    return out;
  }
  static void write(std::string& out, const T& value) {
    out += '{';
    write_key(out, value.tag < Count ? Names[value.tag] : "unknown");
    Codec<FeeRate>::write(out, value.rate);
    out += '}';
  }
  static bool decode(const Json& value, const std::string& where, T& out, Problem& problem) {
    std::string choices;
    for (std::size_t i = 0; i < Count; ++i) choices += (i == 0 ? "\"" : ", \"") + std::string(Names[i]) + "\"";
    if (!value.is_object() || value.size() != 1)
      return fail(problem, where, "expected an object with one key of " + choices + ", got " + describe(value));
    const std::string& key = value.begin().key();
    for (std::size_t i = 0; i < Count; ++i) {
      if (key != Names[i]) continue;
      out = T{};
      out.tag = static_cast<std::uint8_t>(i);
      return Codec<FeeRate>::decode(value.begin().value(), field_path(where, key), out.rate, problem);
    }
    return fail(problem, where, "unknown variant \"" + key + "\" (expected one of " + choices + ")");
  }
  static Json example() { return {{Names[0], Codec<FeeRate>::example()}}; }
};

template <>
struct Codec<StakeFeeRate> : TaggedRateCodec<StakeFeeRate, names::stake_fee_rate_kinds, 2> {};
template <>
struct Codec<OperatorFeeRate> : TaggedRateCodec<OperatorFeeRate, names::operator_fee_rate_kinds, 1> {};

// ---- containers ----

template <class T>
struct Codec<archive::Option<T>> {
  static Json encode(const archive::Option<T>& value) {
    return value.present ? Codec<T>::encode(value.value) : Json(nullptr);
  }
  static void write(std::string& out, const archive::Option<T>& value) {
    if (value.present)
      Codec<T>::write(out, value.value);
    else
      out += "null";
  }
  static bool decode(const Json& value, const std::string& where, archive::Option<T>& out, Problem& problem) {
    out = {};
    if (value.is_null()) return true;
    out.present = true;
    return Codec<T>::decode(value, where, out.value, problem);
  }
  static Json example() { return Codec<T>::example(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json encode(const std::vector<T>& items) {
    Json out = Json::array();
    for (const T& item : items) out.push_back(Codec<T>::encode(item));
    return out;
  }
  static void write(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out += ',';
      Codec<T>::write(out, items[i]);
    }
    out += ']';
  }
  static bool decode(const Json& value, const std::string& where, std::vector<T>& out, Problem& problem) {
    if (!value.is_array()) return fail(problem, where, "expected an array, got " + describe(value));
    out.assign(value.size(), T{});
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!Codec<T>::decode(value[i], index_path(where, i), out[i], problem)) return false;
    return true;
  }
  static Json example() { return Json::array({Codec<T>::example()}); }
};

// The two names under which a pair of argument values is written.
struct PairNames {
  const char* first;
  const char* second;
};
template <class A, class B>
constexpr PairNames pair_names = {};  // every pair argument of the export table has its own below
template <>
inline constexpr PairNames pair_names<Account, OperatorInfo>{"operator", "info"};
template <>
inline constexpr PairNames pair_names<Account, OperatorFeeRateKind>{"operator", "kind"};
template <>
inline constexpr PairNames pair_names<Account, std::uint64_t>{"operator", "value"};
template <>
inline constexpr PairNames pair_names<Account, std::uint8_t>{"operator", "constraint"};
template <>
inline constexpr PairNames pair_names<Account, OperatorFeeRate>{"operator", "fee_rate"};
template <>
inline constexpr PairNames pair_names<Account, SyncData>{"operator", "sync_data"};
template <>
inline constexpr PairNames pair_names<Account, Provisioner>{"operator", "provisioner"};
template <>
inline constexpr PairNames pair_names<Provisioner, std::uint64_t>{"provisioner", "block_height"};

template <class A, class B>
struct Codec<archive::Pair<A, B>> {
  static constexpr PairNames Names = pair_names<A, B>;
  static_assert(Names.first != nullptr, "a pair argument needs its two names");
  static Json encode(const archive::Pair<A, B>& pair) {
    return {{Names.first, Codec<A>::encode(pair.first)}, {Names.second, Codec<B>::encode(pair.second)}};
  }
  static void write(std::string& out, const archive::Pair<A, B>& pair) {
    out += '{';
    write_key(out, Names.first);
    Codec<A>::write(out, pair.first);
    out += ',';
    write_key(out, Names.second);
    Codec<B>::write(out, pair.second);
    out += '}';
  }
  static bool decode(const Json& value, const std::string& where, archive::Pair<A, B>& out, Problem& problem) {
    return check_keys(value, where, {Names.first, Names.second}, problem) &&
           Codec<A>::decode(value.at(Names.first), field_path(where, Names.first), out.first, problem) &&
           Codec<B>::decode(value.at(Names.second), field_path(where, Names.second), out.second, problem);
  }
  static Json example() { return {{Names.first, Codec<A>::example()}, {Names.second, Codec<B>::example()}}; }
};

// ---- event values ----

// {"kind": "updated", "old": .., "new": ..} or {"kind": "inserted"/"deleted", "value": ..}.
template <class T>
struct Codec<Change<T>> {
  static Json encode(const Change<T>& change) {
    switch (change.tag) {
      case Change<T>::Inserted:
        return {{"kind", "inserted"}, {"value", Codec<T>::encode(change.first)}};
      case Change<T>::Deleted:
        return {{"kind", "deleted"}, {"value", Codec<T>::encode(change.first)}};
      default:
        return {{"kind", "updated"}, {"old", Codec<T>::encode(change.first)}, {"new", Codec<T>::encode(change.second)}};
    }
  }
  static void write(std::string& out, const Change<T>& change) {
    switch (change.tag) {
      case Change<T>::Inserted:
      case Change<T>::Deleted:
        out += change.tag == Change<T>::Inserted ? R"({"kind":"inserted","value":)" : R"({"kind":"deleted","value":)";
        Codec<T>::write(out, change.first);
        break;
      default:
        out += R"({"kind":"updated","old":)";
        Codec<T>::write(out, change.first);
        out += R"(,"new":)";
        Codec<T>::write(out, change.second);
    }
    out += '}';
  }
};

}  // namespace tarvik::tool

namespace tarvik::tool {
// Deepest nesting of arrays and objects accepted in any JSON the tool reads.
inline constexpr std::size_t kMaxJsonDepth = 64;
// Parses JSON text; a syntax error is reported with its line and column in `source`. Numbers
// must be integers of at most 64 bits, nesting at most `kMaxJsonDepth` deep.
bool parse_json(const std::string& text, const std::string& source, Json& out, Problem& problem);
bool read_json_file(const std::string& path, Json& out, Problem& problem);
}  // namespace tarvik::tool
