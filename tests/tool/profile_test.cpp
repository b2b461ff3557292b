// tarvik profile through the binary: every unit of a call's gas lands on one call stack, the
// folded stacks add up to the call's gas, and the flame graph is an SVG of those stacks.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

std::string slurp_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Sum of the folded stacks' counts; with a `root`, every stack must start with it.
std::uint64_t folded_total(const std::string& folded, const std::string& root) {
  std::uint64_t total = 0;
  std::istringstream lines(folded);
  std::string line;
  while (std::getline(lines, line)) {
    if (!root.empty()) {
      EXPECT_TRUE(line.rfind(root + ";", 0) == 0 || line.rfind(root + " ", 0) == 0) << line;
    }
    total += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

TEST(Profile, ACallsGasLandsOnItsStacks) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_TRUE(fresh_session(state));
  const std::string before = fingerprint(state);
  struct Case {
    std::vector<std::string> call;
  };
  const Case cases[] = {{{"set_active_stake", "5"}},
                        {{"set_active_stake", "5", "--as", "external"}},  // an abort is profiled too
                        {{"operators_sorted"}}};
  for (const Case& c : cases) {
    std::vector<std::string> query = {"--state", state, "query", "--json"};
    query.insert(query.end(), c.call.begin(), c.call.end());
    Json record = Json::parse(run_tool(query).out);
    std::vector<std::string> args = {"--state", state, "--json", "profile", "--out", dir.path("p")};
    args.insert(args.end(), c.call.begin(), c.call.end());
    ToolRun run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    Json profile = Json::parse(run.out);
    EXPECT_EQ(profile["gas"], record["gas"]) << c.call[0];
    EXPECT_EQ(folded_total(slurp_file(dir.path("p.folded")), c.call[0]), record["gas"].get<std::uint64_t>());
    std::uint64_t self = 0;
    for (const Json& f : profile["functions"]) self += f["self"].get<std::uint64_t>();
    EXPECT_EQ(self, record["gas"].get<std::uint64_t>());
    EXPECT_GT(profile["functions"].size(), 1u);

    const std::string svg = slurp_file(dir.path("p.svg"));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(svg.find("<title>" + c.call[0] + ": "), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
  }
  EXPECT_EQ(fingerprint(state), before);  // profiling a call is a dry run
}

TEST(Profile, ScenariosAddUpToTheirCalls) {
  TempDir dir;
  const std::string scenario = std::string(TARVIK_EXAMPLES_DIR) + "/scenarios/refused-callers.json";
  Json runs = Json::parse(run_tool({"run", "--json", scenario}).out);
  std::uint64_t gas = runs[0]["gas"];
  ToolRun run = run_tool({"--json", "profile", "--scenario", scenario, "--out", dir.path("s")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["gas"], gas);
  EXPECT_EQ(folded_total(slurp_file(dir.path("s.folded")), ""), gas);
}

}  // namespace
}  // namespace tarvik::tool::testing
