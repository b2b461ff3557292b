// Golden bytes: every argument, result and event payload shape written out by hand, byte for
// byte, from the layout tables of the encoding (positions, padding, tags, relative offsets),
// never produced by the writer. Each fixture is checked against everything that writes or
// reads that shape: the writer, the validator and its decoding, the quick check of inline
// arguments and the in-place read, the answers by reference, the compile-time images of the
// announcements, and the tool's codecs (JSON to argument bytes, result and event bytes to JSON).
//
// Hex notation: "0c000000" bytes as written; "00*7" a byte repeated; "'capacity'" ASCII text.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "sandbox/tool/events.hpp"
#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/interface_codec.hpp"
#include "sandbox/tool/type_names.hpp"
#include "tests/archive/archive_test_support.hpp"
#include "tests/interface/interface_support.hpp"

namespace tarvik::testing {
namespace {

using archive::Option;
using archive::Pair;
using tool::Json;

// ---- hex fixtures ----

Bytes from_hex(const std::string& text) {
  Bytes out;
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    ADD_FAILURE() << "not a hex digit: '" << c << "' in " << text;
    return 0;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t end = text.find(' ', at);
    std::string token = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end;
    if (token.front() == '\'') {
      EXPECT_TRUE(token.size() >= 2 && token.back() == '\'') << token;
      out.insert(out.end(), token.begin() + 1, token.end() - 1);
    } else if (std::size_t star = token.find('*'); star != std::string::npos) {
      EXPECT_EQ(star, 2u) << token;
      out.insert(out.end(), std::stoul(token.substr(3)),
                 static_cast<std::uint8_t>(digit(token[0]) * 16 + digit(token[1])));
    } else {
      EXPECT_EQ(token.size() % 2, 0u) << token;
      for (std::size_t i = 0; i + 1 < token.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(token[i]) * 16 + digit(token[i + 1])));
    }
  }
  return out;
}

// "" when equal, else where the bytes first differ.
std::string difference(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return "";
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  auto byte_at = [](const Bytes& b, std::size_t at) { return at < b.size() ? tool::to_hex(&b[at], 1) : "end"; };
  return std::to_string(actual.size()) + " bytes instead of " + std::to_string(expected.size()) +
         "; first difference at " + std::to_string(i) + ": " + byte_at(actual, i) + " instead of " +
         byte_at(expected, i);
}

// The values of the fixtures, each once in hex and once as a value.
const std::string kIdHex = "c1 00*30 c2";
const std::string kContractHex = "00 " + kIdHex + " 00*161";  // Account::Contract: tag, id, zeros
const std::string kKeyHex = "e1 5a*191 e2";
const std::string kExternalHex = "01 " + kKeyHex;  // Account::External: tag, key
const std::string kP1Hex = "b1 33*191 b2";
const std::string kP2Hex = "d1 44*191 d2";

ContractId id() {
  ContractId v{};
  v.bytes[0] = 0xc1;
  v.bytes[31] = 0xc2;
  return v;
}
Account contract() { return Account::contract(id()); }
Account external() {
  PublicKey key;
  std::memset(key.bytes, 0x5a, sizeof key.bytes);
  key.bytes[0] = 0xe1;
  key.bytes[192] = 0xe2;
  return Account::external(key);
}
Provisioner key_of(std::uint8_t first, std::uint8_t fill, std::uint8_t last) {
  Provisioner p;
  std::memset(p.key.bytes, fill, sizeof p.key.bytes);
  p.key.bytes[0] = first;
  p.key.bytes[192] = last;
  return p;
}
Provisioner p1() { return key_of(0xb1, 0x33, 0xb2); }
Provisioner p2() { return key_of(0xd1, 0x44, 0xd2); }
OperatorInfo info(std::vector<Provisioner> provisioners) {
  return {{7, 9}, {1, 100}, {11, 22}, std::move(provisioners), 0xfe};
}

// The JSON of an event, with <contract>, <external>, <p1> and <p2> for the long values.
std::string with_values(std::string text) {
  const std::pair<const char*, Json> values[] = {{"<contract>", tool::encode(contract())},
                                                 {"<external>", tool::encode(external())},
                                                 {"<p1>", tool::encode(p1())},
                                                 {"<p2>", tool::encode(p2())}};
  for (const auto& [name, value] : values)
    for (std::size_t at; (at = text.find(name)) != std::string::npos;)
      text.replace(at, std::strlen(name), tool::compact(value));
  return text;
}

// ---- what each fixture is checked against ----

// The interface file's codec: `json` archives to the fixture, and the fixture reads as `json`.
void expect_interface_codec(const std::string& type_name, const Bytes& golden, const Json& json) {
  const tool::InterfaceType* type = built_interface().find_type(type_name);
  ASSERT_NE(type, nullptr) << type_name;
  Bytes written;
  tool::Problem problem;
  ASSERT_TRUE(tool::encode_value(*type, json, "value", written, problem)) << problem.text();
  EXPECT_EQ(difference(written, golden), "") << "the interface file's codec, writing " << type_name;
  Json read;
  std::string error;
  ASSERT_TRUE(tool::decode_value(*type, golden, kBase, read, error)) << error;
  EXPECT_EQ(canonical(read), canonical(json)) << "the interface file's codec, reading " << type_name;
}

struct Case {
  std::string what;         // "argument", "result", "event" or the value's name
  const char* export_name;  // the export it belongs to, if any
  std::string hex;
  std::function<void(const Bytes& golden)> check;
};

template <class T>
void expect_writer_and_validator(const T& value, const Bytes& golden) {
  Bytes written;
  ASSERT_EQ(write_of(value, written), "ok");
  EXPECT_EQ(difference(written, golden), "") << "the writer";
  // The bytes validate and decode to a value that archives to them again.
  T decoded{};
  ASSERT_EQ(validation_of<T>(golden, &decoded), "ok") << "the validator";
  Bytes again;
  ASSERT_EQ(write_of(decoded, again), "ok");
  EXPECT_EQ(difference(again, golden), "") << "the decoded value";
}

template <class T>
constexpr bool in_place = requires { requires archive::Layout<T>::in_place; };

template <class T>
Case argument(const char* export_name, T value, std::string hex) {
  return {"argument", export_name, std::move(hex), [export_name, value](const Bytes& golden) {
            expect_writer_and_validator(value, golden);
            const Json json = tool::encode(value);
            const auto length = static_cast<std::uint32_t>(golden.size());
            if constexpr (archive::Layout<T>::pending == 0) {
              T quick{};
              EXPECT_TRUE(archive::read_inline_root(golden.data(), length, kBase, quick)) << "the quick check";
              EXPECT_EQ(tool::encode(quick), json) << "the quick check";
            }
            if constexpr (in_place<T>) {
              const T* where = archive::root_in_place<T>(golden.data(), length, kBase);
              ASSERT_EQ(where, reinterpret_cast<const T*>(golden.data())) << "the in-place read";
              EXPECT_EQ(tool::encode(*where), json) << "the in-place read";
            }
            const tool::ExportEntry* entry = tool::find_export(export_name);
            ASSERT_NE(entry, nullptr);
            Bytes encoded;
            tool::Problem problem;
            ASSERT_TRUE(entry->encode_argument(json, "argument", encoded, problem)) << problem.text();
            EXPECT_EQ(difference(encoded, golden), "") << "the tool's argument from JSON";
            EXPECT_EQ(entry->decode_argument(golden), json) << "the tool's reading of an argument";
            EXPECT_EQ(built_interface().find_export(export_name)->argument->name, tool::type_name<T>());
            expect_interface_codec(tool::type_name<T>(), golden, json);
          }};
}

// The module answers a lookup by reference to the stored value, archived without a copy of
// the value first.
template <class R>
void expect_answer_by_reference(const R&, const Bytes&) {}
template <class T>
void expect_answer_by_reference(const Option<T>& value, const Bytes& golden) {
  if constexpr (archive::Layout<T>::pending == 0) {
    Bytes out(archive::kArchiveLength, 0xAA);
    out.resize(archive::write_inline_root(out.data(), archive::OptionRef<T>{value.present ? &value.value : nullptr}));
    EXPECT_EQ(difference(out, golden), "") << "the answer by reference";
  }
}

template <class R>
Case result(const char* export_name, R value, std::string hex) {
  return {"result", export_name, std::move(hex), [export_name, value](const Bytes& golden) {
            expect_writer_and_validator(value, golden);
            expect_answer_by_reference(value, golden);
            const tool::ExportEntry* entry = tool::find_export(export_name);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->decode_result(golden), tool::encode(value)) << "the tool's reading of a result";
            EXPECT_EQ(built_interface().find_export(export_name)->result->name, tool::type_name<R>());
            expect_interface_codec(tool::type_name<R>(), golden, tool::encode(value));
          }};
}

// The attributes the event cases cover, by payload shape, against the catalogue's.
std::map<std::string, std::set<std::string>>& covered_attributes() {
  static std::map<std::string, std::set<std::string>> covered;
  return covered;
}

template <class Payload>
void expect_event_decoded(const Payload& value, const Bytes& golden, const std::string& json) {
  expect_writer_and_validator(value, golden);
  EXPECT_EQ(tool::compact(tool::decode_event(Catalogue<Payload>::topic, golden)), with_values(json))
      << "the tool's reading of an event";
  // The interface file's codec reads the event by its topic alone, and writes its payload again.
  Json event;
  std::string error;
  ASSERT_TRUE(tool::decode_event_payload(built_interface(), Catalogue<Payload>::topic, golden, kBase, event, error))
      << error;
  EXPECT_EQ(canonical(event), canonical(Json::parse(with_values(json)))) << "the interface file's reading of an event";
  event.erase("topic");
  expect_interface_codec(tool::type_name<Payload>(), golden, event);
}

// An announcement: also archived over the compile-time image of `Template` (its attribute
// names, its values zero), as the module does.
template <const auto& Template, class Payload>
Case event(const char* export_name, Payload value, std::string hex, std::string json) {
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(Template)>, Payload>);
  covered_attributes()[typeid(Payload).name()].insert(value.attribute.text);
  return {"event", export_name, std::move(hex), [value, json](const Bytes& golden) {
            expect_event_decoded(value, golden, json);
            Bytes out(archive::kArchiveLength, 0xAA);
            out.resize(archive::write_over_image<Payload, Template>(out.data(), value));
            EXPECT_EQ(difference(out, golden), "") << "the compile-time image";
          }};
}

Case lifecycle(const char* export_name, OperatorLifecycle value, std::string hex, std::string json) {
  return {"event", export_name, std::move(hex),
          [value, json](const Bytes& golden) { expect_event_decoded(value, golden, json); }};
}

// A value of the encoding that is neither an export's argument nor its result.
template <class T>
Case value_of(const char* name, T value, Json json, std::string hex) {
  return {name, nullptr, std::move(hex), [value, json](const Bytes& golden) {
            expect_writer_and_validator(value, golden);
            expect_interface_codec(tool::type_name<T>(), golden, json);
          }};
}

// ---- the fixtures ----

template <class T, const auto& Attribute>
constexpr RuntimeUpdate<T> kRuntime{{}, Attribute};
constexpr Option<archive::Str> kNoSubattribute{};
constexpr Option<archive::Str> kMaximum{true, subattribute::maximum};
template <class T, const auto& Attribute, const auto& Subattribute>
constexpr OperatorUpdate<T> kOperator{{}, Attribute, Subattribute, {}};
constexpr ProvisionerUpdate<Option<std::uint64_t>> kLiquidation{{}, attribute::liquidation_block_height, {}};

using u64 = std::uint64_t;
using u8 = std::uint8_t;

std::vector<Case> arguments() {
  return {
      argument("init", id(), kIdHex),
      argument<u64>("set_active_stake", 0x0102030405060708, "0807060504030201"),
      argument("stake_fee_rate", StakeFeeRateKind{StakeFeeRateKind::Reward}, "01"),
      // tag, padding to the FeeRate's alignment, numerator, denominator
      argument("set_stake_fee_rate", StakeFeeRate{StakeFeeRateKind::Reward, {}, {3, 400}},
               "01 00*7 0300000000000000 9001000000000000"),
      argument("enable_feature", Feature{Feature::Synchronization}, "01"),
      argument("set_manager", external(), kExternalHex),
      argument("delete_operator", contract(), kContractHex),
      // The two provisioners first, padding to 392, then the root: the account, padding to
      // 200, the record: capacity 7/9, fee 1/100, sync data 11/22, the list (offset from its
      // own position 640 back to 0, count 2), the constraint and 7 bytes of padding.
      argument("insert_operator", Pair<Account, OperatorInfo>{contract(), info({p1(), p2()})},
               kP1Hex + " " + kP2Hex + " 00*6 " + kContractHex +
                   " 00*6 0700000000000000 0900000000000000 0100000000000000 6400000000000000"
                   " 0b00000000000000 1600000000000000 80fdffff 02000000 fe 00*7"),
      argument("operator_fee_rate", Pair<Account, OperatorFeeRateKind>{external(), {OperatorFeeRateKind::Performance}},
               kExternalHex + " 00"),
      argument("increase_current_capacity_of", Pair<Account, u64>{contract(), 0x0102030405060708},
               kContractHex + " 00*6 0807060504030201"),
      argument("set_constraint_of", Pair<Account, u8>{external(), 0xfe}, kExternalHex + " fe"),
      argument("set_operator_fee_rate",
               Pair<Account, OperatorFeeRate>{contract(), {OperatorFeeRate::Performance, {}, {5, 0}}},
               kContractHex + " 00*6 00 00*7 0500000000000000 0000000000000000"),
      argument("set_sync_data_of", Pair<Account, SyncData>{contract(), {11, 22}},
               kContractHex + " 00*6 0b00000000000000 1600000000000000"),
      argument("insert_provisioner", Pair<Account, Provisioner>{external(), p1()}, kExternalHex + " " + kP1Hex),
      argument("operator_of", p1(), kP1Hex),
      argument("insert_liquidation", Pair<Provisioner, u64>{p2(), 9}, kP2Hex + " 00*7 0900000000000000"),
  };
}

std::vector<Case> results() {
  return {
      result<u64>("active_stake", 5, "0500000000000000"),
      result("stake_fee_rate", FeeRate{1, 400}, "0100000000000000 9001000000000000"),
      result("is_feature_enabled", true, "01"),
      result("is_feature_enabled", false, "00"),
      result("manager", contract(), kContractHex),
      // The elements, then the list: offset from 388 back to 0, count 2.
      result("operators", std::vector<Account>{contract(), external()},
             kContractHex + " " + kExternalHex + " 7cfeffff 02000000"),
      result("operators", std::vector<Account>{}, "00000000 00000000"),
      result("capacity_of", Option<Capacity>{true, {7, 9}}, "01 00*7 0700000000000000 0900000000000000"),
      result("capacity_of", Option<Capacity>{}, "00*24"),
      result("constraint_of", Option<u8>{true, 0xfe}, "01 fe"),
      result("constraint_of", Option<u8>{}, "00 00"),
      result("operator_fee_rate", Option<FeeRate>{true, {1, 100}}, "01 00*7 0100000000000000 6400000000000000"),
      result("sync_data_of", Option<SyncData>{true, {11, 22}}, "01 00*7 0b00000000000000 1600000000000000"),
      result("sync_data_of", Option<SyncData>{}, "00*24"),
      // One element, padding to 196, the option: tag, padding, the list at 200 (offset -200).
      result("provisioners_of", Option<std::vector<Provisioner>>{true, {p1()}},
             kP1Hex + " 00*3 01 00*3 38ffffff 01000000"),
      result("provisioners_of", Option<std::vector<Provisioner>>{true, {}}, "01 00*3 fcffffff 00000000"),
      result("provisioners_of", Option<std::vector<Provisioner>>{}, "00*12"),
      result("operator_of", Option<Account>{true, external()}, "01 " + kExternalHex),
      result("operator_of", Option<Account>{true, contract()}, "01 " + kContractHex),
      result("operator_of", Option<Account>{}, "00*195"),
      result("liquidated_provisioners", std::vector<Provisioner>{p1(), p2()},
             kP1Hex + " " + kP2Hex + " 00*2 7cfeffff 02000000"),
      result("liquidated_provisioner_block_height", Option<u64>{true, 9}, "01 00*7 0900000000000000"),
      result("liquidated_provisioner_block_height", Option<u64>{}, "00*16"),
  };
}

std::vector<Case> events() {
  using attribute::active_stake, attribute::sync_block_height, attribute::stake_deposit_fee_rate,
      attribute::stake_reward_fee_rate, attribute::is_maintenance_feature_enabled,
      attribute::is_synchronization_feature_enabled, attribute::manager, attribute::treasury, attribute::capacity,
      attribute::constraint, attribute::performance_fee_rate, attribute::sync_data, attribute::provisioners;
  const std::string info_json =
      R"("info":{"capacity":{"current":7,"maximum":9},"performance_fee_rate":{"numerator":1,"denominator":100},)"
      R"("sync_data":{"first":11,"second":22},"provisioners":)";
  return {
      // The worked example: the name at 0, padding, the root at 16: tag 2, values 5 and 12,
      // the name's length 12 and its offset -40 (from 40 back to 0).
      event<kRuntime<u64, active_stake>>(
          "increase_active_stake", RuntimeUpdate<u64>{Change<u64>::updated(5, 12), active_stake},
          "'active_stake' 00*4 02 00*7 0500000000000000 0c00000000000000 0c000000 d8ffffff",
          R"({"topic":"runtime_update","attribute":"active_stake","change":{"kind":"updated","old":5,"new":12}})"),
      event<kRuntime<u64, sync_block_height>>(
          "set_sync_block_height", RuntimeUpdate<u64>{Change<u64>::updated(100, 90), sync_block_height},
          "'sync_block_height' 00*7 02 00*7 6400000000000000 5a00000000000000 11000000 d0ffffff",
          R"({"topic":"runtime_update","attribute":"sync_block_height","change":{"kind":"updated","old":100,"new":90}})"),
      event<kRuntime<FeeRate, stake_deposit_fee_rate>>(
          "set_stake_fee_rate",
          RuntimeUpdate<FeeRate>{Change<FeeRate>::updated({1, 400}, {3, 2}), stake_deposit_fee_rate},
          "'stake_deposit_fee_rate' 00*2 02 00*7 0100000000000000 9001000000000000 0300000000000000 0200000000000000"
          " 16000000 c0ffffff",
          R"({"topic":"runtime_update","attribute":"stake_deposit_fee_rate","change":{"kind":"updated",)"
          R"("old":{"numerator":1,"denominator":400},"new":{"numerator":3,"denominator":2}}})"),
      event<kRuntime<FeeRate, stake_reward_fee_rate>>(
          "set_stake_fee_rate",
          RuntimeUpdate<FeeRate>{Change<FeeRate>::updated({1, 10}, {0, 0}), stake_reward_fee_rate},
          "'stake_reward_fee_rate' 00*3 02 00*7 0100000000000000 0a00000000000000 00*16 15000000 c0ffffff",
          R"({"topic":"runtime_update","attribute":"stake_reward_fee_rate","change":{"kind":"updated",)"
          R"("old":{"numerator":1,"denominator":10},"new":{"numerator":0,"denominator":0}}})"),
      // 4-aligned: the name's string first, then the change (tag, old, new) and one byte of padding.
      event<kRuntime<bool, is_maintenance_feature_enabled>>(
          "enable_feature", RuntimeUpdate<bool>{Change<bool>::updated(false, true), is_maintenance_feature_enabled},
          "'is_maintenance_feature_enabled' 00*2 1e000000 e0ffffff 02 00 01 00",
          R"({"topic":"runtime_update","attribute":"is_maintenance_feature_enabled","change":{"kind":"updated","old":false,"new":true}})"),
      event<kRuntime<bool, is_synchronization_feature_enabled>>(
          "disable_feature",
          RuntimeUpdate<bool>{Change<bool>::updated(true, false), is_synchronization_feature_enabled},
          "'is_synchronization_feature_enabled' 00*2 22000000 dcffffff 02 01 00 00",
          R"({"topic":"runtime_update","attribute":"is_synchronization_feature_enabled","change":{"kind":"updated","old":true,"new":false}})"),
      // An inline name: no out-of-line bytes, the root at 0.
      event<kRuntime<Account, manager>>(
          "set_manager", RuntimeUpdate<Account>{Change<Account>::updated(Account{}, contract()), manager},
          "'manager' 07 02 00*194 " + kContractHex + " 00*3",
          R"({"topic":"runtime_update","attribute":"manager","change":{"kind":"updated","old":{"contract":")" +
              std::string(64, '0') + R"("},"new":<contract>}})"),
      event<kRuntime<Account, treasury>>(
          "set_treasury", RuntimeUpdate<Account>{Change<Account>::updated(external(), external()), treasury},
          "'treasury' 08000000 f8ffffff 02 " + kExternalHex + " " + kExternalHex + " 00*3",
          R"({"topic":"runtime_update","attribute":"treasury","change":{"kind":"updated","old":<external>,"new":<external>}})"),
      // The root at 8: tag, values, the name (offset -32), the present sub-attribute (tag,
      // padding, the inline "maximum"), the operator and two bytes of padding.
      event<kOperator<u64, capacity, kMaximum>>(
          "set_maximum_capacity_of",
          OperatorUpdate<u64>{Change<u64>::updated(9, 0x0102030405060708), capacity, kMaximum, contract()},
          "'capacity' 02 00*7 0900000000000000 0807060504030201 08000000 e0ffffff 01 00*3 'maximum' 07 " +
              kContractHex + " 00*2",
          R"({"topic":"operator_update","attribute":"capacity","subattribute":"maximum","change":{"kind":"updated",)"
          R"("old":9,"new":72623859790382856},"operator":<contract>})"),
      // 4-aligned, the root at 12: the absent sub-attribute, the name (offset -24), the
      // operator, then the change (tag, old, new) and padding.
      event<kOperator<u8, constraint, kNoSubattribute>>(
          "set_constraint_of", OperatorUpdate<u8>{Change<u8>::updated(0, 0xfe), constraint, {}, external()},
          "'constraint' 00*2 00*12 0a000000 e8ffffff " + kExternalHex + " 02 00 fe 00*3",
          R"({"topic":"operator_update","attribute":"constraint","subattribute":null,"change":{"kind":"updated","old":0,"new":254},"operator":<external>})"),
      event<kOperator<FeeRate, performance_fee_rate, kNoSubattribute>>(
          "set_operator_fee_rate",
          OperatorUpdate<FeeRate>{Change<FeeRate>::updated({1, 100}, {5, 0}), performance_fee_rate, {}, contract()},
          "'performance_fee_rate' 00*4 02 00*7 0100000000000000 6400000000000000 0500000000000000 0000000000000000"
          " 14000000 c0ffffff 00*12 " +
              kContractHex + " 00*2",
          R"({"topic":"operator_update","attribute":"performance_fee_rate","subattribute":null,"change":{"kind":"updated",)"
          R"("old":{"numerator":1,"denominator":100},"new":{"numerator":5,"denominator":0}},"operator":<contract>})"),
      event<kOperator<SyncData, sync_data, kNoSubattribute>>(
          "set_sync_data_of",
          OperatorUpdate<SyncData>{Change<SyncData>::updated({11, 22}, {33, 44}), sync_data, {}, external()},
          "'sync_data' 00*7 02 00*7 0b00000000000000 1600000000000000 2100000000000000 2c00000000000000"
          " 09000000 c8ffffff 00*12 " +
              kExternalHex + " 00*2",
          R"({"topic":"operator_update","attribute":"sync_data","subattribute":null,"change":{"kind":"updated",)"
          R"("old":{"first":11,"second":22},"new":{"first":33,"second":44}},"operator":<external>})"),
      // The root at 12: sub-attribute, name, operator, then the change: tag 0 (inserted), the
      // provisioner, a zero second value, padding.
      event<kOperator<Provisioner, provisioners, kNoSubattribute>>(
          "insert_provisioner",
          OperatorUpdate<Provisioner>{Change<Provisioner>::inserted(p1()), provisioners, {}, external()},
          "'provisioners' 00*12 0c000000 e8ffffff " + kExternalHex + " 00 " + kP1Hex + " 00*193 00*3",
          R"({"topic":"operator_update","attribute":"provisioners","subattribute":null,"change":{"kind":"inserted","value":<p1>},"operator":<external>})"),
      event<kOperator<Provisioner, provisioners, kNoSubattribute>>(
          "delete_provisioner",
          OperatorUpdate<Provisioner>{Change<Provisioner>::deleted(p2()), provisioners, {}, contract()},
          "'provisioners' 00*12 0c000000 e8ffffff " + kContractHex + " 01 " + kP2Hex + " 00*193 00*3",
          R"({"topic":"operator_update","attribute":"provisioners","subattribute":null,"change":{"kind":"deleted","value":<p2>},"operator":<contract>})"),
      // The root at 24: tag, the absent old height (16 zero bytes), the present new one, the
      // name (offset -64), the provisioner, padding.
      event<kLiquidation>(
          "insert_liquidation",
          ProvisionerUpdate<Option<u64>>{Change<Option<u64>>::updated({}, {true, 9}),
                                         attribute::liquidation_block_height, p2()},
          "'liquidation_block_height' 02 00*7 00*16 01 00*7 0900000000000000 18000000 c0ffffff " + kP2Hex + " 00*7",
          R"({"topic":"provisioner_update","attribute":"liquidation_block_height","change":{"kind":"updated","old":null,"new":9},"provisioner":<p2>})"),
      // No provisioners: the list points back to position 0 (offset -48), the kind after the operator.
      lifecycle("insert_operator", OperatorLifecycle{info({}), contract(), {LifecycleKind::Inserted}},
                "0700000000000000 0900000000000000 0100000000000000 6400000000000000 0b00000000000000 1600000000000000"
                " d0ffffff 00000000 fe 00*7 " +
                    kContractHex + " 00 00*5",
                R"({"topic":"operator_lifecycle","kind":"inserted","operator":<contract>,)" + info_json +
                    "[],\"constraint\":254}}"),
      // One provisioner before the root at 200: the list at 248 points back to 0.
      lifecycle("delete_operator", OperatorLifecycle{info({p1()}), external(), {LifecycleKind::Deleted}},
                kP1Hex +
                    " 00*7 0700000000000000 0900000000000000 0100000000000000 6400000000000000 0b00000000000000"
                    " 1600000000000000 08ffffff 01000000 fe 00*7 " +
                    kExternalHex + " 01 00*5",
                R"({"topic":"operator_lifecycle","kind":"deleted","operator":<external>,)" + info_json +
                    "[<p1>],\"constraint\":254}}"),
  };
}

std::vector<Case> other_values() {
  return {
      // The hub query's argument, and its answer read where it lies.
      value_of("the hub query's name", archive::Str("pool"), "pool", "'pool' 00*3 04"),
      value_of("the hub's answer", Option<ContractId>{true, id()}, tool::encode(id()), "01 " + kIdHex),
      value_of("the hub's answer, none", Option<ContractId>{}, nullptr, "00*33"),
      value_of("an out-of-line string", archive::Str("capacity"), "capacity", "'capacity' 08000000 f8ffffff"),
      value_of("an empty string", archive::Str(""), "", "00*8"),
  };
}

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.export_name == nullptr ? c.what : c.what + " of " + c.export_name);
    c.check(from_hex(c.hex));
  }
}

TEST(GoldenBytes, Arguments) { run(arguments()); }
TEST(GoldenBytes, Results) { run(results()); }
TEST(GoldenBytes, Events) { run(events()); }
TEST(GoldenBytes, OtherValues) { run(other_values()); }

// Every argument and result type of the export table has a fixture, and every attribute the
// catalogue gives a payload shape has an event fixture.
TEST(GoldenBytes, CoverEveryShape) {
  std::set<std::string_view> arguments_covered, results_covered;
  for (const Case& c : arguments()) arguments_covered.insert(tool::find_export(c.export_name)->argument_type);
  for (const Case& c : results()) results_covered.insert(tool::find_export(c.export_name)->result_type);
  for (const tool::ExportEntry& entry : tool::exports()) {
    EXPECT_TRUE(!entry.takes_argument || arguments_covered.count(entry.argument_type)) << entry.name;
    EXPECT_TRUE(entry.result_type == "Unit" || results_covered.count(entry.result_type)) << entry.name;
  }
  events();
  auto expect_attributes = [](auto payload) {
    using Payload = decltype(payload);
    std::set<std::string> catalogued(Catalogue<Payload>::attributes.begin(), Catalogue<Payload>::attributes.end());
    EXPECT_EQ(covered_attributes()[typeid(Payload).name()], catalogued) << typeid(Payload).name();
  };
  expect_attributes(RuntimeUpdate<u64>{});
  expect_attributes(RuntimeUpdate<FeeRate>{});
  expect_attributes(RuntimeUpdate<bool>{});
  expect_attributes(RuntimeUpdate<Account>{});
  expect_attributes(OperatorUpdate<u64>{});
  expect_attributes(OperatorUpdate<u8>{});
  expect_attributes(OperatorUpdate<FeeRate>{});
  expect_attributes(OperatorUpdate<SyncData>{});
  expect_attributes(OperatorUpdate<Provisioner>{});
  expect_attributes(ProvisionerUpdate<Option<u64>>{});
}

}  // namespace
}  // namespace tarvik::testing
