/*
 * Checks the module's state against the model by querying it, and returns a text for the first
 * difference. The model is checked against itself first, since the rest takes it as the truth. The
 * provisioner lists that were queried are gathered in one set, which later serves to compare them
 * with the assignments and with operator_of. A list too long for an answer is either expected to
 * panic or left out.
 */
#include "tests/model/invariants.hpp"

#include <cstring>
#include <optional>
#include <set>

#include "tests/model/compare.hpp"
#include "tests/model/identities.hpp"

namespace tarvik::model {
namespace {

using sandbox::CallResult;
using sandbox::Outcome;

// Empty both when the call did not succeed and when its bytes do not read as a T, so callers
// report the two cases alike.
template <class T>
std::optional<T> decoded(const CallResult& r) {
  T value{};
  if (r.outcome != Outcome::Ok ||
      !archive::read_trusted(r.data.data(), static_cast<std::uint32_t>(r.data.size()), value))
    return std::nullopt;
  return value;
}

}  // namespace

std::string check_invariants(Harness& module, const RegistryModel& model) {
  if (std::string problem = model.self_check(); !problem.empty()) return problem;
  using AccountKey = RegistryModel::AccountKey;
  using ProvisionerKey = RegistryModel::ProvisionerKey;
  RegistryModel::AccountLess less;
  const auto& operators = model.operators();

  CallResult listed = module.query("operators");
  // 337 accounts are the longest list that fits; from 338 on the query has to panic.
  if (operators.size() <= 337) {
    auto accounts = decoded<std::vector<Account>>(listed);
    if (!accounts) return "operators: " + outcome_text(listed);
    if (accounts->size() != operators.size()) return "operators: wrong count";
    // Strictly ascending means no duplicates, so with an equal count and each account known, the
    // list is exactly the model's set of operators.
    for (std::size_t i = 0; i < accounts->size(); ++i) {
      if (i > 0 && !less(RegistryModel::key_of((*accounts)[i - 1]), RegistryModel::key_of((*accounts)[i])))
        return "operators: not in ascending account order at " + std::to_string(i);
      if (operators.count(RegistryModel::key_of((*accounts)[i])) == 0) return "operators: lists an unknown operator";
    }
    auto sorted = decoded<std::vector<Account>>(module.query("operators_sorted"));
    if (!sorted || sorted->size() != accounts->size()) return "operators_sorted: wrong list";
    for (std::size_t i = 1; i < sorted->size(); ++i) {
      const AccountKey a = RegistryModel::key_of((*sorted)[i - 1]), b = RegistryModel::key_of((*sorted)[i]);
      std::uint64_t ma = operators.at(a).info.capacity.maximum, mb = operators.at(b).info.capacity.maximum;
      // Maxima of 5, 3, 3 pass if the two accounts with 3 are in ascending account order, which is
      // what a stable sort of the ascending list leaves.
      if (ma < mb || (ma == mb && !less(a, b))) return "operators_sorted: order broken at " + std::to_string(i);
    }
  } else if (listed.outcome != Outcome::Panic) {
    return "operators: a list of " + std::to_string(operators.size()) + " accounts should not fit";
  }

  // Lists of the operators that have provisioners (and of the pool's operators).
  std::set<ProvisionerKey> seen;
  // Cleared when a list is too long to query. The set of seen provisioners is then incomplete, and
  // the checks that need it whole are skipped.
  bool all_listed = true;
  std::set<AccountKey> pool_accounts;
  for (std::size_t i = 0; i < kPoolAccounts; ++i) pool_accounts.insert(RegistryModel::key_of(pool_account(i)));
  for (const auto& [key, entry] : operators) {
    // An operator without provisioners is skipped unless it belongs to the pool; there the answer
    // must be a present but empty list.
    if (entry.info.provisioners.empty() && pool_accounts.count(key) == 0) continue;
    if (entry.info.provisioners.size() > 339) {
      all_listed = false;
      continue;
    }
    auto list =
        decoded<Option<std::vector<Provisioner>>>(module.query("provisioners_of", archive_value(entry.account).bytes));
    if (!list || !list->present) return "provisioners_of: a registered operator has no list";
    for (const Provisioner& p : list->value)
      if (!seen.insert(RegistryModel::key_of(p)).second) return "a provisioner is listed twice";
    // In assignment order, as swap-removals left it.
    if (!(list->value == entry.info.provisioners)) return "provisioners_of: not the model's list, in its order";
  }
  if (all_listed && seen.size() != model.assignments().size()) return "a provisioner is in no list";

  // operator_of, for the pool's provisioners and a sample of the others.
  std::vector<Provisioner> probes;
  for (std::size_t i = 0; i < kPoolProvisioners; ++i) probes.push_back(pool_provisioner(i));
  std::size_t n = 0;
  // Takes the entries 0, 37, 74 and so on: of 337 assignments, ten become probes.
  for (const auto& [key, owner] : model.assignments())
    if (n++ % 37 == 0) std::memcpy(probes.emplace_back().key.bytes, key.data(), key.size());
  for (const Provisioner& p : probes) {
    auto owner = decoded<Option<Account>>(module.query("operator_of", archive_value(p).bytes));
    if (!owner) return "operator_of failed";
    auto assigned = model.assignments().find(RegistryModel::key_of(p));
    // Pool provisioners without an operator must get an absent answer. This check has to come
    // before the next one, which reads assigned->second and relies on presence having been found
    // to agree.
    if (owner->present != (assigned != model.assignments().end())) return "operator_of: assignment lost or invented";
    if (owner->present && RegistryModel::key_of(owner->value) != assigned->second) return "operator_of: wrong operator";
    if (owner->present && all_listed && seen.count(RegistryModel::key_of(p)) == 0)
      return "operator_of names an operator whose list lacks the provisioner";
  }

  const auto& liquidations = model.liquidations();
  CallResult liquidated = module.query("liquidated_provisioners");
  if (liquidations.size() <= 339) {
    auto keys = decoded<std::vector<Provisioner>>(liquidated);
    if (!keys || keys->size() != liquidations.size()) return "liquidated_provisioners: a liquidation was lost";
    // As with the operators, count, membership and strict order together show that the two sets
    // are equal.
    for (std::size_t i = 0; i < keys->size(); ++i) {
      ProvisionerKey key = RegistryModel::key_of((*keys)[i]);
      if (liquidations.count(key) == 0) return "liquidated_provisioners: unknown entry";
      if (i > 0 && !(RegistryModel::key_of((*keys)[i - 1]) < key)) return "liquidated_provisioners: not ascending";
    }
  } else if (liquidated.outcome != Outcome::Panic) {
    return "liquidated_provisioners: the list should not fit";
  }
  for (std::size_t i = 0; i < kPoolProvisioners; ++i) {
    Provisioner p = pool_provisioner(i);
    auto height =
        decoded<Option<std::uint64_t>>(module.query("liquidated_provisioner_block_height", archive_value(p).bytes));
    auto stored = liquidations.find(RegistryModel::key_of(p));
    // The height is compared last, once presence is known to agree, because stored may be the end
    // iterator.
    if (!height || height->present != (stored != liquidations.end()) ||
        (height->present && height->value != stored->second))
      return "liquidated_provisioner_block_height disagrees";
  }
  return {};
}

}  // namespace tarvik::model
