// Running a sequence side by side on the module and the model, shrinking a failing one, and
// the reports.
#include "tests/model/sequence.hpp"

#include <algorithm>
#include <sstream>

#include "tests/model/compare.hpp"
#include "tests/model/export_rows.hpp"
#include "tests/model/harness.hpp"
#include "tests/model/invariants.hpp"

namespace tarvik::model {
namespace {

using sandbox::CallResult;
using sandbox::Outcome;

// The name table is indexed by the enum's numeric value, so its entries must stay in the order
// Caller declares them. A new caller needs an entry at the same position.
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

}  // namespace

// Each step goes to the model first and then to the module, so the expected outcome is known
// before the real call. The first problem ends the loop, because after a disagreement the two
// states can no longer be compared. The returned index points into `steps`, which shrink uses to
// cut the tail.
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
    // Only the expected answer is altered here. The model has already updated its state, so later
    // steps still start from the unperturbed one.
    if (options.perturb) options.perturb(row.name, expected);
    Bytes before;
    // The memory is copied only when an abort is expected, since only then must it be unchanged
    // afterwards.
    if (!expected.ok) before = module.memory();
    CallResult actual = module.call(row.name, row.encode(step), step.caller, step.hub);
    if (stats != nullptr) {
      ++(actual.outcome == Outcome::Ok ? stats->succeeded : stats->aborted);
      // Aborts are grouped by the text before the first ": ", so "a: 1" and "a: 2" both count
      // under "a". A message without that separator is kept whole.
      if (!expected.ok) ++stats->aborts[expected.message.substr(0, expected.message.find(": "))];
    }
    std::string problem = compare(expected, actual, module.substrate());
    if (problem.empty() && !expected.ok && module.memory() != before) problem = "an aborted call changed memory";
    bool last = i + 1 == steps.size();
    // With the default interval of 50, a run of 120 steps is checked after steps 50, 100 and 120.
    // The interval must not be zero, as it is a divisor.
    if (problem.empty() && (last || (i + 1) % options.invariants_every == 0)) {
      problem = check_invariants(module, model);
      if (!problem.empty()) problem = "invariant: " + problem;
    }
    if (!problem.empty()) failure = Failure{i, describe(step) + ": " + problem};
  }
  if (stats != nullptr) stats->calls += module.calls;
  return failure;
}

// Cuts the sequence into chunks and replays it with one chunk left out, keeping each shorter
// version that still fails. Any failure counts, even one with a different mismatch from the first.
// Input that does not fail is returned unchanged.
std::vector<Step> shrink(const std::vector<Step>& steps, const RunOptions& options) {
  std::optional<Failure> failure = run(steps, options);
  if (!failure) return steps;
  // Nothing after the failing step matters.
  std::vector<Step> current(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(failure->step + 1));
  std::size_t parts = 2;
  for (int tries = 0; current.size() > 1 && tries < 2000; ++tries) {
    // Rounds up so that the chunks cover every step: 7 steps in 2 parts give a chunk of 4, then a
    // last one of 3.
    std::size_t chunk = (current.size() + parts - 1) / parts;
    bool removed = false;
    for (std::size_t start = 0; start < current.size(); start += chunk) {
      std::vector<Step> candidate = current;
      candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(start),
                      candidate.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, candidate.size())));
      if (std::optional<Failure> still = run(candidate, options)) {
        // The candidate may fail earlier than before, so it is cut again right after its failing
        // step.
        current.assign(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(still->step + 1));
        // One chunk is gone, so one part fewer keeps the chunk size about the same.
        parts = std::max<std::size_t>(parts - 1, 2);
        removed = true;
        break;
      }
    }
    if (!removed) {
      // Each single step has now been left out in turn without keeping the failure, so nothing
      // more can go.
      if (chunk == 1) break;
      // Finer chunks come next, with the cap keeping them at one step or more. For 10 steps that
      // never shrink, the chunks are 5, 3, 2 and 1.
      parts = std::min(parts * 2, current.size());
    }
  }
  return current;
}

std::string describe(const Step& step) {
  // Shows the first three payload bytes and the last one that belongs to the account kind: index
  // 31 for a contract, 192 for an external account. The local stream keeps std::hex from leaking
  // into the decimal numbers printed below.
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

// The shrunk sequence is run again because its mismatch and failing step can differ from the
// original's. Only the first run feeds `stats`, so the replays made while shrinking do not distort
// the totals.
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

// Sequence k uses seed `first_seed + k`, so a failing one can be regenerated alone from its seed.
// `progress` is not called for the sequence that fails.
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
