// Gas reports: the figures per export, and the check that holds a snapshot's line.
#include <gtest/gtest.h>

#include "sandbox/tool/gas_report.hpp"

namespace tarvik::tool {
namespace {

// Feeds hand-picked gas values through GasReport and checks each stage that follows: the figures
// per export, the snapshot written from them and read back, and the comparison of old figures with
// new. Aborted calls are kept under aborted_key(name) unless stats(false) merges them with the
// others. A comparison makes sense only when both sides treat aborted calls alike, which is why
// read_snapshot reports whether the snapshot was split.
TEST(GasReport, MinMedianMaxAndCallsPerExport) {
  GasReport report;
  // Added out of order, so the figures depend on sorting. With an even count the median is the
  // upper middle value: 10, 20, 30, 40 gives 30, not 25.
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

TEST(GasReport, AbortedCallsAreCountedApart) {
  GasReport report;
  for (std::uint64_t gas : {3000, 2800, 2900}) report.add("set", gas);
  for (std::uint64_t gas : {520, 600}) report.add("set", gas, true);
  report.add("refused", 400, true);
  auto split = report.stats();
  EXPECT_EQ(split["set"].min, 2800u);
  EXPECT_EQ(split["set"].calls, 3u);
  EXPECT_EQ(split[aborted_key("set")].min, 520u);
  EXPECT_EQ(split[aborted_key("set")].max, 600u);
  // count() is used for absent names, because looking one up with [] would add an empty entry.
  EXPECT_EQ(split.count("refused"), 0u);
  EXPECT_EQ(split[aborted_key("refused")].calls, 1u);
  // Merged, the cheap aborted calls pull the minimum from 2800 down to 520, and the count becomes
  // 3 + 2 = 5.
  auto together = report.stats(false);
  EXPECT_EQ(together["set"].min, 520u);
  EXPECT_EQ(together["set"].calls, 5u);
  EXPECT_EQ(together.count(aborted_key("set")), 0u);
}

TEST(GasReport, SnapshotsReadBackAsWritten) {
  GasReport report;
  report.add("a", 5);
  report.add("a", 9);
  report.add("a", 2, true);
  std::map<std::string, GasStats> read;
  std::vector<std::string> scenarios;
  Problem problem;
  // Starts as the opposite of the expected value, so the check below passes only if read_snapshot
  // sets it.
  bool split = false;
  ASSERT_TRUE(read_snapshot(report.snapshot({"x.json"}), read, scenarios, split, problem)) << problem.text();
  EXPECT_TRUE(split);
  EXPECT_EQ(scenarios, std::vector<std::string>{"x.json"});
  EXPECT_EQ(read["a"].min, 5u);
  EXPECT_EQ(read["a"].max, 9u);
  EXPECT_EQ(read[aborted_key("a")].max, 2u);
}

TEST(GasReport, SnapshotsOfTheFirstFormatReadAsAllCallsTogether) {
  // Here the figures sit directly under the export's name, with no level for the outcome.
  const Json old = Json::parse(R"({"scenarios": [], "exports": {"a": {"min": 2, "median": 5, "max": 9, "calls": 3}}})");
  std::map<std::string, GasStats> read;
  std::vector<std::string> scenarios;
  Problem problem;
  bool split = true;
  ASSERT_TRUE(read_snapshot(old, read, scenarios, split, problem)) << problem.text();
  EXPECT_FALSE(split);
  EXPECT_EQ(read["a"].min, 2u);
  // Checked against all calls together, the same calls pass.
  GasReport report;
  // Together 2, 5 and 9 give exactly the stored minimum 2, median 5 and maximum 9. Split, the
  // calls that went through are just 5 and 9, so the minimum rises to 5 and the median to 9, which
  // counts as a regression.
  for (std::uint64_t gas : {5, 9}) report.add("a", gas);
  report.add("a", 2, true);
  EXPECT_TRUE(check_against(read, report.stats(false), 0).regressions.empty());
  EXPECT_FALSE(check_against(read, report.stats(true), 0).regressions.empty());
}

// The figures are in the order min, median, max, calls. The tolerance is in percent, and
// regressions counts figures, not exports.
struct CheckCase {
  GasStats was, now;
  double tolerance;
  std::size_t regressions;
};

TEST(GasCheck, FailsOnlyWhenAFigureRisesPastTheTolerance) {
  // A rise of exactly the tolerance passes: from 100 at 5 percent, 105 is accepted and 106 is not.
  // A fall is never a regression, and one export can add up to three.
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
  // One note for the export that is gone and one for the new one.
  GasCheck check = check_against({{"gone", {1, 1, 1, 1}}}, {{"new", {1, 1, 1, 1}}}, 0);
  EXPECT_TRUE(check.regressions.empty());
  EXPECT_EQ(check.notes.size(), 2u);
}

}  // namespace
}  // namespace tarvik::tool
