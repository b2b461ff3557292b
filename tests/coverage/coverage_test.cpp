// `tarvik coverage` through the real binary and the real debug twin: the lines of an export's
// body that a scenario runs are marked and those of exports it never calls are not (found in
// the source by what they say, so that the test follows edits), the engines agree on every
// count, every source file of the module is reported, and a module without line tables is
// refused.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

// The DA (line -> count), FNDA (function -> count) and BRDA records of one file of a tracefile.
struct Traced {
  std::map<int, std::uint64_t> lines;
  std::map<std::string, std::uint64_t> functions;
  std::vector<std::string> branches;  // "line,block,branch,taken"
};

std::map<std::string, Traced> read_tracefile(const std::string& path) {
  std::ifstream file(path);
  std::map<std::string, Traced> out;
  std::string line, current;
  while (std::getline(file, line)) {
    if (line.starts_with("SF:")) current = line.substr(3);
    if (line.starts_with("DA:")) {
      const auto comma = line.find(',');
      out[current].lines[std::stoi(line.substr(3, comma - 3))] = std::stoull(line.substr(comma + 1));
    }
    if (line.starts_with("FNDA:")) {
      const auto comma = line.find(',');
      out[current].functions[line.substr(comma + 1)] = std::stoull(line.substr(5, comma - 5));
    }
    if (line.starts_with("BRDA:")) out[current].branches.push_back(line.substr(5));
  }
  return out;
}

// The number of the first line of `file` that holds `text`, and of the lines up to the next one
// that is only "}" (the end of the function that line begins).
std::vector<int> lines_of(const std::string& file, const std::string& text) {
  std::ifstream source(std::string(TARVIK_SOURCE_DIR) + "/" + file);
  std::string line;
  std::vector<int> found;
  for (int number = 1; std::getline(source, line); ++number) {
    if (found.empty() && line.find(text) == std::string::npos) continue;
    found.push_back(number);
    if (line == "}" || (found.size() == 1 && line.ends_with("}"))) break;
  }
  return found;
}

class Coverage : public ::testing::Test {
 protected:
  // Scenario: init (by the runner), then set_active_stake and a repeated init.
  void SetUp() override {
    std::ofstream(scenario_) << R"({"steps": [
      {"call": "set_active_stake", "argument": 5},
      {"call": "init", "argument": "6875620000000000000000000000000000000000000000000000000000000000"}]})";
  }
  ToolRun coverage(const std::string& engine, const std::string& lcov, std::vector<std::string> scenarios = {}) {
    if (scenarios.empty()) scenarios = {scenario_};
    std::vector<std::string> args = {"--engine", engine, "--json", "coverage", "--lcov", lcov};
    args.insert(args.end(), scenarios.begin(), scenarios.end());
    return run_tool(args);
  }
  TempDir dir_;
  const std::string scenario_ = dir_.path("one-export.json");
  const std::string runtime_ = std::string(TARVIK_SOURCE_DIR) + "/substrate/src/lib/runtime.cpp";
};

TEST_F(Coverage, TheCalledExportsBodyIsMarkedAndAnotherOneIsNot) {
  ToolRun run = coverage("interp", dir_.path("lcov.info"));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto traced = read_tracefile(dir_.path("lcov.info"));
  ASSERT_EQ(traced.count(runtime_), 1u);
  const Traced& runtime = traced.at(runtime_);
  // Every line of code of a body is in the table (instrumented); whether it ran is its count.
  auto counts = [&](const std::string& text) {
    std::vector<std::uint64_t> out;
    for (int line : lines_of("substrate/src/lib/runtime.cpp", text))
      if (runtime.lines.count(line) != 0) out.push_back(runtime.lines.at(line));
    return out;
  };
  const auto set = counts("void set_active_stake(");
  ASSERT_FALSE(set.empty());
  for (std::uint64_t hits : set) EXPECT_EQ(hits, 1u);
  for (const char* never : {"void increase_active_stake(", "void decrease_active_stake(", "void switch_feature("}) {
    const auto lines = counts(never);
    ASSERT_FALSE(lines.empty()) << never;
    for (std::uint64_t hits : lines) EXPECT_EQ(hits, 0u) << never;
  }
  // init ran twice, the second time returning at once: both ways of its first line are taken.
  const int guard = lines_of("substrate/src/lib/runtime.cpp", "if (state.initialized) return;").front();
  EXPECT_EQ(runtime.lines.at(guard), 2u);
  int taken_both = 0;
  for (const std::string& branch : runtime.branches)
    if (branch.starts_with(std::to_string(guard) + ",")) taken_both += branch.ends_with(",1") ? 1 : 0;
  EXPECT_EQ(taken_both, 2);
  // The export wrappers as functions: the one called ran once, another one never.
  const Traced& exports = traced.at(std::string(TARVIK_SOURCE_DIR) + "/substrate/src/lib/exports.cpp");
  EXPECT_EQ(exports.functions.at("export_set_active_stake"), 1u);
  EXPECT_EQ(exports.functions.at("export_increase_active_stake"), 0u);

  const Json summary = Json::parse(run.out);
  const Json& total = summary["total"];
  EXPECT_GT(total["lines"]["found"].get<int>(), 100);
  EXPECT_GT(total["lines"]["hit"].get<int>(), 0);
  EXPECT_LT(total["lines"]["hit"].get<int>(), total["lines"]["found"].get<int>());
}

TEST_F(Coverage, EveryModuleSourceIsReportedAndBothEnginesCountTheSame) {
  std::vector<std::string> examples;
  for (const auto& entry : std::filesystem::directory_iterator(TARVIK_EXAMPLES_DIR "/scenarios"))
    examples.push_back(entry.path().string());
  std::sort(examples.begin(), examples.end());
  ToolRun interp = coverage("interp", dir_.path("interp.info"), examples);
  ToolRun aot = coverage("aot", dir_.path("aot.info"), examples);
  ASSERT_EQ(interp.status, 0) << interp.err;
  ASSERT_EQ(aot.status, 0) << aot.err;
  std::ifstream a(dir_.path("interp.info")), b(dir_.path("aot.info"));
  std::stringstream one, two;
  one << a.rdbuf();
  two << b.rdbuf();
  EXPECT_EQ(one.str(), two.str());
  // Every source of the contract's folders that holds code is in the report.
  const Json files = Json::parse(interp.out)["files"];
  std::set<std::string> reported;
  for (const Json& file : files) reported.insert(file["file"].get<std::string>());
  for (const char* source :
       {"substrate/src/lib/exports.cpp", "substrate/src/lib/operators.cpp", "substrate/src/lib/provisioners.cpp",
        "substrate/src/lib/runtime.cpp", "substrate/src/lib/authorization.cpp", "substrate/src/lib/ordered_map.cpp",
        "host/src/heap.cpp", "host/src/abort.cpp", "archive/src/render.cpp", "core/src/account.hpp"})
    EXPECT_EQ(reported.count(source), 1u) << source;
}

TEST_F(Coverage, WritesTheHtmlReport) {
  ToolRun run = run_tool({"coverage", scenario_, "--html", dir_.path("html")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("substrate/src/lib/runtime.cpp"), std::string::npos);  // the table
  std::ifstream index(dir_.path("html") + "/index.html");
  std::stringstream html;
  html << index.rdbuf();
  EXPECT_NE(html.str().find("substrate/src/lib"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_.path("html") + "/substrate/src/lib/runtime.cpp.gcov.html"));
}

TEST_F(Coverage, RefusesAModuleWithoutLineTables) {
  ToolRun run = run_tool({"coverage", scenario_, "--debug-module", TARVIK_MODULE_PATH});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("has no DWARF line tables"), std::string::npos) << run.err;
  run = run_tool({"coverage", scenario_, "--debug-module", dir_.path("missing.wasm")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("debug twin"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tarvik::tool::testing
