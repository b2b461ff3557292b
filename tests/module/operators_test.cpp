// The operator registry on the real module: lifecycle, queries, attribute updates.
#include "tests/module/registry_fixture.hpp"

namespace tarvik::testing {
namespace {

using OperatorsTest = RegistryTest;
// The largest 64-bit amount. It drives the overflow steps of the capacity test and fills a sync
// value to its limit.
constexpr std::uint64_t kMax = UINT64_MAX;

// Builds the payload expected in an `operator_lifecycle` event. `expect_event` compares it byte
// for byte, so a field in another order or different padding fails a test just as a wrong value
// does.
Bytes lifecycle(const OperatorInfo& info, const Account& account, std::uint8_t kind) {
  return archived(OperatorLifecycle{info, account, {kind}});
}

// The event payload is the provisioner list followed by a 264-byte root. Three keys of 193 bytes
// take 579, padded to 584 so that the root starts at a multiple of eight. The fee rate's zero
// denominator is stored and reported as given, like the current capacity above the maximum.
TEST_F(OperatorsTest, InsertRegistersRecordAndProvisionersInOrder) {
  const Account op = external_account(3);
  OperatorInfo info = record(50, 10, provisioners(1, 3), 255);  // current above maximum is fine
  info.performance_fee_rate = {5, 0};
  CallResult result = insert_operator(op, info);
  expect_event(result, "operator_lifecycle", lifecycle(info, op, LifecycleKind::Inserted));
  EXPECT_EQ(result.events[0].payload.size(), 584u + 264u);

  Option<Capacity> capacity = decoded<Option<Capacity>>(query("capacity_of", archived(op)));
  ASSERT_TRUE(capacity.present);
  EXPECT_EQ(capacity.value.current, 50u);
  EXPECT_EQ(capacity.value.maximum, 10u);
  // An optional byte is archived as a presence tag and then the value, so the highest constraint
  // reads {1, 255} while an unknown operator reads {0, 0}.
  EXPECT_EQ(query("constraint_of", archived(op)).data, (Bytes{1, 255}));
  Option<FeeRate> fee =
      decoded<Option<FeeRate>>(query("operator_fee_rate", archived(Pair<Account, OperatorFeeRateKind>{op, {}})));
  EXPECT_EQ(fee.value.numerator, 5u);
  EXPECT_EQ(fee.value.denominator, 0u);
  Option<SyncData> sync = decoded<Option<SyncData>>(query("sync_data_of", archived(op)));
  EXPECT_EQ(sync.value.first, 11u);
  EXPECT_EQ(sync.value.second, 22u);
  Option<std::vector<Provisioner>> list = provisioners_of(op);
  ASSERT_TRUE(list.present);
  ASSERT_EQ(list.value.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(list.value[i], provisioner(1 + i));
  expect_consistent(3);
}

// Pins the order of the checks and that a refusal leaves nothing behind. Provisioners are examined
// before the operator: with operator `a` already registered, an assigned provisioner gives the
// provisioner message, and only new ones let the operator message through.
TEST_F(OperatorsTest, InsertRefusals) {
  const Account a = contract_account(1), b = contract_account(2);
  insert_operator(a, record(1, 1, provisioners(1, 2)));
  struct Case {
    const char* name;
    Account account;
    std::vector<Provisioner> list;
    const char* expected;
    // Provisioners of the refused list that had no operator before. In the second case 6 is
    // acceptable and comes before the offending 2, so an assignment made on the way to the failure
    // must be undone.
    std::vector<Provisioner> stay_unassigned;
  } cases[] = {
      {"same provisioner twice",
       b,
       {provisioner(5), provisioner(5)},
       "The provisioner should not be registered",
       {provisioner(5)}},
      {"provisioner of another operator",
       b,
       {provisioner(6), provisioner(2)},
       "The provisioner should not be registered",
       {provisioner(6)}},
      {"registered operator with an assigned provisioner",
       a,
       {provisioner(1)},
       "The provisioner should not be registered",
       {}},
      {"registered operator with new provisioners",
       a,
       {provisioner(7), provisioner(8)},
       "The operator should not be registered",
       {provisioner(7), provisioner(8)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of("insert_operator", archived(Entry{c.account, record(9, 9, c.list)})), prefixed(c.expected))
        << c.name;
    for (const Provisioner& p : c.stay_unassigned) EXPECT_FALSE(operator_of(p).present) << c.name;
  }
  EXPECT_EQ(operators(), std::vector<Account>{a});
  // Still the 1 of the first registration: the refused records carried 9, so they did not
  // overwrite the existing operator.
  EXPECT_EQ(decoded<Option<Capacity>>(query("capacity_of", archived(a))).value.current, 1u);
  expect_consistent(2);
}

// The record is changed after registration, so the event shows whether deletion reports the stored
// state or the original argument: the maximum must be 99 rather than 2, and the list must include
// the later provisioner 3.
TEST_F(OperatorsTest, DeleteReleasesProvisionersKeepsLiquidationsAndReportsTheRecordAsItWas) {
  const Account op = contract_account(4);
  insert_operator(op, record(1, 2, provisioners(1, 2)));
  assign(op, 3, 1);
  change("set_maximum_capacity_of", archived(Pair<Account, std::uint64_t>{op, 99}));
  change("insert_liquidation", archived(Pair<Provisioner, std::uint64_t>{provisioner(2), 70}));

  EXPECT_EQ(refusal_of("delete_operator", archived(contract_account(5))),
            prefixed("The operator should be registered"));
  CallResult removed = change("delete_operator", archived(op));
  expect_event(removed, "operator_lifecycle", lifecycle(record(1, 99, provisioners(1, 3)), op, LifecycleKind::Deleted));
  // An absent answer is all zeros at the full size of its type: 24 bytes for the capacity, 12 for
  // the list and 195 for an account, which is one tag byte plus 194.
  EXPECT_EQ(query("capacity_of", archived(op)).data, Bytes(24, 0));
  EXPECT_EQ(query("provisioners_of", archived(op)).data, Bytes(12, 0));
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(query("operator_of", archived(provisioner(i))).data, Bytes(195, 0));
  // The liquidation belongs to the provisioner's key and not to the assignment, so height 70
  // outlives the operator. It does not stop provisioner 2 from being registered again below.
  EXPECT_EQ(
      decoded<Option<std::uint64_t>>(query("liquidated_provisioner_block_height", archived(provisioner(2)))).value,
      70u);
  expect_consistent(0);

  // The same operator with the same provisioners can come back.
  insert_operator(op, record(1, 2, provisioners(1, 3)));
  expect_consistent(3);
}

// Deletion has to fit the whole list and the 264-byte root into a buffer of 65536 bytes. With 338
// provisioners the list takes 65234 bytes, padded to 65240, and the root ends at 65504. Longer
// lists can only be built by assigning provisioners one by one, and such an operator cannot be
// deleted until it is shortened.
TEST_F(OperatorsTest, DeleteAtThePayloadLimit) {
  const Account small = contract_account(1), large = contract_account(2);
  insert_operator(small, record(0, 0, provisioners(0, 338)));  // the most one argument can carry
  EXPECT_EQ(change("delete_operator", archived(small)).events[0].payload.size(), 65240u + 264u);

  insert_operator(large, record(0, 0, provisioners(1000, 338)));
  // The 339 keys end at 65427 and are padded to 65432. They still fit, but the root would end at
  // 65696, so the failure names the root's 264 bytes.
  assign(large, 2000, 1);  // 339
  EXPECT_EQ(refusal_of("delete_operator", archived(large)),
            "called `Result::unwrap()` on an `Err` value: SerializerError(Overflow { pos: 65432, bytes_needed: 264, "
            "archive_len: 65536 })");
  // Now the list itself is too long: the 340th key would start at 65427 and end at 65620, so the
  // failure names 193 bytes and comes before the root is reached.
  assign(large, 2001, 1);  // 340
  EXPECT_EQ(refusal_of("delete_operator", archived(large)),
            "called `Result::unwrap()` on an `Err` value: SerializerError(Overflow { pos: 65427, bytes_needed: 193, "
            "archive_len: 65536 })");
  // Still registered with all 340, every one still assigned.
  EXPECT_EQ(operators(), std::vector<Account>{large});
  EXPECT_EQ(query("operator_of", archived(provisioner(1000))).data, archived(Option<Account>{true, large}));
  // Two withdrawals bring the list back to 338, the longest that can be deleted.
  change("delete_provisioner", archived(Pair<Account, Provisioner>{large, provisioner(2001)}));
  change("delete_provisioner", archived(Pair<Account, Provisioner>{large, provisioner(2000)}));
  change("delete_operator", archived(large));
  expect_consistent(0);
}

// `operators` answers in key order, where contract accounts come before external ones.
// `operators_sorted` puts the highest maximum first and keeps key order among equals: `a` and `c`
// both have 10, so `a` leads, and the current capacity of 99 does not help `c`.
TEST_F(OperatorsTest, ListsInKeyOrderAndByMaximumCapacity) {
  EXPECT_EQ(query("operators_sorted").data, Bytes(8, 0));
  const Account a = contract_account(1), b = external_account(0), c = contract_account(2);
  insert_operator(a, record(0, 10));
  Bytes one = query("operators").data;
  ASSERT_EQ(one.size(), 204u);
  Bytes expected = archived(a);
  // After the 194-byte account come two padding bytes, then the root: a relative offset and a
  // length. The offset counts from its own position, 196, back to the list at 0, hence -196.
  expected.insert(expected.end(), {0, 0, 0x3c, 0xff, 0xff, 0xff, 1, 0, 0, 0});  // -196, 1
  EXPECT_EQ(one, expected);
  insert_operator(b, record(0, 30));
  insert_operator(c, record(99, 10));
  EXPECT_EQ(operators(), (std::vector<Account>{a, c, b}));
  EXPECT_EQ(operators("operators_sorted"), (std::vector<Account>{b, a, c}));
  // Raising `c` from 10 to 31 moves it ahead of `b` with 30, so the order follows updates and is
  // not fixed at registration.
  change("set_maximum_capacity_of", archived(Pair<Account, std::uint64_t>{c, 31}));
  EXPECT_EQ(operators("operators_sorted"), (std::vector<Account>{c, b, a}));
}

// The most operators a list can answer with is 337: 65378 bytes of accounts, two of padding and
// eight of root. One more account would end at 65572, past the buffer. The index is split over two
// id bytes because 337 ids do not fit in one.
TEST_F(OperatorsTest, ListResultLimits) {
  for (std::uint32_t i = 0; i < 337; ++i)
    insert_operator(contract_account(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)), record(0, i));
  EXPECT_EQ(query("operators").data.size(), 337u * 194 + 2 + 8);
  EXPECT_EQ(query("operators_sorted").data.size(), 337u * 194 + 2 + 8);
  insert_operator(external_account(1), record(0, 0));
  const std::string overflow =
      "infallible: SerializerError(Overflow { pos: 65378, bytes_needed: 194, archive_len: 65536 })";
  EXPECT_EQ(abort_of("operators", {}, Origin::none()), overflow);
  EXPECT_EQ(abort_of("operators_sorted", {}, Origin::none()), overflow);
}

// A list this long would not fit the buffer either, yet the scratch area is what gives out first,
// at the 1025th element. Between 338 operators and this count the abort is the buffer overflow of
// the previous test.
TEST_F(OperatorsTest, MoreOperatorsThanTheScratchAreaAbortCleanly) {
  for (std::uint32_t i = 0; i < 1025; ++i) {
    PublicKey key{};
    key.bytes[0] = static_cast<std::uint8_t>(i);
    key.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    insert_operator(Account::external(key), record(0, 0));
  }
  const std::string scratch =
      "infallible: SerializerError(ScratchSpaceOverflow { pos: 1024, bytes_needed: 1, scratch_len: 1024 })";
  EXPECT_EQ(abort_of("operators", {}, Origin::none()), scratch);
  EXPECT_EQ(abort_of("operators_sorted", {}, Origin::none()), scratch);
  // The aborted list queries leave the module usable: a lookup of a single operator still answers.
  EXPECT_EQ(decoded<Option<Capacity>>(query("capacity_of", archived(Account::external(PublicKey{})))).present, true);
}

TEST_F(OperatorsTest, AttributeQueries) {
  const Account op = contract_account(8);
  insert_operator(op, record(3, 4, {}, 0));
  EXPECT_EQ(query("constraint_of", archived(op)).data, (Bytes{1, 0}));
  EXPECT_EQ(query("constraint_of", archived(contract_account(9))).data, (Bytes{0, 0}));
  Bytes wrong_kind = archived(Pair<Account, OperatorFeeRateKind>{op, {}});
  // The fee kind follows the 194-byte account directly, so this overwrites its tag. Zero is the
  // valid tag, and the argument is rejected before any operator is looked up.
  wrong_kind[194] = 1;
  EXPECT_EQ(abort_of("operator_fee_rate", wrong_kind, Origin::none()),
            "Argument should correctly deserialize: CheckBytesError(T0(InvalidTag(1)))");
  change("set_maximum_capacity_of", archived(Pair<Account, std::uint64_t>{op, 40}));
  Bytes capacity = query("capacity_of", archived(op)).data;
  // The tag takes the first byte and is padded to eight, so the current capacity starts at byte 8
  // and the maximum at byte 16, both little-endian.
  Bytes expected(24, 0);
  expected[0] = 1;
  expected[8] = 3;
  expected[16] = 40;
  EXPECT_EQ(capacity, expected);
}

// Queries read their argument where it lies: the bytes after a contract's id (and any bytes in
// front of the root) are the caller's, and no lookup may depend on them. Two operators share
// their first eight bytes, so finding either compares the rest of the id.
TEST_F(OperatorsTest, LookupsIgnoreTheBytesAfterAContractsId) {
  const Account first = contract_account(8, 1), second = contract_account(8, 2);
  insert_operator(first, record(3, 4, provisioners(10, 2), 5));
  insert_operator(second, record(6, 7, {}, 9));
  // Fills what a contract account leaves unused: the tag and the 32-byte id take 33 bytes of the
  // 194, which leaves 161. `lead` puts bytes in front of the root, and a lead of 3 also shifts the
  // argument off its usual alignment.
  auto noisy = [](const Account& account, std::size_t lead) {
    Bytes bytes(lead, 0x77);
    Bytes clean = archived(account);
    std::memset(clean.data() + 33, 0x99, 161);
    bytes.insert(bytes.end(), clean.begin(), clean.end());
    return bytes;
  };
  // The last two accounts are not registered. One shares its first id byte with both operators and
  // differs in the last, so a lookup that stopped early would wrongly find it.
  for (const Account& account : {first, second, contract_account(8, 3), contract_account(9, 1)}) {
    for (std::size_t lead : {0, 3}) {
      for (const char* export_name : {"capacity_of", "constraint_of", "sync_data_of", "provisioners_of"})
        EXPECT_EQ(query(export_name, noisy(account, lead)).data, query(export_name, archived(account)).data)
            << export_name << ", lead " << lead;
      Bytes rate = noisy(account, lead);
      rate.push_back(0);  // OperatorFeeRateKind::Performance after the account
      EXPECT_EQ(query("operator_fee_rate", rate).data,
                query("operator_fee_rate", archived(Pair<Account, OperatorFeeRateKind>{account, {}})).data)
          << "lead " << lead;
    }
  }
  // The loop only compares noisy answers with clean ones and would pass if both were wrong alike.
  // These two lines pin the actual values, a hit and a miss.
  EXPECT_EQ(query("constraint_of", noisy(second, 0)).data, (Bytes{1, 9}));
  EXPECT_EQ(query("constraint_of", noisy(contract_account(8, 3), 0)).data, (Bytes{0, 0}));
}

// Builds the payload expected in an `operator_update` event. `sub` names the part of an attribute
// that changed, such as `current` within `capacity`, and is absent for attributes without parts.
// `T` must be the attribute's own type, since it decides the layout and size of the payload.
template <class T>
Bytes operator_update(const char* attribute, Option<archive::Str> sub, const T& before, const T& after,
                      const Account& op) {
  return archived(
      OperatorUpdate<T>{Change<T>::updated(before, after), archive::Str(attribute, std::strlen(attribute)), sub, op});
}

TEST_F(OperatorsTest, CapacityUpdates) {
  const Account op = external_account(2);
  insert_operator(op, record(5, 1));
  const Option<archive::Str> current{true, "current"}, maximum{true, "maximum"};
  using Amount = Pair<Account, std::uint64_t>;
  // The steps run in order on one operator, so each `before` is what the earlier steps left. A
  // null `refusal` means success. For a refused step `before` equals `after`, because the stored
  // amount must not move: 5 minus 6 is refused and leaves 5, then 5 minus 5 gives 0.
  struct Step {
    const char* function;
    std::uint64_t amount;
    const char* refusal;
    std::uint64_t before, after;
    bool on_maximum;
  } steps[] = {
      {"decrease_current_capacity_of", 6, "The current capacity of an operator should not underflow", 5, 5, false},
      {"decrease_current_capacity_of", 5, nullptr, 5, 0, false},
      {"increase_current_capacity_of", kMax, nullptr, 0, kMax, false},
      {"increase_current_capacity_of", 1, "The current capacity of an operator should not overflow", kMax, kMax, false},
      {"increase_current_capacity_of", 0, nullptr, kMax, kMax, false},
      {"set_current_capacity_of", 7, nullptr, kMax, 7, false},
      {"set_maximum_capacity_of", 2, nullptr, 1, 2, true},
      {"set_maximum_capacity_of", 2, nullptr, 2, 2, true},
  };
  for (const Step& s : steps) {
    // Uses `call` and not `change`, which would fail the test on the refused steps.
    CallResult result = call(s.function, archived(Amount{op, s.amount}), as_pool());
    if (s.refusal != nullptr) {
      EXPECT_EQ(text_of(result.data), prefixed(s.refusal)) << s.function;
    } else {
      // An update that changes nothing, such as adding 0 or setting 2 over 2, still emits its
      // event with equal values.
      expect_event(result, "operator_update",
                   operator_update<std::uint64_t>("capacity", s.on_maximum ? maximum : current, s.before, s.after, op));
      EXPECT_EQ(result.events[0].payload.size(), 248u);
    }
    Capacity now = decoded<Option<Capacity>>(query("capacity_of", archived(op))).value;
    EXPECT_EQ(s.on_maximum ? now.maximum : now.current, s.after) << s.function;
  }
}

// The values before each update, 1/100 for the fee and 11 and 22 for the sync data, are those
// `record` fills in. The fee rate again accepts a zero denominator.
TEST_F(OperatorsTest, OtherAttributeUpdates) {
  const Account op = contract_account(6);
  insert_operator(op, record(0, 0, {}, 3));
  CallResult constraint = change("set_constraint_of", archived(Pair<Account, std::uint8_t>{op, 255}));
  expect_event(constraint, "operator_update", operator_update<std::uint8_t>("constraint", {}, 3, 255, op));
  EXPECT_EQ(constraint.events[0].payload.size(), 232u);
  CallResult fee = change("set_operator_fee_rate", archived(Pair<Account, OperatorFeeRate>{op, {0, {}, {7, 0}}}));
  expect_event(fee, "operator_update", operator_update<FeeRate>("performance_fee_rate", {}, {1, 100}, {7, 0}, op));
  EXPECT_EQ(fee.events[0].payload.size(), 280u);
  CallResult sync = change("set_sync_data_of", archived(Pair<Account, SyncData>{op, {kMax, 0}}));
  expect_event(sync, "operator_update", operator_update<SyncData>("sync_data", {}, {11, 22}, {kMax, 0}, op));
  EXPECT_EQ(sync.events[0].payload.size(), 272u);
  EXPECT_EQ(query("constraint_of", archived(op)).data, (Bytes{1, 255}));
  EXPECT_EQ(decoded<Option<SyncData>>(query("sync_data_of", archived(op))).value.first, kMax);

  Bytes bad_fee = archived(Pair<Account, OperatorFeeRate>{op, {0, {}, {1, 1}}});
  // The fee rate needs alignment to eight, so it starts at byte 200 and not right after the
  // 194-byte account. Its first byte is the kind's tag, for which 1 is invalid.
  bad_fee[200] = 1;
  EXPECT_EQ(refusal_of("set_operator_fee_rate", bad_fee),
            "Argument should correctly deserialize: CheckBytesError(T0(InvalidTag(1)))");
}

// Runs each update twice with the same argument. The pool is told that the operator is missing,
// while a stranger is told about the caller, so the caller is checked first. Decreasing by 0 is
// refused too, although it would change no amount.
TEST_F(OperatorsTest, UpdatesOfAnUnregisteredOperator) {
  const Account nobody = contract_account(0x70);
  struct Case {
    const char* function;
    Bytes argument;
  } cases[] = {
      {"increase_current_capacity_of", archived(Pair<Account, std::uint64_t>{nobody, 1})},
      {"decrease_current_capacity_of", archived(Pair<Account, std::uint64_t>{nobody, 0})},
      {"set_current_capacity_of", archived(Pair<Account, std::uint64_t>{nobody, 1})},
      {"set_maximum_capacity_of", archived(Pair<Account, std::uint64_t>{nobody, 1})},
      {"set_constraint_of", archived(Pair<Account, std::uint8_t>{nobody, 1})},
      {"set_operator_fee_rate", archived(Pair<Account, OperatorFeeRate>{nobody, {}})},
      {"set_sync_data_of", archived(Pair<Account, SyncData>{nobody, {}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of(c.function, c.argument), prefixed("The operator should be registered")) << c.function;
    EXPECT_EQ(abort_of(c.function, c.argument, stranger()), prefixed("The caller should be the pool contract"))
        << c.function;
  }
}

}  // namespace
}  // namespace tarvik::testing

namespace tarvik::testing {
namespace {

// Registering and removing the same large operator again and again reuses the heap: memory
// stops growing after the first round.
TEST_F(OperatorsTest, RepeatedRegistrationReusesMemory) {
  const Account op = contract_account(9);
  // One argument carries at most 338 provisioners, so the list starts at 300 and grows to 340 by
  // single assignments. Those 40 must be withdrawn again before the deletion, which fails above
  // 338.
  auto round = [&] {
    insert_operator(op, record(1, 1, provisioners(0, 300)));
    for (std::uint32_t i = 300; i < 340; ++i)
      change("insert_provisioner", archived(Pair<Account, Provisioner>{op, provisioner(i)}));
    for (std::uint32_t i = 300; i < 339; ++i)
      change("delete_provisioner", archived(Pair<Account, Provisioner>{op, provisioner(i)}));
    change("delete_provisioner", archived(Pair<Account, Provisioner>{op, provisioner(339)}));
    change("delete_operator", archived(op));
  };
  round();
  // The first round may grow the memory, so the baseline is taken after it. WebAssembly memory
  // never shrinks, so an equal size at the end means that no later round needed more.
  const std::uint32_t after_first = host.memory_size(substrate);
  for (int i = 0; i < 5; ++i) round();
  EXPECT_EQ(host.memory_size(substrate), after_first);
  expect_consistent(0);
}

}  // namespace
}  // namespace tarvik::testing
