// Contracts deployed beside the registry and calling it: the documented pool session, faults
// after a successful registry call contained on both engines, refusals and missing exports as
// the calling contract sees them, bad modules refused at deployment, set-up exports, scenarios
// with contracts, and every view of the state naming the contracts.
//
// The pools are wasm written as text: examples/contracts/pool.wat (forwards its argument to
// set_active_stake, aborting on a refusal) and tests/tool/wat/pool.wat (one export per fault).
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

const std::string kExamplePool = TARVIK_EXAMPLE_POOL;
// The tests below deploy this module under several names: pool, relay and faults.
const std::string kTestPool = std::string(TARVIK_TEST_WASM_DIR) + "/pool.wasm";

// Interp has to come first: the fault test records its gas figures on that pass and compares the
// Aot ones with them.
const sandbox::EngineKind kEngines[] = {sandbox::EngineKind::Interp, sandbox::EngineKind::Aot};

// Lowest byte first, the order in which the pool takes a u64: 5 becomes 0500000000000000.
std::string u64_hex(std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return to_hex(bytes, 8);
}

// googletest's fatal assertions need a function returning void, so a bad string is recorded as a
// failure here and the caller goes on with whatever was decoded.
Bytes bytes_of(const std::string& hex) {
  Bytes out;
  Problem problem;
  EXPECT_TRUE(decode_hex_bytes(Json(hex), "hex", out, problem)) << problem.text();
  return out;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string
// rather than an error.
std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// What `tarvik` makes of the same arguments on one engine.
ToolRun tool_on(sandbox::EngineKind engine, std::vector<std::string> args) {
  // The engine option is put in front of the others, ahead of the subcommand.
  args.insert(args.begin(), {"--engine", std::string(sandbox::engine_name(engine))});
  return run_tool(args);
}

// The state's memory and event log (its call log aside): what an aborted call must not change.
std::string memory_and_events(const std::string& path) {
  std::istringstream lines(fingerprint(path));
  std::string out;
  // Aborted calls are still written to the call log, so comparing whole fingerprints across one
  // would find a difference even when nothing else changed.
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("call ")) out += line + "\n";
  return out;
}

// The memory image beside the state, without its header (which holds the key every commit renews).
std::string image_memory(const std::string& path) {
  const std::string image = slurp(Store::image_path(path));
  // A missing image, or one no longer than its 4096-byte header, gives an empty string; the fault
  // test therefore asserts that it has some memory before comparing.
  return image.size() > 4096 ? image.substr(4096) : "";
}

// An in-process session with the test pool deployed as "pool", on one engine.
class PoolSession {
 public:
  explicit PoolSession(sandbox::EngineKind engine, const std::string& path) : path_(path) {
    // The engine is chosen through a static function, not per session, so it has to be set before
    // the session is created and is put back by the destructor.
    Session::use_engine(engine);
    DeployOptions options;
    options.init = hub_id();
    ContractFile pool;
    Problem problem;
    // The order matters: parsing NAME=FILE fills in the path that the read then uses, and && skips
    // the read when the parse failed.
    EXPECT_TRUE(parse_contract_file("pool=" + kTestPool, "test", pool, problem) &&
                read_wasm_file(pool.path, pool.id, "unreadable", pool.module, problem))
        << problem.text();
    options.contracts = {pool};
    std::string error;
    session_ = Session::create(path, module_bytes(), options, error);
    EXPECT_TRUE(session_) << error;
  }
  // Goes back to Interp whichever engine the test chose, so that later tests in the process do not
  // inherit Aot.
  ~PoolSession() { Session::use_engine(sandbox::EngineKind::Interp); }

  // Makes the call as an external caller. session_->call returns true for a call that aborts as
  // well; the failure is in the record's outcome and message, which is what the fault test reads.
  CallRecord pool(const std::string& export_name, const std::string& hex, std::uint64_t gas_limit = 0) {
    CallRequest request{"pool", export_name, nullptr, hex_form(bytes_of(hex)), bytes_of(hex), gas_limit};
    CallRecord record;
    std::string error;
    EXPECT_TRUE(session_->call(*parse_caller("external"), request, record, error)) << error;
    return record;
  }
  // Asks the registry itself, so the answer does not depend on what the pool reports.
  Json active_stake() { return call(*session_, "active_stake", nullptr, "none").result; }
  Session& session() { return *session_; }

 private:
  std::string path_;
  std::unique_ptr<Session> session_;
};

TEST(Callers, ThePoolSessionOfTheReadmeOnBothEngines) {
  // One total per engine, compared after the loop: the same call has to cost the same on both.
  std::uint64_t gas[2] = {};
  for (std::size_t e = 0; e < 2; ++e) {
    const sandbox::EngineKind engine = kEngines[e];
    SCOPED_TRACE(std::string(sandbox::engine_name(engine)));
    // A new state for each engine, so that both meter the call from the same starting point.
    TempDir dir;
    const std::string state = dir.path("state.db");
    ToolRun deployed = tool_on(engine, {"--state", state, "deploy", "--contract", "pool=" + kExamplePool});
    ASSERT_EQ(deployed.status, 0) << deployed.err;
    ToolRun forwarded = tool_on(engine, {"--state", state, "--json", "call", "forward", "--to", "pool", "--hex",
                                         "0500000000000000", "--as", "external"});
    ASSERT_EQ(forwarded.status, 0) << forwarded.err;
    const Json record = Json::parse(forwarded.out);
    EXPECT_EQ(record["to"], "pool");
    EXPECT_EQ(record["outcome"], "ok");
    EXPECT_EQ(record["argument_hex"], "0500000000000000");
    // The example pool returns no bytes on success, whereas the test pool returns the registry's
    // code.
    EXPECT_EQ(record["result_hex"], "");
    gas[e] = record["gas"];
    // The registry's event first (from inside the pool's call), then the pool's own.
    ASSERT_EQ(record["events"].size(), 2u) << record.dump();
    EXPECT_EQ(record["events"][0]["source"], "substrate");
    EXPECT_EQ(record["events"][0]["change"], Json::parse(R"({"kind": "updated", "old": 0, "new": 5})"));
    EXPECT_EQ(record["events"][1], Json::parse(R"({"source": "pool", "topic": "forwarded",
                                                   "payload_hex": "0500000000000000"})"));

    ToolRun stake = tool_on(engine, {"--state", state, "--json", "query", "active_stake"});
    ASSERT_EQ(stake.status, 0) << stake.err;
    EXPECT_EQ(Json::parse(stake.out)["result"], 5);

    // A refusal of the registry aborts the pool's call with the registry's message.
    ASSERT_EQ(run_tool({"--state", state, "hub", "pool", "--remove"}).status, 0);
    ToolRun refused = tool_on(engine, {"--state", state, "--json", "call", "forward", "--to", "pool", "--hex",
                                       "0900000000000000", "--as", "external"});
    // Status 1 marks a call that ran and aborted, as opposed to the 2 given for bad input.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(Json::parse(refused.out)["message"], "[substrate] The pool contract should be registered at the hub");
    // Still the 5 of the first call, not the 9 of the refused one.
    EXPECT_EQ(Json::parse(tool_on(engine, {"--state", state, "--json", "query", "active_stake"}).out)["result"], 5);
  }
  EXPECT_EQ(gas[0], gas[1]);
}

TEST(Callers, TheTraceNestsThePoolTheRegistryAndTheHub) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_EQ(run_tool({"--state", state, "deploy", "--contract", "pool=" + kExamplePool}).status, 0);
  ToolRun run = run_tool({"--state", state, "--json", "call", "forward", "--to", "pool", "--hex", "0500000000000000",
                          "--as", "external", "--trace"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json record = Json::parse(run.out);
  const Json& pool = record["trace"];
  EXPECT_EQ(pool["contract"], "pool");
  EXPECT_EQ(pool["function"], "forward");
  EXPECT_EQ(pool["argument_hex"], "0500000000000000");
  // The pool's frame is the outermost, so its gas is that of the whole call.
  EXPECT_EQ(pool["gas"], record["gas"]);
  // Two steps, in the order they happened: the call into the registry through the host's c, then
  // the pool's own event.
  ASSERT_EQ(pool["steps"].size(), 2u) << pool.dump(1);
  EXPECT_EQ(pool["steps"][0]["service"], "c");
  EXPECT_EQ(pool["steps"][1]["event"]["source"], "pool");
  const Json& registry = pool["steps"][0]["call"];
  EXPECT_EQ(registry["contract"], "substrate");
  EXPECT_EQ(registry["function"], "set_active_stake");
  EXPECT_EQ(registry["argument"], 5);  // decoded
  // set_active_stake returns nothing, which the trace shows as null.
  EXPECT_EQ(registry["result"], nullptr);
  // The registry sees the pool as its caller, and the entry contract behind it.
  EXPECT_EQ(registry["steps"][0]["caller"], "pool");
  EXPECT_EQ(registry["steps"][1]["callstack"], Json::array({"pool", "entry"}));
  // This is the registry checking its caller: it looks up "pool" at the hub before it accepts the
  // value. The test above removes that name and gets the refusal.
  const Json& hub = registry["steps"][2]["call"];
  EXPECT_EQ(hub["contract"], "hub");
  EXPECT_EQ(hub["argument"], "pool");
  EXPECT_EQ(hub["result"], "pool");
  // A frame's gas is its own instructions, its host prices and its callee's gas.
  const std::uint64_t registry_gas = registry["gas"];
  // The gas of step 0 is the price of the host call alone; what the registry spent is held by the
  // nested call, so both are added.
  EXPECT_EQ(pool["own_gas"].get<std::uint64_t>() + pool["steps"][0]["gas"].get<std::uint64_t>() + registry_gas +
                pool["steps"][1]["gas"].get<std::uint64_t>(),
            pool["gas"].get<std::uint64_t>());

  // A second call with a different value, so that the 6 in the text below can only come from this
  // run.
  ToolRun text = run_tool({"--state", state, "call", "forward", "--to", "pool", "--hex", "0600000000000000", "--as",
                           "external", "--trace"});
  // The indentation carries the nesting: 2 spaces for the pool, 6 for the registry and 10 for the
  // hub, four more at each level.
  EXPECT_NE(text.out.find("\n  pool.forward(0x0600000000000000)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n      substrate.set_active_stake(6)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n          hub.contract(pool)"), std::string::npos) << text.out;
}

// A pool that succeeds in its registry call and then fails leaves the registry, the event log,
// the memory pages and the memory image as they were, and costs the same on both engines.
TEST(Callers, FaultsAfterASuccessfulRegistryCallChangeNothing) {
  struct Case {
    const char* export_name;
    std::uint64_t gas_limit;
    sandbox::Outcome outcome;
    const char* message;  // a prefix
  };
  // Only the loop is given a limit of its own, 200,000, which ends it quickly and puts a known
  // number in the message. The other cases end by their own abort or trap.
  const Case cases[] = {
      {"forward_then_abort", 0, sandbox::Outcome::Panic, "the pool gave up"},
      {"forward_then_trap", 0, sandbox::Outcome::Panic, "trap: unreachable"},
      {"forward_then_loop", 200'000, sandbox::Outcome::OutOfGas, "the gas limit of 200,000 ran out"},
      {"forward_then_recurse", 0, sandbox::Outcome::Panic, "trap: call stack exhausted"},
  };
  // Keyed by export. Filled on the Interp pass and read on the Aot pass.
  std::map<std::string, std::uint64_t> gas_on_interp;
  for (sandbox::EngineKind engine : kEngines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sandbox::engine_name(engine)) + " " + c.export_name);
      // Every case on every engine starts from its own state, so the gas of one does not depend on
      // the faults before it.
      TempDir dir;
      const std::string path = dir.path("state.db");
      PoolSession pool(engine, path);
      // Commits 7 first, so that there is something to lose: the failing call below tries 9, and
      // any part of it that leaked would show.
      ASSERT_TRUE(pool.pool("forward", u64_hex(7)).ok());
      ASSERT_EQ(pool.active_stake(), 7);
      // Taken after the successful call and before the failing one, so both hold the value 7.
      const std::string memory = memory_and_events(path), image = image_memory(path);
      ASSERT_FALSE(image.empty());

      CallRecord failed = pool.pool(c.export_name, u64_hex(9), c.gas_limit);
      EXPECT_EQ(failed.outcome, c.outcome);
      EXPECT_TRUE(failed.message.starts_with(c.message)) << failed.message;
      // The registry had already emitted its event when the pool failed; the event goes with the
      // rest of the call.
      EXPECT_TRUE(failed.events.empty());
      EXPECT_EQ(pool.active_stake(), 7);
      // Compared with == inside EXPECT_TRUE, so a mismatch does not print both texts in full.
      EXPECT_TRUE(memory_and_events(path) == memory);
      EXPECT_TRUE(image_memory(path) == image);
      // A session loaded afresh (from the image) sees the same.
      std::string error;
      // Opened on the same path while the first session is still alive, so it reads what was
      // written to disk and not that session's memory.
      auto reloaded = Session::open(path, false, error);
      ASSERT_TRUE(reloaded) << error;
      EXPECT_EQ(call(*reloaded, "active_stake", nullptr, "none").result, 7);

      if (engine == sandbox::EngineKind::Interp)
        gas_on_interp[c.export_name] = failed.gas;
      else
        EXPECT_EQ(failed.gas, gas_on_interp[c.export_name]);
    }
  }
}

// What the pool gets back from `c`: [i32 code][the buffer's answer].
TEST(Callers, RefusalsAndMissingExportsReachThePoolAsCodes) {
  struct Case {
    const char* export_name;
    bool unregister;  // the hub forgets the pool first
    std::int32_t code;
    const char* message;  // the Panic record's message (a prefix); null: no data
  };
  // A registry call that panics gives the pool -1 and the panic's message, whether the cause is a
  // refused caller or an argument that cannot be decoded. An export that does not exist gives -3
  // and no data.
  const Case cases[] = {
      {"forward", true, -1, "[substrate] The pool contract should be registered at the hub"},
      {"pass_garbage", false, -1, "Argument should correctly deserialize: "},
      {"call_missing", false, -3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.export_name);
    TempDir dir;
    PoolSession pool(sandbox::EngineKind::Interp, dir.path("state.db"));
    std::string error;
    if (c.unregister) {
      // An empty optional removes the name from the hub; the contract itself stays deployed.
      ASSERT_TRUE(pool.session().set_hub_name("pool", std::nullopt, error)) << error;
    }
    CallRecord record = pool.pool(c.export_name, u64_hex(4));
    ASSERT_TRUE(record.ok()) << record.message;  // the pool answers; the registry refused
    const Bytes& answer = record.result_bytes;
    // Checked before the copy below, which reads the first four bytes. The code is copied out with
    // memcpy because a byte vector promises no alignment for an int32.
    ASSERT_GE(answer.size(), 4u);
    std::int32_t code;
    std::memcpy(&code, answer.data(), 4);
    EXPECT_EQ(code, c.code);
    if (c.message == nullptr) {
      // With no data there is not even a length: the answer is the code alone.
      EXPECT_EQ(answer.size(), 4u);
    } else {
      ASSERT_GE(answer.size(), 8u);
      std::uint32_t length;
      std::memcpy(&length, answer.data() + 4, 4);
      // The answer is four bytes of code, four of length and then the message, with nothing after
      // it. A message of 60 bytes, for example, makes 68 in all.
      ASSERT_EQ(answer.size(), 8u + length);
      EXPECT_TRUE(std::string(answer.begin() + 8, answer.end()).starts_with(c.message));
    }
    EXPECT_EQ(pool.active_stake(), 0);
    // A refused call leaves no events either, not only the old value.
    std::vector<EventRow> events;
    ASSERT_TRUE(pool.session().store().events(events));
    EXPECT_TRUE(events.empty());
  }
}

TEST(Callers, BadContractsAreRefusedAndNothingChanges) {
  TempDir dir;
  const std::string garbage = dir.path("garbage.wasm");
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the tool reads it.
  std::ofstream(garbage) << "not a module";
  struct Case {
    std::vector<std::string> args;
    // 2 where the arguments or the module are unusable, 1 where a set-up export was called and did
    // not succeed.
    int status;
    const char* message;  // a part of what standard error says
  };
  // The last case matters most: its first set-up call succeeds and only the second aborts, and
  // still nothing may be deployed.
  const Case deploys[] = {
      {{"--contract", "pool=" + dir.path("missing.wasm")}, 2, "missing.wasm: cannot read the module"},
      {{"--contract", "pool=" + garbage}, 2, "garbage.wasm: not a usable wasm module"},
      {{"--contract", "substrate=" + kTestPool}, 2, "\"substrate\" is taken by the tool"},
      {{"--contract", "pool"}, 2, "expected NAME=FILE.wasm or NAME@HEX64=FILE.wasm"},
      {{"--contract", "a.b=" + kTestPool}, 2, "a contract's name is 1 to 32 letters, digits"},
      {{"--contract", "relay@12=" + kTestPool}, 2, "the id after @ must be 64 hex digits"},
      {{"--contract", "relay@" + to_hex(pool_id().data(), 32) + "=" + kTestPool}, 2, "is pool's"},
      {{"--contract", "pool@" + std::string(64, 'a') + "=" + kTestPool}, 2, "pool keeps the pool's id"},
      {{"--contract", "relay=" + kTestPool, "--contract", "relay=" + kExamplePool}, 2, "would have the same name"},
      {{"--contract", "pool=" + kTestPool, "--init", "ghost:forward"}, 2, "no contract \"ghost\""},
      {{"--contract", "pool=" + kTestPool, "--init", "pool:forward:abc"}, 2, "an even number of hex digits"},
      {{"--contract", "pool=" + kTestPool, "--init", "pool:nothing"},
       1,
       "pool:nothing did not succeed (does_not_exist: contract pool has no export \"nothing\")"},
      {{"--contract", "pool=" + kTestPool, "--init", "pool:forward:0500000000000000", "--init",
        "pool:forward_then_abort:0600000000000000"},
       1,
       "did not succeed (panic: the pool gave up); nothing was deployed"},
  };
  const std::string state = dir.path("state.db");
  for (const Case& c : deploys) {
    std::vector<std::string> args = {"--state", state, "deploy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, c.status) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // No state file may be left behind, even when a set-up export had already run.
    EXPECT_FALSE(std::filesystem::exists(state)) << c.message;
  }

  // Added to a state that exists: refused whole, the state (and its image) as it was.
  ASSERT_EQ(run_tool({"--state", state, "deploy", "--contract", "pool=" + kTestPool}).status, 0);
  // Commits a value through the pool, so the state that the refused additions must preserve is not
  // just a fresh one.
  ASSERT_EQ(run_tool({"--state", state, "call", "forward", "--to", "pool", "--hex", u64_hex(3)}).status, 0);
  const std::string before = fingerprint(state), image = image_memory(state);
  // Here the first argument is the contract itself, without --contract.
  const Case adds[] = {
      {{"pool=" + kExamplePool}, 2, "pool: a contract of that name is deployed already"},
      {{"relay=" + garbage}, 2, "not a usable wasm module"},
      {{"relay=" + kTestPool, "--init", "relay:forward_then_abort:0800000000000000"}, 1, "nothing was deployed"},
      {{"relay=" + kTestPool, "--init", "relay:nothing"},
       1,
       "relay:nothing did not succeed (does_not_exist: contract relay has no export \"nothing\")"},
      {{"relay=" + kTestPool, "--init", "hub"}, 2, "expected NAME:EXPORT"},
  };
  for (const Case& c : adds) {
    std::vector<std::string> args = {"--state", state, "contract", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, c.status) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The whole fingerprint is compared, call log included: a refused addition does not leave an
    // entry, unlike an aborted call.
    EXPECT_TRUE(fingerprint(state) == before) << c.message;
    EXPECT_TRUE(image_memory(state) == image) << c.message;
  }
  // The relay was refused four times and must not be listed; the names come one per line.
  ToolRun listed = run_tool({"--state", state, "contract", "list", "--names"});
  EXPECT_EQ(listed.out, "hub\npool\nsubstrate\n");
}

TEST(Callers, SetUpExportsRunAtDeploymentAndContractsJoinLater) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ToolRun deployed = run_tool(
      {"--state", state, "deploy", "--contract", "pool=" + kExamplePool, "--init", "pool:forward:" + u64_hex(7)});
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  // 7 can only come from the set-up call, since nothing else has run on this state.
  EXPECT_EQ(Json::parse(run_tool({"--state", state, "--json", "query", "active_stake"}).out)["result"], 7);

  // A contract added later, under an id of its own, with a set-up of its own; a relay that is
  // not the pool is refused by the registry.
  const std::string relay_id = std::string(62, '0') + "ab";
  ToolRun added = run_tool({"--state", state, "--json", "contract", "add", "relay@" + relay_id + "=" + kTestPool,
                            "--init", "relay:forward:" + u64_hex(8)});
  // The addition succeeds although the registry refuses the relay: the test pool hands the refusal
  // back as a code instead of aborting, so its set-up export returns normally.
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(Json::parse(added.out)["id"], relay_id);
  // Still 7 and not 8, because the registry turned the relay's call down.
  EXPECT_EQ(Json::parse(run_tool({"--state", state, "--json", "query", "active_stake"}).out)["result"], 7);

  ToolRun list = run_tool({"--state", state, "--json", "contract", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const Json contracts = Json::parse(list.out);
  std::map<std::string, Json> by_name;
  // Indexed by name so that the checks below do not depend on the order of the list.
  for (const Json& contract : contracts) by_name[contract["name"]] = contract;
  // The hub, the pool, the relay and the registry itself.
  ASSERT_EQ(by_name.size(), 4u) << list.out;
  EXPECT_EQ(by_name["relay"]["id"], relay_id);
  EXPECT_EQ(by_name["relay"]["kind"], "wasm");
  EXPECT_EQ(by_name["relay"]["bytes"], std::filesystem::file_size(kTestPool));
  // Two wasm pages of 65536 bytes each.
  EXPECT_EQ(by_name["relay"]["memory_bytes"], 131072);
  EXPECT_EQ(by_name["pool"]["exports"], Json::array({"forward"}));
  EXPECT_EQ(by_name["pool"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(by_name["hub"]["kind"], "native");
  // The registry's number of exports; adding or removing one there means changing this figure.
  EXPECT_EQ(by_name["substrate"]["exports"].size(), 39u);
  EXPECT_EQ(Json::parse(run_tool({"--state", state, "--json", "state"}).out)["contracts"], contracts);

  // The log names what each entry called: the init, the pool's set-up, the added relay and its set-up.
  const Json log = Json::parse(run_tool({"--state", state, "--json", "log"}).out);
  // The pool, deployed together with the state, has no "(contract)" entry of its own; the relay,
  // added later, has one at index 2, before its set-up call at index 3.
  ASSERT_EQ(log.size(), 4u) << log.dump(1);
  EXPECT_EQ(log[0]["to"], "substrate");
  EXPECT_EQ(log[1]["to"], "pool");
  EXPECT_EQ(log[1]["argument_hex"], u64_hex(7));
  EXPECT_EQ(log[2]["export"], "(contract)");
  EXPECT_EQ(log[2]["argument"]["name"], "relay");
  EXPECT_EQ(log[3]["to"], "relay");
  // The first four bytes are the code as a little-endian i32: ffffffff is -1.
  EXPECT_EQ(log[3]["result_hex"].get<std::string>().substr(0, 8), "ffffffff");  // refused: not the pool
}

TEST(Callers, EventsLogAndGasNameTheContracts) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_EQ(run_tool({"--state", state, "deploy", "--contract", "pool=" + kExamplePool}).status, 0);
  for (std::uint64_t value : {5, 6})
    ASSERT_EQ(run_tool({"--state", state, "call", "forward", "--to", "pool", "--hex", u64_hex(value)}).status, 0);
  // A direct call to the registry, which adds one event that no pool call is behind.
  ASSERT_EQ(run_tool({"--state", state, "call", "set_active_stake", "9"}).status, 0);

  const Json from_pool = Json::parse(run_tool({"--state", state, "--json", "events", "--source", "pool"}).out);
  ASSERT_EQ(from_pool.size(), 2u);
  EXPECT_EQ(from_pool[1]["payload_hex"], u64_hex(6));
  const Json all = Json::parse(run_tool({"--state", state, "--json", "events"}).out);
  // Two events for each of the two forwards, the registry's and the pool's, and one for the direct
  // call.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["source"], "substrate");
  EXPECT_EQ(all[1]["source"], "pool");
  // --to goes by the contract that was called, not by the one that emitted the event. The registry
  // emitted three events, but two of them inside calls to the pool, which leaves one.
  EXPECT_EQ(Json::parse(run_tool({"--state", state, "--json", "events", "--to", "substrate"}).out).size(), 1u);
  ToolRun table = run_tool({"--state", state, "events", "--source", "pool", "--topic", "forwarded"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("pool    forwarded  0x0600000000000000"), std::string::npos) << table.out;

  const Json to_pool = Json::parse(run_tool({"--state", state, "--json", "log", "--to", "pool"}).out);
  ASSERT_EQ(to_pool.size(), 2u);
  EXPECT_EQ(to_pool[0]["export"], "forward");
  EXPECT_NE(run_tool({"--state", state, "log"}).out.find("pool.forward"), std::string::npos);

  ToolRun gas = run_tool({"--state", state, "--json", "gas"});
  ASSERT_EQ(gas.status, 0) << gas.err;
  const Json exports = Json::parse(gas.out);
  // Other contracts' exports are keyed by contract and name, the registry's by the bare name.
  EXPECT_EQ(exports["pool.forward"]["ok"]["calls"], 2);
  // Only the direct call counts here; the two made from inside the pool belong to pool.forward.
  EXPECT_EQ(exports["set_active_stake"]["ok"]["calls"], 1);
  ToolRun gas_table = run_tool({"--state", state, "gas"});
  EXPECT_NE(gas_table.out.find("pool       forward"), std::string::npos) << gas_table.out;
  EXPECT_NE(gas_table.out.find("substrate  set_active_stake"), std::string::npos) << gas_table.out;
}

TEST(Callers, AScenarioDeclaresItsContracts) {
  TempDir dir;
  std::filesystem::create_directories(dir.path("contracts"));
  // The scenario refers to the modules by relative paths, so they are copied into a directory next
  // to it.
  std::filesystem::copy_file(kExamplePool, dir.path("contracts/pool.wasm"));
  std::filesystem::copy_file(kTestPool, dir.path("contracts/faults.wasm"));
  const std::string scenario = dir.path("pool.json");
  // The faults contract has the test pool's code but is not the pool, so the registry refuses its
  // forward and the value stays 5. The star in "ffffffff*" accepts whatever follows the code,
  // since the answer goes on with the length and text of the refusal.
  std::ofstream(scenario) << R"({"contracts": {"pool": "contracts/pool.wasm", "faults": "contracts/faults.wasm"},
      "steps": [
        {"call": "forward", "to": "pool", "hex": "0500000000000000", "as": "external",
         "expect": {"result_hex": "", "events": [{"source": "substrate", "attribute": "active_stake"},
                                                 {"source": "pool", "payload_hex": "0500000000000000"}]}},
        {"call": "active_stake", "expect": {"result": 5}},
        {"call": "forward_then_abort", "to": "faults", "hex": "0600000000000000",
         "expect": {"abort": "the pool gave up"}},
        {"call": "forward", "to": "faults", "hex": "0600000000000000", "as": "$faults",
         "expect": {"result_hex": "ffffffff*"}},
        {"call": "active_stake", "expect": {"result": 5}}]})";
  for (sandbox::EngineKind engine : kEngines) {
    // Run without --state, so the second engine does not start from what the first one left.
    ToolRun run = tool_on(engine, {"--json", "run", scenario});
    EXPECT_EQ(run.status, 0) << run.err << run.out;
  }
  // A mismatch of the bytes says so.
  const std::string wrong = dir.path("wrong.json");
  // The example pool returns no bytes, so expecting "00" is bound to fail; the exit status is then
  // 1, as against 2 for a scenario that is refused.
  std::ofstream(wrong) << R"({"contracts": {"pool": "contracts/pool.wasm"},
      "steps": [{"call": "forward", "to": "pool", "hex": "0500000000000000", "expect": {"result_hex": "00"}}]})";
  ToolRun mismatch = run_tool({"run", wrong});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.err.find("result_hex: expected \"00\", got \"\""), std::string::npos) << mismatch.err;

  // A saved state must hold the declared contracts already.
  const std::string state = dir.path("state.db");
  // This state is deployed without any extra contract, so the declared pool is not in it.
  ASSERT_TRUE(fresh_session(state));
  ToolRun missing = run_tool({"--state", state, "run", scenario});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("contracts.pool: the state has no contract of that name"), std::string::npos)
      << missing.err;

  struct Case {
    const char* steps;
    const char* message;
  };
  // Each of these is an error in the scenario itself rather than a failed expectation, so the
  // status is 2.
  const Case refused[] = {
      {R"([{"call": "forward", "to": "pool", "argument": 5}])", "steps[0].argument: pool has no argument forms"},
      {R"([{"call": "active_stake", "argument": null, "hex": ""}])", "as \"argument\" or as \"hex\", not both"},
      {R"([{"call": "forward", "to": "pool", "hex": "0g"}])", "steps[0].hex: invalid hex digit 'g'"},
      {R"([{"call": "forward", "to": "pool", "expect": {"result_hex": 5}}])", "result_hex: expected a string"},
  };
  for (const Case& c : refused) {
    // Opening the file for writing truncates it, so each case replaces the scenario before it.
    std::ofstream(scenario) << R"({"contracts": {"pool": "contracts/pool.wasm"}, "steps": )" << c.steps << "}";
    ToolRun run = run_tool({"run", scenario});
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  std::ofstream(scenario) << R"({"contracts": {"pool": "contracts/none.wasm"}, "steps": []})";
  EXPECT_NE(run_tool({"run", scenario}).err.find("none.wasm: cannot read the module"), std::string::npos);
}

// Snapshots, dump and load, and run --revert hold every contract's memory.
TEST(Callers, SnapshotsDumpsAndRevertsCoverEveryContract) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_EQ(run_tool({"--state", state, "deploy", "--contract", "pool=" + kTestPool}).status, 0);
  ASSERT_EQ(run_tool({"--state", state, "call", "forward", "--to", "pool", "--hex", u64_hex(3)}).status, 0);
  ASSERT_EQ(run_tool({"--state", state, "snapshot", "save", "one"}).status, 0);
  // Compared three times below: after the restore, after dump and load, and after the reverted
  // run.
  const std::string saved = memory_and_events(state);

  // This and the next command change the state in two ways after the snapshot, with a new value
  // and with a new contract, and the restore has to undo both.
  ASSERT_EQ(run_tool({"--state", state, "call", "forward", "--to", "pool", "--hex", u64_hex(4)}).status, 0);
  ASSERT_EQ(run_tool({"--state", state, "contract", "add", "relay=" + kExamplePool}).status, 0);
  ToolRun restored = run_tool({"--state", state, "snapshot", "restore", "one"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  // The pool's call counter and the registry's value as saved; the relay added since is gone.
  EXPECT_TRUE(memory_and_events(state) == saved);
  EXPECT_EQ(run_tool({"--state", state, "contract", "list", "--names"}).out, "hub\npool\nsubstrate\n");
  // The value saved in the snapshot, 3, and not the later 4.
  EXPECT_EQ(Json::parse(run_tool({"--state", state, "--json", "query", "active_stake"}).out)["result"], 3);

  const std::string dumped = dir.path("dumped.tarvik"), loaded = dir.path("loaded.db");
  // Dumped after the restore, so the loaded state has to match what was saved.
  ASSERT_EQ(run_tool({"--state", state, "dump", dumped}).status, 0);
  ASSERT_EQ(run_tool({"--state", loaded, "load", dumped}).status, 0);
  EXPECT_TRUE(memory_and_events(loaded) == saved);

  const std::string scenario = dir.path("s.json");
  std::ofstream(scenario) << R"({"steps": [{"call": "forward", "to": "pool", "hex": "0900000000000000"}]})";
  ToolRun reverted = run_tool({"--state", loaded, "run", "--revert", scenario});
  // Status 0 says that the step itself succeeded; the comparison after it then shows that its 9
  // was not kept.
  ASSERT_EQ(reverted.status, 0) << reverted.err;
  EXPECT_TRUE(memory_and_events(loaded) == saved);
}

TEST(Callers, BatchAndProfileReachAnyContract) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_EQ(run_tool({"--state", state, "deploy", "--contract", "pool=" + kTestPool}).status, 0);
  // The third and fourth requests are faulty on purpose: a JSON argument for a contract that takes
  // only hex, and a contract that does not exist.
  ToolRun batch = run_tool_with_input({"--state", state, "batch"},
                                      R"({"call": "forward", "to": "pool", "hex": "0500000000000000", "id": 1}
{"query": "call_missing", "to": "pool"}
{"call": "forward", "to": "pool", "argument": 5}
{"call": "forward", "to": "nobody", "hex": ""}
{"query": "active_stake"}
)");
  ASSERT_EQ(batch.status, 0) << batch.err;
  std::vector<Json> answers;
  std::istringstream lines(batch.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 5u) << batch.out;
  EXPECT_EQ(answers[0]["id"], 1);
  // The test pool returns the code it got from the registry; on success that is 0, with no data
  // after it.
  EXPECT_EQ(answers[0]["result_hex"], "00000000");
  // -3 as a little-endian i32.
  EXPECT_EQ(answers[1]["result_hex"], "fdffffff");  // DoesNotExist
  EXPECT_NE(answers[2]["error"].get<std::string>().find("argument: pool has no argument forms"), std::string::npos);
  EXPECT_NE(answers[3]["error"].get<std::string>().find("to: no contract \"nobody\""), std::string::npos);
  // The first call was committed and the faulty requests after it changed nothing.
  EXPECT_EQ(answers[4]["result"], 5);

  // The pool's functions by the names of its own name section; the registry's call counts
  // to the function that made it.
  ToolRun profile = run_tool({"--state", state, "--json", "profile", "forward", "--to", "pool", "--hex",
                              "0600000000000000", "--out", dir.path("pool")});
  ASSERT_EQ(profile.status, 0) << profile.err;
  const Json answer = Json::parse(profile.out);
  EXPECT_EQ(answer["names"], "name section");
  std::map<std::string, Json> functions;
  for (const Json& function : answer["functions"]) functions[function["function"]] = function;
  // Fatal, because operator[] on the map would quietly insert an empty entry for a missing name.
  ASSERT_TRUE(functions.count("registry")) << profile.out;
  // The function called registry is the one that makes the call, so the gas the registry spends
  // shows up as its own.
  EXPECT_GT(functions["registry"]["self"].get<std::uint64_t>(), 1000u);
  // forward is the entry point, so its total covers all the gas of the call.
  EXPECT_EQ(functions["forward"]["total"], answer["gas"]);
  // The folded file has one stack per line, its frames joined by semicolons and followed by a
  // space and a number. The space at the end of the searched text makes registry the innermost
  // frame.
  EXPECT_NE(slurp(dir.path("pool.folded")).find("forward;set_active_stake;registry "), std::string::npos);
}

// The call log now names the called contract: a state of the format before is refused, not misread.
TEST(Callers, AStateOfTheFormatBeforeIsRefused) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_TRUE(fresh_session(state));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
  // Changing the recorded schema number is enough to pass the file off as one of the earlier
  // format; its tables stay as they are.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value = '3' WHERE key = 'schema'", nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the tool runs, so that no connection of the test is still holding the file.
  sqlite3_close(db);
  ToolRun run = run_tool({"--state", state, "log"});
  // Status 3 sets an unusable state file apart from bad input, 2, and an aborted call, 1.
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("is not a tarvik state file (or was written by another version)"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace tarvik::tool::testing
