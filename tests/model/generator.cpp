// Seeded sequences: a prelude for the profile, then steps chosen with the state they will
// meet in view.
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

#include "tests/model/export_rows.hpp"
#include "tests/model/identities.hpp"
#include "tests/model/sequence.hpp"

namespace tarvik::model {
namespace {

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

}  // namespace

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

}  // namespace tarvik::model
