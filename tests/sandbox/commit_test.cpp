// What the commit observer reports, checked the way a persistence layer would use it: a replica
// built from the reported chunks must always equal the live memory. And `restore` and
// `deploy_saved`, which load such a replica back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

// Exercises commit reports by keeping a second copy of two probe contracts and comparing it with
// live memory. The fixture registers its observer first and deploys afterwards, so the copies
// start from the deployment reports and then follow later commits. Tests drive calls through the
// fixture, then look at the last report, the copies, or both. The later tests feed a copy or a
// hand-made image into other sandboxes through `restore` or `deploy_saved`, and check refusals as
// well as loads.
const ContractId kProbe = contract_id(0xE1);
const ContractId kOther = contract_id(0xE2);
constexpr std::uint32_t kChunk = 4096;
constexpr std::uint32_t kBuffer = 1024;  // probe's A

struct Replica {
  Bytes memory;
  std::vector<std::uint64_t> globals;

  // A delta carries chunk numbers but no bytes, so the bytes come from the live sandbox. This must
  // therefore run while live memory still holds the committed state, and it relies on the size
  // being a whole number of chunks, such as 48 for three pages.
  void apply(const MemoryDelta& delta, const Sandbox& live) {
    // Zeroes just the bytes that growth adds and keeps the old ones. Untouched zero chunks of new
    // pages can thus go unreported, whereas a chunk in existing memory that turns to zero has to
    // be reported.
    memory.resize(delta.memory_bytes, 0);
    const std::uint8_t* source = live.memory_data(delta.contract);
    for (std::uint32_t chunk : delta.changed_chunks) {
      std::memcpy(memory.data() + std::size_t{chunk} * kChunk, source + std::size_t{chunk} * kChunk, kChunk);
    }
    globals = delta.globals;
  }
};

class Commit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede the deployments below, or the replicas would miss the initial contents and
    // later deltas would be applied to nothing.
    sandbox_.on_commit([this](const std::vector<MemoryDelta>& deltas, const std::vector<Event>& events) {
      ++commits_;
      last_deltas_ = deltas;
      last_events_ = events;
      // Applied inside the callback because a later call could change the live bytes the chunk
      // numbers refer to.
      for (const MemoryDelta& delta : deltas) replicas_[delta.contract].apply(delta, sandbox_);
    });
    deploy_probe(sandbox_, kProbe);
    deploy_probe(sandbox_, kOther);
  }

  CallResult call(const ContractId& target, std::string_view function, const Bytes& argument) {
    return sandbox_.call(Origin::none(), target, function, argument, 10'000'000);
  }
  // Null when the last commit did not report this contract. The pointer goes into `last_deltas_`,
  // so the next commit invalidates it, and after an aborted call it still describes the commit
  // before.
  const MemoryDelta* delta_of(const ContractId& id) const {
    for (const MemoryDelta& delta : last_deltas_) {
      if (delta.contract == id) return &delta;
    }
    return nullptr;
  }
  void expect_replicas_match(const char* after) {
    for (const ContractId& id : {kProbe, kOther}) {
      const Replica& replica = replicas_[id];
      // The size check comes first because memcmp reads the replica's length from both sides. On
      // failure it leaves this helper, not the test that called it, and the remaining contract
      // goes unchecked.
      ASSERT_EQ(replica.memory.size(), sandbox_.memory_size(id)) << after;
      EXPECT_TRUE(std::memcmp(replica.memory.data(), sandbox_.memory_data(id), replica.memory.size()) == 0) << after;
      EXPECT_EQ(replica.globals, sandbox_.globals(id)) << after;
    }
  }

  Sandbox sandbox_;
  int commits_ = 0;
  std::vector<MemoryDelta> last_deltas_;
  std::vector<Event> last_events_;
  std::map<ContractId, Replica> replicas_;
};

// Walks the ranges byte by byte and gives sorted chunk numbers without duplicates, so comparing a
// delta with it also fixes ascending order. The range {122878, 4} covers two bytes in chunk 29 and
// two in chunk 30; a range of length 0 adds nothing.
std::vector<std::uint32_t> chunks_of(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  std::set<std::uint32_t> chunks;
  for (auto [offset, length] : ranges) {
    for (std::uint32_t at = offset; at < offset + length; ++at) chunks.insert(at / kChunk);
  }
  return std::vector<std::uint32_t>(chunks.begin(), chunks.end());
}

TEST_F(Commit, ADeploymentReportsEveryNonZeroChunk) {
  const Replica& replica = replicas_[kProbe];
  ASSERT_EQ(replica.memory.size(), 3u * 65536);
  EXPECT_EQ(as_text(Bytes(replica.memory.begin(), replica.memory.begin() + 5)), "probe");
  // Offset 70032 is in chunk 17, on the second page, so the deployment report must reach beyond
  // the first page.
  EXPECT_EQ(as_text(Bytes(replica.memory.begin() + 70032, replica.memory.begin() + 70039)), "recurse");
  expect_replicas_match("deployment");
}

TEST_F(Commit, ReportsTheChunksACallChanged) {
  // The target starts two bytes before a chunk boundary, so four bytes of text dirty two chunks.
  Bytes argument = write_argument(30 * kChunk - 2, text_bytes("span"));
  ASSERT_EQ(call(kProbe, "write", argument).outcome, Outcome::Ok);
  ASSERT_EQ(last_deltas_.size(), 1u);
  const MemoryDelta& delta = last_deltas_[0];
  EXPECT_EQ(delta.contract, kProbe);
  EXPECT_EQ(delta.memory_bytes, 3u * 65536);
  // Chunk 0 is expected as well, because the argument itself lands in the probe's buffer at 1024.
  // The full list is 0, 29, 30.
  EXPECT_EQ(delta.changed_chunks, chunks_of({{kBuffer, 8}, {30 * kChunk - 2, 4}}));
  expect_replicas_match("write");

  // The same call again writes the same bytes: nothing changed, nothing reported.
  ASSERT_EQ(call(kProbe, "write", argument).outcome, Outcome::Ok);
  // An empty list shows that the observer ran with no deltas. Had it not run, the delta of the
  // first write would still be here.
  EXPECT_TRUE(last_deltas_.empty());
}

TEST_F(Commit, ReportsAGlobalChangeWithoutMemoryChanges) {
  ASSERT_EQ(call(kProbe, "move_sp", {}).outcome, Outcome::Ok);
  const MemoryDelta* delta = delta_of(kProbe);
  ASSERT_NE(delta, nullptr);
  EXPECT_TRUE(delta->changed_chunks.empty());
  // The new value, 196592, is 16 below the end of the three-page memory. The call passes no
  // argument, so no buffer write blurs the result.
  EXPECT_EQ(delta->globals, (std::vector<std::uint64_t>{196608 - 16}));
}

TEST_F(Commit, GrownMemoryIsReportedByItsSizeAndNonZeroChunks) {
  ASSERT_EQ(call(kProbe, "grow", u32_bytes(2)).outcome, Outcome::Ok);
  const MemoryDelta* delta = delta_of(kProbe);
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta->memory_bytes, 5u * 65536);
  // The 32 chunks of the two new pages are zero and are conveyed by the size alone; chunk 0
  // appears because of the four-byte argument.
  EXPECT_EQ(delta->changed_chunks, chunks_of({{kBuffer, 4}}));
  // Address 262154 is in chunk 64, on the fifth page, which exists only after the grow. The
  // replica must already have been enlarged for the copy to fit.
  ASSERT_EQ(call(kProbe, "write", write_argument(4 * 65536 + 10, text_bytes("new page"))).outcome, Outcome::Ok);
  expect_replicas_match("grow then write");
}

TEST_F(Commit, NestedCallsReportEveryContractTheyChanged) {
  CallResult result = call(kProbe, "call", call_argument(kOther, "write", write_argument(100000, text_bytes("deep"))));
  ASSERT_EQ(result.outcome, Outcome::Ok);
  // The outer contract writes nothing itself, yet its buffer received the call argument. Both
  // deltas are looked up in the same report, so the nested call must not commit separately.
  ASSERT_NE(delta_of(kProbe), nullptr);
  ASSERT_NE(delta_of(kOther), nullptr);
  EXPECT_EQ(delta_of(kOther)->changed_chunks, chunks_of({{kBuffer, 8}, {100000, 4}}));
  expect_replicas_match("nested write");
}

TEST_F(Commit, AbortedCallsAreNotReported) {
  int before = commits_;
  EXPECT_EQ(call(kProbe, "write_then_panic", write_argument(100000, text_bytes("gone"))).outcome, Outcome::Panic);
  // Here the inner write completes before the outer contract panics, so the rollback must also
  // cover the contract that was called.
  EXPECT_EQ(call(kProbe, "call_then_panic", call_argument(kOther, "write", write_argument(100000, {1}))).outcome,
            Outcome::Panic);
  // An abort skips the observer altogether, unlike a successful call that changes nothing, which
  // reports an empty list.
  EXPECT_EQ(commits_, before);
  expect_replicas_match("aborted calls");
}

TEST_F(Commit, TheObserverGetsTheCallsEvents) {
  CallResult result = call(kProbe, "call", call_argument(kOther, "emit", emit_argument("topic", text_bytes("p"))));
  ASSERT_EQ(result.outcome, Outcome::Ok);
  ASSERT_EQ(last_events_.size(), 1u);
  // The source is the contract that emitted the event, not the one the call entered through.
  EXPECT_EQ(last_events_[0].source, kOther);
  EXPECT_EQ(last_events_[0].topic, "topic");
  EXPECT_EQ(result.events.size(), 1u);
}

TEST_F(Commit, AReplicaFollowsAMixedSession) {
  struct Step {
    ContractId target;
    const char* function;
    Bytes argument;
  };
  // Order matters: the touch at 196609 on the second contract needs the page its grow adds just
  // before. The last step checks that a chunk turned to zero is still reported, since the replica
  // would otherwise keep its old bytes.
  const Step steps[] = {
      {kProbe, "write", write_argument(5000, Bytes(20000, 0xAB))},
      {kProbe, "touch", touch_argument(2 * kChunk + 7, 30)},
      {kOther, "grow", u32_bytes(1)},
      {kProbe, "write_then_trap", write_argument(5000, Bytes(100, 0))},
      {kOther, "touch", touch_argument(3 * 65536 + 1, 16)},
      {kProbe, "call", call_argument(kOther, "write", write_argument(70, text_bytes("into chunk 0")))},
      {kProbe, "call", call_argument(kProbe, "touch", touch_argument(60000, 10))},
      {kProbe, "write", write_argument(5000, Bytes(20000, 0xAB))},  // same bytes again
      {kProbe, "move_sp", {}},
      {kOther, "grow_then_panic", u32_bytes(3)},
      {kProbe, "write", write_argument(0, Bytes(kChunk, 0))},  // zeroes chunk 0, also "probe"
  };
  for (const Step& step : steps) {
    // The outcome is left unchecked because some steps trap or panic; after those the replica must
    // match the rolled-back memory.
    call(step.target, step.function, step.argument);
    expect_replicas_match(step.function);
  }
}

// ---- restore ----

TEST_F(Commit, RestoreLoadsAReplica) {
  ASSERT_EQ(call(kProbe, "write", write_argument(100000, text_bytes("saved state"))).outcome, Outcome::Ok);
  ASSERT_EQ(call(kProbe, "grow", u32_bytes(1)).outcome, Outcome::Ok);
  ASSERT_EQ(call(kProbe, "move_sp", {}).outcome, Outcome::Ok);
  Replica saved = replicas_[kProbe];

  Sandbox fresh;
  // `restore` needs a contract already deployed under the id. This one starts with three pages, so
  // loading the four-page image also has to enlarge it.
  deploy_probe(fresh, kProbe);
  ASSERT_EQ(fresh.restore(kProbe, saved.memory, saved.globals), "");
  ASSERT_EQ(fresh.memory_size(kProbe), saved.memory.size());
  EXPECT_TRUE(std::memcmp(fresh.memory_data(kProbe), saved.memory.data(), saved.memory.size()) == 0);
  EXPECT_EQ(fresh.globals(kProbe), saved.globals);

  // Calls go on from the loaded state, and aborts still roll back to it.
  EXPECT_EQ(fresh.call(Origin::none(), kProbe, "write_then_panic", write_argument(100000, text_bytes("XX"))).outcome,
            Outcome::Panic);
  // A missed rollback would read "XXved state"; a rollback to the deployed image would lose the
  // text entirely.
  EXPECT_EQ(as_text(memory_bytes(fresh, kProbe, 100000, 11)), "saved state");
  EXPECT_EQ(fresh.call(Origin::none(), kProbe, "write", write_argument(100000, text_bytes("new"))).outcome,
            Outcome::Ok);
  EXPECT_EQ(as_text(memory_bytes(fresh, kProbe, 100000, 11)), "newed state");

  // A smaller image shrinks the memory again.
  Bytes small(3 * 65536, 0x01);
  // Goes from four pages to three, and the single value matches the probe's one mutable global.
  ASSERT_EQ(fresh.restore(kProbe, small, {42}), "");
  EXPECT_EQ(fresh.memory_size(kProbe), 3u * 65536);
  EXPECT_EQ(fresh.globals(kProbe), (std::vector<std::uint64_t>{42}));
  EXPECT_EQ(memory_bytes(fresh, kProbe, 100000, 2), Bytes(2, 0x01));
}

// A saved contract loaded back in one step (deploy_saved, where an engine need not write the
// module's data into a memory about to be replaced) is the one deploy_wasm then restore make, on
// both engines: the same memory and globals, and the same answers, gas included, from the active
// segment instantiation drops and the passive one it keeps.
TEST(DeploySaved, LoadsWhatDeployingThenRestoringLoads) {
  const ContractId kSaved = contract_id(0xE3);
  const Bytes module = module_bytes("saved");
  // Three pages, zero but for a few bytes: some where the active segment lies (a segment written
  // again would show) and the very last.
  Bytes memory(3 * 65536, 0);
  const std::string over = "saved bytes";
  std::copy(over.begin(), over.end(), memory.begin() + 70000);
  memory[5000] = 7;
  memory.back() = 9;
  for (EngineKind engine : {EngineKind::Interp, EngineKind::Aot}) {
    SCOPED_TRACE(engine == EngineKind::Aot ? "aot" : "interp");
    Sandbox reference(GasSchedule{}, Limits{}, engine);
    ASSERT_EQ(reference.deploy_wasm(kSaved, module), "");
    const std::vector<std::uint64_t> globals = reference.globals(kSaved);
    ASSERT_EQ(reference.restore(kSaved, memory, globals), "");
    Sandbox loaded(GasSchedule{}, Limits{}, engine);
    // Both flags start true, so the false values below must have been written by `deploy_saved`.
    bool mapped = true, refused = true;
    ASSERT_EQ(
        loaded.deploy_saved(kSaved, module, MemorySource{memory.data(), memory.size()}, globals, &mapped, &refused),
        "");
    EXPECT_FALSE(mapped);
    EXPECT_FALSE(refused);
    ASSERT_EQ(loaded.memory_size(kSaved), memory.size());
    EXPECT_TRUE(std::memcmp(loaded.memory_data(kSaved), memory.data(), memory.size()) == 0);
    EXPECT_EQ(loaded.globals(kSaved), globals);

    struct Step {
      const char* function;
      std::uint32_t bytes;
      bool ok;
    };
    // A dropped segment behaves as if it were empty: copying 0 bytes from it succeeds and 1 byte
    // fails. The passive segment still holds its 12 bytes, so 12 succeeds and 13 runs past its
    // end.
    for (Step step : {Step{"read", 0, true}, Step{"init_active", 0, true}, Step{"init_active", 1, false},
                      Step{"init_passive", 12, true}, Step{"init_passive", 13, false}}) {
      CallResult a = reference.call(Origin::none(), kSaved, step.function, u32_bytes(step.bytes), 1'000'000);
      CallResult b = loaded.call(Origin::none(), kSaved, step.function, u32_bytes(step.bytes), 1'000'000);
      // Pins the reference to a known result; without this, two sandboxes failing alike would pass
      // the comparisons that follow.
      EXPECT_EQ(a.outcome == Outcome::Ok, step.ok) << step.function << " " << step.bytes;
      EXPECT_EQ(b.outcome, a.outcome) << step.function << " " << step.bytes;
      EXPECT_EQ(b.data, a.data) << step.function << " " << step.bytes;
      EXPECT_EQ(b.gas_used, a.gas_used) << step.function << " " << step.bytes;
    }
    EXPECT_EQ(as_text(memory_bytes(loaded, kSaved, 70000, 11)), over);
    EXPECT_EQ(as_text(memory_bytes(loaded, kSaved, 200, 12)), "passive data");
    ASSERT_EQ(loaded.memory_size(kSaved), reference.memory_size(kSaved));
    EXPECT_TRUE(std::memcmp(loaded.memory_data(kSaved), reference.memory_data(kSaved), memory.size()) == 0);
  }
}

TEST(DeploySaved, DeploysNothingWhenTheMemoryOrTheModuleIsRefused) {
  const ContractId kSaved = contract_id(0xE4);
  const Bytes module = module_bytes("saved");
  // The module needs at least two pages, 131072 bytes, so one page is too small and two are
  // exactly enough.
  const Bytes small(65536, 0), fits(2 * 65536, 0);
  const std::string between = "the memory size must lie between 131072 and " +
                              std::to_string(std::uint64_t{Limits{}.max_memory_pages} * 65536) + " bytes";
  struct BadCase {
    Bytes module;
    const Bytes* memory;
    std::vector<std::uint64_t> globals;
    std::string error;  // a prefix of it
    // True for a wrong number of globals too, not just a wrong memory size; false when the module
    // itself is invalid.
    bool memory_refused;
  };
  const BadCase cases[] = {
      {module, &small, {}, between, true},
      {module, &fits, {5}, "the module has 0 mutable globals, not 1", true},
      {text_bytes("not wasm"), &fits, {}, "invalid module:", false},
  };
  for (EngineKind engine : {EngineKind::Interp, EngineKind::Aot}) {
    SCOPED_TRACE(engine == EngineKind::Aot ? "aot" : "interp");
    Sandbox sandbox(GasSchedule{}, Limits{}, engine);
    for (const BadCase& c : cases) {
      // `refused` starts as the opposite of the expected value, so a call that leaves it unset
      // fails the check.
      bool mapped = false, refused = !c.memory_refused;
      std::string error = sandbox.deploy_saved(kSaved, c.module, MemorySource{c.memory->data(), c.memory->size()},
                                               c.globals, &mapped, &refused);
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
      EXPECT_EQ(refused, c.memory_refused) << error;
      EXPECT_FALSE(sandbox.has_contract(kSaved)) << error;
    }
    // The id is free again, and the memory is the saved one: zero, the active segment's bytes too.
    bool mapped = false, refused = true;
    ASSERT_EQ(sandbox.deploy_saved(kSaved, module, MemorySource{fits.data(), fits.size()}, {}, &mapped, &refused), "");
    EXPECT_EQ(memory_bytes(sandbox, kSaved, 70000, 11), Bytes(11, 0));
  }
}

TEST_F(Commit, RestoreRefusesImagesThatDoNotFit) {
  struct BadCase {
    ContractId id;
    std::size_t bytes;
    std::vector<std::uint64_t> globals;
    // Null stands for the unknown contract, whose message contains the id and is put together in
    // the loop.
    const char* error;
  };
  // Must outlive `cases`, which keeps a pointer to its characters.
  const std::string between = "the memory size must lie between 196608 and " +
                              std::to_string(std::uint64_t{Limits{}.max_memory_pages} * 65536) + " bytes";
  const BadCase cases[] = {
      {kProbe, 3 * 65536 + 1, {0}, "the memory size must be a multiple of 65536 bytes"},
      {kProbe, 2 * 65536, {0}, between.c_str()},
      {kProbe, 3 * 65536, {}, "the module has 1 mutable globals, not 0"},
      {contract_id(0xEE), 3 * 65536, {0}, nullptr},
  };
  for (const BadCase& c : cases) {
    std::string error = sandbox_.restore(c.id, Bytes(c.bytes, 0), c.globals);
    std::string expected = c.error ? c.error : "no wasm contract under " + to_hex(c.id);
    EXPECT_EQ(error, expected);
  }
  // A refused restore must leave live memory and globals as they were, or they would now differ
  // from the replicas.
  expect_replicas_match("refused restores");

  Limits limits;
  // Set before the sandbox is built from these limits. Eight pages are 524288 bytes, and the bound
  // is inclusive: nine pages are refused, eight load.
  limits.max_memory_pages = 8;
  Sandbox capped(GasSchedule{}, limits);
  deploy_probe(capped, kProbe);
  EXPECT_EQ(capped.restore(kProbe, Bytes(9 * 65536, 0), {0}),
            "the memory size must lie between 196608 and 524288 bytes");
  EXPECT_EQ(capped.restore(kProbe, Bytes(8 * 65536, 0), {0}), "");
}

}  // namespace
}  // namespace tarvik::sandbox::testing
