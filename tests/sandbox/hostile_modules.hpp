// Modules written to take the host down: each is either refused at deployment with the reason
// named, or runs to the end its gas pays for. Generated at test time (some are large), shared
// by hostile_test.cpp (both engines and the tool) and hostile_report.cpp (time and memory).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox::testing {

struct HostileModule {
  const char* name = "";
  std::function<Bytes()> make;
  // Refused at deployment: the whole error text. Empty: the module deploys and `function` is
  // called with `argument` and `gas_limit`.
  std::string refusal;
  const char* function = "run";
  Bytes argument;
  std::uint64_t gas_limit = 0;
  Outcome outcome = Outcome::Ok;
  std::string message;       // the Panic message (or a prefix of it, ending in "...")
  bool pass_own_id = false;  // the argument is prefixed with the contract's own id
};

const std::vector<HostileModule>& hostile_modules();

// The id the table's modules are deployed under.
ContractId hostile_id();

}  // namespace tarvik::sandbox::testing
