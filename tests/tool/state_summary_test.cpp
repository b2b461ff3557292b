// `tarvik state` on states whose lists no longer fit one answer of the module: everything
// is shown (members found through the event log, each confirmed), long lists are paged, and
// a note says what was found another way and why.
#include <sstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

Json contract(std::size_t n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064zx", n);
  return {{"contract", hex}};
}
std::string numbered_provisioner(std::size_t n) {
  std::string hex(386, '0');
  const std::string digits = std::to_string(n);
  return hex.replace(hex.size() - digits.size(), digits.size(), digits);
}

TEST(StateSummary, ListsTooLongForOneAnswerAreShownWhole) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  // 340 operators of 194 archived bytes each, and 350 provisioners of 193 bytes for one of
  // them, are each more than the 65,536-byte answer holds.
  constexpr std::size_t kOperators = 340, kProvisioners = 350;
  {
    auto session = fresh_session(path);
    ASSERT_TRUE(session);
    const Json info = Json::parse(R"({"capacity": {"current": 0, "maximum": 5}, "performance_fee_rate":
        {"numerator": 0, "denominator": 1}, "sync_data": {"first": 0, "second": 0}, "provisioners": [],
        "constraint": 0})");
    for (std::size_t i = 1; i <= kOperators; ++i)
      ASSERT_TRUE(call(*session, "insert_operator", {{"operator", contract(i)}, {"info", info}}).ok());
    for (std::size_t i = 0; i < kProvisioners; ++i)
      ASSERT_TRUE(
          call(*session, "insert_provisioner", {{"operator", contract(7)}, {"provisioner", numbered_provisioner(i)}})
              .ok());
    ASSERT_TRUE(call(*session, "delete_operator", contract(9)).ok());
    ASSERT_TRUE(
        call(*session, "delete_provisioner", {{"operator", contract(7)}, {"provisioner", numbered_provisioner(3)}})
            .ok());
    ASSERT_FALSE(call(*session, "operators", nullptr, "none").ok());  // the case at hand
  }
  ToolRun json = run_tool({"--state", path, "--json", "state"});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_TRUE(Json::accept(json.out));
  const Json state = Json::parse(json.out);
  ASSERT_EQ(state["operators"].size(), kOperators - 1);
  for (const Json& entry : state["operators"]) EXPECT_NE(entry["operator"], contract(9));
  const Json& seventh = state["operators"][6];
  ASSERT_EQ(seventh["operator"], contract(7));
  EXPECT_EQ(seventh["provisioners"].size(), kProvisioners - 1);
  for (const Json& p : seventh["provisioners"]) EXPECT_NE(p, numbered_provisioner(3));
  EXPECT_EQ(state["notes"].size(), 3u) << state["notes"].dump(1);  // operators, their order, the provisioners

  ToolRun text = run_tool({"--state", path, "state"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("operators (339)"), std::string::npos);
  EXPECT_NE(text.out.find("... and 319 more (--all shows them"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("provisioners of {\"contract\":\"00000000…0007\"} (349)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("operators: the module's answer does not fit its result buffer"), std::string::npos);
  EXPECT_NE(text.out.find("the order by maximum capacity is left out"), std::string::npos);
  // No line runs on (the notes aside, which name whole accounts): lists go one item a line.
  std::istringstream lines(text.out.substr(0, text.out.find("\nnotes\n")));
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 160u) << line;
  ToolRun all = run_tool({"--state", path, "state", "--all"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out.find("more (--all"), std::string::npos);
}

}  // namespace
}  // namespace tarvik::tool::testing
