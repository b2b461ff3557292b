// Gas per export over a set of calls: min, median, max and the number of calls, and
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

class GasReport {
 public:
  void add(const std::string& export_name, std::uint64_t gas);
  std::map<std::string, GasStats> stats() const;  // median: the upper middle value
  bool empty() const { return samples_.empty(); }

  void print(std::ostream& out) const;
  // {"scenarios": [...], "exports": {"<export>": {"min", "median", "max", "calls"}}}
  Json snapshot(const std::vector<std::string>& scenarios) const;

 private:
  std::map<std::string, std::vector<std::uint64_t>> samples_;
};

// Reads a snapshot written by `GasReport::snapshot`.
bool read_snapshot(const Json& json, std::map<std::string, GasStats>& out, std::vector<std::string>& scenarios,
                   Problem& problem);

struct GasCheck {
  std::vector<std::string> regressions;  // exports that got more expensive than allowed
  std::vector<std::string> notes;        // cheaper, new or no longer called
};
// Compares each export's min, median and max with the snapshot's, allowing `tolerance_percent`.
GasCheck check_against(const std::map<std::string, GasStats>& snapshot, const std::map<std::string, GasStats>& now,
                       double tolerance_percent);

}  // namespace tarvik::tool
