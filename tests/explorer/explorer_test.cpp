// The explorer's answers on a state built call by call: lists and filters agree with what the
// tool's own commands print (the same forms, the same selection), the provisioner lists follow
// the module through swap-removals and deletions, commits and restores by other processes are
// followed, the state is never written, and bad requests are refused with their reason.
#include <httplib.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox/explorer/explorer.hpp"
#include "sandbox/explorer/server.hpp"
#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/state_summary.hpp"
#include "sandbox/tool/store.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::explorer {
namespace {

using tool::testing::call;
using tool::testing::external;
using tool::testing::provisioner;
using tool::testing::run_tool;
using tool::testing::TempDir;
using tool::testing::ToolRun;

// Builds the `info` argument of insert_operator. Only the provisioners and the two capacity
// figures vary; the rest is fixed, so rows of two operators differ just where the tests look. The
// provisioners keep the order given, which the swap-removal checks start from.
Json info_with(const std::vector<std::string>& provisioners, std::uint64_t current, std::uint64_t maximum) {
  return {{"capacity", {{"current", current}, {"maximum", maximum}}},
          {"performance_fee_rate", {{"numerator", 1}, {"denominator", 20}}},
          {"sync_data", {{"first", 0}, {"second", 0}}},
          {"provisioners", provisioners},
          {"constraint", 0}};
}

// One state file serves the whole suite: SetUpTestSuite fills it once, and each test opens its own
// Explorer on it. Calls made by one test therefore stay in the log for the next ones. Tests that
// change the active stake must bring it back to 1005, which others expect, and a fixed number of
// calls holds only for a test that runs before those that add some.
class ExplorerTest : public ::testing::Test {
 protected:
  // A history with every kind of change: operators with initial provisioners, inserts and
  // swap-removals, a deleted operator, liquidations, pool values, aborted calls, a hub name.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    state_ = dir_->path("state.db");
    auto session = tool::testing::fresh_session(state_);
    ASSERT_TRUE(session);
    // Makes one call as the given caller and requires success, so a broken step ends the lambda
    // with its name and argument shown. The default caller is the pool; calls that should be
    // refused are made without it, further down.
    auto ok = [&](const std::string& name, const Json& argument, const std::string& as = "pool") {
      ASSERT_TRUE(call(*session, name, argument, as).ok()) << name << " " << argument.dump();
    };
    // Operator a starts with the list [1, 2, 3] and 10 of 100 used. The steps below rearrange this
    // list, while b starts empty and c is there to be deleted.
    ok("insert_operator", {{"operator", external('a')},
                           {"info", info_with({provisioner('1'), provisioner('2'), provisioner('3')}, 10, 100)}});
    ok("insert_operator", {{"operator", external('b')}, {"info", info_with({}, 90, 100)}});
    ok("insert_operator", {{"operator", external('c')}, {"info", info_with({provisioner('9')}, 0, 50)}});
    ok("insert_provisioner", {{"operator", external('a')}, {"provisioner", provisioner('4')}});
    ok("insert_provisioner", {{"operator", external('b')}, {"provisioner", provisioner('5')}});
    // The list is [1, 2, 3, 4] here. Removing 2 moves the last entry into its place, which gives
    // [1, 4, 3] and not [1, 3, 4]: an explorer that merely erased the entry would show the wrong
    // order.
    ok("delete_provisioner", {{"operator", external('a')}, {"provisioner", provisioner('2')}});  // [1, 4, 3]
    ok("insert_provisioner", {{"operator", external('a')}, {"provisioner", provisioner('6')}});  // [1, 4, 3, 6]
    // Removing the last entry is the other case of a swap-removal: nothing moves, and the list is
    // [1, 4, 3] again.
    ok("delete_provisioner", {{"operator", external('a')}, {"provisioner", provisioner('6')}});  // the last one
    // Two liquidations are entered and the one of 5 is taken back, so a single one remains:
    // provisioner 3 at block height 77.
    ok("insert_liquidation", {{"provisioner", provisioner('3')}, {"block_height", 77}});
    ok("insert_liquidation", {{"provisioner", provisioner('5')}, {"block_height", 78}});
    ok("delete_liquidation", provisioner('5'));
    // c goes together with its provisioner 9, which leaves a and b as the only operators.
    ok("delete_operator", external('c'));
    ok("set_active_stake", 1000);
    // Takes b from 90 to 95 of 100, the figure the operator tests read.
    ok("increase_current_capacity_of", {{"operator", external('b')}, {"value", 5}});
    // Takes the active stake from 1000 to 1005. It is also a successful call made as the entry,
    // which the filter on `outcome` and `as` can select.
    ok("increase_active_stake", 5, "entry");
    // Two calls that must abort: a caller that may not set the stake, and an operator d that was
    // never inserted. They change no value but stay in the log, where the filters for aborted
    // calls and for the account 7 find them.
    EXPECT_FALSE(call(*session, "set_active_stake", 1, "external").ok());
    EXPECT_FALSE(
        call(*session, "insert_provisioner", {{"operator", external('d')}, {"provisioner", provisioner('7')}}).ok());
    ok("set_manager", external('a'));
    // The session is closed before the tool opens the same state to write the hub name.
    session.reset();
    ASSERT_EQ(run_tool({"--state", state_, "hub", "lender", "$hub"}).status, 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    std::string error;
    // Opened anew for each test, so nothing an explorer has already read carries over from one
    // test to another.
    explorer_ = Explorer::open({state_, "", ""}, error);
    ASSERT_TRUE(explorer_) << error;
  }

  // Every row of a list answer, page by page (pages of `size`).
  static Json all_rows(const std::function<Answer(const Params&)>& ask, Params params, const char* key,
                       std::size_t size = 3) {
    // Collects a paged answer into one array, so that it can be compared with the tool's unpaged
    // output. The small default page makes even this short history span several pages.
    Json rows = Json::array();
    params.emplace("size", std::to_string(size));
    for (std::size_t offset = 0;; offset += size) {
      Params paged = params;
      paged.emplace("offset", std::to_string(offset));
      Answer answer = ask(paged);
      EXPECT_EQ(answer.status, 200) << answer.json.dump();
      // An error answer has neither the rows nor `matching`, so the walk ends here with what it
      // has. The failure is already recorded above; an ASSERT is not possible in a function that
      // returns a value.
      if (answer.status != 200) return rows;
      for (const Json& row : answer.json[key]) rows.push_back(row);
      // `matching` counts the whole selection, not the page. With 7 matches and pages of 3 the
      // offsets are 0, 3 and 6, and 6 + 3 >= 7 ends the walk; with 6 matches it ends after offset
      // 3, without asking for an empty page. No match at all ends it after the first answer.
      if (offset + size >= answer.json["matching"].get<std::size_t>()) return rows;
    }
  }

  // Runs a command of the tool on the shared state and gives its JSON, the reference the
  // explorer's answers are held against.
  static Json tool_json(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state_, "--json"});
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // Parsing without exceptions: output that is no JSON becomes a discarded value, so the
    // comparison in the test fails instead of the test being thrown out of.
    return Json::parse(run.out, nullptr, false);
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object; the state
  // file lives in this directory for as long as the suite runs.
  static TempDir* dir_;
  static std::string state_;
  std::unique_ptr<Explorer> explorer_;
};

TempDir* ExplorerTest::dir_ = nullptr;
std::string ExplorerTest::state_;

// Each row: the filter as query parameters; the tool's options are the same names.
const std::vector<Params> kFilters = {
    {},
    {{"topic", "operator_update"}},
    {{"attribute", "provisioners"}},
    {{"attribute", "inserted"}},  // a lifecycle kind
    {{"export", "insert_provisioner"}, {"export", "delete_provisioner"}},
    {{"outcome", "aborted"}},
    {{"outcome", "ok"}, {"as", "entry"}},
    {{"account", R"({"external": ")" + std::string(386, 'a') + "\"}"}},
    {{"account", std::string(386, '5')}},  // a provisioner's key
    {{"account", std::string(386, '7')}},  // only named in an aborted call's argument
    {{"calls", "5..9"}},
    {{"calls", "..4"}, {"topic", "operator_lifecycle"}},
    {{"limit", "4"}},
    {{"tail", "3"}},
    {{"limit", "6"}, {"tail", "2"}},
    {{"topic", "provisioner_update"}, {"attribute", "liquidation_block_height"}},
    {{"topic", "runtime_update"}, {"export", "set_active_stake"}},
};

// Names a filter in a failure message. Values are cut to 24 characters, since a provisioner's key
// alone has 386.
std::string shown(const Params& params) {
  std::string out;
  for (const auto& [key, value] : params) out += key + "=" + value.substr(0, 24) + " ";
  return out;
}

// Turns query parameters into command line options: {"tail", "3"} becomes `--tail 3`. A parameter
// given twice, such as `export`, becomes an option given twice.
std::vector<std::string> options_of(const Params& params) {
  std::vector<std::string> args;
  for (const auto& [key, value] : params) args.insert(args.end(), {"--" + key, value});
  return args;
}

// Each filter is put to the explorer and to the tool, and the two arrays must be equal as a whole:
// the same rows, in the same order, with the same fields. As the explorer's rows come in pages of
// 3, this also shows that `limit` and `tail` bound the selection and not the page: `limit` 4 takes
// two pages.
TEST_F(ExplorerTest, EventsAndCallsAreWhatTheToolSelectsInItsForms) {
  for (const Params& filter : kFilters) {
    SCOPED_TRACE(shown(filter));
    Params oldest = filter;
    // The explorer lists the newest first unless told otherwise, while the tool's output begins
    // with the oldest.
    oldest.emplace("order", "oldest");
    std::vector<std::string> events = options_of(filter), log = options_of(filter);
    events.insert(events.begin(), "events");
    log.insert(log.begin(), "log");
    EXPECT_EQ(all_rows([&](const Params& p) { return explorer_->events(p); }, oldest, "events"), tool_json(events));
    EXPECT_EQ(all_rows([&](const Params& p) { return explorer_->log(p); }, oldest, "log"), tool_json(log));
  }
  // The operator and provisioner criteria of `events`.
  for (const Params& filter :
       {Params{{"operator", R"({"external": ")" + std::string(386, 'a') + "\"}"}},
        Params{{"provisioner", std::string(386, '9')}}, Params{{"provisioner", std::string(386, '3')}}}) {
    // Only `events` is asked here, because `log` refuses a criterion such as `provisioner`. The
    // two provisioners differ in kind: 9 went with the deleted c, 3 is still listed under a.
    SCOPED_TRACE(shown(filter));
    Params oldest = filter;
    oldest.emplace("order", "oldest");
    std::vector<std::string> events = options_of(filter);
    events.insert(events.begin(), "events");
    EXPECT_EQ(all_rows([&](const Params& p) { return explorer_->events(p); }, oldest, "events"), tool_json(events));
  }
}

// `tail` picks the last 7 calls whichever way they are listed; the order only turns the listing
// round. If it were applied after the reversal, the oldest 7 would come out instead.
TEST_F(ExplorerTest, NewestFirstIsTheSameSelectionBackwards) {
  Json oldest =
      all_rows([&](const Params& p) { return explorer_->log(p); }, {{"order", "oldest"}, {"tail", "7"}}, "log");
  // Pages of 2 here against pages of 3 above, so the page borders fall at different rows (2+2+2+1
  // against 3+3+1) and a row lost or repeated at a border would show.
  Json newest = all_rows([&](const Params& p) { return explorer_->log(p); }, {{"tail", "7"}}, "log", 2);
  // Rules out that two empty or short lists pass as equal.
  ASSERT_EQ(oldest.size(), 7u);
  std::reverse(newest.begin(), newest.end());
  EXPECT_EQ(newest, oldest);
}

// The module itself is asked for the lists, through a session of the tool, and the explorer must
// give the same keys in the same order.
TEST_F(ExplorerTest, ProvisionerListsAreTheModulesInItsOrder) {
  std::string error;
  auto session = tool::Session::open(state_, false, error);
  ASSERT_TRUE(session) << error;
  for (char fill : {'a', 'b'}) {
    const Json account = external(fill);
    const Json expected = *tool::ask(*session, "provisioners_of", account);
    // Pages of 2 split a's three provisioners, so the order must also hold across a page border.
    Json listed = all_rows([&](const Params& p) { return explorer_->operator_provisioners(p); },
                           {{"account", account.dump()}}, "provisioners", 2);
    Json keys = Json::array();
    for (const Json& row : listed) {
      keys.push_back(row["provisioner"]);
      EXPECT_EQ(row["operator_of"], account);  // confirmed by the module
      EXPECT_EQ(row["listed_under"], account);
    }
    // Arrays compare by position, so a list sorted by key fails: a must give 1, 4, 3.
    EXPECT_EQ(keys, expected) << fill;
  }
  // Position 2 of [1, 4, 3] is provisioner 3, the one whose liquidation at height 77 was left
  // standing.
  EXPECT_EQ(explorer_->operator_provisioners({{"account", external('a').dump()}})
                .json["provisioners"][2]["liquidation_block_height"],
            77);
  // The deleted operator took its provisioner with it.
  EXPECT_EQ(explorer_->operator_record({{"account", external('c').dump()}}).status, 404);
  // Provisioner 9 was only ever under c, so no operator may be named for it now.
  EXPECT_EQ(explorer_->provisioners({{"prefix", std::string(386, '9')}}).json["provisioners"][0]["operator_of"],
            nullptr);
}

TEST_F(ExplorerTest, OperatorsAreSortedFilteredAndCounted) {
  Answer answer = explorer_->operators({{"sort", "used"}, {"order", "desc"}});
  ASSERT_EQ(answer.status, 200) << answer.json.dump();
  const Json& rows = answer.json["operators"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["operator"], external('b'));  // 95 of 100 before 10 of 100
  EXPECT_EQ(rows[0]["capacity"], Json::parse(R"({"current": 95, "maximum": 100})"));
  // b was created without provisioners and got only 5; a has 1, 4 and 3.
  EXPECT_EQ(rows[0]["provisioner_count"], 1);
  EXPECT_EQ(rows[1]["provisioner_count"], 3);
  // The record is the one `state --json` gives.
  Json state = tool_json({"state"});
  Json record = state["operators"][0];
  // An operator's row in the explorer has a count in place of the list, which is served by pages
  // of its own. The remaining fields are compared one way only, so the row may hold more than the
  // tool's record.
  record.erase("provisioners");
  // A part of the account's key is enough for the filter: 20 digits of the 386.
  Json shown = explorer_->operators({{"filter", std::string(20, 'a')}}).json["operators"][0];
  EXPECT_EQ(shown["operator"], external('a'));
  for (const auto& [key, value] : record.items()) EXPECT_EQ(shown[key], value) << key;
  EXPECT_EQ(explorer_->operators({{"filter", "ffff"}}).json["matching"], 0);
  Json overview = explorer_->overview().json;
  EXPECT_EQ(overview["pool"]["active_stake"], 1005);
  // The provisioners are a's 1, 4 and 3 and b's 5; the liquidation is the one of 3; the aborted
  // calls are the two refused during the setup. The numbers of calls and events cover the whole
  // log, so this must run before the tests that add calls to the shared state.
  EXPECT_EQ(overview["counts"], Json::parse(R"({"operators": 2, "provisioners": 4, "liquidations": 1, "calls": 20,
                                                "aborted_calls": 2, "events": 16})"));
}

TEST_F(ExplorerTest, ProvisionersAreFoundByKeyPrefix) {
  std::size_t seen = 0;
  // The empty prefix matches all four provisioners, and a whole key matches itself. 2 was removed
  // from a's list and is no longer found. Capital hex digits are a valid request that here finds
  // nothing, unlike the `12z` refused further down.
  for (const auto& [prefix, expected] : std::vector<std::pair<std::string, std::size_t>>{
           {"", 4}, {"1", 1}, {"11111", 1}, {"4", 1}, {"2", 0}, {std::string(386, '5'), 1}, {"ABC", 0}}) {
    Answer answer = explorer_->provisioners({{"prefix", prefix}});
    ASSERT_EQ(answer.status, 200) << prefix;
    EXPECT_EQ(answer.json["matching"], expected) << prefix;
    seen += answer.json["provisioners"].size();
  }
  // 4 + 1 + 1 + 1 + 0 + 1 + 0 rows: each answer held as many rows as it said it matched, all of
  // them on its first page.
  EXPECT_EQ(seen, 8u);
}

TEST_F(ExplorerTest, ACallShowsTheTraceTheToolPrintedAndItsEvents) {
  // The tool's own JSON of this call is the reference. Its call number is taken from there, as the
  // number depends on the tests that ran before.
  ToolRun run = run_tool({"--state", state_, "--json", "call", "set_active_stake", "31", "--trace"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json record = Json::parse(run.out);
  Answer answer = explorer_->call({{"call", std::to_string(record["call"].get<int>())}});
  ASSERT_EQ(answer.status, 200) << answer.json.dump();
  EXPECT_EQ(answer.json["trace"], record["trace"]);
  ASSERT_EQ(answer.json["events"].size(), 1u);
  EXPECT_EQ(answer.json["events"][0]["change"]["new"], 31);
  EXPECT_EQ(answer.json["gas"], record["gas"]);
  // An aborted call keeps its trace too, with the panic.
  Json aborted = explorer_->log({{"outcome", "panic"}, {"size", "1"}}).json["log"][0];
  // The log gives the newest first, so a page of one row is the latest panic. Its trace must carry
  // the same message as its row in the log.
  Json trace = explorer_->call({{"call", std::to_string(aborted["call"].get<int>())}}).json["trace"];
  EXPECT_EQ(trace["outcome"], "panic");
  EXPECT_EQ(trace["message"], aborted["message"]);
  // Puts the stake back to the value the later tests read.
  ASSERT_EQ(run_tool({"--state", state_, "call", "set_active_stake", "1005"}).status, 0);
}

// One explorer stays open throughout while the tool changes the state behind it. Each answer after
// a change must be the new one, without the explorer being opened again.
TEST_F(ExplorerTest, FollowsCommitsAndRestoresOfOtherProcesses) {
  const std::int64_t before = explorer_->version().json["revision"];
  // Saved while the stake is 1005, so the restore at the end also undoes the two calls below.
  ASSERT_EQ(run_tool({"--state", state_, "snapshot", "save", "before"}).status, 0);
  ASSERT_EQ(run_tool({"--state", state_, "call", "set_active_stake", "4242"}).status, 0);
  Json version = explorer_->version().json;
  EXPECT_GT(version["revision"].get<std::int64_t>(), before);
  EXPECT_EQ(explorer_->overview().json["pool"]["active_stake"], 4242);
  Json newest = explorer_->events({{"size", "1"}}).json["events"][0];
  EXPECT_EQ(newest["change"]["new"], 4242);
  // The operators' rows follow a change of one of them (and keep the others).
  auto capacity_of = [&](char fill) {
    // The answer needs a name: the loop runs over a reference into its JSON, which a temporary
    // would take with it before the first row.
    const Answer answer = explorer_->operators({});
    for (const Json& row : answer.json["operators"])
      if (row["operator"] == external(fill)) return row["capacity"];
    // Null for an operator that is not listed, which equals none of the capacities expected below.
    return Json();
  };
  EXPECT_EQ(capacity_of('b'), Json::parse(R"({"current": 95, "maximum": 100})"));
  ASSERT_EQ(run_tool({"--state", state_, "call", "set_current_capacity_of",
                      Json{{"operator", external('b')}, {"value", 7}}.dump()})
                .status,
            0);
  // Only the current capacity of b was set; its maximum and a's row must come through unchanged.
  EXPECT_EQ(capacity_of('b'), Json::parse(R"({"current": 7, "maximum": 100})"));
  EXPECT_EQ(capacity_of('a'), Json::parse(R"({"current": 10, "maximum": 100})"));
  // A restore takes the log back: the index is read anew, and calls after it numbered on.
  ASSERT_EQ(run_tool({"--state", state_, "snapshot", "restore", "before"}).status, 0);
  EXPECT_EQ(explorer_->overview().json["pool"]["active_stake"], 1005);
  // Before the restore the newest event was that of b's capacity. An index that only ever appended
  // would still show it; the tool's last event is the measure.
  EXPECT_EQ(explorer_->events({{"size", "1"}}).json["events"][0], tool_json({"events", "--tail", "1"})[0]);
  EXPECT_EQ(explorer_->version().json["calls"], tool_json({"log"}).size());
  ASSERT_EQ(run_tool({"--state", state_, "snapshot", "delete", "before"}).status, 0);
}

// Reads a file whole, in binary mode, so that two readings can be compared byte by byte. A file
// that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST_F(ExplorerTest, NeverWritesTheState) {
  // The state is two files, the database and the image beside it, and both must keep their bytes.
  const std::string db = file_bytes(state_), image = file_bytes(tool::Store::image_path(state_));
  // The time is compared as well, since a rewrite with the same bytes would not show in the
  // contents.
  const auto written = std::filesystem::last_write_time(state_);
  const std::string account = external('a').dump();
  // All ten answers are made while this list is built, before the first status is checked. The
  // profile is among them because it executes a call that would set the stake to 8.
  for (const Answer& answer :
       {explorer_->overview(), explorer_->operators({}), explorer_->operator_record({{"account", account}}),
        explorer_->operator_provisioners({{"account", account}}), explorer_->provisioners({{"prefix", "1"}}),
        explorer_->events({}), explorer_->log({}), explorer_->call({{"call", "3"}}), explorer_->gas({}),
        explorer_->profile({{"export", "set_active_stake"}, {"argument", "8"}})})
    EXPECT_EQ(answer.status, 200) << answer.json.dump();
  EXPECT_EQ(file_bytes(state_), db);
  EXPECT_EQ(file_bytes(tool::Store::image_path(state_)), image);
  EXPECT_EQ(std::filesystem::last_write_time(state_), written);
  // The dry run of the profile changed nothing the module answers either.
  EXPECT_EQ(explorer_->overview().json["pool"]["active_stake"], 1005);
}

TEST_F(ExplorerTest, AFlameGraphNamesTheFunctionsOfTheCall) {
  Answer answer = explorer_->profile({{"export", "set_active_stake"}, {"argument", "8"}, {"as", "pool"}});
  ASSERT_EQ(answer.status, 200) << answer.json.dump();
  EXPECT_EQ(answer.json["outcome"], "ok");
  EXPECT_GT(answer.json["gas"].get<std::uint64_t>(), 0u);
  EXPECT_NE(answer.json["svg"].get<std::string>().find("<svg"), std::string::npos);
  EXPECT_NE(answer.json["svg"].get<std::string>().find("set_active_stake"), std::string::npos);
  // `self` is what a function spent without its callees, so the sum over the functions is the gas
  // of the call. Figures that include callees would count nested calls more than once.
  std::uint64_t self = 0;
  for (const Json& f : answer.json["functions"]) self += f["self"].get<std::uint64_t>();
  EXPECT_EQ(self, answer.json["gas"]);  // every unit of gas goes to one function
}

// The fixture's explorer is opened without the snapshot file, so this test opens a second one with
// it. The first must then answer a null diff, the second the diff the tool computes.
TEST_F(ExplorerTest, GasPerExportIsTheToolsWithTheSnapshotDiff) {
  std::string error;
  auto with_snapshot = Explorer::open({state_, TARVIK_EXAMPLES_DIR "/gas-snapshot.json", ""}, error);
  ASSERT_TRUE(with_snapshot) << error;
  Answer answer = with_snapshot->gas({});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json["exports"], tool_json({"gas"}));
  Json diff = tool_json({"gas", "--diff", TARVIK_EXAMPLES_DIR "/gas-snapshot.json", state_});
  EXPECT_EQ(answer.json["diff"], diff);
  EXPECT_TRUE(explorer_->gas({}).json["diff"].is_null());
}

// A request that is malformed or names something unknown gets 400; one that is well formed but
// asks for a call that is not there gets 404.
TEST_F(ExplorerTest, RefusesBadRequestsWithTheirReason) {
  struct Case {
    // A function and not an answer, so that each request is made in the loop below, next to its
    // checks.
    std::function<Answer()> ask;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { return explorer_->events({{"topic", "runtime_updates"}}); }, 400, "did you mean \"runtime_update\""},
      {[&] { return explorer_->events({{"outcome", "fine"}}); }, 400, "unknown outcome"},
      {[&] { return explorer_->events({{"calls", "9..5"}}); }, 400, "a range such as 5..9"},
      {[&] { return explorer_->events({{"operator", "{\"external\": \"ab\"}"}}); }, 400, "operator"},
      {[&] { return explorer_->log({{"export", "set_stake"}}); }, 400, "unknown export"},
      {[&] { return explorer_->log({{"offset", "-1"}}); }, 400, "offset"},
      {[&] { return explorer_->log({{"size", "0"}}); }, 400, "size"},
      {[&] { return explorer_->log({{"colour", "red"}}); }, 400, "unknown parameter"},
      {[&] { return explorer_->log({{"provisioner", std::string(386, '1')}}); }, 400, "filters of `tarvik log`"},
      {[&] { return explorer_->operators({{"sort", "maximun"}}); }, 400, "did you mean \"maximum\""},
      {[&] { return explorer_->operator_record({{"account", "not json"}}); }, 400, "account"},
      {[&] { return explorer_->operator_record({}); }, 400, "missing"},
      {[&] { return explorer_->provisioners({{"prefix", "12z"}}); }, 400, "hex digits"},
      {[&] { return explorer_->call({{"call", "0"}}); }, 400, "call number"},
      {[&] { return explorer_->call({{"call", "999"}}); }, 404, "no call #999"},
      {[&] { return explorer_->profile({{"export", "set_active_stake"}}); }, 400, "missing"},
      {[&] { return explorer_->profile({{"export", "set_active_stake"}, {"argument", "-3"}}); }, 400, "argument"},
      {[&] { return explorer_->profile({{"export", "active_stake"}, {"as", "nobody"}}); }, 400, "as"},
  };
  for (const Case& c : cases) {
    Answer answer = c.ask();
    EXPECT_EQ(answer.status, c.status) << c.message << ": " << answer.json.dump();
    // The message need only be a part of the error. An answer without an `error` field counts as
    // an empty text, so it fails here with its JSON shown instead of throwing.
    EXPECT_NE(answer.json.value("error", "").find(c.message), std::string::npos) << answer.json.dump();
  }
}

TEST_F(ExplorerTest, ServesOnlyReadsToItsOwnAddress) {
  ExplorerServer server(*explorer_);
  std::string error;
  // Port 0 lets the system choose a free one, so that test runs side by side do not collide;
  // server.port() tells which. Binding before the thread starts means the port is known when the
  // client is made.
  ASSERT_TRUE(server.bind("127.0.0.1", 0, error)) << error;
  // run() occupies its thread until stop() is called, hence a thread of its own.
  std::thread serving([&] { server.run(); });
  httplib::Client client("127.0.0.1", server.port());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/explorer.js\""), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  auto overview = client.Get("/api/overview");
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->status, 200);
  EXPECT_EQ(Json::parse(overview->body)["pool"]["active_stake"], 1005);
  EXPECT_EQ(Json::parse(client.Get("/api/log?size=1")->body)["log"].size(), 1u);
  // These paths do answer a GET: it is the method that is refused, with 405 and not 404.
  EXPECT_EQ(client.Post("/api/overview", "", "application/json")->status, 405);
  EXPECT_EQ(client.Put("/api/log", "", "application/json")->status, 405);
  EXPECT_EQ(client.Delete("/api/call?call=1")->status, 405);
  EXPECT_EQ(client.Get("/nothing/here")->status, 404);
  // The server looks at the Host header and not only at the address it is bound to. A foreign name
  // that is made to resolve to this machine, as in DNS rebinding, gets 403, while localhost with
  // the server's port is accepted.
  EXPECT_EQ(client.Get("/api/overview", {{"Host", "rebound.example:80"}})->status, 403);
  EXPECT_EQ(client.Get("/api/overview", {{"Host", "localhost:" + std::to_string(server.port())}})->status, 200);
  // Stop first, then join: the thread uses the server by reference, so it must have ended before
  // the server is destroyed.
  server.stop();
  serving.join();
}

// Only the registry's events change what the explorer shows of the registry: another contract
// may emit the registry's topic with the registry's very bytes, and is shown as itself.
TEST(ExplorerSources, AnotherContractsEventUnderTheRegistrysTopicChangesNothing) {
  // A state of its own, since a second contract is deployed here and the registry must end up
  // without operators.
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_EQ(run_tool({"--state", state, "deploy", "--contract", std::string("mimic=") + TARVIK_MIMIC_MODULE}).status,
            0);
  const Json info = info_with({provisioner('9')}, 0, 50);
  ASSERT_EQ(
      run_tool({"--state", state, "call", "insert_operator", Json{{"operator", external('c')}, {"info", info}}.dump()})
          .status,
      0);
  // After this the registry holds no operator, so any that the explorer lists later can only come
  // from the mimic's event.
  ASSERT_EQ(run_tool({"--state", state, "call", "delete_operator", external('c').dump()}).status, 0);
  std::string payload;
  {
    // The store is opened in a scope of its own, so it is closed again before the tool writes to
    // the same state.
    std::string error;
    auto store = tool::Store::open(state, tool::Store::Mode::ReadOnly, error);
    ASSERT_TRUE(store) << error;
    std::vector<tool::EventRow> rows;
    ASSERT_TRUE(store->events(rows));
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows[0].topic, "operator_lifecycle");  // c inserted, with provisioner 9
    payload = sandbox::to_hex(rows[0].payload.data(), rows[0].payload.size());
  }
  // The mimic emits the bytes that announced c and its provisioner 9. Taken for the registry's,
  // they would bring both back after their deletion.
  ToolRun mimicked = run_tool({"--state", state, "call", "mimic", "--to", "mimic", "--hex", payload});
  ASSERT_EQ(mimicked.status, 0) << mimicked.err;

  std::string error;
  auto explorer = Explorer::open({state, "", ""}, error);
  ASSERT_TRUE(explorer) << error;
  EXPECT_EQ(explorer->operators({}).json["matching"], 0) << explorer->operators({}).json.dump();
  EXPECT_EQ(explorer->provisioners({}).json["matching"], 0);
  const Json events = explorer->events({{"topic", "operator_lifecycle"}}).json["events"];
  // Three events share the topic: c inserted and c deleted, by the registry, and the one of the
  // mimic.
  ASSERT_EQ(events.size(), 3u) << events.dump();
  std::vector<Json> mimicked_events;
  for (const Json& event : events)
    if (event["source"] == "mimic") mimicked_events.push_back(event);
  ASSERT_EQ(mimicked_events.size(), 1u) << events.dump();
  // The event is shown as raw bytes, without the fields decoded for the registry's events,
  // although its bytes would decode.
  EXPECT_EQ(mimicked_events[0]["payload_hex"], payload);
  EXPECT_FALSE(mimicked_events[0].contains("operator"));
  // Filters by account see only what the registry said of c.
  EXPECT_EQ(explorer->events({{"account", external('c').dump()}}).json["matching"], 2);
}

// Reads the format number straight from the database, past the tool's own code, and read-only, so
// that looking cannot bring the state to a newer format. Empty if the file does not open or has no
// such row.
std::string schema_of(const std::string& state) {
  sqlite3* db = nullptr;
  std::string version;
  if (sqlite3_open_v2(state.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'schema'", -1, &select, nullptr);
    // The text belongs to the statement and is gone once that is finalized, so it is copied into
    // the string first.
    if (sqlite3_step(select) == SQLITE_ROW) version = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
    sqlite3_finalize(select);
  }
  // Also reached when opening failed, as SQLite may hand out a handle that needs closing even
  // then.
  sqlite3_close(db);
  return version;
}

// States of the format before keep each trace in a table of its own as the MessagePack of its
// JSON (without the argument, each event of a call that succeeded by its number): read as they
// are, and a writer takes the state to the current format, the old traces still read.
TEST(ExplorerTraces, TracesOfTheFormatBeforeStillRead) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_EQ(run_tool({"--state", state, "deploy"}).status, 0);
  ToolRun run = run_tool({"--state", state, "--json", "call", "set_active_stake", "31", "--trace"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json record = Json::parse(run.out);
  const std::string seq = std::to_string(record["call"].get<int>());
  // Turns the trace just recorded into its older form: the argument goes, and the event in the
  // last step is replaced by its number, 0, as the call emitted a single one. The check of the
  // last step makes sure that it is the emit step being rewritten.
  Json older = record["trace"];
  older.erase("argument");
  ASSERT_EQ(older["steps"].back()["service"], "emit");
  older["steps"].back().erase("event");
  older["steps"].back()["event_index"] = 0;
  const std::vector<std::uint8_t> packed = Json::to_msgpack(older);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* update = nullptr;
  // The parameters are numbered against the order of the columns: ?2, the call's number, goes
  // first and ?1, the packed trace, second.
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO traces VALUES(?2, ?1)", -1, &update, nullptr), SQLITE_OK);
  sqlite3_bind_blob(update, 1, packed.data(), static_cast<int>(packed.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(update, 2, record["call"].get<int>());
  EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
  sqlite3_finalize(update);
  EXPECT_EQ(sqlite3_changes(db), 1);
  // Without the column of the current format the trace can only come from the table filled above,
  // and the number makes readers treat the state as the older format.
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE calls DROP COLUMN trace; UPDATE meta SET value = '4' WHERE key = 'schema'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the explorer and the tool open the file.
  sqlite3_close(db);

  auto trace_of_call = [&] {
    // Opens a new explorer each time, so the trace is read from the file as it is at that moment,
    // before and after the format changes.
    std::string error;
    auto explorer = Explorer::open({state, "", ""}, error);
    EXPECT_TRUE(explorer) << error;
    return explorer ? explorer->call({{"call", seq}}).json["trace"] : Json();
  };
  // Equal to the full trace, not to the shortened one that was stored: the reader has to fill in
  // the argument and the event again from the rest of the state.
  EXPECT_EQ(trace_of_call(), record["trace"]);
  EXPECT_EQ(schema_of(state), "4");  // a reader leaves it as it is
  // The first write since the state was set back. It takes the format from 4 to 6, after which the
  // old trace must read the same as before.
  ToolRun next = run_tool({"--state", state, "--json", "call", "set_active_stake", "32", "--trace"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(schema_of(state), "6");
  EXPECT_EQ(trace_of_call(), record["trace"]);
  const Json newer = Json::parse(next.out);
  std::string error;
  auto explorer = Explorer::open({state, "", ""}, error);
  ASSERT_TRUE(explorer) << error;
  // The trace written after the change of format must read back too, next to the older one.
  EXPECT_EQ(explorer->call({{"call", std::to_string(newer["call"].get<int>())}}).json["trace"], newer["trace"]);
}

}  // namespace
}  // namespace tarvik::explorer
