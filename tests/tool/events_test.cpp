// Event decoding: each payload shape is recognised from its topic and bytes alone, and
// bytes that fit no shape of the topic are shown undecoded rather than misread.
#include <gtest/gtest.h>

#include "sandbox/tool/events.hpp"
#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/session.hpp"

namespace tarvik::tool {
namespace {

// Archives typed values into event payloads, decodes them and compares the resulting JSON with
// text written by hand. The table from cases() pairs each payload with its topic and expected
// text, and feeds the tests of decoding, of direct writing and of the filters; the test of
// undecodable bytes builds its own input. The two fixed keys go into both the payloads and the
// expectations, the latter through with_names, so both sides must get them from the same helpers.
template <class Payload>
Bytes payload_of(const Payload& payload) {
  Bytes bytes;
  // A fatal assertion cannot be used in a function that returns a value, so a failed archive is
  // recorded here and the test goes on with whatever bytes there are.
  EXPECT_TRUE(archive_value(payload, bytes));
  return bytes;
}

Account operator_account() {
  PublicKey key;
  // Every byte of the key is set, and to another value than in the provisioner's key, so a decoder
  // that mixed the two up would produce different text.
  std::memset(key.bytes, 0xa1, sizeof key.bytes);
  return Account::external(key);
}

Provisioner provisioner_key() {
  Provisioner p;
  std::memset(p.key.bytes, 0x07, sizeof p.key.bytes);
  return p;
}

struct EventCase {
  // More than a message: the filter test picks rows by this text, so renaming a label there means
  // renaming it here.
  std::string label;
  std::string topic;
  Bytes payload;
  std::string expected;  // the decoded JSON, with "<op>" and "<prov>" for the long values
};

// Neither loop has a step of its own: the condition searches again from the last replacement and
// ends when no placeholder is left. This terminates because the inserted JSON does not contain the
// placeholder itself. The counts 4 and 6 are the lengths of "<op>" and "<prov>" and must change
// with them.
std::string with_names(std::string text) {
  for (std::size_t i = 0; (i = text.find("<op>")) != std::string::npos;)
    text.replace(i, 4, compact(encode(operator_account())));
  for (std::size_t i = 0; (i = text.find("<prov>")) != std::string::npos;)
    text.replace(i, 6, compact(encode(provisioner_key())));
  return text;
}

std::vector<EventCase> cases() {
  const Account op = operator_account();
  const Provisioner prov = provisioner_key();
  // The numbers all differ, so swapped fields would show: capacity 1 of 2, fee rate 3/4, sync data
  // 5 and 6, one provisioner, constraint 9.
  OperatorInfo info{{1, 2}, {3, 4}, {5, 6}, {prov}, 9};
  // The expected text is exact, key order included. Some rows guard a particular choice: the
  // largest u64 must print in full as 18446744073709551615; a fee rate and sync data have the same
  // layout, so the attribute alone decides between numerator/denominator and first/second; an
  // empty option reads null and {true, 100} reads 100; a deletion carries one "value" in place of
  // "old" and "new"; a default account reads as a contract of 64 zeros.
  return {
      {"u64 runtime value", topic::runtime_update,
       payload_of(RuntimeUpdate<std::uint64_t>{Change<std::uint64_t>::updated(5, 12), "active_stake"}),
       R"({"topic":"runtime_update","attribute":"active_stake","change":{"kind":"updated","old":5,"new":12}})"},
      {"fee rate runtime value", topic::runtime_update,
       payload_of(RuntimeUpdate<FeeRate>{Change<FeeRate>::updated({1, 400}, {2, 2}), "stake_deposit_fee_rate"}),
       R"({"topic":"runtime_update","attribute":"stake_deposit_fee_rate","change":{"kind":"updated","old":{"numerator":1,"denominator":400},"new":{"numerator":2,"denominator":2}}})"},
      {"bool runtime value", topic::runtime_update,
       payload_of(RuntimeUpdate<bool>{Change<bool>::updated(false, true), "is_synchronization_feature_enabled"}),
       R"({"topic":"runtime_update","attribute":"is_synchronization_feature_enabled","change":{"kind":"updated","old":false,"new":true}})"},
      {"account runtime value", topic::runtime_update,
       payload_of(RuntimeUpdate<Account>{Change<Account>::updated(Account{}, op), "manager"}),
       R"({"topic":"runtime_update","attribute":"manager","change":{"kind":"updated","old":{"contract":")" +
           std::string(64, '0') + R"("},"new":<op>}})"},
      {"capacity with sub-attribute", topic::operator_update,
       payload_of(OperatorUpdate<std::uint64_t>{
           Change<std::uint64_t>::updated(0, UINT64_MAX), "capacity", {true, "maximum"}, op}),
       R"({"topic":"operator_update","attribute":"capacity","subattribute":"maximum","change":{"kind":"updated","old":0,"new":18446744073709551615},"operator":<op>})"},
      {"constraint", topic::operator_update,
       payload_of(OperatorUpdate<std::uint8_t>{Change<std::uint8_t>::updated(255, 2), "constraint", {}, op}),
       R"({"topic":"operator_update","attribute":"constraint","subattribute":null,"change":{"kind":"updated","old":255,"new":2},"operator":<op>})"},
      {"performance fee rate", topic::operator_update,
       payload_of(OperatorUpdate<FeeRate>{Change<FeeRate>::updated({1, 2}, {3, 4}), "performance_fee_rate", {}, op}),
       R"({"topic":"operator_update","attribute":"performance_fee_rate","subattribute":null,"change":{"kind":"updated","old":{"numerator":1,"denominator":2},"new":{"numerator":3,"denominator":4}},"operator":<op>})"},
      {"sync data (same layout as a fee rate)", topic::operator_update,
       payload_of(OperatorUpdate<SyncData>{Change<SyncData>::updated({1, 2}, {3, 4}), "sync_data", {}, op}),
       R"({"topic":"operator_update","attribute":"sync_data","subattribute":null,"change":{"kind":"updated","old":{"first":1,"second":2},"new":{"first":3,"second":4}},"operator":<op>})"},
      {"provisioner withdrawn", topic::operator_update,
       payload_of(OperatorUpdate<Provisioner>{Change<Provisioner>::deleted(prov), "provisioners", {}, op}),
       R"({"topic":"operator_update","attribute":"provisioners","subattribute":null,"change":{"kind":"deleted","value":<prov>},"operator":<op>})"},
      {"liquidation", topic::provisioner_update,
       payload_of(ProvisionerUpdate<Option<std::uint64_t>>{Change<Option<std::uint64_t>>::updated({}, {true, 100}),
                                                           "liquidation_block_height", prov}),
       R"({"topic":"provisioner_update","attribute":"liquidation_block_height","change":{"kind":"updated","old":null,"new":100},"provisioner":<prov>})"},
      {"lifecycle with a provisioner list", topic::operator_lifecycle,
       payload_of(OperatorLifecycle{info, op, {LifecycleKind::Deleted}}),
       R"({"topic":"operator_lifecycle","kind":"deleted","operator":<op>,"info":{"capacity":{"current":1,"maximum":2},"performance_fee_rate":{"numerator":3,"denominator":4},"sync_data":{"first":5,"second":6},"provisioners":[<prov>],"constraint":9}})"},
  };
}

TEST(DecodeEvent, RecognisesEveryPayloadShape) {
  // Compared as text, not as trees, so the order of keys and the spelling of numbers count too.
  for (const EventCase& c : cases())
    EXPECT_EQ(compact(decode_event(c.topic, c.payload)), with_names(c.expected)) << c.label;
}

// A batch writes its answers' events straight from the payloads: the very text of the tree.
TEST(DecodeEvent, WrittenStraightAsTheTreeIsWritten) {
  // Holds the eleven decodable rows, two events that do not decode and three with odd
  // sub-attributes, so the two ways of writing are compared on the fallback as well.
  std::vector<std::pair<std::string, Bytes>> events;
  for (const EventCase& c : cases()) events.emplace_back(c.topic, c.payload);
  // A well-formed operator payload; it becomes undecodable only by being filed under the runtime
  // topic below.
  const Bytes capacity = payload_of(OperatorUpdate<std::uint64_t>{
      Change<std::uint64_t>::updated(1, 2), "capacity", {true, "current"}, operator_account()});
  events.emplace_back(topic::runtime_update, capacity);  // undecoded: fits no shape of its topic
  events.emplace_back("price_update", Bytes{});
  // A sub-attribute is any text of the payload: escaped, and bytes that are not UTF-8 replaced.
  for (const char* odd : {"cap\"acity\\", "tab\t\x01", "\xc3\xa9\xff"})
    events.emplace_back(topic::operator_update, payload_of(OperatorUpdate<std::uint64_t>{
                                                    Change<std::uint64_t>::inserted(3),
                                                    "capacity",
                                                    {true, Str(odd, static_cast<std::uint32_t>(std::strlen(odd)))},
                                                    operator_account()}));
  // Each of the 16 events is written for three sources, 48 comparisons in all. The sources cover
  // both values of the registry flag and a name with a quote in it, which has to be escaped.
  for (const auto& [topic, payload] : events)
    for (const auto& [source, registry] :
         {std::pair{"substrate", true}, std::pair{"pool", false}, std::pair{"na\"me", true}}) {
      std::string text = "[";  // after text of its own, as in an answer
      write_source_event(text, source, registry, topic, payload);
      // The leading bracket is expected back, so the writer must append to the text and not
      // replace it.
      EXPECT_EQ(text, "[" + compact(source_event(source, registry, topic, payload))) << topic << " from " << source;
    }
}

TEST(DecodeEvent, LeavesBytesThatFitNoShapeUndecoded) {
  const Bytes capacity = payload_of(OperatorUpdate<std::uint64_t>{
      Change<std::uint64_t>::updated(1, 2), "capacity", {true, "current"}, operator_account()});
  // Dropping the first byte moves everything after it out of place and leaves the length one
  // short.
  Bytes truncated(capacity.begin() + 1, capacity.end());
  // The layout is that of a valid u64 change, so only the unknown attribute name can make the
  // decoder turn it down.
  Bytes unknown_attribute =
      payload_of(RuntimeUpdate<std::uint64_t>{Change<std::uint64_t>::updated(1, 2), "block_reward"});
  // Each entry is a label, then the topic and the bytes handed to the decoder.
  const std::pair<std::string, std::pair<std::string, Bytes>> undecodable[] = {
      {"a capacity payload under another topic", {topic::runtime_update, capacity}},
      {"a payload missing its first byte", {topic::operator_update, truncated}},
      {"an attribute no shape has", {topic::runtime_update, unknown_attribute}},
      {"an unknown topic", {"price_update", capacity}},
      {"no bytes", {topic::operator_lifecycle, {}}},
  };
  for (const auto& [label, event] : undecodable) {
    Json decoded = decode_event(event.first, event.second);
    EXPECT_TRUE(decoded.contains("undecoded")) << label << ": " << compact(decoded);
    // The fallback keeps the payload whole, as hex, so a reader can still work from the bytes.
    EXPECT_EQ(decoded["undecoded"], to_hex(event.second.data(), event.second.size())) << label;
  }
}

TEST(DecodeEvent, FiltersFindTheSubjectAndTheChangedProvisioner) {
  // The filters take a key in its JSON form, the same form in which it stands in a decoded event.
  const Json op = encode(operator_account());
  const Json prov = encode(provisioner_key());
  for (const EventCase& c : cases()) {
    Json event = decode_event(c.topic, c.payload);
    // Decided by topic, because only these two have the operator as their subject. The "account
    // runtime value" row holds the same account as its new value under runtime_update and must not
    // match.
    const bool names_operator = c.topic == topic::operator_update || c.topic == topic::operator_lifecycle;
    // The three rows hold the provisioner in different places: as the value of the change, as the
    // subject of the event, and inside the operator's list. The filter has to look in all of them.
    const bool names_provisioner = c.label == "provisioner withdrawn" || c.label == "liquidation" ||
                                   c.label == "lifecycle with a provisioner list";
    // Comparing with the expected flag, rather than testing only the matches, also fails a filter
    // that accepts too much.
    EXPECT_EQ(concerns_operator(event, op), names_operator) << c.label;
    EXPECT_EQ(concerns_provisioner(event, prov), names_provisioner) << c.label;
  }
}

}  // namespace
}  // namespace tarvik::tool
