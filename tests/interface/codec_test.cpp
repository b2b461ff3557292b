// The codec that runs from the interface file alone, held against the compiled layouts: the same
// bytes from the same JSON for every export's example argument and result (and values with
// long lists and out-of-line strings), the same JSON back, and on thousands of damaged archives
// of every type the same verdict, word for word, from the same validator.
#include <random>

#include "sandbox/tool/events.hpp"
#include "tests/interface/damage.hpp"
#include "tests/interface/interface_support.hpp"

namespace tarvik::testing {
namespace {

using archive::Option;
using archive::Pair;
using tool::Problem;

// Built on `EXPECT_TRUE` because gtest's `ASSERT_` macros need a void function. A failed write is
// therefore recorded, but the caller still gets whatever is in `out` and carries on.
template <class T>
Bytes compiled_bytes(const T& value) {
  Bytes out;
  EXPECT_TRUE(tool::archive_value(value, out));
  return out;
}

// The interface's archive of `json` against the compiled one, and the JSON read back.
template <class T>
void expect_same_archive(const Json& json, const std::string& what) {
  // The trace puts the label and the compact JSON on every failure below, since one test calls
  // this helper for many types and values.
  SCOPED_TRACE(what + " " + tool::compact(json));
  const InterfaceType& type = interface_type<T>();
  Bytes expected;
  // A `Unit` has no compiled archive to compare with, so `expected` stays empty and the
  // interface's codec has to write zero bytes for it.
  if constexpr (!std::is_same_v<T, Unit>) {
    T value{};
    Problem problem;
    ASSERT_TRUE(tool::decode(json, "value", value, problem)) << problem.text();
    expected = compiled_bytes(value);
  }
  Bytes bytes;
  Problem problem;
  ASSERT_TRUE(tool::encode_value(type, json, "value", bytes, problem)) << problem.text();
  // Compared as hex strings, so that a mismatch prints both archives in readable digits.
  EXPECT_EQ(tool::to_hex(bytes.data(), bytes.size()), tool::to_hex(expected.data(), expected.size()));
  Json back;
  ASSERT_EQ(interface_verdict(type, bytes, back), "ok");
  // The interface's bytes also have to pass the compiled validator. What is then compared is the
  // canonical form of the two readings, not the input `json`, so the input's own spelling of a
  // value (a number given as a string, say) need not come back.
  if constexpr (!std::is_same_v<T, Unit>) {
    T value{};
    ASSERT_EQ(compiled_verdict(bytes, value), "ok");
    EXPECT_EQ(canonical(back), canonical(tool::encode(value)));
  }
}

TEST(InterfaceCodec, EveryExportsExampleArgumentAndResult){
#define TARVIK_EXAMPLES(name, Arg, Result, Kind)                                                      \
  expect_same_archive<TARVIK_TYPE(Arg)>(tool::Codec<TARVIK_TYPE(Arg)>::example(), #name " argument"); \
  expect_same_archive<TARVIK_TYPE(Result)>(tool::Codec<TARVIK_TYPE(Result)>::example(), #name " result");
    // Expands to two calls for each export in the list, one for its argument and one for its
    // result, so an export added to the list is covered without a change here.
    TARVIK_EXPORTS(TARVIK_EXAMPLES)
#undef TARVIK_EXAMPLES
}

// A provisioner's key: its first byte `n`, then 192 bytes 0x5a.
std::string provisioner_hex(int n) {
  // Takes the byte at the lowest address of `n`, which on a little-endian machine is its low byte:
  // 1 gives "01", and 256 gives "00" again, the same key as 0. With the 192 bytes that follow, the
  // key has 193 bytes, or 386 hex digits.
  std::string hex = tool::to_hex(reinterpret_cast<const std::uint8_t*>(&n), 1);
  for (int i = 0; i < 192; ++i) hex += "5a";
  return hex;
}

TEST(InterfaceCodec, ListsOptionsAndEveryVariant) {
  Json three = Json::array({provisioner_hex(1), provisioner_hex(2), provisioner_hex(3)});
  // The numbers come in both accepted spellings: the largest 64-bit value, 2^64 - 1, as a string
  // and the small ones as plain JSON numbers. The zero denominator is deliberate input too: the
  // codec has to carry it, not judge it.
  Json info = {{"capacity", {{"current", "18446744073709551615"}, {"maximum", 0}}},
               {"performance_fee_rate", {{"numerator", 5}, {"denominator", 0}}},
               {"sync_data", {{"first", 1}, {"second", 2}}},
               {"provisioners", three},
               {"constraint", 255}};
  // 386 digits 'e' make 193 bytes of 0xee, the full length of an external account's key.
  Json external = {{"external", std::string(386, 'e')}};
  expect_same_archive<Pair<Account, OperatorInfo>>({{"operator", external}, {"info", info}}, "three provisioners");
  info["provisioners"] = Json::array();
  expect_same_archive<Pair<Account, OperatorInfo>>({{"operator", external}, {"info", info}}, "no provisioners");
  expect_same_archive<std::vector<Account>>(Json::array({external, {{"contract", std::string(64, '1')}}, external}),
                                            "accounts");
  expect_same_archive<std::vector<Account>>(Json::array(), "no accounts");
  // An option has no wrapper in the JSON: the list itself means present and null means absent. An
  // empty list would still be a present one.
  expect_same_archive<Option<std::vector<Provisioner>>>(three, "a present list");
  expect_same_archive<Option<std::vector<Provisioner>>>(nullptr, "an absent list");
  expect_same_archive<Option<Account>>(external, "a present account");
  expect_same_archive<StakeFeeRate>({{"reward", {{"numerator", 3}, {"denominator", 400}}}}, "the second variant");
  expect_same_archive<Feature>("synchronization", "the second name");
}

// ---- payloads ----

Provisioner key(std::uint8_t first) {
  // The fill comes first and the first byte is set after it, so `key(1)` is 01 33 33 ... and keys
  // made with different arguments differ in that byte alone.
  Provisioner p;
  std::memset(p.key.bytes, 0x33, sizeof p.key.bytes);
  p.key.bytes[0] = first;
  return p;
}
Account contract() {
  ContractId id{};
  id.bytes[0] = 0xc1;
  return Account::contract(id);
}

// Archives of every payload shape, as the module writes them (out-of-line names, lists).
struct PayloadSeeds {
  // Each seed is written when a `PayloadSeeds` is constructed. That has to happen inside a running
  // test, as `compiled_bytes` reports a failed write through gtest.
  Bytes u64 =
      compiled_bytes(RuntimeUpdate<std::uint64_t>{Change<std::uint64_t>::updated(5, 12), attribute::active_stake});
  Bytes fee = compiled_bytes(
      RuntimeUpdate<FeeRate>{Change<FeeRate>::updated({1, 400}, {3, 2}), attribute::stake_deposit_fee_rate});
  Bytes flag = compiled_bytes(
      RuntimeUpdate<bool>{Change<bool>::updated(false, true), attribute::is_synchronization_feature_enabled});
  Bytes account = compiled_bytes(RuntimeUpdate<Account>{Change<Account>::updated({}, contract()), attribute::treasury});
  // The third member is an optional subattribute: `{true, ...}` is present here, while the other
  // operator updates pass `{}` for an absent one.
  Bytes capacity = compiled_bytes(OperatorUpdate<std::uint64_t>{
      Change<std::uint64_t>::updated(1, 2), attribute::capacity, {true, subattribute::current}, contract()});
  Bytes constraint = compiled_bytes(
      OperatorUpdate<std::uint8_t>{Change<std::uint8_t>::updated(1, 2), attribute::constraint, {}, contract()});
  Bytes rate = compiled_bytes(OperatorUpdate<FeeRate>{
      Change<FeeRate>::updated({1, 2}, {3, 4}), attribute::performance_fee_rate, {}, contract()});
  Bytes sync = compiled_bytes(
      OperatorUpdate<SyncData>{Change<SyncData>::updated({1, 2}, {3, 4}), attribute::sync_data, {}, contract()});
  // The only seed made with `inserted`, so the change carries one value instead of an old and a
  // new one.
  Bytes assignment = compiled_bytes(
      OperatorUpdate<Provisioner>{Change<Provisioner>::inserted(key(1)), attribute::provisioners, {}, contract()});
  // The change goes from an absent option to a present 9, so both states of the inner option are
  // in one archive.
  Bytes liquidation = compiled_bytes(ProvisionerUpdate<Option<std::uint64_t>>{
      Change<Option<std::uint64_t>>::updated({}, {true, 9}), attribute::liquidation_block_height, key(2)});
  // The only seed with a list in it. Its two keys differ, so swapped or repeated elements would
  // show up in the comparison.
  Bytes lifecycle = compiled_bytes(
      OperatorLifecycle{{{7, 9}, {1, 100}, {11, 22}, {key(3), key(4)}, 0xfe}, contract(), {LifecycleKind::Deleted}});
};

TEST(InterfaceCodec, EveryPayloadShapeWrittenAndReadAsTheModuleDoes) {
  const PayloadSeeds seeds;
  // The table points into `seeds`, which must outlive it. Several payload types share a topic,
  // four under `runtime_update` and five under `operator_update`, and neither decoder below is
  // told which type it gets.
  const std::pair<const char*, const Bytes*> payloads[] = {
      {topic::runtime_update, &seeds.u64},          {topic::runtime_update, &seeds.fee},
      {topic::runtime_update, &seeds.flag},         {topic::runtime_update, &seeds.account},
      {topic::operator_update, &seeds.capacity},    {topic::operator_update, &seeds.constraint},
      {topic::operator_update, &seeds.rate},        {topic::operator_update, &seeds.sync},
      {topic::operator_update, &seeds.assignment},  {topic::provisioner_update, &seeds.liquidation},
      {topic::operator_lifecycle, &seeds.lifecycle}};
  // Inside the loop `topic` is the string from the table and hides the namespace of that name, so
  // the topic constants can't be used here.
  for (const auto& [topic, bytes] : payloads) {
    Json event;
    std::string error;
    ASSERT_TRUE(tool::decode_event_payload(built_interface(), topic, *bytes, kBase, event, error)) << error;
    EXPECT_EQ(canonical(event), canonical(tool::decode_event(topic, *bytes))) << topic;
  }
}

// Goes from bytes to JSON and back to bytes. The final comparison covers the whole archive,
// including any value area that a change leaves unused, so the interface's codec must fill such
// bytes as the compiled writer does.
template <class Payload>
void expect_payload_rewritten(const Bytes& golden) {
  const InterfaceType& type = interface_type<Payload>();
  Json json;
  ASSERT_EQ(interface_verdict(type, golden, json), "ok") << type.name;
  Bytes again;
  Problem problem;
  ASSERT_TRUE(tool::encode_value(type, json, "payload", again, problem)) << problem.text();
  EXPECT_EQ(again, golden) << type.name;
}

TEST(InterfaceCodec, EveryPayloadShapeWrittenFromItsJson) {
  const PayloadSeeds s;
  // The payload type is named by hand and has to be the one its seed was built from in
  // `PayloadSeeds`; the bytes themselves don't carry it.
  expect_payload_rewritten<RuntimeUpdate<std::uint64_t>>(s.u64);
  expect_payload_rewritten<RuntimeUpdate<FeeRate>>(s.fee);
  expect_payload_rewritten<RuntimeUpdate<bool>>(s.flag);
  expect_payload_rewritten<RuntimeUpdate<Account>>(s.account);
  expect_payload_rewritten<OperatorUpdate<std::uint64_t>>(s.capacity);
  expect_payload_rewritten<OperatorUpdate<std::uint8_t>>(s.constraint);
  expect_payload_rewritten<OperatorUpdate<FeeRate>>(s.rate);
  expect_payload_rewritten<OperatorUpdate<SyncData>>(s.sync);
  expect_payload_rewritten<OperatorUpdate<Provisioner>>(s.assignment);
  expect_payload_rewritten<ProvisionerUpdate<Option<std::uint64_t>>>(s.liquidation);
  expect_payload_rewritten<OperatorLifecycle>(s.lifecycle);
}

// ---- damaged archives ----

// How a valid damaged archive is read back: written again by both (its value the same), or, for
// a payload, by the interface's codec alone (a change's unused value area is part of the
// compiled value, not of the variant that the interface reads), or not at all (a decoded bool
// holding another byte than 0 or 1 may not be read).
enum class Rewrite { ByBoth, ByTheInterface, No };

// Each round damages one seed, asks both validators for a verdict and requires the same text. Only
// archives that both call "ok" go on to be rewritten, in the way `rewrite` allows. A failed
// `ASSERT` leaves this helper, not the test that called it, so the remaining types still run.
template <class T, Rewrite rewrite = Rewrite::ByBoth>
void expect_same_verdicts(const std::vector<Bytes>& seeds, std::uint32_t seed) {
  // This exit also protects the modulo below: `example_seeds` returns an empty list for `Unit`,
  // and `seeds.size()` would be zero.
  if constexpr (std::is_same_v<T, Unit>) {
    return;
  } else {
    const InterfaceType& type = interface_type<T>();
    // A fixed seed makes the damage repeatable: a failing archive turns up again in the same round
    // of the next run.
    std::mt19937 random(seed);
    int valid = 0;
    for (int round = 0; round < 1500; ++round) {
      // The seeds take turns. With two of them, even rounds damage the first and odd rounds the
      // second, 750 times each.
      const Bytes bytes = damaged(seeds[round % seeds.size()], random);
      T value{};
      const std::string compiled = compiled_verdict(bytes, value);
      Json json;
      ASSERT_EQ(interface_verdict(type, bytes, json), compiled)
          << type.name << " of " << tool::to_hex(bytes.data(), bytes.size());
      if (compiled != "ok") continue;
      // Counted before the `Rewrite::No` exit, so a type that is never rewritten must still
      // produce at least one valid archive.
      ++valid;
      if constexpr (rewrite == Rewrite::No) continue;
      Bytes again;
      Problem problem;
      ASSERT_TRUE(tool::encode_value(type, json, "value", again, problem)) << problem.text();
      if constexpr (rewrite == Rewrite::ByBoth) {
        // The reference is the decoded value written afresh, not the damaged `bytes`, because an
        // archive can be valid without being laid out as the writer would lay it out.
        EXPECT_EQ(again, compiled_bytes(value)) << type.name << " of " << tool::to_hex(bytes.data(), bytes.size());
      } else {
        // Without a compiled rewrite to compare with, the new archive is read once more and must
        // give the same JSON as the damaged one did.
        Json back;
        ASSERT_EQ(interface_verdict(type, again, back), "ok");
        EXPECT_EQ(back, json) << type.name << " of " << tool::to_hex(bytes.data(), bytes.size());
      }
    }
    // The damage leaves some archives valid, so that both readings are compared too.
    EXPECT_GT(valid, 0) << type.name;
  }
}

// Matches only a bare `bool`. A type with a bool inside it, such as `RuntimeUpdate<bool>`, gets
// `ByBoth` from here, so the payload test passes `Rewrite::No` for it explicitly.
template <class T>
constexpr Rewrite rewrite_of = std::is_same_v<T, bool> ? Rewrite::No : Rewrite::ByBoth;

template <class T>
std::vector<Bytes> example_seeds() {
  if constexpr (std::is_same_v<T, Unit>) {
    return {};
  } else {
    T value{};
    Problem problem;
    EXPECT_TRUE(tool::decode(tool::Codec<T>::example(), "example", value, problem)) << problem.text();
    // Two starting points for the damage: the filled-in example and the default value, which for a
    // vector is the empty list.
    return {compiled_bytes(value), compiled_bytes(T{})};
  }
}

TEST(InterfaceCodec, DamagedArgumentsAndResultsGetTheValidatorsVerdict) {
  // Every export uses two seeds, 1 and 2 for the first, 3 and 4 for the second, and `Unit` uses
  // one up as well. An export inserted into the middle of the list therefore changes the damage
  // for all those after it.
  std::uint32_t seed = 1;
#define TARVIK_DAMAGED(name, Arg, Result, Kind)                                                                    \
  expect_same_verdicts<TARVIK_TYPE(Arg)>(example_seeds<TARVIK_TYPE(Arg)>(), seed++);                               \
  expect_same_verdicts<TARVIK_TYPE(Result), rewrite_of<TARVIK_TYPE(Result)>>(example_seeds<TARVIK_TYPE(Result)>(), \
                                                                             seed++);
  TARVIK_EXPORTS(TARVIK_DAMAGED)
#undef TARVIK_DAMAGED
}

TEST(InterfaceCodec, DamagedPayloadsGetTheValidatorsVerdict) {
  const PayloadSeeds s;
  // Each payload type has its single seed archive and its own random seed, so adding or removing a
  // line leaves the damage of the others as it was.
  expect_same_verdicts<RuntimeUpdate<std::uint64_t>, Rewrite::ByTheInterface>({s.u64}, 101);
  expect_same_verdicts<RuntimeUpdate<FeeRate>, Rewrite::ByTheInterface>({s.fee}, 102);
  expect_same_verdicts<RuntimeUpdate<bool>, Rewrite::No>({s.flag}, 103);
  expect_same_verdicts<RuntimeUpdate<Account>, Rewrite::ByTheInterface>({s.account}, 104);
  expect_same_verdicts<OperatorUpdate<std::uint64_t>, Rewrite::ByTheInterface>({s.capacity}, 105);
  expect_same_verdicts<OperatorUpdate<std::uint8_t>, Rewrite::ByTheInterface>({s.constraint}, 106);
  expect_same_verdicts<OperatorUpdate<FeeRate>, Rewrite::ByTheInterface>({s.rate}, 107);
  expect_same_verdicts<OperatorUpdate<SyncData>, Rewrite::ByTheInterface>({s.sync}, 108);
  expect_same_verdicts<OperatorUpdate<Provisioner>, Rewrite::ByTheInterface>({s.assignment}, 109);
  expect_same_verdicts<ProvisionerUpdate<Option<std::uint64_t>>, Rewrite::ByTheInterface>({s.liquidation}, 110);
  expect_same_verdicts<OperatorLifecycle, Rewrite::ByTheInterface>({s.lifecycle}, 111);
}

// ---- JSON that is no value ----

TEST(InterfaceCodec, JsonThatIsNoValueIsRefusedWithWhereAndWhat) {
  // `problem` need only occur somewhere in the reported text, so a case may leave out its tail, as
  // the second one does with the range. Each text opens with the path to the bad value, starting
  // from the name "value" passed below: hence "value: value -1" for the root, "value.contract" for
  // a member and "value[0]" for an element.
  struct Case {
    const char* type;
    const char* json;
    const char* problem;
  } cases[] = {
      {"u64", "-1", "value: value -1 out of range (0 to 18446744073709551615)"},
      {"u64", "\"18446744073709551616\"", "value: value 18446744073709551616 out of range"},
      {"u8", "256", "value: value 256 out of range (0 to 255)"},
      {"Feature", "\"maintenance_mode\"", "value: expected one of \"maintenance\", \"synchronization\""},
      {"Account", "{\"contract\": \"00\"}", "value.contract: expected 64 hex digits, got 2"},
      {"Account", "{\"pool\": \"00\"}", "value: unknown variant \"pool\""},
      {"Capacity", "{\"current\": 1}", "value.maximum: missing field"},
      {"Capacity", "{\"current\": 1, \"maximum\": 2, \"spare\": 3}", "value.spare: unknown field"},
      {"Pair<Account, u64>", "[]", "value: expected an object with operator, value, got an array []"},
      {"List<Provisioner>", "[\"zz\"]", "value[0]: expected 386 hex digits, got 2"},
      {"Option<u64>", "true", "value: expected an unsigned integer"},
      {"Change<u64>", "{\"kind\": \"updated\", \"old\": 1}", "value.new: missing field"},
      {"String", "7", "value: expected a string"},
  };
  for (const Case& c : cases) {
    const InterfaceType* type = built_interface().find_type(c.type);
    // Stops the test at a type name that the interface doesn't know, since the pointer is
    // dereferenced next.
    ASSERT_NE(type, nullptr) << c.type;
    Bytes out;
    Problem problem;
    EXPECT_FALSE(tool::encode_value(*type, Json::parse(c.json), "value", out, problem)) << c.type << " " << c.json;
    EXPECT_NE(problem.text().find(c.problem), std::string::npos) << problem.text();
  }
}

TEST(InterfaceCodec, AValueTooLargeForTheBufferGetsTheWritersError) {
  Json many = Json::array();
  // Each key takes 193 bytes, so 339 of them end at 339 * 193 = 65427. That leaves 109 of the
  // 65536 bytes, too few for the 340th key, and gives the `pos` in the expected message. Keys
  // repeat from the 257th on, which a list allows.
  for (int i = 0; i < 340; ++i) many.push_back(provisioner_hex(i));
  Bytes out;
  Problem problem;
  ASSERT_FALSE(tool::encode_value(interface_type<std::vector<Provisioner>>(), many, "value", out, problem));
  EXPECT_EQ(problem.text(),
            "value: does not fit into the buffer: SerializerError(Overflow { pos: 65427, bytes_needed: 193, "
            "archive_len: 65536 })");
  // With one key fewer the list must fit, its own closing record included, which pins the limit to
  // exactly 339 keys.
  many.erase(many.end() - 1);
  EXPECT_TRUE(tool::encode_value(interface_type<std::vector<Provisioner>>(), many, "value", out, problem));
}

}  // namespace
}  // namespace tarvik::testing
