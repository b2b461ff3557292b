// The provisioner registry on the real module: assignment with swap-removal, the lookups in
// both directions, and liquidations.
#include "tests/module/registry_fixture.hpp"

namespace tarvik::testing {
namespace {

using ProvisionersTest = RegistryTest;
using Assignment = Pair<Account, Provisioner>;
using Liquidation = Pair<Provisioner, std::uint64_t>;

// Builds the payload expected when a provisioner joins or leaves an operator. A tag other than
// `Inserted` is treated as a deletion.
Bytes provisioner_update(std::uint8_t tag, const Provisioner& p, const Account& op) {
  Change<Provisioner> change =
      tag == Change<Provisioner>::Inserted ? Change<Provisioner>::inserted(p) : Change<Provisioner>::deleted(p);
  return archived(OperatorUpdate<Provisioner>{change, "provisioners", {}, op});
}

// Withdrawing the last provisioner leaves the operator registered, so its list is present but
// empty. That answer is not all zeros: the tag is 1, and the offset at byte 4 points back to the
// empty list at 0, which gives -4, or 0xfc 0xff 0xff 0xff.
TEST_F(ProvisionersTest, AssignAndWithdraw) {
  const Account op = contract_account(1);
  insert_operator(op, record(0, 0));
  CallResult inserted = change("insert_provisioner", archived(Assignment{op, provisioner(1)}));
  expect_event(inserted, "operator_update", provisioner_update(Change<Provisioner>::Inserted, provisioner(1), op));
  EXPECT_EQ(inserted.events[0].payload.size(), 616u);
  EXPECT_EQ(operator_of(provisioner(1)).value, op);

  CallResult deleted = change("delete_provisioner", archived(Assignment{op, provisioner(1)}));
  expect_event(deleted, "operator_update", provisioner_update(Change<Provisioner>::Deleted, provisioner(1), op));
  EXPECT_EQ(query("operator_of", archived(provisioner(1))).data, Bytes(195, 0));
  // A registered operator with no provisioners: present, empty.
  EXPECT_EQ(query("provisioners_of", archived(op)).data, (Bytes{1, 0, 0, 0, 0xfc, 0xff, 0xff, 0xff, 0, 0, 0, 0}));
  expect_consistent(0);
}

// The two exports check in opposite orders. Insertion looks at the provisioner first, so an
// assigned one is refused with the same message even for an unregistered operator. Deletion looks
// at the operator first, and then wants the provisioner to be assigned to that very operator: 2
// belongs to `b`, so `a` cannot withdraw it.
TEST_F(ProvisionersTest, Refusals) {
  const Account a = contract_account(1), b = external_account(2), nobody = contract_account(3);
  insert_operator(a, record(0, 0, {provisioner(1)}));
  insert_operator(b, record(0, 0, {provisioner(2)}));
  struct Case {
    const char* function;
    Account account;
    std::uint32_t provisioner;
    const char* expected;
  } cases[] = {
      {"insert_provisioner", b, 1, "The provisioner should not be registered"},
      {"insert_provisioner", a, 1, "The provisioner should not be registered"},
      {"insert_provisioner", nobody, 1, "The provisioner should not be registered"},
      {"insert_provisioner", nobody, 9, "The operator should be registered"},
      {"delete_provisioner", a, 2, "The provisioner should be registered"},
      {"delete_provisioner", a, 9, "The provisioner should be registered"},
      {"delete_provisioner", nobody, 1, "The operator should be registered"},
      {"delete_provisioner", nobody, 9, "The operator should be registered"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of(c.function, archived(Assignment{c.account, provisioner(c.provisioner)})), prefixed(c.expected))
        << c.function << " " << c.provisioner;
  // The assignment tried for an unregistered operator did not stay behind.
  EXPECT_FALSE(operator_of(provisioner(9)).present);
  expect_consistent(2);
}

// Withdrawing moves the last entry into the gap, so the order of the list is not kept. From 1 2 3
// 4, removing 2 gives 1 4 3. The lookup from provisioner to operator has to keep matching after
// such a move.
TEST_F(ProvisionersTest, SwapRemoval) {
  const Account op = contract_account(1);
  auto listed = [&] { return provisioners_of(op).value; };
  auto withdraw = [&](std::uint32_t p) { change("delete_provisioner", archived(Assignment{op, provisioner(p)})); };
  insert_operator(op, record(0, 0, provisioners(1, 4)));  // A B C D
  withdraw(2);
  EXPECT_EQ(listed(), (std::vector<Provisioner>{provisioner(1), provisioner(4), provisioner(3)}));
  expect_consistent(3);
  withdraw(3);  // the last entry is simply dropped
  EXPECT_EQ(listed(), (std::vector<Provisioner>{provisioner(1), provisioner(4)}));
  assign(op, 5, 1);
  EXPECT_EQ(listed().back(), provisioner(5));
  // The list is 1 4 5 here, so the newest entry, 5, takes the first place.
  withdraw(1);
  EXPECT_EQ(listed(), (std::vector<Provisioner>{provisioner(5), provisioner(4)}));
  withdraw(5);
  withdraw(4);
  // `listed` drops the presence tag, so presence is checked on its own: an operator without
  // provisioners must not look like an unregistered one.
  EXPECT_TRUE(provisioners_of(op).present);
  EXPECT_TRUE(listed().empty());
  expect_consistent(0);
}

// A list of 339 keys takes 65427 bytes, padded to 65428. Unlike the deletion event with its
// 264-byte root, these answers add only 12 or 8 bytes and still fit. The 340th key would end at
// 65620, past the 65536 of the buffer.
TEST_F(ProvisionersTest, ListLimits) {
  const Account op = contract_account(1);
  insert_operator(op, record(0, 0, provisioners(0, 338)));
  assign(op, 338, 1);
  EXPECT_EQ(query("provisioners_of", archived(op)).data.size(), 65428u + 12);
  // The heights are stored but not part of the list, which holds only keys.
  for (std::uint32_t i = 0; i < 339; ++i) change("insert_liquidation", archived(Liquidation{provisioner(i), i}));
  EXPECT_EQ(query("liquidated_provisioners").data.size(), 65428u + 8);

  assign(op, 339, 1);
  change("insert_liquidation", archived(Liquidation{provisioner(339), 1}));
  const std::string overflow =
      "infallible: SerializerError(Overflow { pos: 65427, bytes_needed: 193, archive_len: 65536 })";
  EXPECT_EQ(abort_of("provisioners_of", archived(op), Origin::none()), overflow);
  EXPECT_EQ(abort_of("liquidated_provisioners", {}, Origin::none()), overflow);
  // The assignments and liquidations themselves are fine; withdrawing one brings the list back.
  change("delete_provisioner", archived(Assignment{op, provisioner(7)}));
  // Removing one assignment makes `provisioners_of` answer again with 339 entries. The
  // liquidations are not touched by it and remain 340.
  EXPECT_EQ(provisioners_of(op).value.size(), 339u);
  expect_consistent(339);
}

// Uses the extreme heights 0 and the 64-bit maximum, since neither may be mistaken for an absent
// liquidation. Presence is carried by the tag alone.
TEST_F(ProvisionersTest, Liquidations) {
  const Account op = contract_account(1);
  insert_operator(op, record(0, 0, {provisioner(30), provisioner(10), provisioner(20)}));
  auto height_of = [&](std::uint32_t p) {
    return decoded<Option<std::uint64_t>>(query("liquidated_provisioner_block_height", archived(provisioner(p))));
  };
  // The two refusals differ: 99 has no operator, while 10 is assigned but has no liquidation to
  // remove.
  EXPECT_EQ(refusal_of("insert_liquidation", archived(Liquidation{provisioner(99), 1})),
            prefixed("The provisioner should be registered"));
  EXPECT_EQ(refusal_of("delete_liquidation", archived(provisioner(10))),
            prefixed("The liquidation should be registered"));

  CallResult first = change("insert_liquidation", archived(Liquidation{provisioner(30), UINT64_MAX}));
  expect_event(
      first, "provisioner_update",
      archived(ProvisionerUpdate<Option<std::uint64_t>>{Change<Option<std::uint64_t>>::updated({}, {true, UINT64_MAX}),
                                                        "liquidation_block_height", provisioner(30)}));
  EXPECT_EQ(first.events[0].payload.size(), 272u);
  change("insert_liquidation", archived(Liquidation{provisioner(10), 0}));
  // A second liquidation does not replace the first, so the height stays at the maximum and does
  // not become 5.
  EXPECT_EQ(refusal_of("insert_liquidation", archived(Liquidation{provisioner(30), 5})),
            prefixed("The liquidation should not be registered"));
  EXPECT_EQ(height_of(30).value, UINT64_MAX);
  EXPECT_TRUE(height_of(10).present);
  EXPECT_EQ(height_of(10).value, 0u);
  // Provisioner 20 is assigned but not liquidated. Absence is 16 zero bytes, the tag padded to
  // eight and then the height.
  EXPECT_EQ(query("liquidated_provisioner_block_height", archived(provisioner(20))).data, Bytes(16, 0));
  // The answer is in key order: 10 comes before 30, although 30 was liquidated first and also
  // precedes it in the operator's list.
  EXPECT_EQ(decoded<std::vector<Provisioner>>(query("liquidated_provisioners")),
            (std::vector<Provisioner>{provisioner(10), provisioner(30)}));

  // Withdrawn: still liquidated, but the liquidation cannot be removed until it is assigned again.
  change("delete_provisioner", archived(Assignment{op, provisioner(30)}));
  EXPECT_EQ(decoded<std::vector<Provisioner>>(query("liquidated_provisioners")).size(), 2u);
  EXPECT_EQ(refusal_of("delete_liquidation", archived(provisioner(30))),
            prefixed("The provisioner should be registered"));
  assign(op, 30, 1);
  // The event reports the change from the stored height to none, which shows that the height
  // survived both the withdrawal and the new assignment.
  CallResult removed = change("delete_liquidation", archived(provisioner(30)));
  expect_event(
      removed, "provisioner_update",
      archived(ProvisionerUpdate<Option<std::uint64_t>>{Change<Option<std::uint64_t>>::updated({true, UINT64_MAX}, {}),
                                                        "liquidation_block_height", provisioner(30)}));
  EXPECT_FALSE(height_of(30).present);
  expect_consistent(3);
}

}  // namespace
}  // namespace tarvik::testing
