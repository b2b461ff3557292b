// Gas reports: the figures per export, and the check that holds a snapshot's line.
#include <gtest/gtest.h>

#include "sandbox/tool/gas_report.hpp"

namespace tarvik::tool {
namespace {

TEST(GasReport, MinMedianMaxAndCallsPerExport) {
  GasReport report;
  for (std::uint64_t gas : {30, 10, 20, 40}) report.add("even", gas);
  for (std::uint64_t gas : {7, 5, 9}) report.add("odd", gas);
  report.add("once", 3);
  auto stats = report.stats();
  const std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t> expected[] = {
      {"even", 10, 30, 40, 4}, {"odd", 5, 7, 9, 3}, {"once", 3, 3, 3, 1}};
  for (const auto& [name, min, median, max, calls] : expected) {
    EXPECT_EQ(stats[name].min, min) << name;
    EXPECT_EQ(stats[name].median, median) << name;
    EXPECT_EQ(stats[name].max, max) << name;
    EXPECT_EQ(stats[name].calls, calls) << name;
  }
}

TEST(GasReport, SnapshotsReadBackAsWritten) {
  GasReport report;
  report.add("a", 5);
  report.add("a", 9);
  std::map<std::string, GasStats> read;
  std::vector<std::string> scenarios;
  Problem problem;
  ASSERT_TRUE(read_snapshot(report.snapshot({"x.json"}), read, scenarios, problem)) << problem.text();
  EXPECT_EQ(scenarios, std::vector<std::string>{"x.json"});
  EXPECT_EQ(read["a"].min, 5u);
  EXPECT_EQ(read["a"].max, 9u);
}

struct CheckCase {
  GasStats was, now;
  double tolerance;
  std::size_t regressions;
};

TEST(GasCheck, FailsOnlyWhenAFigureRisesPastTheTolerance) {
  const CheckCase cases[] = {
      {{100, 100, 100, 1}, {100, 100, 100, 1}, 0, 0}, {{100, 100, 100, 1}, {90, 95, 99, 1}, 0, 0},
      {{100, 100, 100, 1}, {100, 100, 101, 1}, 0, 1}, {{100, 100, 100, 1}, {101, 101, 101, 1}, 0, 3},
      {{100, 100, 100, 1}, {105, 105, 105, 1}, 5, 0}, {{100, 100, 100, 1}, {100, 106, 100, 1}, 5, 1},
  };
  for (const CheckCase& c : cases) {
    GasCheck check = check_against({{"x", c.was}}, {{"x", c.now}}, c.tolerance);
    EXPECT_EQ(check.regressions.size(), c.regressions) << c.now.min << " " << c.now.median << " " << c.now.max;
  }
}

TEST(GasCheck, NewAndVanishedExportsAreNotesNotFailures) {
  GasCheck check = check_against({{"gone", {1, 1, 1, 1}}}, {{"new", {1, 1, 1, 1}}}, 0);
  EXPECT_TRUE(check.regressions.empty());
  EXPECT_EQ(check.notes.size(), 2u);
}

}  // namespace
}  // namespace tarvik::tool
