// The call frame on the real module: the length bound, unit arguments, validation messages
// with the module's own addresses, result lengths, the initial state and `init`.
#include "tests/module/module_fixture.hpp"

namespace tarvik::testing {
namespace {

using FrameTest = ModuleTest;

// The bound applies before the argument is interpreted: exports with quite different argument
// types give the same message for 65537 bytes.
TEST_F(FrameTest, LengthBoundForEveryExport) {
  // Filled from the export table, so an export added there is covered here without an edit.
  const char* exports[] = {
#define TARVIK_NAME(name, Arg, Result, Kind) #name,
      TARVIK_EXPORTS(TARVIK_NAME)
#undef TARVIK_NAME
  };
  for (const char* name : exports) {
    EXPECT_EQ(abort_of(name, Bytes(65537, 0), as_pool()),
              "range end index 65537 out of range for slice of length 65536")
        << name;
  }
}

// Lengths that fit no 8-byte value, such as 1, 7 and 12, are accepted along with the full buffer
// of 65536. The 0xFF filling would show up in the result if argument bytes were taken for the
// stake, which is still zero.
TEST_F(FrameTest, UnitArgumentIsIgnoredWhateverItsLength) {
  for (std::size_t length : {0, 1, 7, 8, 12, 4096, 65536}) {
    CallResult result = query("active_stake", Bytes(length, 0xFF));
    EXPECT_EQ(result.data, Bytes(8, 0)) << length;
  }
}

// The value is read from the end of the argument, at length minus size. For an 8-byte number, 16
// bytes put it at offset 8 and pass, 7 put it at -1 and out of bounds, and 12 put it at 4, which
// is not a multiple of 8. For capacity_of with its 194-byte account, 3 bytes give -191.
TEST_F(FrameTest, FixedArgumentLengths) {
  const std::uint32_t a = buffer_address();
  // The expected addresses assume an aligned buffer. If it moved off a multiple of 8, offsets 0
  // and 8 would no longer be aligned and the table below would not hold.
  ASSERT_EQ(a % 8, 0u);
  struct Case {
    const char* function;
    std::size_t length;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"set_active_stake", 8, ""},
      {"set_active_stake", 16, ""},
      {"set_active_stake", 65536, ""},
      {"set_active_stake", 7,
       "ContextError(ArchiveError(OutOfBounds { base: " + hex_address(a) + ", offset: -1, range: " + hex_address(a) +
           ".." + hex_address(a + 7) + " }))"},
      {"set_active_stake", 12, "ContextError(ArchiveError(Unaligned { ptr: " + hex_address(a + 4) + ", align: 8 }))"},
      {"enable_feature", 0,
       "ContextError(ArchiveError(OutOfBounds { base: " + hex_address(a) + ", offset: -1, range: " + hex_address(a) +
           ".." + hex_address(a) + " }))"},
      {"capacity_of", 3,
       "ContextError(ArchiveError(OutOfBounds { base: " + hex_address(a) + ", offset: -191, range: " + hex_address(a) +
           ".." + hex_address(a + 3) + " }))"},
      {"init", 31,
       "ContextError(ArchiveError(OutOfBounds { base: " + hex_address(a) + ", offset: -1, range: " + hex_address(a) +
           ".." + hex_address(a + 31) + " }))"},
  };
  for (const Case& c : cases) {
    // Zero bytes are a valid stake, and the pool contract is the caller, so an accepted length
    // runs through to Ok.
    CallResult result = call(c.function, Bytes(c.length, 0), as_pool());
    if (c.expected.empty()) {
      EXPECT_EQ(result.outcome, Outcome::Ok) << c.function << " " << c.length << ": " << text_of(result.data);
    } else {
      EXPECT_EQ(text_of(result.data), "Argument should correctly deserialize: " + c.expected)
          << c.function << " " << c.length;
    }
  }
}

// In a pair the first member is reported as T1 and the second as T0. A bad tag at byte 0 of a
// 208-byte pair gives T1, one at byte 194 of a 195-byte pair gives T0. In the 224-byte pair the
// account's 194 bytes are padded to 200, where the tag of the 24-byte rate sits.
TEST_F(FrameTest, TagsArePairOrderedAndCheckedBeforeAuthorisation) {
  // All other bytes stay zero, so the chosen tag is the one thing wrong with the argument.
  auto tagged = [](std::size_t length, std::size_t at, std::uint8_t tag) {
    Bytes bytes(length, 0);
    bytes[at] = tag;
    return bytes;
  };
  struct Case {
    const char* function;
    Bytes argument;
    const char* expected;
  } cases[] = {
      {"enable_feature", tagged(1, 0, 2), "CheckBytesError(InvalidTag(2))"},
      {"is_feature_enabled", tagged(1, 0, 7), "CheckBytesError(InvalidTag(7))"},
      {"stake_fee_rate", tagged(1, 0, 2), "CheckBytesError(InvalidTag(2))"},
      {"set_stake_fee_rate", tagged(24, 0, 2), "CheckBytesError(InvalidTag(2))"},
      {"set_manager", tagged(194, 0, 2), "CheckBytesError(InvalidTag(2))"},
      {"increase_current_capacity_of", tagged(208, 0, 5), "CheckBytesError(T1(InvalidTag(5)))"},
      {"operator_fee_rate", tagged(195, 194, 1), "CheckBytesError(T0(InvalidTag(1)))"},
      {"set_operator_fee_rate", tagged(224, 200, 1), "CheckBytesError(T0(InvalidTag(1)))"},
      {"insert_provisioner", tagged(387, 0, 2), "CheckBytesError(T1(InvalidTag(2)))"},
  };
  for (const Case& c : cases) {
    // A stranger gets the validation message: validation comes before the caller is looked at.
    EXPECT_EQ(abort_of(c.function, c.argument, stranger()),
              std::string("Argument should correctly deserialize: ") + c.expected)
        << c.function;
  }
}

TEST_F(FrameTest, OperatorRecordListErrorsCarryTheFieldName) {
  const std::uint32_t a = buffer_address();
  // One provisioner claimed at the end of a 264-byte argument: the list overruns.
  Bytes argument(264, 0);
  // The offset counts from the place where it is stored. At byte 248, a value of 16 points to 264,
  // the end of the argument, so a single 193-byte provisioner has no room at all.
  std::int32_t offset = 264 - 248;
  std::uint32_t count = 1;
  std::memcpy(argument.data() + 248, &offset, 4);
  std::memcpy(argument.data() + 252, &count, 4);
  argument[0] = 2;  // an invalid account too: the record is checked first
  EXPECT_EQ(
      abort_of("insert_operator", argument, stranger()),
      "Argument should correctly deserialize: CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", "
      "inner: ContextError(ArchiveError(Overrun { ptr: " +
          hex_address(a + 264) + ", size: 193, range: " + hex_address(a) + ".." + hex_address(a + 264) + " })) }))");
  // The smallest count whose total size passes 2^31 - 1: 11126859 times 193 is 2147483787, while
  // one element fewer gives 2147483594. The offset still points to the end, so getting LayoutError
  // instead of Overrun shows that the size is checked before the range.
  count = 11126859;
  std::memcpy(argument.data() + 252, &count, 4);
  EXPECT_EQ(
      abort_of("insert_operator", argument, stranger()),
      "Argument should correctly deserialize: CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", "
      "inner: ContextError(ArchiveError(LayoutError { layout_error: LayoutError })) }))");
}

// Zero bytes are the starting answer everywhere except for the fee rates. For the lookups they
// mean "absent": operator_of returns 195 bytes, a tag and a 194-byte account, and the liquidation
// height returns 16, a tag padded to 8 and the number.
TEST_F(FrameTest, FreshInstanceAnswers) {
  EXPECT_EQ(query("active_stake").data, Bytes(8, 0));
  EXPECT_EQ(query("sync_block_height").data, Bytes(8, 0));
  expect_stake_fee_rates({1, 400}, {1, 10});
  EXPECT_EQ(query("manager").data, Bytes(194, 0));
  EXPECT_EQ(query("treasury").data, Bytes(194, 0));
  // Braces make this one byte with the value 0, the tag of a feature, and not an empty argument.
  EXPECT_EQ(query("is_feature_enabled", Bytes{0}).data, Bytes{0});
  EXPECT_EQ(query("is_feature_enabled", Bytes{1}).data, Bytes{0});
  EXPECT_EQ(query("operators").data, Bytes(8, 0));
  EXPECT_EQ(query("liquidated_provisioners").data, Bytes(8, 0));
  EXPECT_EQ(query("capacity_of", archived(contract_account(1))).data, Bytes(24, 0));
  EXPECT_EQ(query("constraint_of", archived(contract_account(1))).data, Bytes(2, 0));
  EXPECT_EQ(query("provisioners_of", archived(contract_account(1))).data, Bytes(12, 0));
  EXPECT_EQ(query("operator_of", archived(provisioner(1))).data, Bytes(195, 0));
  EXPECT_EQ(query("liquidated_provisioner_block_height", archived(provisioner(1))).data, Bytes(16, 0));
}

// Follows one instance through three states: no hub recorded, hub recorded, and a second init that
// is accepted but has no effect.
TEST_F(FrameTest, InitRecordsTheHubOnce) {
  // A second module without init: its mutations ask the all-zero hub, which does not exist.
  const sandbox::ContractId bare = id_of(0x77);
  ASSERT_EQ(host.deploy_wasm(bare, module_bytes()), "");
  auto mutate = [&](const sandbox::ContractId& target) {
    return text_of(host.call(as_pool(), target, "set_active_stake", Bytes(8, 0)).data);
  };
  EXPECT_EQ(mutate(bare), prefixed("Querying for a contract should succeed: DoesNotExist"));

  // init with a 40-byte argument records its last 32 bytes; a later init changes nothing.
  Bytes argument(8, 0xEE);
  Bytes hub_bytes = archived(hub_id);
  argument.insert(argument.end(), hub_bytes.begin(), hub_bytes.end());
  // Init needs no caller, unlike the mutations, which abort without one.
  CallResult first = host.call(Origin::none(), bare, "init", argument);
  ASSERT_EQ(first.outcome, Outcome::Ok);
  EXPECT_TRUE(first.data.empty());
  EXPECT_TRUE(first.events.empty());
  CallResult second = host.call(Origin::none(), bare, "init", archived(id_of(0x01)));
  ASSERT_EQ(second.outcome, Outcome::Ok);
  // The outcome depends on which hub is asked. The pool contract is accepted because the query
  // still goes to the first id and not to id_of(0x01).
  EXPECT_EQ(host.call(as_pool(), bare, "set_active_stake", Bytes(8, 0)).outcome, Outcome::Ok);
}

TEST_F(FrameTest, UnitResultLeavesTheBufferAsTheOperationLeftIt) {
  // A mutation returns length 0; the sandbox hands back no bytes.
  CallResult result = change("set_active_stake", archived<std::uint64_t>(3));
  EXPECT_TRUE(result.data.empty());
  // With no bytes returned by the mutation, reading the value back is what proves that it took
  // effect.
  EXPECT_EQ(decoded<std::uint64_t>(query("active_stake")), 3u);
}

}  // namespace
}  // namespace tarvik::testing

namespace tarvik::testing {
namespace {

// Every list error kind, raised by the module itself for an (Account, OperatorInfo) argument
// with two elements' room before the root.
TEST_F(FrameTest, EveryListErrorKindOnTheRealModule) {
  const std::uint32_t a = buffer_address();
  // Two provisioners take 386 bytes, rounded up to 392 so that the root is aligned to 8. The
  // record follows the padded account at 200 and its list header lies 48 further on, at 640, which
  // makes the argument 656 bytes long.
  const std::uint32_t root = 392, list_at = root + 200 + 48, length = root + 264;
  // `target` is a position within the argument and is turned into an offset from the header. It is
  // a signed 64-bit number so that positions before the start work: -1 becomes -1 - 640 = -641.
  auto entry = [&](std::int64_t target, std::uint32_t count) {
    Bytes bytes(length, 0);
    std::int32_t offset = static_cast<std::int32_t>(target - list_at);
    std::memcpy(bytes.data() + list_at, &offset, 4);
    std::memcpy(bytes.data() + list_at + 4, &count, 4);
    return bytes;
  };
  auto overflowing = entry(0, 0);
  // Added to the header's address, this passes the largest signed 32-bit value. The count is 0
  // here, so the offset is checked even for an empty list.
  const std::int32_t max_offset = INT32_MAX;
  std::memcpy(overflowing.data() + list_at, &max_offset, 4);
  const std::string buffer_range = hex_address(a) + ".." + hex_address(a + length);
  // List elements have to lie in front of the root. This range ends at 392, well before the end of
  // the buffer, which is what separates the two Subtree errors from OutOfBounds and Overrun.
  const std::string claimable = hex_address(a) + ".." + hex_address(a + root);
  auto inner = [](const std::string& kind) {
    return "Argument should correctly deserialize: CheckBytesError(T0(StructCheckError { field_name: \"provisioners\", "
           "inner: ContextError(ArchiveError(" +
           kind + ")) }))";
  };
  // How the last three cases reach their check: position 492 plus 386 is 878, past the 656 bytes
  // of the argument. One element at 392 would end at 585, inside the buffer, but it starts where
  // the claimable range ends. Two elements at 7 end at 393, one byte too far.
  struct Case {
    const char* name;
    Bytes argument;
    std::string expected;
  } cases[] = {
      {"Overflow", overflowing, inner("Overflow { base: " + hex_address(a + list_at) + ", offset: 2147483647 }")},
      {"OutOfBounds", entry(-1, 1),
       inner("OutOfBounds { base: " + hex_address(a + list_at) + ", offset: -641, range: " + buffer_range + " }")},
      {"LayoutError", entry(0, 11126859), inner("LayoutError { layout_error: LayoutError }")},
      {"Overrun", entry(root + 100, 2),
       inner("Overrun { ptr: " + hex_address(a + root + 100) + ", size: 386, range: " + buffer_range + " }")},
      {"SubtreePointerOutOfBounds", entry(root, 1),
       inner("SubtreePointerOutOfBounds { ptr: " + hex_address(a + root) + ", subtree_range: " + claimable + " }")},
      {"SubtreePointerOverrun", entry(7, 2),
       inner("SubtreePointerOverrun { ptr: " + hex_address(a + 7) + ", size: 386, subtree_range: " + claimable + " }")},
  };
  for (const Case& c : cases) EXPECT_EQ(abort_of("insert_operator", c.argument, as_pool()), c.expected) << c.name;
  // The edges that are allowed: elements ending exactly at the root (they pass validation; both
  // are the all-zero provisioner), and an empty list at the root.
  EXPECT_EQ(text_of(call("insert_operator", entry(root - 386, 2), as_pool()).data),
            prefixed("The provisioner should not be registered"));
  // The same position with a count of 1 is refused above. This insert can succeed because the call
  // before it aborted and left the all-zero account unregistered.
  EXPECT_EQ(call("insert_operator", entry(root, 0), as_pool()).outcome, Outcome::Ok);
}

}  // namespace
}  // namespace tarvik::testing
