// tarvik gas --diff through the binary: a module against a gas snapshot, two modules on the
// same scenarios, two states' call logs; sorted by change, exit 1 with --fail-on-increase.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

const std::string kExamples = TARVIK_EXAMPLES_DIR;

Json diff(const std::vector<std::string>& args, int expected_status) {
  std::vector<std::string> full = {"gas", "--json", "--diff"};
  full.insert(full.end(), args.begin(), args.end());
  ToolRun run = run_tool(full);
  EXPECT_EQ(run.status, expected_status) << run.err;
  return run.out.empty() ? Json() : Json::parse(run.out);
}

const Json* row_of(const Json& rows, const std::string& name, const std::string& calls) {
  for (const Json& row : rows)
    if (row["export"] == name && row["calls"] == calls) return &row;
  return nullptr;
}

TEST(GasDiff, AModuleAgainstItsSnapshotAndAgainstAnEditedOne) {
  const std::string snapshot = kExamples + "/gas-snapshot.json";
  Json same = diff({snapshot, TARVIK_MODULE_PATH, "--fail-on-increase"}, 0);
  ASSERT_FALSE(same.empty());
  for (const Json& row : same) {
    EXPECT_NE(row["calls"], "all");  // the snapshot keeps outcomes apart
    EXPECT_EQ(row["change"], 0) << row;
  }
  EXPECT_NE(row_of(same, "set_active_stake", "aborted"), nullptr);

  // An old snapshot where two exports were cheaper: both show as increases, the bigger first.
  TempDir dir;
  Json edited;
  std::ifstream(snapshot) >> edited;
  auto shift = [&](const char* name, int by) {
    Json& median = edited["exports"][name]["ok"]["median"];
    median = median.get<int>() + by;
  };
  shift("set_active_stake", -10);
  shift("insert_operator", -500);
  shift("active_stake", 40);
  const std::string old_path = dir.path("old.json");
  // Its scenarios are found relative to the real snapshot's folder.
  Json scenarios = Json::array();
  for (const Json& s : edited["scenarios"]) scenarios.push_back(kExamples + "/" + s.get<std::string>());
  edited["scenarios"] = scenarios;
  std::ofstream(old_path) << edited.dump();
  Json rows = diff({old_path, TARVIK_MODULE_PATH, "--fail-on-increase"}, 1);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0]["export"], "insert_operator");
  EXPECT_EQ(rows[0]["change"], 500);
  EXPECT_EQ(rows[1]["export"], "set_active_stake");
  EXPECT_EQ(rows[1]["change"], 10);
  EXPECT_TRUE(rows[1]["increased"].get<bool>());
  EXPECT_EQ(rows.back()["export"], "active_stake");  // the biggest decrease last
  EXPECT_EQ(rows.back()["change"], -40);
  EXPECT_FALSE(rows.back()["increased"].get<bool>());
  // Without --fail-on-increase the same diff is only a report.
  diff({old_path, TARVIK_MODULE_PATH}, 0);
}

TEST(GasDiff, TwoModulesOnTheSameScenariosKeepOutcomesApart) {
  Json rows = diff(
      {TARVIK_MODULE_PATH, TARVIK_MODULE_PATH, kExamples + "/scenarios/refused-callers.json", "--fail-on-increase"}, 0);
  ASSERT_FALSE(rows.empty());
  const Json* aborted = row_of(rows, "set_active_stake", "aborted");
  ASSERT_NE(aborted, nullptr) << rows;
  EXPECT_GT((*aborted)["new"]["calls"], 0);
  for (const Json& row : rows) EXPECT_NE(row["calls"], "all");
}

TEST(GasDiff, TwoStatesCallLogs) {
  TempDir dir;
  const std::string a = dir.path("a.db"), b = dir.path("b.db");
  {
    auto old_state = fresh_session(a);
    auto new_state = fresh_session(b);
    ASSERT_TRUE(old_state && new_state);
    call(*old_state, "set_active_stake", 5);
    call(*new_state, "set_active_stake", 5);
    call(*new_state, "set_active_stake", 1, "external");  // only the new log has an aborted call
    std::string error;
    ASSERT_TRUE(new_state->set_hub_name("other", pool_id(), error)) << error;  // a log entry, no export
  }
  Json rows = diff({a, b}, 0);
  for (const Json& row : rows) EXPECT_TRUE(row["export"] == "init" || row["export"] == "set_active_stake") << row;
  const Json* ok = row_of(rows, "set_active_stake", "ok");
  const Json* aborted = row_of(rows, "set_active_stake", "aborted");
  ASSERT_NE(ok, nullptr);
  ASSERT_NE(aborted, nullptr);
  EXPECT_EQ((*ok)["change"], 0);
  EXPECT_TRUE((*aborted)["old"].is_null());
  EXPECT_EQ((*aborted)["new"]["calls"], 1);
}

// The summary counts every figure that went up, medians and maximums alike, as `gas --check`
// counts its figures, and names the tolerance as it was given.
TEST(GasDiff, TheSummaryCountsEachFigureThatWentUp) {
  TempDir dir;
  Json edited;
  std::ifstream(kExamples + "/gas-snapshot.json") >> edited;
  Json scenarios = Json::array();
  for (const Json& s : edited["scenarios"]) scenarios.push_back(kExamples + "/" + s.get<std::string>());
  edited["scenarios"] = scenarios;
  Json& figures = edited["exports"]["set_active_stake"]["ok"];  // median and maximum a third lower
  for (const char* figure : {"median", "max"}) figures[figure] = figures[figure].get<std::uint64_t>() * 2 / 3;
  const std::string old_path = dir.path("old.json");
  std::ofstream(old_path) << edited.dump();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // part of the output
  };
  const Case cases[] = {
      {{"gas", "--diff", old_path, TARVIK_MODULE_PATH, "--tolerance", "20"},
       0,
       "old " + old_path + ", new " TARVIK_MODULE_PATH ": 2 figure(s) went up by more than 20%\n"},
      {{"gas", "--diff", old_path, TARVIK_MODULE_PATH, "--tolerance", "2.5", "--fail-on-increase"},
       1,
       ": 2 figure(s) went up by more than 2.5%\n"},
      {{"gas", "--check", old_path, "--tolerance", "20"},
       1,
       "gas check against " + old_path + " failed: 2 figure(s) went up by more than 20%\n"},
  };
  for (const Case& c : cases) {
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << "expected \"" << c.text << "\" in:\n"
                                                                   << run.out << run.err;
  }
}

TEST(GasDiff, BadSidesAreRefused) {
  TempDir dir;
  const std::string broken = dir.path("broken.json");
  std::ofstream(broken) << R"({"scenarios": [], "exports": {"init": {"min": 1}}})";
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  const Bad cases[] = {
      {{"gas", "--diff", "/no/such/old", TARVIK_MODULE_PATH}, "/no/such/old: no such file"},
      {{"gas", "--diff", TARVIK_MODULE_PATH, TARVIK_MODULE_PATH}, "a module needs scenario files"},
      {{"gas", "--diff", broken, TARVIK_MODULE_PATH}, "broken.json: exports.init.median: missing field"},
      {{"gas", "--diff", TARVIK_MODULE_PATH}, "--diff"},
  };
  for (const Bad& c : cases) {
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tarvik::tool::testing
