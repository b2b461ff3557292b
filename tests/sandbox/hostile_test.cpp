// The host against modules written to take it down (hostile_modules.cpp), on both engines and
// through the tool: each is refused at deployment with its reason, or runs to the end its gas
// pays for, the engines agreeing on everything, and a failed call leaves the state as it was.
// Time and memory per call are measured by hostile_report, not asserted here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/sandbox/hostile_modules.hpp"
#include "tests/sandbox/module_builder.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

struct Ran {
  CallResult result;
  Bytes memory;
  std::vector<std::uint64_t> globals;
};

const Bytes& module_of(const HostileModule& row) {
  static std::map<std::string, Bytes> made;
  auto [slot, fresh] = made.try_emplace(row.name);
  if (fresh) slot->second = row.make();
  return slot->second;
}

Bytes memory_of(const Sandbox& sandbox) {
  const std::uint8_t* data = sandbox.memory_data(hostile_id());
  return Bytes(data, data + sandbox.memory_size(hostile_id()));
}

Ran run_row(const HostileModule& row, EngineKind engine) {
  Sandbox sandbox(GasSchedule{}, Limits{}, engine);
  std::string error = sandbox.deploy_wasm(hostile_id(), module_of(row));
  EXPECT_EQ(error, "") << row.name;
  if (!error.empty()) return {};
  Bytes memory_before = memory_of(sandbox);
  std::vector<std::uint64_t> globals_before = sandbox.globals(hostile_id());
  Bytes argument = row.argument;
  const ContractId id = hostile_id();
  if (row.pass_own_id) argument = concat({Bytes(id.begin(), id.end()), argument});
  Ran ran;
  ran.result = sandbox.call(Origin::none(), hostile_id(), row.function, argument, row.gas_limit);
  ran.memory = memory_of(sandbox);
  ran.globals = sandbox.globals(hostile_id());
  if (ran.result.outcome != Outcome::Ok) {
    EXPECT_TRUE(ran.memory == memory_before) << row.name << ": a failed call changed memory";
    EXPECT_EQ(ran.globals, globals_before) << row.name;
  }
  return ran;
}

TEST(Hostile, EachModuleIsRefusedWithItsReasonOrRunsToItsPricedEnd) {
  for (const HostileModule& row : hostile_modules()) {
    std::map<EngineKind, Ran> ran;
    for (EngineKind engine : {EngineKind::Interp, EngineKind::Aot}) {
      SCOPED_TRACE(std::string(row.name) + " on " + std::string(engine_name(engine)));
      if (!row.refusal.empty()) {
        Sandbox sandbox(GasSchedule{}, Limits{}, engine);
        EXPECT_EQ(sandbox.deploy_wasm(hostile_id(), module_of(row)), row.refusal);
        EXPECT_FALSE(sandbox.has_contract(hostile_id()));
        continue;
      }
      ran[engine] = run_row(row, engine);
      const CallResult& result = ran[engine].result;
      EXPECT_EQ(result.outcome, row.outcome) << as_text(result.data);
      if (row.outcome == Outcome::Panic) {
        EXPECT_EQ(as_text(result.data), row.message);
      }
      if (row.outcome == Outcome::OutOfGas) {
        EXPECT_EQ(result.gas_used, row.gas_limit);
      }
    }
    if (row.refusal.empty()) {
      const Ran& a = ran[EngineKind::Interp];
      const Ran& b = ran[EngineKind::Aot];
      EXPECT_EQ(a.result.outcome, b.result.outcome) << row.name;
      EXPECT_EQ(a.result.data, b.result.data) << row.name;
      EXPECT_EQ(a.result.gas_used, b.result.gas_used) << row.name;
      EXPECT_TRUE(a.memory == b.memory) << row.name << ": the engines left different memory";
      EXPECT_EQ(a.globals, b.globals) << row.name;
    }
  }
}

TEST(Hostile, NaNResultsAreTheCanonicalOnes) {
  const HostileModule* nan = nullptr;
  for (const HostileModule& row : hostile_modules())
    if (std::string(row.name) == "NaN results") nan = &row;
  ASSERT_NE(nan, nullptr);
  const Bytes canonical = concat({u32_bytes(0x7FC00000), u64_bytes(0x7FF8000000000000), u32_bytes(0x7FC00000)});
  for (EngineKind engine : {EngineKind::Interp, EngineKind::Aot}) {
    EXPECT_EQ(run_row(*nan, engine).result.data, canonical) << engine_name(engine);
  }
}

long address_space_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
  }
  return -1;
}

// Each interpreted contract used to reserve stacks of its own (16 MiB of address space at its
// first call): 10 000 of them took 158 GiB. Now they share the sandbox's threads.
TEST(Hostile, TenThousandInterpretedContractsFit) {
  ModuleBuilder module;
  module.memory(1);
  module.callable("run", {}, Bytes{0x20, 0x00});
  const Bytes wasm = module.bytes();
  Sandbox sandbox;
  long before = address_space_kib();
  for (std::uint32_t i = 0; i < 10000; ++i) {
    ContractId id{};
    std::memcpy(id.data(), &i, sizeof i);
    ASSERT_EQ(sandbox.deploy_wasm(id, wasm), "") << i;
    ASSERT_EQ(sandbox.call(Origin::none(), id, "run", Bytes(3)).data.size(), 3u) << i;
  }
  long grown_mib = (address_space_kib() - before) / 1024;
  // Their memories take 625 MiB, their slabs for saved pages as much; stacks of their own would
  // add 156 GiB.
  EXPECT_LT(grown_mib, 2048) << "address space grew by " << grown_mib << " MiB";
}

// Through the tool: a refused module ends the command with the reason, never with a signal.
TEST(Hostile, TheToolRefusesEachWithItsReason) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hostile-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const HostileModule& row : hostile_modules()) {
    if (row.refusal.empty()) continue;
    std::string module = (dir / "module.wasm").string();
    std::ofstream(module, std::ios::binary)
        .write(reinterpret_cast<const char*>(module_of(row).data()),
               static_cast<std::streamsize>(module_of(row).size()));
    for (const char* engine : {"interp", "aot"}) {
      std::filesystem::remove(dir / "state.db");
      std::string command = std::string(TARVIK_TOOL_PATH) + " --state " + (dir / "state.db").string() + " --engine " +
                            engine + " --module " + module + " deploy 2>&1";
      std::FILE* pipe = popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::string output;
      char chunk[4096];
      while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
      int status = pclose(pipe);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << row.name << " on " << engine << ": " << output;
      EXPECT_NE(output.find(row.refusal), std::string::npos) << row.name << " on " << engine << ": " << output;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::sandbox::testing
