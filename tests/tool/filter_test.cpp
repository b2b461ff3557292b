// Filters of `tarvik log` and `tarvik events` on one small history: each row is a filter and
// the call (or event) numbers it must select, in order.
#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

// One seven-call history is built once in SetUpTestSuite and shared by both tests through the
// static directory and state path. numbers() runs the tool on that saved state with --json and
// reduces the output to one numeric field, so each table row compares a filter with an ordered
// list of call or event numbers. The tests run only log and events, so their order doesn't matter.
// Adding, dropping or reordering a setup call shifts the expected numbers in both tables.
class Filters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    state_ = dir_->path("state.db");
    // The session is local, so it is gone before a test runs the tool on the same state file.
    auto session = fresh_session(state_);  // call 1: init
    ASSERT_TRUE(session);
    const Json info = Json::parse(R"({"capacity": {"current": 1, "maximum": 9},
        "performance_fee_rate": {"numerator": 1, "denominator": 2}, "sync_data": {"first": 0, "second": 0},
        "provisioners": [], "constraint": 0})");
    ASSERT_TRUE(call(*session, "set_active_stake", 5).ok());                                             // 2
    // Refused because of its caller, yet it still takes number 3 in the log. It leaves no event,
    // so event numbers fall behind call numbers from here on.
    ASSERT_FALSE(call(*session, "set_active_stake", 6, "external").ok());                                // 3
    ASSERT_TRUE(call(*session, "insert_operator", {{"operator", external('a')}, {"info", info}}).ok());  // 4
    ASSERT_TRUE(call(*session, "insert_provisioner", {{"operator", external('a')}, {"provisioner", provisioner('1')}})
                    .ok());  // 5
    // Operator b is never inserted, so this call panics. That gives the log an abort whose account
    // appears nowhere but in the argument.
    ASSERT_TRUE(call(*session, "set_maximum_capacity_of", {{"operator", external('b')}, {"value", 3}}).outcome !=
                sandbox::Outcome::Ok);                                      // 6
    ASSERT_TRUE(call(*session, "increase_active_stake", 2, "entry").ok());  // 7
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::vector<std::int64_t> numbers(const std::vector<std::string>& args, const char* key) {
    // The global options come first, so args must begin with the command name.
    std::vector<std::string> full = {"--state", state_, "--json"};
    full.insert(full.end(), args.begin(), args.end());
    ToolRun run = run_tool(full);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::int64_t> out;
    // Nothing is sorted here, so the comparison also checks the tool's own order. A failed run
    // that printed no JSON makes the parse throw, which fails the test.
    for (const Json& entry : Json::parse(run.out)) out.push_back(entry[key]);
    return out;
  }
  static TempDir* dir_;
  static std::string state_;
};
TempDir* Filters::dir_ = nullptr;
std::string Filters::state_;

struct FilterCase {
  std::vector<std::string> args;
  std::vector<std::int64_t> expected;
};

TEST_F(Filters, LogSelectsTheCalls) {
  // An external account is 386 hex digits, and --account takes it in the same JSON form as an
  // argument.
  const std::string alice = R"({"external": ")" + std::string(386, 'a') + "\"}";
  const std::string bob = R"({"external": ")" + std::string(386, 'b') + "\"}";
  // Repeated --export options widen the selection, while different filters narrow it together.
  // Call ranges include both ends. --limit and --tail work on what the filters left: the ok calls
  // are 1, 2, 4, 5, 7, so a tail of 2 gives 5, 7. With both, the limit goes first: 1, 2, 3 and
  // then 3. The last row shows that an export name must match whole.
  const FilterCase cases[] = {
      {{"log"}, {1, 2, 3, 4, 5, 6, 7}},
      {{"log", "--export", "set_active_stake"}, {2, 3}},
      {{"log", "--export", "set_active_stake", "--export", "increase_active_stake"}, {2, 3, 7}},
      {{"log", "--outcome", "ok"}, {1, 2, 4, 5, 7}},
      {{"log", "--outcome", "aborted"}, {3, 6}},
      {{"log", "--outcome", "panic", "--export", "set_maximum_capacity_of"}, {6}},
      {{"log", "--as", "entry"}, {7}},
      {{"log", "--topic", "operator_lifecycle"}, {4}},
      {{"log", "--attribute", "provisioners"}, {5}},
      {{"log", "--account", alice}, {4, 5}},
      {{"log", "--account", bob}, {6}},  // named only in an aborted call's argument
      {{"log", "--account", provisioner('1')}, {5}},
      {{"log", "--calls", "3..5"}, {3, 4, 5}},
      {{"log", "--calls", "6.."}, {6, 7}},
      {{"log", "--calls", "..2"}, {1, 2}},
      {{"log", "--calls", "4"}, {4}},
      {{"log", "--limit", "2"}, {1, 2}},
      {{"log", "--tail", "2"}, {6, 7}},
      {{"log", "--outcome", "ok", "--tail", "2"}, {5, 7}},
      {{"log", "--limit", "3", "--tail", "1"}, {3}},
      {{"log", "--export", "active_stake"}, {}},
  };
  for (const FilterCase& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    EXPECT_EQ(numbers(c.args, "call"), c.expected) << shown;
  }
}

TEST_F(Filters, EventsSelectTheEvents) {
  // Events: 1 stake (call 2), 2 lifecycle (4), 3 provisioners of a (5), 4 stake (7).
  const std::string alice = R"({"external": ")" + std::string(386, 'a') + "\"}";
  // Checks the unfiltered count first: if the setup raised another event, every row below would be
  // off.
  std::vector<std::int64_t> all = numbers({"events"}, "event");
  ASSERT_EQ(all.size(), 4u);
  // --export, --as and --calls reach an event through the call that raised it. Calls 5..7 give
  // events 3 and 4, because the aborted call 6 has none.
  const FilterCase cases[] = {
      {{"events", "--topic", "runtime_update"}, {1, 4}},
      {{"events", "--attribute", "active_stake"}, {1, 4}},
      {{"events", "--attribute", "inserted"}, {2}},  // a lifecycle event's kind
      {{"events", "--export", "increase_active_stake"}, {4}},
      {{"events", "--as", "entry"}, {4}},
      {{"events", "--account", alice}, {2, 3}},
      {{"events", "--account", provisioner('1')}, {3}},
      {{"events", "--calls", "5..7"}, {3, 4}},
      {{"events", "--call", "5"}, {3}},
      {{"events", "--tail", "1"}, {4}},
      {{"events", "--topic", "runtime_update", "--limit", "1"}, {1}},
      {{"events", "--topic", "operator_update", "--account", alice}, {3}},
      {{"events", "--outcome", "aborted"}, {}},
  };
  for (const FilterCase& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    EXPECT_EQ(numbers(c.args, "event"), c.expected) << shown;
  }
}

}  // namespace
}  // namespace tarvik::tool::testing
