// Host time and memory of one call of every hostile module (hostile_modules.cpp) that deploys,
// on both engines, per 1 M gas. Each call runs in a child process of its own, so that its peak
// resident memory is its own: the peak is reset right before the call and read right after.
//
//   build/tests/sandbox/hostile_report            (set TARVIK_AOT_CACHE to keep compiled modules)
//   build/tests/sandbox/hostile_report --write D  writes every module as D/<row number>.wasm instead
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/sandbox/hostile_modules.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

struct Measure {
  double seconds = 0;
  double peak_mib = 0;
  std::uint64_t gas = 0;
  int outcome = 0;
};

Measure measure(const HostileModule& row, EngineKind engine) {
  Sandbox sandbox(GasSchedule{}, Limits{}, engine);
  Measure m;
  if (!sandbox.deploy_wasm(hostile_id(), row.make()).empty()) return m;
  Bytes argument = row.argument;
  const ContractId id = hostile_id();
  if (row.pass_own_id) argument = concat({Bytes(id.begin(), id.end()), argument});
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident set starts again from here
  long before = status_kib("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  CallResult result = sandbox.call(Origin::none(), hostile_id(), row.function, argument, row.gas_limit);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mib = static_cast<double>(status_kib("VmHWM:") - before) / 1024;
  m.gas = result.gas_used;
  m.outcome = static_cast<int>(result.outcome);
  return m;
}

}  // namespace
}  // namespace tarvik::sandbox::testing

int main(int argc, char** argv) {
  using namespace tarvik::sandbox;
  using namespace tarvik::sandbox::testing;
  if (argc == 3 && std::string(argv[1]) == "--write") {
    int number = 0;
    for (const HostileModule& row : hostile_modules()) {
      Bytes wasm = row.make();
      std::string path = std::string(argv[2]) + "/" + std::to_string(number++) + ".wasm";
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wasm.data()), wasm.size());
      std::printf("%s  %s\n", path.c_str(), row.name);
    }
    return 0;
  }
  std::printf("%-48s %-6s %-12s %12s %10s %10s %12s %12s\n", "module", "engine", "outcome", "gas", "ms", "peak MiB",
              "ms / M gas", "MiB / M gas");
  double worst_ms = 0, worst_mib = 0;
  for (const HostileModule& row : hostile_modules()) {
    if (!row.refusal.empty()) continue;
    for (EngineKind engine : {EngineKind::Interp, EngineKind::Aot}) {
      int pipes[2];
      if (pipe(pipes) != 0) return 1;
      pid_t child = fork();
      if (child == 0) {
        Measure m = measure(row, engine);
        if (write(pipes[1], &m, sizeof m) != sizeof m) _exit(1);
        _exit(0);
      }
      Measure m;
      bool got = read(pipes[0], &m, sizeof m) == sizeof m;
      close(pipes[0]);
      close(pipes[1]);
      int status = 0;
      waitpid(child, &status, 0);
      if (!got) {
        std::printf("%-48s %-6s died (status %d)\n", row.name, std::string(engine_name(engine)).c_str(), status);
        continue;
      }
      // Per million gas, a call of less than 1 M gas counted as 1 M.
      double millions = std::max(1.0, static_cast<double>(m.gas) / 1e6);
      double ms = m.seconds * 1000 / millions, mib = m.peak_mib / millions;
      worst_ms = std::max(worst_ms, ms);
      worst_mib = std::max(worst_mib, mib);
      std::printf("%-48s %-6s %-12s %12llu %10.1f %10.1f %12.1f %12.1f\n", row.name,
                  std::string(engine_name(engine)).c_str(),
                  std::string(outcome_name(static_cast<Outcome>(m.outcome))).c_str(),
                  static_cast<unsigned long long>(m.gas), m.seconds * 1000, m.peak_mib, ms, mib);
    }
  }
  std::printf("worst: %.1f ms and %.1f MiB per 1 M gas (bounds: 1000 ms, 256 MiB)\n", worst_ms, worst_mib);
  return worst_ms <= 1000 && worst_mib <= 256 ? 0 : 1;
}
