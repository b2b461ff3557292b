// Time per call of the engine: a trivial call at two memory sizes (the cost should not depend
// on the size), and calls that write N pages (each first write costs a fault and a page copy).
//   build/tests/sandbox/sandbox_bench
#include <benchmark/benchmark.h>

#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

const ContractId kProbe = contract_id(0xF1);
constexpr std::uint32_t kWasmPage = 65536;

// A probe whose memory has `pages` wasm pages, every one of them written once.
void prepare(Sandbox& sandbox, std::uint32_t pages) {
  deploy_probe(sandbox, kProbe);
  std::uint32_t current = sandbox.memory_size(kProbe) / kWasmPage;
  if (pages > current) sandbox.call(Origin::none(), kProbe, "grow", u32_bytes(pages - current));
  sandbox.call(Origin::none(), kProbe, "touch", touch_argument(0, pages * 16), 0);
}

void TrivialCall(benchmark::State& state) {
  auto pages = static_cast<std::uint32_t>(state.range(0));
  Sandbox sandbox;
  prepare(sandbox, pages);
  Bytes argument(32, 0x42);
  for (auto _ : state) {
    CallResult result = sandbox.call(Origin::none(), kProbe, "echo", argument);
    benchmark::DoNotOptimize(result.data.data());
  }
  state.SetLabel(std::to_string(pages / 16) + " MiB of memory");
}
BENCHMARK(TrivialCall)->Arg(16)->Arg(1024)->Unit(benchmark::kMicrosecond);

void TrivialCallWithoutArgument(benchmark::State& state) {
  auto pages = static_cast<std::uint32_t>(state.range(0));
  Sandbox sandbox;
  prepare(sandbox, pages);
  for (auto _ : state) {
    CallResult result = sandbox.call(Origin::none(), kProbe, "echo", {});
    benchmark::DoNotOptimize(result.gas_used);
  }
  state.SetLabel(std::to_string(pages / 16) + " MiB of memory");
}
BENCHMARK(TrivialCallWithoutArgument)->Arg(16)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Calls probe's `function` ("touch" or "touch_then_panic"), which adds 1 to a byte in each of
// N consecutive 4 KiB pages.
void touch_pages(benchmark::State& state, const char* function) {
  auto count = static_cast<std::uint32_t>(state.range(0));
  Sandbox sandbox;
  prepare(sandbox, 64);
  Bytes argument = touch_argument(kWasmPage * 2, count);
  for (auto _ : state) {
    CallResult result = sandbox.call(Origin::none(), kProbe, function, argument, 0);
    benchmark::DoNotOptimize(result.gas_used);
  }
  state.counters["pages"] = count;
}

// The writes commit.
void WritePages(benchmark::State& state) { touch_pages(state, "touch"); }
BENCHMARK(WritePages)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// The same writes, then a panic: the pages are copied back.
void WritePagesThenAbort(benchmark::State& state) { touch_pages(state, "touch_then_panic"); }
BENCHMARK(WritePagesThenAbort)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// A call into another contract that answers with its argument.
void NestedCall(benchmark::State& state) {
  Sandbox sandbox;
  prepare(sandbox, 16);
  const ContractId callee = contract_id(0xF2);
  deploy_probe(sandbox, callee);
  Bytes argument = call_argument(callee, "echo", Bytes(32, 0x42));
  for (auto _ : state) {
    CallResult result = sandbox.call(Origin::none(), kProbe, "call", argument, 0);
    benchmark::DoNotOptimize(result.gas_used);
  }
}
BENCHMARK(NestedCall)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvik::sandbox::testing

BENCHMARK_MAIN();
