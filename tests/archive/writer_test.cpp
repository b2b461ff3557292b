// The writer: out-of-line data first, zero padding, the root last, and the overflow and
// scratch errors at the buffer's limits. Event payloads are checked byte for byte.
#include <gtest/gtest.h>

#include "core/src/catalogue.hpp"
#include "tests/archive/archive_test_support.hpp"

namespace tarvik::testing {
namespace {

using archive::Option;
using archive::Str;

// Archives values through `write_of`, which returns "ok" or the rendered error, and compares the
// buffer with hand-computed bytes, offsets and lengths. Out-of-line strings and list elements go
// first from position 0, then padding up to the root's alignment, then the root, whose offsets
// point backwards and count from the start of the string or list field. The two record types with
// hand-given layouts pin the compile-time limit on queued positions, and the later tests cover
// answers written by reference, the ends of the archive and scratch space, and the bounded text
// buffer.
Account contract_account(std::uint8_t first_byte) {
  ContractId id{};
  id.bytes[0] = first_byte;
  return Account::contract(id);
}

TEST(Strings, InlineUpToSevenBytesOutOfLineFromEight) {
  Bytes out;
  ASSERT_EQ(write_of(Str("current"), out), "ok");
  // The eighth byte of an inline string is its length, so seven characters are the most that fit
  // beside it.
  EXPECT_EQ(out, (Bytes{'c', 'u', 'r', 'r', 'e', 'n', 't', 7}));
  ASSERT_EQ(write_of(Str(""), out), "ok");
  EXPECT_EQ(out, Bytes(8, 0));
  ASSERT_EQ(write_of(Str("capacity"), out), "ok");
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "capacity");
  // The field starts at 8 with the length, and its offset sits four bytes in, at 12. The offset
  // counts from the field's start, not from its own position: 8 - 8 = 0.
  EXPECT_EQ(get_i32(out, 12), -8);  // back to position 0
  EXPECT_EQ(out[8], 8);
  // The last byte of a negative little-endian offset has its top bit set, while an inline length
  // there is at most 7. That bit tells the two forms apart.
  EXPECT_EQ(out[15] & 0x80, 0x80);
}

// Records with eight and nine out-of-line names: the writer's queue holds eight positions.
struct EightNames {
  Str names[8];
};
// Nesting the eight names makes the count add up through an inner record: eight from the first
// field and one from the second.
struct NineNames {
  EightNames eight;
  Str ninth;
};
}  // namespace
}  // namespace tarvik::testing

namespace tarvik::archive {
template <>
struct Layout<testing::EightNames> {
  using S = Layout<Str>;
  // Eight 8-byte strings give size 64. `pending` counts the worst case, every name out of line,
  // because the real lengths are not known at compile time.
  static constexpr std::uint32_t size = 64, align = 4, pending = 8 * S::pending;
  static constexpr bool is_enum = false, fills_root = false, in_place = false;
  static bool resolve(Writer& w, const testing::EightNames& v) {
    // Names are resolved in index order and emplaced in the same order, so each queued position
    // meets the name it belongs to. Changing one loop alone would swap offsets between names.
    for (const Str& name : v.names)
      if (!S::resolve(w, name)) return false;
    return true;
  }
  static void emplace(std::uint8_t* at, std::uint32_t pos, const testing::EightNames& v, Writer& w) {
    // `at` is where the bytes go and `pos` is their position in the archive. Both advance by 8 per
    // name, since relative offsets are worked out from `pos`.
    for (std::uint32_t i = 0; i < 8; ++i) S::emplace(at + 8 * i, pos + 8 * i, v.names[i], w);
  }
  static bool check(Validator& c, std::uint32_t pos) {
    for (std::uint32_t i = 0; i < 8; ++i)
      if (!S::check(c, pos + 8 * i)) return false;
    return true;
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, testing::EightNames& v) {
    for (std::uint32_t i = 0; i < 8; ++i) S::decode(data, pos + 8 * i, v.names[i]);
  }
  template <class Sink>
  static void describe(Sink& sink) {
    sink.shape("record", size, align);
  }
};
template <>
struct Layout<testing::NineNames> : Record<testing::NineNames, 72, 4, Field<&testing::NineNames::eight, 0, "eight">,
                                           Field<&testing::NineNames::ninth, 64, "ninth">> {};
}  // namespace tarvik::archive

namespace tarvik::testing {
namespace {

// A ninth out-of-line member would be dropped from the queue and its offset written wrong:
// such types do not compile with `write_root`, nor do lists of values with strings in them.
static_assert(archive::fits_writer<EightNames>);
static_assert(!archive::fits_writer<NineNames>);
// The number of strings in a list is known only at run time, so no fixed queue could be shown to
// hold their positions.
static_assert(!archive::fits_writer<std::vector<Str>>);
static_assert(archive::fits_writer<std::vector<Account>>);
static_assert(archive::Layout<OperatorUpdate<std::uint64_t>>::pending == 2);  // attribute, subattribute
static_assert(archive::Layout<OperatorLifecycle>::pending == 1);              // the provisioner list

TEST(Strings, EightOutOfLineNamesFillTheQueueAndReadBack) {
  // Every text has at least eight bytes, so each one takes a place in the queue. "manager!" has
  // its extra character for this: "manager" alone is seven bytes and would be stored inline.
  static const char* texts[] = {"capacity",     "treasury", "sync_data",   "constraint",
                                "provisioners", "manager!", "maintenance", "liquidation_block_height"};
  EightNames value;
  for (int i = 0; i < 8; ++i) value.names[i] = Str(texts[i], static_cast<std::uint32_t>(std::strlen(texts[i])));
  Bytes out;
  ASSERT_EQ(write_of(value, out), "ok");
  EightNames decoded;
  ASSERT_EQ(validation_of(out, &decoded), "ok");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(std::string(decoded.names[i].text, decoded.names[i].length), texts[i]) << i;
}

TEST(Payloads, ActiveStakeIncreaseIsTheDocumentedImage) {
  Bytes out;
  RuntimeUpdate<std::uint64_t> payload{Change<std::uint64_t>::updated(5, 12), "active_stake"};
  ASSERT_EQ(write_of(payload, out), "ok");
  // The 12 name bytes are padded to 16 for the 8-aligned root. The root holds the tag at 16, the
  // two values at 24 and 32, and the string field at 40, whose offset of -40 leads back to
  // position 0.
  Bytes expected(48, 0);
  std::memcpy(expected.data(), "active_stake", 12);
  expected[16] = 2;
  put_u64(expected, 24, 5);
  put_u64(expected, 32, 12);
  put_u32(expected, 40, 12);
  put_i32(expected, 44, -40);
  EXPECT_EQ(out, expected);
}

TEST(Payloads, LengthsOfEveryShape) {
  OperatorInfo three;
  three.provisioners.resize(3);
  Account account = contract_account(9);
  auto length_of = [&](auto payload) {
    Bytes bytes;
    EXPECT_EQ(write_of(payload, bytes), "ok");
    return bytes.size();
  };
  EXPECT_EQ(length_of(RuntimeUpdate<std::uint64_t>{{}, "active_stake"}), 48u);
  EXPECT_EQ(length_of(RuntimeUpdate<std::uint64_t>{{}, "sync_block_height"}), 56u);
  EXPECT_EQ(length_of(RuntimeUpdate<FeeRate>{{}, "stake_deposit_fee_rate"}), 72u);
  EXPECT_EQ(length_of(RuntimeUpdate<FeeRate>{{}, "stake_reward_fee_rate"}), 72u);
  // This root is only 4-aligned and 12 bytes long: three bytes of change, one of padding and the
  // 8-byte string. The 30-character name pads to 32, giving 44; the next name has 34, pads to 36
  // and gives 48.
  EXPECT_EQ(length_of(RuntimeUpdate<bool>{{}, "is_maintenance_feature_enabled"}), 44u);
  EXPECT_EQ(length_of(RuntimeUpdate<bool>{{}, "is_synchronization_feature_enabled"}), 48u);
  // "manager" is inline, so 400 is the root alone. "treasury" has eight characters and adds
  // exactly 8 bytes in front of the same root.
  EXPECT_EQ(length_of(RuntimeUpdate<Account>{{}, "manager"}), 400u);
  EXPECT_EQ(length_of(RuntimeUpdate<Account>{{}, "treasury"}), 408u);
  EXPECT_EQ(length_of(OperatorUpdate<std::uint64_t>{{}, "capacity", {true, "current"}, account}), 248u);
  EXPECT_EQ(length_of(OperatorUpdate<std::uint8_t>{{}, "constraint", {}, account}), 232u);
  EXPECT_EQ(length_of(OperatorUpdate<FeeRate>{{}, "performance_fee_rate", {}, account}), 280u);
  EXPECT_EQ(length_of(OperatorUpdate<SyncData>{{}, "sync_data", {}, account}), 272u);
  // The change takes a tag and two 193-byte keys, 387 padded to 388. The string adds 8, the
  // optional string 12 and the account 194, so 602 pads to 604, after 12 bytes of name.
  EXPECT_EQ(length_of(OperatorUpdate<Provisioner>{{}, "provisioners", {}, account}), 616u);
  EXPECT_EQ(length_of(ProvisionerUpdate<Option<std::uint64_t>>{{}, "liquidation_block_height", {}}), 272u);
  EXPECT_EQ(length_of(OperatorLifecycle{{}, account, {}}), 264u);
  EXPECT_EQ(length_of(OperatorLifecycle{three, account, {}}), 584u + 264u);  // 579 rounded up to 8
}

TEST(Payloads, OperatorUpdateOverU64Positions) {
  Bytes out;
  Account account = contract_account(0xAB);
  ASSERT_EQ(
      write_of(
          OperatorUpdate<std::uint64_t>{Change<std::uint64_t>::updated(1, 2), "capacity", {true, "maximum"}, account},
          out),
      "ok");
  // "capacity" fills positions 0 to 7 exactly, so the root follows at 8 without padding.
  const std::size_t root = 8;
  EXPECT_EQ(out[root + 0], Change<std::uint64_t>::Updated);
  EXPECT_EQ(get_u64(out, root + 8), 1u);
  EXPECT_EQ(get_u64(out, root + 16), 2u);
  EXPECT_EQ(get_i32(out, root + 24 + 4), -static_cast<std::int32_t>(root + 24));  // "capacity" at 0
  EXPECT_EQ(out[root + 32], 1);                                                   // subattribute present
  EXPECT_EQ(std::string(out.begin() + root + 36, out.begin() + root + 43), "maximum");
  EXPECT_EQ(out[root + 43], 7);
  EXPECT_EQ(out[root + 44], Account::Contract);
  EXPECT_EQ(out[root + 45], 0xAB);
  // A contract id uses 32 bytes of the account's space. The rest of that space and the root's
  // final padding must be zero.
  for (std::size_t i = root + 45 + 32; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;  // zero tail and padding
  for (std::size_t i = root + 1; i < root + 8; ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(Payloads, EmptyLifecycleListPointsAtPositionZero) {
  Bytes out;
  ASSERT_EQ(write_of(OperatorLifecycle{{}, contract_account(1), {LifecycleKind::Deleted}}, out), "ok");
  ASSERT_EQ(out.size(), 264u);
  // No elements precede the root, so it starts at 0. The list field at 48 still gets an offset,
  // -48, to where its elements would have begun, followed by a length of 0.
  EXPECT_EQ(get_i32(out, 48), -48);
  EXPECT_EQ(get_i32(out, 52), 0);
  EXPECT_EQ(out[258], LifecycleKind::Deleted);
}

std::vector<Provisioner> provisioners(std::size_t n) {
  std::vector<Provisioner> list(n);
  // The cast wraps at 256, so entries 256 apart are equal in longer lists. The limit tests depend
  // on the count, not on distinct keys.
  for (std::size_t i = 0; i < n; ++i) list[i].key.bytes[0] = static_cast<std::uint8_t>(i);
  return list;
}

// An answer by reference is written straight into the buffer, over whatever it held: its bytes
// must be those of the same `Option` archived by the writer, present or absent.
template <class T>
void expect_same_image(const T* value, const char* name) {
  Bytes expected;
  ASSERT_EQ(write_of(value == nullptr ? Option<T>{} : Option<T>{true, *value}, expected), "ok") << name;
  // The 0xAA fill exposes any padding or absent value that `write_inline_root` leaves unwritten,
  // since the expected image has zeros there.
  Bytes out(archive::kArchiveLength, 0xAA);
  std::uint32_t length = archive::write_inline_root(out.data(), archive::OptionRef<T>{value});
  out.resize(length);
  EXPECT_EQ(out, expected) << name << (value == nullptr ? ", absent" : ", present");
}

TEST(Results, AnAnswerByReferenceIsTheOptionsImage) {
  const std::uint8_t byte = 0xFE;
  const std::uint64_t word = 0x0102030405060708u;
  const Capacity capacity{7, 9};
  const FeeRate rate{1, 3};
  // A contract id is shorter than the external key that sizes the account, so this case also
  // checks that the unused tail is zeroed.
  const Account contract = contract_account(0xC1);
  PublicKey key;
  std::memset(key.bytes, 0x5E, sizeof key.bytes);
  const Account external = Account::external(key);
  for (bool present : {true, false}) {
    expect_same_image(present ? &byte : nullptr, "u8");
    expect_same_image(present ? &word : nullptr, "u64");
    expect_same_image(present ? &capacity : nullptr, "capacity");
    expect_same_image(present ? &rate : nullptr, "fee rate");
    expect_same_image(present ? &contract : nullptr, "contract account");
    expect_same_image(present ? &external : nullptr, "external account");
  }
}

TEST(Limits, ListsAndPayloadsAtTheBufferEdge) {
  Bytes out;
  // 339 provisioners of 193 bytes end at 65427, and the 8-byte list root at 65428 still fits in
  // 65536. The 340th would need 65427 + 193 = 65620.
  std::vector<Provisioner> p339 = provisioners(339), p340 = provisioners(340);
  // 337 accounts of 194 bytes end at 65378, and one more would reach 65572. With 1025 the scratch
  // error comes first, although the elements would not fit the archive either.
  std::vector<Account> a337(337, contract_account(1)), a338(338, contract_account(1)), a1025(1025, contract_account(1));
  OperatorInfo info338, info339, info340;
  // 338 elements end at 65234, pad to 65240, and the 264-byte root ends at 65504. With 339 the
  // elements fit but the root at 65432 does not; with 340 the list itself fails, hence the
  // different error.
  info338.provisioners = provisioners(338);
  info339.provisioners = p339;
  info340.provisioners = p340;
  Account account = contract_account(2);
  // Each `result` is taken while the table is built, so the cases can share `out`: only the
  // returned text is compared, not the bytes.
  struct Case {
    const char* name;
    std::string result;
    const char* expected;
  } cases[] = {
      {"339 provisioners", write_of(p339, out), "ok"},
      {"340 provisioners", write_of(p340, out),
       "SerializerError(Overflow { pos: 65427, bytes_needed: 193, archive_len: 65536 })"},
      {"optional 339 provisioners", write_of(Option<std::vector<Provisioner>>{true, p339}, out), "ok"},
      {"337 accounts", write_of(a337, out), "ok"},
      {"338 accounts", write_of(a338, out),
       "SerializerError(Overflow { pos: 65378, bytes_needed: 194, archive_len: 65536 })"},
      {"1025 accounts run out of scratch first", write_of(a1025, out),
       "SerializerError(ScratchSpaceOverflow { pos: 1024, bytes_needed: 1, scratch_len: 1024 })"},
      {"lifecycle with 338", write_of(OperatorLifecycle{info338, account, {}}, out), "ok"},
      {"lifecycle with 339", write_of(OperatorLifecycle{info339, account, {}}, out),
       "SerializerError(Overflow { pos: 65432, bytes_needed: 264, archive_len: 65536 })"},
      {"lifecycle with 340", write_of(OperatorLifecycle{info340, account, {}}, out),
       "SerializerError(Overflow { pos: 65427, bytes_needed: 193, archive_len: 65536 })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(Limits, ProvisionerListImage) {
  Bytes out;
  ASSERT_EQ(write_of(Option<std::vector<Provisioner>>{}, out), "ok");
  EXPECT_EQ(out, Bytes(12, 0));
  std::vector<Provisioner> one = provisioners(1);
  ASSERT_EQ(write_of(Option<std::vector<Provisioner>>{true, one}, out), "ok");
  // The 193-byte element is padded to 196 for the 4-aligned root: tag at 196, offset at 200,
  // length at 204.
  ASSERT_EQ(out.size(), 196u + 12u);
  EXPECT_EQ(out[196], 1);
  EXPECT_EQ(get_i32(out, 200), -200);
  EXPECT_EQ(get_i32(out, 204), 1);
  std::vector<Provisioner> none;
  ASSERT_EQ(write_of(Option<std::vector<Provisioner>>{true, none}, out), "ok");
  // A present empty list differs from an absent one by its tag and its offset: the list field at 4
  // points back to 0, so it holds -4, or FC FF FF FF in little-endian order.
  EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST(Text, PiecesThatDoNotFitFailTheWholeText) {
  char storage[8];
  archive::Text text(storage, sizeof storage);
  // Eight characters fill the storage exactly, so no room is kept for a terminator.
  text.put("12345678");
  EXPECT_FALSE(text.failed());
  EXPECT_EQ(text.size(), 8u);
  text.put("9");
  EXPECT_TRUE(text.failed());
  // The piece that does not fit leaves the size as it was, so `failed` is what tells a cut text
  // from a full one.
  EXPECT_EQ(text.size(), 8u);
  char hex[16];
  archive::Text address(hex, sizeof hex);
  address.put_address(0).put(" ").put_address(0x10a00).put(" ").put_decimal(-5);
  // Addresses are lower-case hex without leading zeros, and zero still prints one digit. The
  // string is built from `size`, as the text's end is given by its length.
  EXPECT_EQ(std::string(address.data(), address.size()), "0x0 0x10a00 -5");
}

}  // namespace
}  // namespace tarvik::testing
