// Registry helpers over the module fixture: register operators, assign provisioners, read
// lists back, and check after every step that both copies of the assignment agree.
#pragma once

#include <map>
#include <set>

#include "tests/module/module_fixture.hpp"

namespace tarvik::testing {

class RegistryTest : public ModuleTest {
 protected:
  using Entry = Pair<Account, OperatorInfo>;

  static OperatorInfo record(std::uint64_t current, std::uint64_t maximum, std::vector<Provisioner> provisioners = {},
                             std::uint8_t constraint = 0) {
    OperatorInfo info;
    info.capacity = {current, maximum};
    info.performance_fee_rate = {1, 100};
    info.sync_data = {11, 22};
    info.provisioners = std::move(provisioners);
    info.constraint = constraint;
    return info;
  }
  CallResult insert_operator(const Account& account, const OperatorInfo& info) {
    return change("insert_operator", archived(Entry{account, info}));
  }
  void assign(const Account& account, std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = first; i < first + count; ++i)
      ASSERT_EQ(
          call("insert_provisioner", archived(Pair<Account, Provisioner>{account, provisioner(i)}), as_pool()).outcome,
          Outcome::Ok);
  }
  std::vector<Account> operators(const char* which = "operators") {
    return decoded<std::vector<Account>>(query(which));
  }
  Option<std::vector<Provisioner>> provisioners_of(const Account& account) {
    return decoded<Option<std::vector<Provisioner>>>(query("provisioners_of", archived(account)));
  }
  Option<Account> operator_of(const Provisioner& p) {
    return decoded<Option<Account>>(query("operator_of", archived(p)));
  }

  // Every provisioner in an operator's list maps back to that operator and is listed nowhere
  // else; `expected_assigned` (when given) is the number of assigned provisioners.
  void expect_consistent(std::size_t expected_assigned = SIZE_MAX) {
    std::set<std::vector<std::uint8_t>> seen;
    for (const Account& account : operators()) {
      Option<std::vector<Provisioner>> list = provisioners_of(account);
      ASSERT_TRUE(list.present);
      for (const Provisioner& p : list.value) {
        ASSERT_TRUE(seen.insert(std::vector<std::uint8_t>(p.key.bytes, p.key.bytes + 193)).second) << "listed twice";
        Option<Account> owner = operator_of(p);
        ASSERT_TRUE(owner.present);
        ASSERT_EQ(owner.value, account);
      }
    }
    if (expected_assigned != SIZE_MAX) {
      EXPECT_EQ(seen.size(), expected_assigned);
    }
  }
};

inline std::vector<Provisioner> provisioners(std::uint32_t first, std::uint32_t count) {
  std::vector<Provisioner> list;
  for (std::uint32_t i = first; i < first + count; ++i) list.push_back(provisioner(i));
  return list;
}

}  // namespace tarvik::testing
