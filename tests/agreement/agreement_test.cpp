// Both engines run the same calls and must agree after each one on everything a caller or the
// state can see: outcome, result or abort message, gas, events, memory size and bytes, globals
// and the chunks reported to the store. Every shipped scenario runs step by step on both, then
// random calls: random exports, arguments and callers, gas limits that often run out midway,
// and deep recursion through a probe module.
//
//   engine_agreement     (TARVIK_AGREEMENT_CALLS and TARVIK_AGREEMENT_SEED change the random run)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "sandbox/tool/scenario.hpp"
#include "tests/module/registry_fixture.hpp"

namespace tarvik::testing {
namespace {

using sandbox::EngineKind;
using sandbox::Sandbox;

std::string describe(const CallResult& result) {
  std::ostringstream out;
  out << sandbox::outcome_name(result.outcome) << " gas " << result.gas_used << " data " << text_of(result.data)
      << " events " << result.events.size();
  return out.str();
}

// What a call left behind in one sandbox: its memory and globals.
void expect_same_state(const Sandbox& a, const Sandbox& b, const sandbox::ContractId& id, const std::string& where) {
  ASSERT_EQ(a.memory_size(id), b.memory_size(id)) << where;
  ASSERT_EQ(std::memcmp(a.memory_data(id), b.memory_data(id), a.memory_size(id)), 0) << where << ": memory differs";
  ASSERT_EQ(a.globals(id), b.globals(id)) << where;
}

void expect_same_result(const CallResult& a, const CallResult& b, const std::string& where) {
  ASSERT_EQ(a.outcome, b.outcome) << where << "\ninterp: " << describe(a) << "\naot:    " << describe(b);
  ASSERT_EQ(a.data, b.data) << where << "\ninterp: " << describe(a) << "\naot:    " << describe(b);
  ASSERT_EQ(a.gas_used, b.gas_used) << where;
  ASSERT_EQ(a.events.size(), b.events.size()) << where;
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    ASSERT_EQ(a.events[i].source, b.events[i].source) << where;
    ASSERT_EQ(a.events[i].topic, b.events[i].topic) << where;
    ASSERT_EQ(a.events[i].payload, b.events[i].payload) << where;
  }
}

// ---- shipped scenarios ----

class ScenarioAgreement : public ::testing::TestWithParam<std::string> {};

TEST_P(ScenarioAgreement, EveryStepAgrees) {
  tool::Scenario scenario;
  tool::Problem problem;
  ASSERT_TRUE(tool::load_scenario(GetParam(), scenario, problem)) << problem.text();
  tool::DeployOptions deploy;
  if (scenario.init) deploy.init = tool::hub_id();
  std::string error;
  tool::Session::use_engine(EngineKind::Interp);
  auto interp = tool::Session::create(":memory:", module_bytes(), deploy, error);
  ASSERT_TRUE(interp) << error;
  tool::Session::use_engine(EngineKind::Aot);
  auto aot = tool::Session::create(":memory:", module_bytes(), deploy, error);
  tool::Session::use_engine(EngineKind::Interp);
  ASSERT_TRUE(aot) << error;

  for (const tool::Step& step : scenario.steps) {
    if (step.entry == nullptr) {
      ASSERT_TRUE(interp->set_hub_name(step.hub_name, step.hub_id, error)) << error;
      ASSERT_TRUE(aot->set_hub_name(step.hub_name, step.hub_id, error)) << error;
      continue;
    }
    for (std::uint64_t round = 0; round < step.repeat; ++round) {
      tool::CallRecord a, b;
      ASSERT_TRUE(interp->call(step.caller, *step.entry, step.argument, step.argument_bytes, step.gas_limit, a, error));
      ASSERT_TRUE(aot->call(step.caller, *step.entry, step.argument, step.argument_bytes, step.gas_limit, b, error));
      ASSERT_EQ(tool::compact(tool::record_json(a)), tool::compact(tool::record_json(b))) << step.where;
      expect_same_state(interp->sandbox(), aot->sandbox(), tool::substrate_id(), step.where);
    }
  }
}

std::vector<std::string> shipped_scenarios() {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(TARVIK_EXAMPLES_DIR "/scenarios")) {
    if (entry.path().extension() == ".json") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

INSTANTIATE_TEST_SUITE_P(Shipped, ScenarioAgreement, ::testing::ValuesIn(shipped_scenarios()), [](const auto& test) {
  std::string name = std::filesystem::path(test.param).stem().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// ---- random calls ----

// The registry on both engines, with the reported chunks of every commit kept for comparison.
struct Twin {
  const sandbox::ContractId substrate = id_of(0x5B);
  const sandbox::ContractId hub_id = id_of(0x4B);
  const sandbox::ContractId pool = id_of(0x50);
  Sandbox interp{{}, {}, EngineKind::Interp};
  Sandbox aot{{}, {}, EngineKind::Aot};
  std::vector<sandbox::MemoryDelta> interp_deltas, aot_deltas;

  void SetUp() {
    for (Sandbox* box : {&interp, &aot}) {
      auto hub = std::make_shared<sandbox::HubContract>();
      hub->register_name("pool", pool);
      ASSERT_EQ(box->deploy_native(hub_id, hub), "");
      ASSERT_EQ(box->deploy_wasm(substrate, module_bytes(), archived(hub_id)), "");
    }
    interp.on_commit([this](const auto& deltas, const auto&) { interp_deltas = deltas; });
    aot.on_commit([this](const auto& deltas, const auto&) { aot_deltas = deltas; });
  }

  std::map<Outcome, std::size_t> outcomes;

  void call_both(const Origin& origin, std::string_view function, const Bytes& argument, std::uint64_t gas,
                 const std::string& where) {
    interp_deltas.clear();
    aot_deltas.clear();
    CallResult a = interp.call(origin, substrate, function, argument, gas);
    CallResult b = aot.call(origin, substrate, function, argument, gas);
    expect_same_result(a, b, where);
    ++outcomes[a.outcome];
    expect_same_state(interp, aot, substrate, where);
    ASSERT_EQ(interp_deltas.size(), aot_deltas.size()) << where;
    for (std::size_t i = 0; i < interp_deltas.size(); ++i) {
      ASSERT_EQ(interp_deltas[i].changed_chunks, aot_deltas[i].changed_chunks) << where;
      ASSERT_EQ(interp_deltas[i].memory_bytes, aot_deltas[i].memory_bytes) << where;
    }
  }
};

std::size_t random_call_count() {
  const char* count = std::getenv("TARVIK_AGREEMENT_CALLS");
  return count != nullptr ? std::strtoull(count, nullptr, 10) : 100000;
}

TEST(RandomAgreement, RandomCallsAgreeCallByCall) {
  Twin twin;
  twin.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  const char* exports[] = {
#define TARVIK_NAME(name, Arg, Result, Kind) #name,
      TARVIK_EXPORTS(TARVIK_NAME)
#undef TARVIK_NAME
  };
  const Origin origins[] = {Origin::contract(twin.pool), Origin{{sandbox::entry_contract(), twin.pool}},
                            Origin::contract(id_of(0x99)), Origin::none()};
  // Some state to act on, so that mutations find operators and provisioners.
  for (std::uint8_t i = 0; i < 4; ++i) {
    OperatorInfo info;
    info.capacity = {5u + i, 9};
    info.performance_fee_rate = {1, 100};
    info.sync_data = {11, 22};
    info.provisioners = provisioners(i * 2u, 2);
    twin.call_both(origins[0], "insert_operator", archived(Pair<Account, OperatorInfo>{contract_account(i), info}), 0,
                   "setup");
  }

  std::uint32_t seed = 20261220;
  if (const char* text = std::getenv("TARVIK_AGREEMENT_SEED")) seed = static_cast<std::uint32_t>(std::atoi(text));
  std::mt19937 random(seed);
  std::size_t calls = random_call_count();
  for (std::size_t i = 0; i < calls; ++i) {
    const char* function = exports[random() % std::size(exports)];
    // A third of the calls with a limit that often runs out somewhere inside.
    std::uint64_t gas = random() % 3 == 0 ? random() % 6000 + 1 : 0;
    std::string where = std::string(function) + " #" + std::to_string(i) + " gas " + std::to_string(gas);
    twin.call_both(origins[random() % std::size(origins)], function, random_argument(random), gas, where);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The calls reached every kind of ending, so each was compared.
  EXPECT_GT(twin.outcomes[Outcome::Ok], calls / 100);
  EXPECT_GT(twin.outcomes[Outcome::Panic], calls / 100);
  EXPECT_GT(twin.outcomes[Outcome::OutOfGas], calls / 100);
}

Bytes probe_module() {
  std::ifstream in(TARVIK_PROBE_WASM, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t value : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return out;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The engine's own paths, which the registry rarely takes: growing memory and aborting after
// it, writes that trap out of bounds, many pages written then rolled back, nested calls of a
// contract into itself.
TEST(RandomAgreement, ProbeCallsAgree) {
  const sandbox::ContractId id = id_of(0x71);
  Sandbox interp{{}, {}, EngineKind::Interp};
  Sandbox aot{{}, {}, EngineKind::Aot};
  ASSERT_EQ(interp.deploy_wasm(id, probe_module()), "");
  ASSERT_EQ(aot.deploy_wasm(id, probe_module()), "");
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    std::uint32_t offset = random() % (interp.memory_size(id) + 8192);  // sometimes beyond the end
    Bytes payload(random() % 40, static_cast<std::uint8_t>(random()));
    std::vector<std::pair<const char*, Bytes>> calls = {
        {"write", joined(words({offset}), payload)},
        {"write_then_panic", joined(words({offset}), payload)},
        {"write_then_trap", joined(words({offset}), payload)},
        {"grow", words({static_cast<std::uint32_t>(random() % 3)})},
        {"grow_then_panic", words({static_cast<std::uint32_t>(random() % 3)})},
        {"touch", words({offset, static_cast<std::uint32_t>(random() % 40)})},
        {"touch_then_panic", words({offset, static_cast<std::uint32_t>(random() % 40)})},
        {"recurse", Bytes(id.begin(), id.end())},
    };
    const auto& [function, argument] = calls[random() % calls.size()];
    std::uint64_t gas = random() % 4 == 0 ? random() % 3000 + 1 : 0;
    std::string where = std::string(function) + " #" + std::to_string(i);
    CallResult a = interp.call(Origin::none(), id, function, argument, gas);
    CallResult b = aot.call(Origin::none(), id, function, argument, gas);
    expect_same_result(a, b, where);
    expect_same_state(interp, aot, id, where);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The deterministic depth limit: a module that recurses N levels meets it at the same point,
// with the same gas, on both engines.
TEST(RandomAgreement, DeepRecursionStopsAtTheSameDepth) {
  const Bytes probe = probe_module();
  ASSERT_FALSE(probe.empty());
  const sandbox::ContractId id = id_of(0x71);
  Sandbox interp{{}, {}, EngineKind::Interp};
  Sandbox aot{{}, {}, EngineKind::Aot};
  ASSERT_EQ(interp.deploy_wasm(id, probe), "");
  ASSERT_EQ(aot.deploy_wasm(id, probe), "");
  // `descend` n holds n + 2 frames; 1024 are allowed.
  for (std::uint32_t levels : {0u, 100u, 1021u, 1022u, 1023u, 5000u}) {
    Bytes argument(4);
    std::memcpy(argument.data(), &levels, 4);
    CallResult a = interp.call(Origin::none(), id, "descend", argument);
    CallResult b = aot.call(Origin::none(), id, "descend", argument);
    expect_same_result(a, b, "levels " + std::to_string(levels));
    EXPECT_EQ(a.outcome, levels <= 1022 ? Outcome::Ok : Outcome::Panic) << levels << ": " << text_of(a.data);
    if (levels > 1022) {
      EXPECT_EQ(text_of(a.data), "trap: call stack exhausted");
    }
  }
  // Unbounded recursion, and recursion through nested contract calls, end the same way.
  CallResult a = interp.call(Origin::none(), id, "deep", {});
  CallResult b = aot.call(Origin::none(), id, "deep", {});
  expect_same_result(a, b, "deep");
  EXPECT_EQ(text_of(a.data), "trap: call stack exhausted");
  Bytes self(id.begin(), id.end());
  a = interp.call(Origin::none(), id, "recurse", self);
  b = aot.call(Origin::none(), id, "recurse", self);
  expect_same_result(a, b, "recurse");
  expect_same_state(interp, aot, id, "recurse");
}

}  // namespace
}  // namespace tarvik::testing
