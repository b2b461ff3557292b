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

// A list rebuilt from the event log is in the order the module keeps it: operators and
// liquidations by key, whatever order they came in, an operator's provisioners as assigned with
// each removal filled by the last one. And no line for people lists hundreds of provisioners.
TEST(StateSummary, ListsRebuiltFromTheLogAreInTheModulesOrder) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  constexpr std::size_t kOperators = 340, kProvisioners = 350;
  std::vector<Json> assigned;  // the provisioners of operator 7, as the module keeps them
  {
    auto session = fresh_session(path);
    ASSERT_TRUE(session);
    Json info = Json::parse(R"({"capacity": {"current": 0, "maximum": 5}, "performance_fee_rate":
        {"numerator": 0, "denominator": 1}, "sync_data": {"first": 0, "second": 0}, "provisioners": [],
        "constraint": 0})");
    for (std::size_t i = kOperators; i >= 1; --i) {  // the last first: the log's order is not the module's
      info["provisioners"] = Json::array();
      if (i == 7)
        for (std::size_t p = 0; p < 4; ++p) info["provisioners"].push_back(numbered_provisioner(1000 + p));
      if (i == 8)  // nearly as many as fit one argument
        for (std::size_t p = 0; p < 300; ++p) info["provisioners"].push_back(numbered_provisioner(2000 + p));
      ASSERT_TRUE(call(*session, "insert_operator", {{"operator", contract(i)}, {"info", info}}).ok());
    }
    for (std::size_t p = 0; p < 4; ++p) assigned.push_back(numbered_provisioner(1000 + p));
    for (std::size_t i = 0; i < kProvisioners; ++i) {
      ASSERT_TRUE(
          call(*session, "insert_provisioner", {{"operator", contract(7)}, {"provisioner", numbered_provisioner(i)}})
              .ok());
      assigned.push_back(numbered_provisioner(i));
    }
    for (std::size_t i : {3u, 10u, 1001u, 349u}) {
      ASSERT_TRUE(
          call(*session, "delete_provisioner", {{"operator", contract(7)}, {"provisioner", numbered_provisioner(i)}})
              .ok());
      auto at = std::find(assigned.begin(), assigned.end(), Json(numbered_provisioner(i)));
      *at = assigned.back();  // swap-removal
      assigned.pop_back();
    }
    std::vector<Json> descending = assigned;  // liquidations, the last first
    std::sort(descending.rbegin(), descending.rend());
    for (const Json& provisioner : descending)
      ASSERT_TRUE(call(*session, "insert_liquidation", {{"provisioner", provisioner}, {"block_height", 5}}).ok());
    ASSERT_FALSE(call(*session, "provisioners_of", contract(7), "none").ok());  // the case at hand
  }
  ToolRun json = run_tool({"--state", path, "--json", "state"});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json state = Json::parse(json.out);
  std::vector<Json> accounts, liquidated;
  for (const Json& entry : state["operators"]) accounts.push_back(entry["operator"]);
  for (const Json& entry : state["liquidations"]) liquidated.push_back(entry["provisioner"]);
  std::vector<Json> by_key = accounts;
  std::sort(by_key.begin(), by_key.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(accounts.size(), kOperators);
  EXPECT_TRUE(accounts == by_key) << "operators not in the module's order";
  EXPECT_TRUE(std::is_sorted(liquidated.begin(), liquidated.end())) << "liquidations not in the module's order";
  EXPECT_EQ(liquidated.size(), assigned.size());
  ASSERT_EQ(state["operators"][6]["operator"], contract(7));
  EXPECT_TRUE(state["operators"][6]["provisioners"].get<std::vector<Json>>() == assigned)
      << "provisioners not in the module's order";
  for (const Json& note : state["notes"])
    EXPECT_EQ(note.get<std::string>().find("NOT the module's order"), std::string::npos) << note;

  // For people, a list of hundreds is its first items and a count, on every line.
  for (std::vector<std::string> command :
       {std::vector<std::string>{"events", "--topic", "operator_lifecycle", "--tail", "1"},
        {"query", "provisioners_of",
         R"({"contract": "0000000000000000000000000000000000000000000000000000000000000008"})"},
        {"log", "--tail", "3"}}) {
    command.insert(command.begin(), {"--state", path});
    ToolRun run = run_tool(command);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 400u) << command[2] << ": " << line;
  }
  // Deleting operator 8 announces its record with its 300 provisioners.
  ToolRun deleted = run_tool({"--state", path, "call", "delete_operator", contract(8).dump()});
  ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_NE(deleted.out.find("\u2026 and 297 more"), std::string::npos) << deleted.out;
  std::istringstream lines(deleted.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 400u) << line;
}

}  // namespace
}  // namespace tarvik::tool::testing
