// Calls per second of the registry module on both engines, at 1 MiB and 64 MiB of linear
// memory, and the one-time cost of translating and compiling the module for the aot engine.
//   build/bench/engine_bench           (scripts/bench.sh turns its figures into docs/performance.md)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "archive/src/root.hpp"
#include "core/src/catalogue.hpp"
#include "sandbox/src/natives.hpp"
#include "sandbox/src/sandbox.hpp"

namespace tarvik {
namespace {

using sandbox::Bytes;
using sandbox::EngineKind;
using sandbox::Origin;

const Bytes& module_bytes() {
  static const Bytes bytes = [] {
    std::ifstream in(TARVIK_MODULE_PATH, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

sandbox::ContractId id_of(std::uint8_t tag) {
  sandbox::ContractId id{};
  id[0] = tag;
  return id;
}

template <class T>
Bytes archived(const T& value) {
  Bytes out(archive::kArchiveLength);
  archive::Writer writer(out.data());
  out.resize(archive::write_root(writer, value));
  return out;
}

const sandbox::ContractId kSubstrate = id_of(0x5B);
const sandbox::ContractId kHub = id_of(0x4B);
const sandbox::ContractId kPool = id_of(0x50);

// The registry deployed and initialised, its memory grown to `mebibytes` (the module's own
// allocator does not use the extra part; the engine has to carry it all the same).
std::unique_ptr<sandbox::Sandbox> registry(EngineKind engine, std::uint32_t mebibytes, benchmark::State& state) {
  auto host = std::make_unique<sandbox::Sandbox>(sandbox::GasSchedule{}, sandbox::Limits{}, engine);
  auto hub = std::make_shared<sandbox::HubContract>();
  hub->register_name("pool", kPool);
  host->deploy_native(kHub, hub);
  if (std::string error = host->deploy_wasm(kSubstrate, module_bytes(), archived(kHub)); !error.empty()) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  Bytes memory(host->memory_data(kSubstrate), host->memory_data(kSubstrate) + host->memory_size(kSubstrate));
  memory.resize(std::max<std::size_t>(memory.size(), std::size_t{mebibytes} << 20));
  if (std::string error = host->restore(kSubstrate, memory, host->globals(kSubstrate)); !error.empty()) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  state.SetLabel(std::string(sandbox::engine_name(engine)) + ", " + std::to_string(mebibytes) + " MiB");
  return host;
}

// One call per iteration into one reused result, with a commit observer that takes the
// changed chunks as the tool's does, so that the commit's comparison is part of every call.
void run_calls(benchmark::State& state, const Origin& origin, std::string_view function, const Bytes& argument,
               sandbox::Outcome expected = sandbox::Outcome::Ok) {
  auto engine = static_cast<EngineKind>(state.range(0));
  auto host = registry(engine, static_cast<std::uint32_t>(state.range(1)), state);
  if (!host) return;
  std::size_t chunks = 0;
  host->on_commit([&](const std::vector<sandbox::MemoryDelta>& deltas, const std::vector<sandbox::Event>&) {
    for (const sandbox::MemoryDelta& delta : deltas) chunks += delta.changed_chunks.size();
  });
  sandbox::CallResult result;
  for (auto _ : state) {
    host->call(origin, kSubstrate, function, argument, 0, result);
    if (result.outcome != expected) {
      state.SkipWithError("the call did not end as expected");
      return;
    }
    benchmark::DoNotOptimize(result.gas_used);
  }
  benchmark::DoNotOptimize(chunks);
  state.SetItemsProcessed(state.iterations());
}

void Query(benchmark::State& state) { run_calls(state, Origin::none(), "active_stake", {}); }
void Mutation(benchmark::State& state) {
  run_calls(state, Origin::contract(kPool), "set_active_stake", archived<std::uint64_t>(5));
}
// The same mutation aborted at its last check: called by a contract that is not the pool, it
// does the same host work (caller, call stack, the hub's answer) and then panics. The module's
// own abort path (composing the message) is part of it.
void AbortedMutation(benchmark::State& state) {
  run_calls(state, Origin::contract(kHub), "set_active_stake", archived<std::uint64_t>(5), sandbox::Outcome::Panic);
}

void engines_and_sizes(benchmark::internal::Benchmark* b) {
  for (auto engine : {EngineKind::Interp, EngineKind::Aot}) {
    for (int mebibytes : {1, 64}) b->Args({static_cast<int>(engine), mebibytes});
  }
}
BENCHMARK(Query)->Apply(engines_and_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(Mutation)->Apply(engines_and_sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(AbortedMutation)->Apply(engines_and_sizes)->Unit(benchmark::kMicrosecond);

// Deployment on the aot engine with an empty cache: wasm2c, gcc, dlopen.
void CompileModule(benchmark::State& state) {
  std::filesystem::path cache = std::filesystem::temp_directory_path() / ("tarvik-bench-" + std::to_string(getpid()));
  setenv("TARVIK_AOT_CACHE", cache.c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(cache);
    state.ResumeTiming();
    sandbox::Sandbox host({}, {}, EngineKind::Aot);
    if (std::string error = host.deploy_wasm(kSubstrate, module_bytes()); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  std::filesystem::remove_all(cache);
  unsetenv("TARVIK_AOT_CACHE");
  state.SetLabel("translate and compile, " + std::to_string(module_bytes().size()) + "-byte module");
}
BENCHMARK(CompileModule)->Iterations(3)->Unit(benchmark::kMillisecond);

// Deployment when the cache holds the module, on either engine.
void DeployModule(benchmark::State& state) {
  auto engine = static_cast<EngineKind>(state.range(0));
  sandbox::Sandbox warm({}, {}, engine);
  warm.deploy_wasm(kSubstrate, module_bytes());  // fills the cache
  for (auto _ : state) {
    sandbox::Sandbox host({}, {}, engine);
    if (std::string error = host.deploy_wasm(kSubstrate, module_bytes()); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetLabel(std::string(sandbox::engine_name(engine)) + ", cached");
}
BENCHMARK(DeployModule)
    ->Arg(static_cast<int>(EngineKind::Interp))
    ->Arg(static_cast<int>(EngineKind::Aot))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvik

BENCHMARK_MAIN();
