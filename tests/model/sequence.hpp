// Seeded call sequences run side by side on the real module (in the sandbox) and on the
// reference model: after every step the outcome, result bytes or abort message, and events
// must agree, and an aborted call must leave the module's memory byte-identical. Every so
// often the registry's invariants are checked through the module's own queries. A failing
// sequence is shrunk to a short one that still fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"
#include "tests/model/registry_model.hpp"

namespace tarvik::model {

struct Step {
  std::uint16_t export_index = 0;  // row of the export table
  Arguments args;
  Caller caller = Caller::Pool;
  Hub hub = Hub::KnowsPool;
  std::uint8_t prefix = 0;  // junk bytes in front of the argument's root (a multiple of 8)
  bool noise = false;       // junk after a contract account's id, which must be ignored
};

// What a sequence starts from: the small pools alone, or a prelude that brings one of the
// list limits within reach (operators 337/338, provisioners of one operator 338/339/340,
// liquidations 339/340).
enum class Profile : std::uint8_t { Small, ManyOperators, BigOperator, ManyLiquidations };
inline constexpr int kProfiles = 4;

struct Sequence {
  std::uint64_t seed = 0;
  Profile profile = Profile::Small;
  std::vector<Step> steps;  // prelude included
  std::size_t length = 0;   // the steps after the prelude
};

Sequence generate(std::uint64_t seed, std::size_t steps);

struct Failure {
  std::size_t step = 0;  // index into the steps
  std::string what;
};

struct RunOptions {
  std::size_t invariants_every = 50;  // steps between invariant checks (also after the last)
  // Changes the model's answer before it is compared (to show that the checks can fail).
  std::function<void(const std::string& name, Expected&)> perturb;
};

struct RunStats {
  std::uint64_t calls = 0;  // module calls, invariant queries included
  std::uint64_t succeeded = 0, aborted = 0;
  std::map<std::string, std::uint64_t> aborts;  // how often each abort message (up to its colon) came
};

// Runs `steps` on a freshly deployed module; nullopt when the module agreed throughout.
std::optional<Failure> run(const std::vector<Step>& steps, const RunOptions& options = {}, RunStats* stats = nullptr);

// The shortest failing sequence found by removing runs of steps while it still fails.
std::vector<Step> shrink(const std::vector<Step>& steps, const RunOptions& options = {});

// One line per step, for a failure report.
std::string describe(const std::vector<Step>& steps);
std::string describe(const Step& step);

// The module file to run (before the first sequence); the build's module by default.
void use_module(const std::string& path);
// The engine that runs the module (before the first sequence); the interpreter by default.
void use_engine(sandbox::EngineKind kind);
// Why the module cannot be deployed, or an empty text.
std::string deployment_problem();

// Names of the export table, in table order.
const std::vector<std::string>& export_names();

// Runs one sequence; on a disagreement shrinks it and returns a report (seed, shrunk
// sequence, the mismatch, the command that reproduces it), else an empty text.
std::string check(const Sequence& sequence, RunStats* stats = nullptr);

// Runs `count` sequences of `steps` steps from seed `first_seed` on; on the first failure
// shrinks it and returns a report (seed, shrunk sequence, the mismatch), else an empty text.
// `progress` is called after each sequence; `stats` (when given) collects the outcomes.
std::string soak(std::uint64_t first_seed, std::size_t count, std::size_t steps,
                 const std::function<void(std::size_t done, const RunStats&)>& progress = {},
                 RunStats* stats = nullptr);

}  // namespace tarvik::model
