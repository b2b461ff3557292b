// Validation of untrusted arguments: root placement, alignment, tags, pair order and the
// list checks, compared by their exact renderings.
#include <gtest/gtest.h>

#include <tuple>

#include "core/src/catalogue.hpp"
#include "tests/archive/archive_test_support.hpp"

namespace tarvik::testing {
namespace {

using archive::Pair;
using OperatorEntry = Pair<Account, OperatorInfo>;

TEST(RootChecks, LengthAndAlignment) {
  struct Case {
    std::uint32_t length;
    const char* expected;
  } cases[] = {
      {8, "ok"},
      {16, "ok"},
      {4, "ContextError(ArchiveError(OutOfBounds { base: 0x10000, offset: -4, range: 0x10000..0x10004 }))"},
      {0, "ContextError(ArchiveError(OutOfBounds { base: 0x10000, offset: -8, range: 0x10000..0x10000 }))"},
      {12, "ContextError(ArchiveError(Unaligned { ptr: 0x10004, align: 8 }))"},
      {7, "ContextError(ArchiveError(OutOfBounds { base: 0x10000, offset: -1, range: 0x10000..0x10007 }))"},
  };
  for (const Case& c : cases) {
    Bytes bytes(c.length, 0);
    EXPECT_EQ(validation_of<std::uint64_t>(bytes), c.expected) << "length " << c.length;
  }
  EXPECT_EQ(validation_of<Account>(Bytes(3, 0)),
            "ContextError(ArchiveError(OutOfBounds { base: 0x10000, offset: -191, range: 0x10000..0x10003 }))");
}

TEST(RootChecks, FixedArgumentIsReadFromItsLastBytes) {
  Bytes bytes(300, 0xEE);
  bytes[106] = Account::Contract;
  for (int i = 0; i < 32; ++i) bytes[107 + i] = static_cast<std::uint8_t>(i);
  Account account{};
  ASSERT_EQ(validation_of<Account>(bytes, &account), "ok");
  EXPECT_EQ(account.tag, Account::Contract);
  EXPECT_EQ(account.payload[31], 31);
  // The bytes after a contract id carry no meaning and are dropped on decoding.
  for (int i = 32; i < 193; ++i) ASSERT_EQ(account.payload[i], 0) << i;
  EXPECT_EQ(account, Account::contract(ContractId{{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}}));
}

// A bool's byte other than 0 or 1 carries no meaning of its own; decoded, it must still give a
// bool object that holds true or false (UBSan stops at a bool object holding 2).
TEST(TypeChecks, ABoolIsDecodedFromItsByte) {
  for (const auto& [byte, expected] :
       std::vector<std::pair<std::uint8_t, bool>>{{0, false}, {1, true}, {2, true}, {0xEF, true}}) {
    Bytes bytes(1, byte);
    bool value = !expected;
    ASSERT_EQ(validation_of<bool>(bytes, &value), "ok") << int(byte);
    const bool copied = value;
    EXPECT_EQ(copied, expected) << int(byte);
  }
}

TEST(TypeChecks, InvalidTags) {
  Bytes account(194, 0);
  account[0] = 2;
  EXPECT_EQ(validation_of<Account>(account), "CheckBytesError(InvalidTag(2))");

  Bytes pair(208, 0);
  pair[0] = 5;
  EXPECT_EQ((validation_of<Pair<Account, std::uint64_t>>(pair)), "CheckBytesError(T1(InvalidTag(5)))");

  Bytes feature(1, 2);
  EXPECT_EQ(validation_of<Feature>(feature), "CheckBytesError(InvalidTag(2))");
  EXPECT_EQ(validation_of<Feature>(Bytes(1, 1)), "ok");
  EXPECT_EQ(validation_of<OperatorFeeRateKind>(Bytes(1, 1)), "CheckBytesError(InvalidTag(1))");
  Bytes fee(24, 0);
  fee[0] = 1;
  EXPECT_EQ(validation_of<OperatorFeeRate>(fee), "CheckBytesError(InvalidTag(1))");
  Bytes stake(24, 0);
  stake[0] = 2;
  EXPECT_EQ(validation_of<StakeFeeRate>(stake), "CheckBytesError(InvalidTag(2))");
  stake[0] = 1;
  stake[3] = 0x7F;  // padding is not checked
  EXPECT_EQ(validation_of<StakeFeeRate>(stake), "ok");
}

TEST(TypeChecks, PairChecksTheMemberAtTheHigherPositionFirst) {
  // Account tag 2 and an invalid kind byte: the kind is reported.
  Bytes query(195, 0);
  query[0] = 2;
  query[194] = 1;
  EXPECT_EQ((validation_of<Pair<Account, OperatorFeeRateKind>>(query)), "CheckBytesError(T0(InvalidTag(1)))");
  query[194] = 0;
  EXPECT_EQ((validation_of<Pair<Account, OperatorFeeRateKind>>(query)), "CheckBytesError(T1(InvalidTag(2)))");
}

// An (Account, OperatorInfo) argument: `elements` provisioners before a 264-byte root at
// `root`, with the list header patched to (offset, count).
Bytes operator_entry(std::uint32_t root, std::int32_t offset, std::uint32_t count) {
  Bytes bytes(root + 264, 0);
  put_i32(bytes, root + 200 + 48, offset);
  put_u32(bytes, root + 200 + 52, count);
  return bytes;
}

TEST(ListChecks, Renderings) {
  const std::uint32_t root = 392;  // two elements and 6 bytes of alignment before it
  const std::uint32_t list_at = root + 200 + 48;
  auto offset_to = [&](std::int64_t target) { return static_cast<std::int32_t>(target - list_at); };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"two elements from 0", operator_entry(root, offset_to(0), 2), "ok"},
      {"elements end exactly at the root", operator_entry(root, offset_to(root - 386), 2), "ok"},
      {"empty list at the root position", operator_entry(root, offset_to(root), 0), "ok"},
      {"empty list at the end of the argument", operator_entry(root, offset_to(root + 264), 0),
       "CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", inner: "
       "ContextError(ArchiveError(SubtreePointerOutOfBounds { ptr: 0x10290, subtree_range: 0x10000..0x10188 })) }))"},
      {"one element at the root position", operator_entry(root, offset_to(root), 1),
       "CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", inner: "
       "ContextError(ArchiveError(SubtreePointerOutOfBounds { ptr: 0x10188, subtree_range: 0x10000..0x10188 })) }))"},
      {"elements one byte past the root", operator_entry(root, offset_to(root - 385), 2),
       "CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", inner: "
       "ContextError(ArchiveError(SubtreePointerOverrun { ptr: 0x10007, size: 386, subtree_range: 0x10000..0x10188 })) "
       "}))"},
      {"elements past the end of the argument", operator_entry(root, offset_to(root + 100), 2),
       "CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", inner: "
       "ContextError(ArchiveError(Overrun { ptr: 0x101ec, size: 386, range: 0x10000..0x10290 })) }))"},
      {"target before the buffer", operator_entry(root, offset_to(-1), 1),
       "CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", inner: "
       "ContextError(ArchiveError(OutOfBounds { base: 0x10280, offset: -641, range: 0x10000..0x10290 })) }))"},
      {"target beyond the end", operator_entry(root, offset_to(root + 265), 0),
       "CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", inner: "
       "ContextError(ArchiveError(OutOfBounds { base: 0x10280, offset: 17, range: 0x10000..0x10290 })) }))"},
      {"offset overflows", operator_entry(root, INT32_MAX, 0),
       "CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", inner: "
       "ContextError(ArchiveError(Overflow { base: 0x10280, offset: 2147483647 })) }))"},
      {"count too large for a layout", operator_entry(root, offset_to(0), 11126859),
       "CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", inner: "
       "ContextError(ArchiveError(LayoutError { layout_error: LayoutError })) }))"},
      {"largest count that has a layout overruns", operator_entry(root, offset_to(0), 11126858),
       "CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", inner: "
       "ContextError(ArchiveError(Overrun { ptr: 0x10000, size: 2147483594, range: 0x10000..0x10290 })) }))"},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_of<OperatorEntry>(c.bytes), c.expected) << c.name;
}

TEST(ListChecks, RecordErrorWinsOverTheAccountTag) {
  Bytes bytes = operator_entry(0, 0, 1);  // one element claimed at the root itself
  bytes[0] = 2;
  EXPECT_NE(validation_of<OperatorEntry>(bytes).find("T0(StructCheckError"), std::string::npos);
  Bytes valid_list = operator_entry(0, -248, 0);
  valid_list[0] = 2;
  EXPECT_EQ(validation_of<OperatorEntry>(valid_list), "CheckBytesError(T1(InvalidTag(2)))");
}

TEST(ListChecks, DecodesRecordAndElementsInOrder) {
  const std::uint32_t root = 392;
  Bytes bytes = operator_entry(root, -static_cast<std::int32_t>(root + 248), 2);
  std::memset(bytes.data(), 0x11, 193);
  std::memset(bytes.data() + 193, 0x22, 193);
  bytes[root] = Account::External;
  put_u64(bytes, root + 200, 7);  // current
  put_u64(bytes, root + 208, 3);  // maximum below current is fine
  put_u64(bytes, root + 224, 0);  // zero denominator is fine
  bytes[root + 200 + 56] = 255;   // constraint
  OperatorEntry entry;
  ASSERT_EQ(validation_of<OperatorEntry>(bytes, &entry), "ok");
  EXPECT_EQ(entry.first.tag, Account::External);
  EXPECT_EQ(entry.second.capacity.current, 7u);
  EXPECT_EQ(entry.second.capacity.maximum, 3u);
  EXPECT_EQ(entry.second.constraint, 255);
  ASSERT_EQ(entry.second.provisioners.size(), 2u);
  EXPECT_EQ(entry.second.provisioners[0].key.bytes[0], 0x11);
  EXPECT_EQ(entry.second.provisioners[1].key.bytes[192], 0x22);
}

TEST(Orders, AccountsAndProvisioners) {
  ContractId high{};
  std::memset(high.bytes, 0xFF, 32);
  PublicKey low{};
  EXPECT_LT(Account::contract(high), Account::external(low));
  PublicKey a{}, b{};
  a.bytes[0] = 0x7F;
  b.bytes[0] = 0x80;
  EXPECT_LT(Account::external(a), Account::external(b));
  EXPECT_LT(Provisioner{a}, Provisioner{b});
  EXPECT_FALSE(Provisioner{b} < Provisioner{a});
}

}  // namespace
}  // namespace tarvik::testing

namespace tarvik::testing {
namespace {

// Payloads are not arguments, but readers of untrusted payloads validate them the same way.
TEST(StringChecks, OutOfLineTextMustLieBeforeTheRoot) {
  Bytes good;
  ASSERT_EQ(write_of(RuntimeUpdate<std::uint64_t>{{}, "active_stake"}, good), "ok");
  EXPECT_EQ(validation_of<RuntimeUpdate<std::uint64_t>>(good), "ok");
  Bytes inline_text;
  ASSERT_EQ(write_of(RuntimeUpdate<Account>{{}, "manager"}, inline_text), "ok");
  EXPECT_EQ(validation_of<RuntimeUpdate<Account>>(inline_text), "ok");

  Bytes past = good;
  put_u32(past, 16 + 24, 17);  // one byte more than lies before the root
  EXPECT_EQ(validation_of<RuntimeUpdate<std::uint64_t>>(past),
            "CheckBytesError(StructCheckError { field_name: \"attribute\", inner: ContextError(ArchiveError("
            "SubtreePointerOverrun { ptr: 0x10000, size: 17, subtree_range: 0x10000..0x10010 })) })");
  Bytes outside = good;
  put_i32(outside, 16 + 28, -100);
  EXPECT_EQ(validation_of<RuntimeUpdate<std::uint64_t>>(outside),
            "CheckBytesError(StructCheckError { field_name: \"attribute\", inner: ContextError(ArchiveError("
            "OutOfBounds { base: 0x10028, offset: -100, range: 0x10000..0x10030 })) })");
}

}  // namespace
}  // namespace tarvik::testing

namespace tarvik::testing {
namespace {

// The quick check of arguments without out-of-line data must give the whole validation's
// verdict and the same decoded value, whatever the bytes, length and buffer address; where an
// argument is read in place, the in-place read must find the same root.
template <class T>
void expect_quick_check_agrees(std::uint32_t seed) {
  std::uint32_t state = seed;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    std::uint32_t length = next() % (2 * archive::Layout<T>::size + 9);
    std::uint32_t base = 0x10000 + next() % 8;
    Bytes bytes(length);
    // Mostly small bytes, so that tags are often valid.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(next() % 4 == 0 ? next() : next() % 3);
    T whole{}, quick{};
    archive::Validator validator(bytes.data(), length, base);
    bool accepted = archive::read_root(validator, whole);
    ASSERT_EQ(archive::read_inline_root(bytes.data(), length, base, quick), accepted)
        << "length " << length << ", base " << base;
    if (accepted) {
      EXPECT_EQ(std::memcmp(&whole, &quick, sizeof(T)), 0);
    }
    if constexpr (archive::Layout<T>::in_place) {
      const T* in_place = archive::root_in_place<T>(bytes.data(), length, base);
      ASSERT_EQ(in_place, accepted ? reinterpret_cast<const T*>(bytes.data() + length - sizeof(T)) : nullptr)
          << "length " << length << ", base " << base;
    }
  }
}

#define TARVIK_ARGUMENT(name, Arg, Result, Kind) TARVIK_TYPE(Arg),
using Arguments = std::tuple<TARVIK_EXPORTS(TARVIK_ARGUMENT) Unit>;
#undef TARVIK_ARGUMENT

// Every argument type of the export table that the frame checks quickly, once per row.
// (All rows with an argument but insert_operator's, whose list is validated whole.)
template <std::size_t... Row>
void expect_agreement_for_every_row(std::index_sequence<Row...>) {
  (
      [] {
        using T = std::tuple_element_t<Row, Arguments>;
        if constexpr (!std::is_same_v<T, Unit>) {
          if constexpr (archive::Layout<T>::pending == 0) {
            SCOPED_TRACE("row " + std::to_string(Row));
            expect_quick_check_agrees<T>(static_cast<std::uint32_t>(Row + 1));
          }
        }
      }(),
      ...);
}

TEST(QuickCheck, AgreesWithTheWholeValidationForEveryInlineArgument) {
  expect_agreement_for_every_row(std::make_index_sequence<std::tuple_size_v<Arguments>>());
  expect_quick_check_agrees<archive::Option<ContractId>>(100);  // the hub's answer's layout
}

}  // namespace
}  // namespace tarvik::testing
