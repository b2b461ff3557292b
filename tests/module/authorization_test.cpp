// Pool-contract authorisation on the real module, through real sibling contracts: the hub,
// and natives that fail in every way the host can report.
#include <set>

#include "core/src/host_abi.hpp"
#include "tests/model/hub.hpp"
#include "tests/module/module_fixture.hpp"

namespace tarvik::testing {
namespace {

// Counts the hub queries it forwards, to show which refusals never ask the hub.
class CountingHub : public sandbox::NativeContract {
 public:
  explicit CountingHub(std::shared_ptr<sandbox::NativeContract> inner) : inner_(std::move(inner)) {}
  // The counters change before the call is forwarded, so a query that panics or runs out of gas in
  // the inner contract still counts. The function name arrives as a borrowed view and is copied
  // into a string, to stay readable after the call.
  sandbox::NativeAnswer call(sandbox::NativeHost& host, std::string_view function, const Bytes& argument) override {
    ++queries;
    last_argument = argument;
    last_function = std::string(function);
    return inner_->call(host, function, argument);
  }
  // Grows over the life of the object and is not reset, so a test with several calls compares the
  // value before and after.
  int queries = 0;
  Bytes last_argument;
  std::string last_function;

 private:
  std::shared_ptr<sandbox::NativeContract> inner_;
};

// Adds to the module fixture a way to deploy further substrates in the same host, one hub per
// substrate, so that one test can try many hubs side by side.
class AuthorizationTest : public ModuleTest {
 protected:
  // Another substrate whose hub is `native`.
  sandbox::ContractId with_hub(std::shared_ptr<sandbox::NativeContract> native) {
    // The counter keeps the ids of successive deployments apart: the first pair uses bytes 0xA0
    // and 0xB0, the second 0xA1 and 0xB1. A 17th call in one test would give its hub 0xB0, the
    // byte of the first substrate, so a test has room for 16.
    const sandbox::ContractId other_hub = id_of(static_cast<std::uint8_t>(0xA0 + deployed_));
    const sandbox::ContractId other = id_of(static_cast<std::uint8_t>(0xB0 + deployed_));
    ++deployed_;
    host.deploy_native(other_hub, std::move(native));
    // An empty string means the deployment succeeded. The archived hub id goes along as the init
    // argument, which is how the new substrate learns whom to ask. EXPECT is used because ASSERT
    // cannot return from a function that has a result.
    EXPECT_EQ(host.deploy_wasm(other, module_bytes(), archived(other_hub)), "");
    return other;
  }
  // Sends one fixed, valid mutation and folds the outcome into a string: "ok", or the abort text.
  // With the argument held constant, a differing result comes from the caller or from the hub.
  std::string mutate(const sandbox::ContractId& target, const Origin& origin) {
    CallResult result = host.call(origin, target, "set_active_stake", archived<std::uint64_t>(1));
    return result.outcome == Outcome::Ok ? "ok" : text_of(result.data);
  }
  std::shared_ptr<sandbox::HubContract> hub_knowing_pool() {
    auto knowing = std::make_shared<sandbox::HubContract>();
    knowing->register_name("pool", pool);
    return knowing;
  }
  // GoogleTest builds a new fixture object for each test, so the numbering starts again at 0 every
  // time.
  int deployed_ = 0;
};

// The chain lists the immediate caller first. When that is the entry contract, the second entry
// decides: {entry, pool} is accepted, {entry, 0x99} is refused like a stranger, and {entry} alone
// is an external transaction. Entries behind the deciding one make no difference, as the longer
// stacks show.
TEST_F(AuthorizationTest, CallerPaths) {
  auto counting = std::make_shared<CountingHub>(hub_knowing_pool());
  sandbox::ContractId target = with_hub(counting);
  const sandbox::ContractId entry = sandbox::entry_contract();
  Origin longest{{entry, pool}};  // the most entries the buffer holds
  // Adds 2046 filler ids behind the two that matter. At 32 bytes an id, 2048 entries come to 65536
  // bytes, the full buffer.
  longest.chain.resize(2048, id_of(0x12));
  struct Case {
    const char* name;
    Origin origin;
    std::string expected;
    // True when the refusal or acceptance needs the hub's answer. A missing caller and an external
    // transaction are turned away on the call chain alone.
    bool asks_hub;
  } cases[] = {
      {"pool through the entry contract, 2048 entries", longest, "ok", true},
      {"pool directly", as_pool(), "ok", true},
      {"pool with a longer stack", Origin{{pool, id_of(0x10), id_of(0x11)}}, "ok", true},
      {"pool through the entry contract", Origin{{entry, pool}}, "ok", true},
      {"external transaction", Origin{{entry}}, prefixed("Transactions from external callers are not allowed"), false},
      {"entry contract called by another contract", Origin{{entry, id_of(0x99)}},
       prefixed("The caller should be the pool contract"), true},
      {"another contract", stranger(), prefixed("The caller should be the pool contract"), true},
      {"no caller at all", Origin::none(), "Caller is expected", false},
  };
  for (const Case& c : cases) {
    // The hub is shared by all cases, so the difference is checked: exactly one query for a case
    // that asks, none for one that does not.
    int before = counting->queries;
    EXPECT_EQ(mutate(target, c.origin), c.expected) << c.name;
    EXPECT_EQ(counting->queries - before, c.asks_hub ? 1 : 0) << c.name;
  }
  // The query: function "contract", argument the inline string "pool".
  EXPECT_EQ(counting->last_function, "contract");
  // The recorded query is that of "another contract", since the last case does not reach the hub.
  // Its eight bytes are the text from the front, zero padding, and the length 4 in the final byte.
  EXPECT_EQ(counting->last_argument, (Bytes{'p', 'o', 'o', 'l', 0, 0, 0, 4}));
}

// The pool and a stranger get the same message from a hub without a pool. If the caller were
// compared first, the stranger would get "The caller should be the pool contract" instead.
TEST_F(AuthorizationTest, RegistrationIsCheckedBeforeTheCaller) {
  sandbox::ContractId target = with_hub(std::make_shared<sandbox::HubContract>());  // knows no pool
  EXPECT_EQ(mutate(target, as_pool()), prefixed("The pool contract should be registered at the hub"));
  EXPECT_EQ(mutate(target, stranger()), prefixed("The pool contract should be registered at the hub"));
}

// The caller is the pool contract throughout, so the hub's behaviour alone decides the result. The
// expected texts are exact, down to the escapes and the lengths inside the error.
TEST_F(AuthorizationTest, HubFailuresAreRendered) {
  const std::string query_failed = prefixed("Querying for a contract should succeed: ");
  Bytes answer_65536(65536, 0);
  // An answer is read from its end: the last 33 bytes are a tag and a 32-byte id. Here the tag
  // sits at 65503 and the id fills 65504 to 65535, and the zeros in front are ignored. This is the
  // longest answer the buffer takes; one byte more fails with the range message.
  answer_65536[65536 - 33] = 1;
  std::memcpy(answer_65536.data() + 65536 - 32, pool.data(), 32);
  // The archived option is 33 bytes with the tag first, so overwriting byte 0 changes the tag and
  // leaves the pool's id intact.
  Bytes other_tag = archived(Option<ContractId>{true, pool});
  other_tag[0] = 7;  // any non-zero tag means present
  // Where the limits lie: a panic message of 65533 bytes gives an end index of 65537, one past the
  // buffer, and so does an answer of 65537 bytes. The message with raw bytes is built with an
  // explicit length of 11, because its embedded zero would otherwise end it after three
  // characters. Control characters and 0x7f are escaped, while 0x80 and 0xff pass through
  // unchanged.
  struct Case {
    const char* name;
    std::shared_ptr<sandbox::NativeContract> hub;
    std::string expected;
  } cases[] = {
      {"panic with escapes", std::make_shared<sandbox::PanickingContract>("say \"no\" \\ \n\t\x01 end"),
       query_failed + "Panic(\"say \\\"no\\\" \\\\ \\n\\t\\u{01} end\")"},
      {"panic with the other escapes and raw bytes",
       std::make_shared<sandbox::PanickingContract>(std::string("a\rb\0c\x7f\x1f\x80\xff~ ", 11)),
       query_failed + "Panic(\"a\\rb\\0c\\u{7f}\\u{1f}\x80\xff~ \")"},
      {"panic with an empty message", std::make_shared<sandbox::PanickingContract>(""), query_failed + "Panic(\"\")"},
      {"panic message running past the buffer", std::make_shared<sandbox::PanickingContract>(std::string(65533, 'x')),
       "range end index 65537 out of range for slice of length 65536"},
      {"out of gas", std::make_shared<sandbox::OutOfGasContract>(), query_failed + "OutOfGas"},
      {"unknown", std::make_shared<sandbox::RawCodeContract>(host_abi::kCallUnknown), query_failed + "Unknown"},
      {"unlisted code", std::make_shared<sandbox::RawCodeContract>(-4),
       "internal error: entered unreachable code: The host must guarantee that the code is valid"},
      {"short answer", std::make_shared<sandbox::FixedAnswerContract>(Bytes(5, 1)),
       query_failed + "ShortAnswer { length: 5, expected: 33 }"},
      {"empty answer", std::make_shared<sandbox::FixedAnswerContract>(Bytes{}),
       query_failed + "ShortAnswer { length: 0, expected: 33 }"},
      {"answer of 65536 bytes", std::make_shared<sandbox::FixedAnswerContract>(answer_65536), "ok"},
      {"answer of 65537 bytes", std::make_shared<sandbox::FixedAnswerContract>(Bytes(65537, 1)),
       "range end index 65537 out of range for slice of length 65536"},
      {"present with tag 7", std::make_shared<sandbox::FixedAnswerContract>(other_tag), "ok"},
  };
  // Every case gets a substrate of its own, so nothing left by one failure can colour the next.
  // The twelve cases stay within the 16 ids that with_hub can hand out.
  for (const Case& c : cases) EXPECT_EQ(mutate(with_hub(c.hub), as_pool()), c.expected) << c.name;

  // No hub deployed under the recorded id.
  const sandbox::ContractId orphan = id_of(0xEE);
  // Deployment succeeds although nothing lives under 0xED: init records the id without asking the
  // hub. The gap shows up at the first mutation.
  ASSERT_EQ(host.deploy_wasm(orphan, module_bytes(), archived(id_of(0xED))), "");
  EXPECT_EQ(mutate(orphan, as_pool()), query_failed + "DoesNotExist");
}

TEST_F(AuthorizationTest, AbortMessageLimit) {
  // "[substrate] Querying for a contract should succeed: Panic(\"" + text + "\")" is 61 + n bytes.
  const std::size_t fits = 65536 - 61;
  // 65475 plain characters plus the 61 bytes around them give exactly 65536, the longest message
  // that is still passed on.
  std::string exact = mutate(with_hub(std::make_shared<sandbox::PanickingContract>(std::string(fits, 'x'))), as_pool());
  EXPECT_EQ(exact.size(), 65536u);
  // The closing quote and bracket are the last bytes written, so finding them shows that nothing
  // was cut off at the end.
  EXPECT_EQ(exact.substr(exact.size() - 4), "xx\")");
  // One more character makes 65537 bytes. The message is then replaced as a whole by a fixed text,
  // not truncated.
  std::string over =
      mutate(with_hub(std::make_shared<sandbox::PanickingContract>(std::string(fits + 1, 'x'))), as_pool());
  EXPECT_EQ(over, "PANIC INFO TOO LONG");

  // Quotes render as two bytes each, so the message overtakes the place the callee's text is
  // read from: it must still come out whole when it fits, and too long when it does not.
  const std::size_t quotes = (65536 - 61) / 2;
  // 32737 quotes render as 65474 bytes, and with the 61 around them the message is 65535 long, one
  // short of the limit. One quote more makes 65537, so the next step up is already too long.
  std::string whole =
      mutate(with_hub(std::make_shared<sandbox::PanickingContract>(std::string(quotes, '"'))), as_pool());
  // The expected text is built independently of the module, a backslash and a quote for each quote
  // sent, so that a byte overwritten during rendering would show up in the comparison.
  std::string escaped;
  for (std::size_t i = 0; i < quotes; ++i) escaped += "\\\"";
  EXPECT_EQ(whole, prefixed("Querying for a contract should succeed: Panic(\"") + escaped + "\")");
  EXPECT_EQ(mutate(with_hub(std::make_shared<sandbox::PanickingContract>(std::string(quotes + 1, '"'))), as_pool()),
            "PANIC INFO TOO LONG");
}

// Valid arguments for every mutation, so that only the caller can be the reason to refuse;
// in an order in which the pool contract can run them one after another.
struct Mutation {
  const char* function;
  Bytes argument;
};
// The entries rely on state that the caller of this list sets up first: contract_account(1) is
// registered with provisioners 1 and 2, and provisioner 1 is liquidated. Both decreases subtract
// 0, and the deletions stand at the end because earlier entries still use that operator. Moving an
// entry can make the run from the pool contract fail.
std::vector<Mutation> every_mutation() {
  Account op = contract_account(1);
  return {
      {"set_active_stake", archived<std::uint64_t>(1)},
      {"increase_active_stake", archived<std::uint64_t>(1)},
      {"decrease_active_stake", archived<std::uint64_t>(0)},
      {"set_sync_block_height", archived<std::uint64_t>(1)},
      {"set_stake_fee_rate", archived(StakeFeeRate{1, {}, {1, 2}})},
      {"enable_feature", archived(Feature{Feature::Maintenance})},
      {"disable_feature", archived(Feature{Feature::Synchronization})},
      {"set_manager", archived(contract_account(3))},
      {"set_treasury", archived(external_account(4))},
      {"insert_operator", archived(Pair<Account, OperatorInfo>{contract_account(2), {}})},
      {"increase_current_capacity_of", archived(Pair<Account, std::uint64_t>{op, 1})},
      {"decrease_current_capacity_of", archived(Pair<Account, std::uint64_t>{op, 0})},
      {"set_current_capacity_of", archived(Pair<Account, std::uint64_t>{op, 1})},
      {"set_maximum_capacity_of", archived(Pair<Account, std::uint64_t>{op, 1})},
      {"set_constraint_of", archived(Pair<Account, std::uint8_t>{op, 1})},
      {"set_operator_fee_rate", archived(Pair<Account, OperatorFeeRate>{op, {0, {}, {1, 3}}})},
      {"set_sync_data_of", archived(Pair<Account, SyncData>{op, {1, 2}})},
      {"insert_provisioner", archived(Pair<Account, Provisioner>{op, provisioner(9)})},
      {"insert_liquidation", archived(Pair<Provisioner, std::uint64_t>{provisioner(2), 5})},
      {"delete_liquidation", archived(provisioner(1))},
      {"delete_provisioner", archived(Pair<Account, Provisioner>{op, provisioner(1)})},
      {"delete_operator", archived(op)},
  };
}

// The mutation column of the export table, in table order.
std::vector<std::string> table_mutations() {
  std::vector<std::string> names;
// Expands to one test per line of the export table. `Kind` is replaced by the table's own kind, so
// a line of kind Mutation compares equal and adds its name as text, and other kinds add nothing.
#define TARVIK_MUTATION(name, Arg, Result, Kind) \
  if (ExportKind::Kind == ExportKind::Mutation) names.push_back(#name);
  TARVIK_EXPORTS(TARVIK_MUTATION)
#undef TARVIK_MUTATION
  return names;
}

// A mutation added to the table without a case here fails: it would go unchecked.
TEST(AuthorizationTable, EveryMutationOfTheExportTableHasACase) {
  // The fixed count makes a change to the table visible here even when the list of cases was
  // changed along with it.
  std::vector<std::string> table = table_mutations();
  EXPECT_EQ(table.size(), 22u);
  std::set<std::string> cases;
  // insert reports false for a name already present. Without this check a mutation listed twice
  // would vanish in the set and the comparison below would still pass.
  for (const Mutation& m : every_mutation()) EXPECT_TRUE(cases.insert(m.function).second) << m.function << " twice";
  // Compared as sets, since the cases follow an order that can be executed and the table has its
  // own.
  EXPECT_EQ(cases, std::set<std::string>(table.begin(), table.end()));
}

// Works on the fixture's own substrate and swaps the answer of its hub instead of deploying one
// pair per case. All refusals thus hit a single instance, whose memory can be compared across the
// whole run.
class RefusalTest : public AuthorizationTest {
 protected:
  void SetUp() override {
    AuthorizationTest::SetUp();
    // The hub's answer is switched per case; the substrate keeps asking the same id.
    switchable = std::make_shared<model::SwitchableHub>(pool, id_of(0x77));
    // The substrate finds its hub by the recorded id, so placing the switchable contract under
    // that id redirects it without another init.
    ASSERT_EQ(host.deploy_native(hub_id, switchable), "");
    // State for the mutations to act on: operator 1 with provisioners 1 and 2, 1 liquidated.
    OperatorInfo info;
    info.provisioners = {provisioner(1), provisioner(2)};
    // These two changes need authorisation as well. They run before a case sets `mode`, so they
    // depend on the hub starting in a mode that accepts the pool contract.
    change("insert_operator", archived(Pair<Account, OperatorInfo>{contract_account(1), info}));
    change("insert_liquidation", archived(Pair<Provisioner, std::uint64_t>{provisioner(1), 7}));
  }
  // Returns a copy, because the list searched is a temporary that ends with the loop. An unknown
  // name is recorded as a failure and gives empty bytes, which lets the remaining mutations still
  // be tried.
  Bytes argument_of(const std::string& function) {
    for (const Mutation& m : every_mutation())
      if (m.function == function) return m.argument;
    ADD_FAILURE() << "no argument for " << function;
    return {};
  }
  // Kept by the test as well as by the host, so that `mode` can be changed after deployment.
  std::shared_ptr<model::SwitchableHub> switchable;
};

// Each way the authorisation refuses, for each mutation of the table: the exact message, no
// event, and memory exactly as before.
TEST_F(RefusalTest, EachRefusalForEachMutationOfTheTable) {
  const std::string query_failed = prefixed("Querying for a contract should succeed: ");
  const sandbox::ContractId entry = sandbox::entry_contract();
  struct Case {
    const char* name;
    Origin origin;
    model::Hub hub;
    std::string expected;
  } cases[] = {
      {"no caller", Origin::none(), model::Hub::KnowsPool, "Caller is expected"},
      {"external transaction", Origin{{entry}}, model::Hub::KnowsPool,
       prefixed("Transactions from external callers are not allowed")},
      {"another contract", stranger(), model::Hub::KnowsPool, prefixed("The caller should be the pool contract")},
      {"another contract through the entry contract", Origin{{entry, id_of(0x99)}}, model::Hub::KnowsPool,
       prefixed("The caller should be the pool contract")},
      {"pool, but the hub names another contract", as_pool(), model::Hub::KnowsOtherPool,
       prefixed("The caller should be the pool contract")},
      {"the hub knows no pool", as_pool(), model::Hub::KnowsNoPool,
       prefixed("The pool contract should be registered at the hub")},
      {"the hub panics", via_entry(), model::Hub::Panics, query_failed + "Panic(\"no \\\"pool\\\" \\\\ here\\n\")"},
      {"the hub runs out of gas", as_pool(), model::Hub::OutOfGas, query_failed + "OutOfGas"},
      {"the hub does not exist", as_pool(), model::Hub::DoesNotExist, query_failed + "DoesNotExist"},
      {"the hub answers short", as_pool(), model::Hub::ShortAnswer,
       query_failed + "ShortAnswer { length: 5, expected: 33 }"},
  };
  // Copies the instance's whole linear memory. The vectors carry their length too, so memory that
  // grew would count as a difference even if the old bytes were untouched.
  const Bytes memory_before(host.memory_data(substrate), host.memory_data(substrate) + host.memory_size(substrate));
  // Switched on after the setup, and the size is taken before the first refusal, so the events of
  // the two setup changes cannot affect the result.
  host.keep_event_log(true);
  const std::size_t events_before = host.event_log().size();
  for (const std::string& function : table_mutations()) {
    Bytes argument = argument_of(function);
    for (const Case& c : cases) {
      // Must precede the call, or the case would run against the hub answer left by the one before
      // it.
      switchable->mode = c.hub;
      EXPECT_EQ(abort_of(function, argument, c.origin), c.expected) << function << ", " << c.name;
    }
  }
  const Bytes memory_after(host.memory_data(substrate), host.memory_data(substrate) + host.memory_size(substrate));
  // A plain truth check keeps a failure from printing the contents of both vectors.
  EXPECT_TRUE(memory_before == memory_after);
  EXPECT_EQ(host.event_log().size(), events_before);
}

// Pairs the refusals with a successful run of the same arguments. If the second loop passes, the
// first loop's refusals cannot have been caused by a bad argument.
TEST_F(AuthorizationTest, EveryMutationRefusesAStrangerAndChangesNothing) {
  // State for the mutations to act on: operator 1 with provisioners 1 and 2, 1 liquidated.
  OperatorInfo info;
  info.provisioners = {provisioner(1), provisioner(2)};
  change("insert_operator", archived(Pair<Account, OperatorInfo>{contract_account(1), info}));
  change("insert_liquidation", archived(Pair<Provisioner, std::uint64_t>{provisioner(1), 7}));

  std::vector<Mutation> mutations = every_mutation();
  ASSERT_EQ(mutations.size(), table_mutations().size());
  const Bytes memory_before(host.memory_data(substrate), host.memory_data(substrate) + host.memory_size(substrate));
  host.keep_event_log(true);
  const std::size_t events_before = host.event_log().size();
  for (const Mutation& m : mutations) {
    // The two callers are refused at different points: the stranger after the hub has named the
    // pool, the external transaction before the hub is asked.
    EXPECT_EQ(abort_of(m.function, m.argument, stranger()), prefixed("The caller should be the pool contract"))
        << m.function;
    EXPECT_EQ(abort_of(m.function, m.argument, Origin{{sandbox::entry_contract()}}),
              prefixed("Transactions from external callers are not allowed"))
        << m.function;
  }
  const Bytes memory_after(host.memory_data(substrate), host.memory_data(substrate) + host.memory_size(substrate));
  EXPECT_TRUE(memory_before == memory_after);
  EXPECT_EQ(host.event_log().size(), events_before);

  // And each of them is accepted from the pool contract with exactly one event.
  for (const Mutation& m : mutations) {
    // The calls now take effect one after another on the same instance, which is why the order of
    // the list matters here and not in the loop above.
    CallResult result = call(m.function, m.argument, as_pool());
    EXPECT_EQ(result.outcome, Outcome::Ok) << m.function << ": " << text_of(result.data);
    EXPECT_EQ(result.events.size(), 1u) << m.function;
  }
}

// A stranger gets an answer from all of these, so reading needs no permission. The listed queries
// take a unit argument, which is why empty bytes do for each of them.
TEST_F(AuthorizationTest, QueriesAndInitNeverAskTheHub) {
  auto counting = std::make_shared<CountingHub>(hub_knowing_pool());
  sandbox::ContractId target = with_hub(counting);
  const char* queries[] = {"active_stake",     "sync_block_height",      "manager", "treasury", "operators",
                           "operators_sorted", "liquidated_provisioners"};
  for (const char* q : queries) EXPECT_EQ(host.call(stranger(), target, q, {}).outcome, Outcome::Ok) << q;
  EXPECT_EQ(host.call(stranger(), target, "init", archived(id_of(1))).outcome, Outcome::Ok);
  // The count covers the init made during deployment as well as the one above, since the hub was
  // in place before the substrate.
  EXPECT_EQ(counting->queries, 0);
}

}  // namespace
}  // namespace tarvik::testing
