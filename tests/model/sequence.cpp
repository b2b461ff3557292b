#include "tests/model/sequence.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <type_traits>

#include "sandbox/src/sandbox.hpp"
#include "tests/model/hub.hpp"

namespace tarvik::model {
namespace {

using archive::Layout;
using archive::Pair;
using sandbox::CallResult;
using sandbox::Origin;
using sandbox::Outcome;

// ---- arguments: the decoded form filled from a step, archived as the export's type ----

void fill(std::uint64_t& v, const Arguments& a) { v = a.value; }
void fill(std::uint8_t& v, const Arguments& a) { v = a.byte; }
void fill(ContractId& v, const Arguments& a) { v = a.id; }
void fill(Account& v, const Arguments& a) { v = a.account; }
void fill(Provisioner& v, const Arguments& a) { v = a.provisioner; }
void fill(SyncData& v, const Arguments& a) { v = a.sync; }
void fill(OperatorInfo& v, const Arguments& a) { v = a.info; }
void fill(StakeFeeRateKind& v, const Arguments& a) { v.tag = a.byte; }
void fill(Feature& v, const Arguments& a) { v.tag = a.byte; }
void fill(OperatorFeeRateKind& v, const Arguments&) { v.tag = OperatorFeeRateKind::Performance; }
void fill(StakeFeeRate& v, const Arguments& a) {
  v.tag = a.byte;
  v.rate = a.rate;
}
void fill(OperatorFeeRate& v, const Arguments& a) {
  v.tag = OperatorFeeRate::Performance;
  v.rate = a.rate;
}
template <class A, class B>
void fill(Pair<A, B>& v, const Arguments& a) {
  fill(v.first, a);
  fill(v.second, a);
}

template <class T>
constexpr bool starts_with_account = std::is_same_v<T, Account>;
template <class B>
constexpr bool starts_with_account<Pair<Account, B>> = true;

template <class T>
Bytes encode(const Step& step) {
  Bytes bytes;
  if constexpr (!std::is_same_v<T, Unit>) {
    T value{};
    fill(value, step.args);
    bytes = archive_value(value).bytes;
    if constexpr (starts_with_account<T>) {
      // A contract's id is 32 bytes; whatever follows it in the argument must be ignored.
      if (step.noise && step.args.account.tag == Account::Contract) {
        std::size_t root = bytes.size() - Layout<T>::size;
        for (std::size_t i = 33; i < 194; ++i) bytes[root + i] = static_cast<std::uint8_t>(0xA5 ^ i);
      }
    }
  }
  // Bytes in front of the root are ignored (the root stays aligned: the prefix is 8-aligned).
  bytes.insert(bytes.begin(), step.prefix, 0xEE);
  return bytes;
}

struct Row {
  std::string name;
  ExportKind kind;
  Bytes (*encode)(const Step&);
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
#define TARVIK_ROW(name, Arg, Result, Kind) {#name, ExportKind::Kind, &encode<TARVIK_TYPE(Arg)>},
      TARVIK_EXPORTS(TARVIK_ROW)
#undef TARVIK_ROW
  };
  return table;
}

std::uint16_t index_of(const std::string& name) {
  const auto& table = rows();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].name == name) return static_cast<std::uint16_t>(i);
  return 0;
}

// ---- identities: small pools, so that collisions and duplicates are frequent ----

Account pool_account(std::size_t i) {
  ContractId id{};
  PublicKey key{};
  switch (i % 8) {
    case 0:
      return Account::contract(id);  // all zero, like the initial manager and treasury
    case 1:
      id.bytes[0] = 1;
      return Account::contract(id);
    case 2:
      id.bytes[0] = 1;
      id.bytes[31] = 2;
      return Account::contract(id);
    case 3:
      std::memset(id.bytes, 0xFF, 32);
      return Account::contract(id);
    case 4:
      return Account::external(key);  // sorts after every contract
    case 5:
      key.bytes[0] = 0x7F;
      return Account::external(key);
    case 6:
      key.bytes[0] = 0x80;
      return Account::external(key);
    default:
      key.bytes[0] = 0x80;
      key.bytes[192] = 1;
      return Account::external(key);
  }
}
constexpr std::size_t kPoolAccounts = 8;

Provisioner pool_provisioner(std::size_t i) {
  static const std::uint8_t firsts[] = {0x00, 0x00, 0x7F, 0x80, 0x80, 0xFF, 0x10, 0x10, 0x01, 0xFE};
  Provisioner p{};
  p.key.bytes[0] = firsts[i % 10];
  if (i % 10 == 1 || i % 10 == 4) p.key.bytes[192] = 1;  // differs in the last byte only
  if (i % 10 == 7) p.key.bytes[96] = 0x80;
  if (i % 10 == 9) std::memset(p.key.bytes + 1, 0xFF, 192);
  return p;
}
constexpr std::size_t kPoolProvisioners = 10;

// Identities of the preludes, disjoint from the pools.
Account generated_account(std::size_t i) {
  if (i % 2 == 0) {
    ContractId id{};
    id.bytes[0] = 0x40;
    id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[2] = static_cast<std::uint8_t>(i);
    return Account::contract(id);
  }
  PublicKey key{};
  key.bytes[0] = 0x40;
  key.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  key.bytes[2] = static_cast<std::uint8_t>(i);
  key.bytes[100] = 0x55;
  return Account::external(key);
}
Provisioner generated_provisioner(std::size_t i) {
  Provisioner p{};
  std::memset(p.key.bytes, 0x11, sizeof p.key.bytes);
  p.key.bytes[0] = 0x20;
  p.key.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  p.key.bytes[2] = static_cast<std::uint8_t>(i);
  return p;
}
// One short of the limits: 338 operators do not list, a record with 339 provisioners does not
// fit its removal event, 340 provisioners or liquidations do not list.
constexpr std::size_t kPreludeSize = 337;

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  std::uint64_t below(std::uint64_t n) { return random_() % n; }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  std::uint64_t value() {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    switch (below(8)) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return below(10);
      case 3:
        return max;
      case 4:
        return max - below(3);
      case 5:
        return random_();
      case 6:
        return std::uint64_t{1} << 63;
      default:
        return below(1000);
    }
  }

  // An operator that most steps should be about (the big one of a prelude), if any.
  std::optional<Account> focus;

  Step step(Profile profile, const RegistryModel& now) {
    static const std::vector<std::uint16_t> builders = {index_of("insert_operator"), index_of("insert_provisioner"),
                                                        index_of("insert_liquidation")};
    const auto& table = rows();
    Step s;
    s.export_index = chance(15) ? builders[below(builders.size())] : static_cast<std::uint16_t>(below(table.size()));
    Arguments& a = s.args;
    a.account = pool_account(below(kPoolAccounts));
    // The big operator grows past the limits in the first half, and is often removed after.
    bool later = ++taken_ > 100;
    if (focus && chance(40)) {
      a.account = *focus;
      if (chance(30)) s.export_index = index_of("insert_provisioner");
      if (later && chance(10)) s.export_index = index_of("delete_operator");
    }
    if (focus && !later && table[s.export_index].name == "delete_operator")
      a.account = pool_account(below(kPoolAccounts));
    bool generated = profile != Profile::Small && profile != Profile::ManyOperators && chance(30);
    // Generated provisioners: mostly those of the prelude, or one of four beyond it.
    std::size_t fresh = chance(50) ? kPreludeSize + below(4) : below(kPreludeSize);
    a.provisioner = generated ? generated_provisioner(fresh) : pool_provisioner(below(kPoolProvisioners));
    // Half the time, a subject that exists now: a registered operator and one of its
    // provisioners, or a liquidated provisioner, so that removals and updates find something.
    const auto& operators = now.operators();
    if (!operators.empty() && chance(50)) {
      auto entry = std::next(operators.begin(), static_cast<std::ptrdiff_t>(below(operators.size())));
      a.account = entry->second.account;
      const auto& list = entry->second.info.provisioners;
      if (!list.empty() && chance(60)) a.provisioner = list[below(list.size())];
    }
    const auto& liquidated = now.liquidations();
    if (!liquidated.empty() && table[s.export_index].name.find("liquidat") != std::string::npos && chance(30)) {
      auto entry = std::next(liquidated.begin(), static_cast<std::ptrdiff_t>(below(liquidated.size())));
      std::memcpy(a.provisioner.key.bytes, entry->first.data(), entry->first.size());
    }
    a.value = value();
    a.byte = chance(50) ? static_cast<std::uint8_t>(below(2)) : static_cast<std::uint8_t>(random_());
    if (table[s.export_index].name != "set_constraint_of") a.byte &= 1;  // tags stay valid
    a.rate = {value(), value()};
    a.sync = {value(), value()};
    for (auto& b : a.id.bytes) b = static_cast<std::uint8_t>(random_());
    a.info.capacity = {value(), value()};
    a.info.performance_fee_rate = {value(), value()};
    a.info.sync_data = {value(), value()};
    a.info.constraint = static_cast<std::uint8_t>(random_());
    for (std::uint64_t n = below(4); n > 0; --n)
      a.info.provisioners.push_back(pool_provisioner(below(kPoolProvisioners)));

    static const Caller others[] = {Caller::ExternalTx, Caller::EntryFromOther, Caller::OtherContract, Caller::None};
    std::uint64_t who = below(100);
    s.caller = who < 55   ? Caller::Pool
               : who < 65 ? Caller::PoolDeep
               : who < 80 ? Caller::PoolViaEntry
                          : others[below(std::size(others))];
    s.hub = chance(92) ? Hub::KnowsPool : static_cast<Hub>(1 + below(kHubs - 1));
    s.prefix = chance(10) ? static_cast<std::uint8_t>(8 * (1 + below(2))) : 0;
    s.noise = chance(20);
    return s;
  }

 private:
  std::mt19937_64 random_;
  std::size_t taken_ = 0;
};

Step by_pool(const char* name, Arguments args) {
  Step s;
  s.export_index = index_of(name);
  s.args = std::move(args);
  return s;
}

// ---- the module side ----

sandbox::ContractId contract_id(std::uint8_t tag) {
  sandbox::ContractId id{};
  id[0] = tag;
  id[31] = 0xC0;
  return id;
}

sandbox::EngineKind& engine() {
  static sandbox::EngineKind kind = sandbox::EngineKind::Interp;
  return kind;
}

std::string& module_path() {
  static std::string path = TARVIK_MODULE_PATH;
  return path;
}

const Bytes& module_bytes() {
  static const Bytes bytes = [] {
    std::ifstream in(module_path(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

std::string hex(const Bytes& bytes, std::size_t limit = 48) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  if (bytes.size() > limit) out += "...";
  return out + " (" + std::to_string(bytes.size()) + " bytes)";
}

// The first position where two byte strings differ, for reports.
std::string first_difference(const Bytes& expected, const Bytes& actual) {
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  return "first difference at byte " + std::to_string(i);
}

class Harness {
 public:
  Harness() : hub_(std::make_shared<SwitchableHub>(pool_, other_)) {
    host_.deploy_native(hub_id_, hub_);
    Bytes init(hub_id_.begin(), hub_id_.end());
    deploy_error_ = host_.deploy_wasm(substrate_, module_bytes(), init);
  }
  const std::string& deploy_error() const { return deploy_error_; }

  CallResult call(const std::string& name, const Bytes& argument, Caller caller, Hub hub) {
    hub_->mode = hub;
    ++calls;
    return host_.call(origin(caller), substrate_, name, argument);
  }
  CallResult query(const std::string& name, const Bytes& argument = {}) {
    return call(name, argument, Caller::None, Hub::KnowsPool);
  }
  Bytes memory() const {
    const std::uint8_t* data = host_.memory_data(substrate_);
    return Bytes(data, data + host_.memory_size(substrate_));
  }
  const sandbox::ContractId& substrate() const { return substrate_; }
  std::uint64_t calls = 0;

 private:
  Origin origin(Caller caller) const {
    const sandbox::ContractId entry = sandbox::entry_contract();
    switch (caller) {
      case Caller::Pool:
        return Origin::contract(pool_);
      case Caller::PoolDeep:
        return Origin{{pool_, contract_id(0x10), contract_id(0x11)}};
      case Caller::PoolViaEntry:
        return Origin{{entry, pool_}};
      case Caller::ExternalTx:
        return Origin{{entry}};
      case Caller::EntryFromOther:
        return Origin{{entry, other_}};
      case Caller::OtherContract:
        return Origin::contract(other_);
      case Caller::None:
        break;
    }
    return Origin::none();
  }

  const sandbox::ContractId substrate_ = contract_id(0x5B);
  const sandbox::ContractId hub_id_ = contract_id(0x4B);
  const sandbox::ContractId pool_ = contract_id(0x50);
  const sandbox::ContractId other_ = contract_id(0x99);
  std::shared_ptr<SwitchableHub> hub_;
  sandbox::Sandbox host_{{}, {}, engine()};
  std::string deploy_error_;
};

const char* caller_name(Caller c) {
  static const char* names[] = {"pool",  "pool-deep", "pool-via-entry", "external-tx", "entry-from-other",
                                "other", "none"};
  return names[static_cast<int>(c)];
}
const char* hub_name(Hub h) {
  static const char* names[] = {"knows-pool", "knows-other-pool", "knows-no-pool", "panics",
                                "out-of-gas", "does-not-exist",   "short-answer"};
  return names[static_cast<int>(h)];
}

std::string outcome_text(const CallResult& r) {
  std::string out(sandbox::outcome_name(r.outcome));
  if (r.outcome == Outcome::Ok)
    out += " result " + hex(r.data);
  else
    out += " \"" + std::string(r.data.begin(), r.data.end()).substr(0, 300) + "\"";
  out += ", " + std::to_string(r.events.size()) + " event(s)";
  return out;
}
std::string expected_text(const Expected& e) {
  if (!e.ok) return "abort \"" + e.message.substr(0, 300) + "\"";
  return "ok result " + hex(e.result) + ", " + std::to_string(e.events.size()) + " event(s)";
}

// Compares one call; empty when the module agreed with the model.
std::string compare(const Expected& expected, const CallResult& actual, const sandbox::ContractId& source) {
  std::string both = "\n  expected " + expected_text(expected) + "\n  actual   " + outcome_text(actual);
  if (expected.ok != (actual.outcome == Outcome::Ok)) return "outcome differs" + both;
  if (!expected.ok) {
    if (actual.outcome != Outcome::Panic) return "not an orderly abort" + both;
    if (std::string(actual.data.begin(), actual.data.end()) != expected.message) return "abort message differs" + both;
    if (!actual.events.empty()) return "an aborted call emitted events" + both;
    return {};
  }
  if (actual.data != expected.result) return "result differs, " + first_difference(expected.result, actual.data) + both;
  if (actual.events.size() != expected.events.size()) return "event count differs" + both;
  for (std::size_t i = 0; i < actual.events.size(); ++i) {
    const auto& [topic, payload] = expected.events[i];
    if (actual.events[i].source != source) return "event from another contract" + both;
    if (actual.events[i].topic != topic) return "event topic differs: " + actual.events[i].topic + " vs " + topic;
    if (actual.events[i].payload != payload)
      return "event payload differs, " + first_difference(payload, actual.events[i].payload) + "\n  expected " +
             hex(payload, 700) + "\n  actual   " + hex(actual.events[i].payload, 700);
  }
  return {};
}

template <class T>
std::optional<T> decoded(const CallResult& r) {
  T value{};
  if (r.outcome != Outcome::Ok ||
      !archive::read_trusted(r.data.data(), static_cast<std::uint32_t>(r.data.size()), value))
    return std::nullopt;
  return value;
}

// The registry's invariants, read through the module's own queries: the operators listed in
// ascending account order and as the model has them; `operators_sorted` a stable sort by
// maximum capacity; every provisioner in exactly one list, and `operator_of` agreeing; the
// liquidations all kept, in ascending order, with their heights.
std::string check_invariants(Harness& module, const RegistryModel& model) {
  if (std::string problem = model.self_check(); !problem.empty()) return problem;
  using AccountKey = RegistryModel::AccountKey;
  using ProvisionerKey = RegistryModel::ProvisionerKey;
  RegistryModel::AccountLess less;
  const auto& operators = model.operators();

  CallResult listed = module.query("operators");
  if (operators.size() <= 337) {
    auto accounts = decoded<std::vector<Account>>(listed);
    if (!accounts) return "operators: " + outcome_text(listed);
    if (accounts->size() != operators.size()) return "operators: wrong count";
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
      if (ma < mb || (ma == mb && !less(a, b))) return "operators_sorted: order broken at " + std::to_string(i);
    }
  } else if (listed.outcome != Outcome::Panic) {
    return "operators: a list of " + std::to_string(operators.size()) + " accounts should not fit";
  }

  // Lists of the operators that have provisioners (and of the pool's operators).
  std::set<ProvisionerKey> seen;
  bool all_listed = true;
  std::set<AccountKey> pool_accounts;
  for (std::size_t i = 0; i < kPoolAccounts; ++i) pool_accounts.insert(RegistryModel::key_of(pool_account(i)));
  for (const auto& [key, entry] : operators) {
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
  for (const auto& [key, owner] : model.assignments())
    if (n++ % 37 == 0) std::memcpy(probes.emplace_back().key.bytes, key.data(), key.size());
  for (const Provisioner& p : probes) {
    auto owner = decoded<Option<Account>>(module.query("operator_of", archive_value(p).bytes));
    if (!owner) return "operator_of failed";
    auto assigned = model.assignments().find(RegistryModel::key_of(p));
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
    if (!height || height->present != (stored != liquidations.end()) ||
        (height->present && height->value != stored->second))
      return "liquidated_provisioner_block_height disagrees";
  }
  return {};
}

}  // namespace

void use_module(const std::string& path) { module_path() = path; }
void use_engine(sandbox::EngineKind kind) { engine() = kind; }

std::string deployment_problem() {
  if (module_bytes().empty()) return "cannot read the module " + module_path();
  Harness module;
  return module.deploy_error();
}

const std::vector<std::string>& export_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Row& row : rows()) out.push_back(row.name);
    return out;
  }();
  return names;
}

Sequence generate(std::uint64_t seed, std::size_t steps) {
  Generator random(seed);
  Sequence sequence;
  sequence.seed = seed;
  sequence.length = steps;
  // Half of the sequences start small; the others bring one list limit within reach.
  std::uint64_t pick = random.below(8);
  sequence.profile = pick < 4 ? Profile::Small : static_cast<Profile>(1 + (pick - 4) % 3);
  std::vector<Step>& out = sequence.steps;
  Arguments args;
  switch (sequence.profile) {
    case Profile::Small:
      break;
    case Profile::ManyOperators:
      for (std::size_t i = 0; i + 1 < kPreludeSize; ++i) {
        args.account = generated_account(i);
        args.info = OperatorInfo{};
        args.info.capacity.maximum = i % 5;
        out.push_back(by_pool("insert_operator", args));
      }
      break;
    case Profile::BigOperator:
    case Profile::ManyLiquidations: {
      bool liquidations = sequence.profile == Profile::ManyLiquidations;
      args.account = liquidations ? generated_account(0) : pool_account(random.below(kPoolAccounts));
      if (!liquidations) random.focus = args.account;
      for (std::size_t i = 0; i < kPreludeSize; ++i) args.info.provisioners.push_back(generated_provisioner(i));
      out.push_back(by_pool("insert_operator", args));
      for (std::size_t i = 0; liquidations && i < kPreludeSize; ++i) {
        args.provisioner = generated_provisioner(i);
        args.value = i;
        out.push_back(by_pool("insert_liquidation", args));
      }
      break;
    }
  }
  // The steps are chosen with the state they will meet in view (the model runs along).
  RegistryModel now;
  const auto& table = rows();
  for (const Step& step : out) now.apply(table[step.export_index].name, step.args, step.caller, step.hub);
  for (std::size_t i = 0; i < steps; ++i) {
    out.push_back(random.step(sequence.profile, now));
    const Step& step = out.back();
    now.apply(table[step.export_index].name, step.args, step.caller, step.hub);
  }
  return sequence;
}

std::optional<Failure> run(const std::vector<Step>& steps, const RunOptions& options, RunStats* stats) {
  Harness module;
  if (!module.deploy_error().empty()) return Failure{0, "deployment failed: " + module.deploy_error()};
  RegistryModel model;
  const auto& table = rows();
  std::optional<Failure> failure;
  for (std::size_t i = 0; i < steps.size() && !failure; ++i) {
    const Step& step = steps[i];
    const Row& row = table.at(step.export_index);
    if (!model.handles(row.name)) return Failure{i, "the model does not know export " + row.name};
    Expected expected = model.apply(row.name, step.args, step.caller, step.hub);
    if (options.perturb) options.perturb(row.name, expected);
    Bytes before;
    if (!expected.ok) before = module.memory();
    CallResult actual = module.call(row.name, row.encode(step), step.caller, step.hub);
    if (stats != nullptr) {
      ++(actual.outcome == Outcome::Ok ? stats->succeeded : stats->aborted);
      if (!expected.ok) ++stats->aborts[expected.message.substr(0, expected.message.find(": "))];
    }
    std::string problem = compare(expected, actual, module.substrate());
    if (problem.empty() && !expected.ok && module.memory() != before) problem = "an aborted call changed memory";
    bool last = i + 1 == steps.size();
    if (problem.empty() && (last || (i + 1) % options.invariants_every == 0)) {
      problem = check_invariants(module, model);
      if (!problem.empty()) problem = "invariant: " + problem;
    }
    if (!problem.empty()) failure = Failure{i, describe(step) + ": " + problem};
  }
  if (stats != nullptr) stats->calls += module.calls;
  return failure;
}

std::vector<Step> shrink(const std::vector<Step>& steps, const RunOptions& options) {
  std::optional<Failure> failure = run(steps, options);
  if (!failure) return steps;
  // Nothing after the failing step matters.
  std::vector<Step> current(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(failure->step + 1));
  std::size_t parts = 2;
  for (int tries = 0; current.size() > 1 && tries < 2000; ++tries) {
    std::size_t chunk = (current.size() + parts - 1) / parts;
    bool removed = false;
    for (std::size_t start = 0; start < current.size(); start += chunk) {
      std::vector<Step> candidate = current;
      candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(start),
                      candidate.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, candidate.size())));
      if (std::optional<Failure> still = run(candidate, options)) {
        current.assign(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(still->step + 1));
        parts = std::max<std::size_t>(parts - 1, 2);
        removed = true;
        break;
      }
    }
    if (!removed) {
      if (chunk == 1) break;
      parts = std::min(parts * 2, current.size());
    }
  }
  return current;
}

std::string describe(const Step& step) {
  auto account = [](const Account& a) {
    std::ostringstream out;
    out << (a.tag == Account::Contract ? "contract:" : "external:");
    for (int i = 0; i < 3; ++i) out << std::hex << int{a.payload[i]} << '.';
    out << ".." << int{a.payload[a.tag == Account::Contract ? 31 : 192]};
    return out.str();
  };
  auto key = [](const Provisioner& p) {
    std::ostringstream out;
    out << "prov:";
    for (int i = 0; i < 3; ++i) out << std::hex << int{p.key.bytes[i]} << '.';
    out << ".." << int{p.key.bytes[96]} << ".." << int{p.key.bytes[192]};
    return out.str();
  };
  const Arguments& a = step.args;
  std::ostringstream out;
  out << export_names().at(step.export_index) << " from " << caller_name(step.caller) << ", hub " << hub_name(step.hub)
      << "; account " << account(a.account) << ", " << key(a.provisioner) << ", value " << a.value << ", byte "
      << int{a.byte} << ", rate " << a.rate.numerator << '/' << a.rate.denominator << ", record with "
      << a.info.provisioners.size() << " provisioner(s)";
  if (step.prefix != 0) out << ", " << int{step.prefix} << " leading bytes";
  if (step.noise) out << ", junk after the contract id";
  return out.str();
}

std::string describe(const std::vector<Step>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) out += "  #" + std::to_string(i) + " " + describe(steps[i]) + "\n";
  return out;
}

std::string check(const Sequence& sequence, RunStats* stats) {
  std::optional<Failure> failure = run(sequence.steps, {}, stats);
  if (!failure) return {};
  std::vector<Step> shortest = shrink(sequence.steps);
  std::optional<Failure> again = run(shortest);
  std::ostringstream report;
  std::size_t prelude = sequence.steps.size() - sequence.length;
  report << "sequence with seed " << sequence.seed << " (profile " << static_cast<int>(sequence.profile) << ", "
         << prelude << " prelude steps, " << sequence.length << " steps) disagrees with the model at step "
         << failure->step << ":\n  " << failure->what << "\nshrunk to " << shortest.size() << " step(s):\n"
         << describe(shortest) << "mismatch: " << (again ? again->what : "(the shrunk sequence passes)")
         << "\nreproduce: model_soak --seed " << sequence.seed << " --sequences 1 --steps " << sequence.length << "\n";
  return report.str();
}

std::string soak(std::uint64_t first_seed, std::size_t count, std::size_t steps,
                 const std::function<void(std::size_t, const RunStats&)>& progress, RunStats* totals) {
  RunStats own;
  RunStats& stats = totals != nullptr ? *totals : own;
  for (std::size_t k = 0; k < count; ++k) {
    std::string report = check(generate(first_seed + k, steps), &stats);
    if (!report.empty()) return report;
    if (progress) progress(k + 1, stats);
  }
  return {};
}

}  // namespace tarvik::model
