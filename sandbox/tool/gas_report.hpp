// Gas per export over a set of calls: min, median, max and the number of calls, successful
// and aborted calls apart (an abort path is usually far cheaper than the work), and
// snapshots of it that later runs are checked against.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

struct GasStats {
  std::uint64_t min = 0, median = 0, max = 0, calls = 0;
};

// The key of an export's aborted calls in `GasReport::stats`: "set_active_stake (aborted)".
std::string aborted_key(const std::string& export_name);

// The key of a contract's export: the export's name for the registry's, "pool.forward" for
// another contract's (contract names have no dot).
std::string gas_key(const std::string& contract, const std::string& export_name);
// The contract and the export of a key.
std::pair<std::string, std::string> split_gas_key(const std::string& key);

class GasReport {
 public:
  void add(const std::string& export_name, std::uint64_t gas, bool aborted = false);
  // Per export, and per `aborted_key` for aborted calls; with `split` false, both together
  // under the export's name (as snapshots of the first format have them). Median: the upper
  // middle value.
  std::map<std::string, GasStats> stats(bool split = true) const;
  bool empty() const { return samples_.empty(); }

  void print(std::ostream& out) const;
  // {"scenarios": [...], "exports": {"<export>": {"ok": {"min", "median", "max", "calls"},
  //                                               "aborted": {...}}}}, each part when called so
  Json snapshot(const std::vector<std::string>& scenarios) const;

 private:
  std::map<std::string, std::vector<std::uint64_t>> samples_, aborted_;
};

// Reads a snapshot written by `GasReport::snapshot` into the form of `stats()`. A snapshot of
// the first format ({"<export>": {"min", ...}}, all calls together) reads with `split` false.
bool read_snapshot(const Json& json, std::map<std::string, GasStats>& out, std::vector<std::string>& scenarios,
                   bool& split, Problem& problem);

struct GasCheck {
  std::vector<std::string> regressions;  // exports that got more expensive than allowed
  std::vector<std::string> notes;        // cheaper, new or no longer called
};
// Compares each export's min, median and max with the snapshot's, allowing `tolerance_percent`.
GasCheck check_against(const std::map<std::string, GasStats>& snapshot, const std::map<std::string, GasStats>& now,
                       double tolerance_percent);

}  // namespace tarvik::tool
