// The registry's client, called natively: a native contract in the sandbox, registered at the
// hub as the pool, calls the real module through `client::Registry`. Every export's function
// answers what a direct call answers; a refusal, a run-out gas limit and a missing contract come
// back as values; an answer that is no archive of the result, and an argument too large for the
// buffer, are refused before anything is read or sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "client/src/registry.hpp"
#include "sandbox/src/natives.hpp"
#include "sandbox/src/sandbox.hpp"
#include "tests/client/client_support.hpp"

namespace tarvik::testing {
namespace {

using archive::Option;
using archive::Pair;
using client::Failure;
using sandbox::Bytes;

// The caller's side of the host for a native contract: a buffer of a wasm contract's size, and
// `c` answered as the host answers a wasm caller (a result's length, or a failure's code with a
// panic's message as [u32 length][bytes]).
class SandboxCaller {
 public:
  explicit SandboxCaller(sandbox::NativeHost& host) : host_(host) {}
  std::uint8_t* buffer() { return buffer_.data(); }
  std::int32_t call(const ContractId& contract, const char* function, std::uint32_t function_length,
                    std::uint32_t argument_length, std::uint64_t gas_limit) {
    sandbox::CallResult result = host_.call(contract, std::string_view(function, function_length),
                                            Bytes(buffer_.begin(), buffer_.begin() + argument_length), gas_limit);
    switch (result.outcome) {
      case sandbox::Outcome::Ok:
        // copy_n, not memcpy: an empty answer has no data pointer to copy from.
        std::copy_n(result.data.begin(), std::min(result.data.size(), buffer_.size()), buffer_.begin());
        return static_cast<std::int32_t>(result.data.size());
      case sandbox::Outcome::Panic: {
        auto length = static_cast<std::uint32_t>(result.data.size());
        std::memcpy(buffer_.data(), &length, 4);
        std::copy_n(result.data.begin(), std::min<std::size_t>(length, buffer_.size() - 4), buffer_.begin() + 4);
        return host_abi::kCallPanic;
      }
      case sandbox::Outcome::OutOfGas:
        return host_abi::kCallOutOfGas;
      case sandbox::Outcome::DoesNotExist:
        return host_abi::kCallDoesNotExist;
    }
    return host_abi::kCallUnknown;
  }

 private:
  sandbox::NativeHost& host_;
  std::array<std::uint8_t, host_abi::kBufferLength> buffer_{};
};
static_assert(client::Host<SandboxCaller>);

using Registry = client::Registry<SandboxCaller>;

// A pool that runs whatever the test hands it, with a client of the registry.
class NativePool : public sandbox::NativeContract {
 public:
  std::function<void(Registry&)> run;
  ContractId registry{};
  std::uint64_t gas_limit = 0;
  sandbox::NativeAnswer call(sandbox::NativeHost& host, std::string_view, const Bytes&) override {
    SandboxCaller caller(host);
    Registry client(caller, registry, gas_limit);
    run(client);
    return {};
  }
};

std::string rendered(const Failure& failure) {
  std::string out(1024, '\0');
  archive::Text text(out.data(), static_cast<std::uint32_t>(out.size()));
  client::render(text, failure);
  out.resize(text.size());
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  const ContractId registry_id = id_of(0x5B), hub_id = id_of(0x4B), pool_id = id_of(0x50);
  std::shared_ptr<NativePool> pool = std::make_shared<NativePool>();
  sandbox::Sandbox host;

  void SetUp() override {
    const Bytes module = file_bytes(TARVIK_MODULE_PATH);
    auto hub = std::make_shared<sandbox::HubContract>();
    hub->register_name("pool", pool_id);
    ASSERT_EQ(host.deploy_native(hub_id, hub), "");
    ASSERT_EQ(host.deploy_wasm(registry_id, module, archived(hub_id)), "");
    ASSERT_EQ(host.deploy_native(pool_id, pool), "");
    pool->registry = registry_id;
  }

  // Runs `body` inside a call of the pool, as an external transaction would reach it.
  sandbox::CallResult through_pool(std::function<void(Registry&)> body, bool dry_run = false) {
    pool->run = std::move(body);
    const sandbox::Origin external{{sandbox::entry_contract()}};
    return dry_run ? host.query(external, pool_id, "run", {}) : host.call(external, pool_id, "run", {});
  }
};

TEST_F(ClientTest, ARegistrationAndItsAnswers) {
  const Account operator_account = Account::contract(id_of(0x0A));
  const OperatorInfo info{{1, 500}, {1, 100}, {11, 22}, {provisioner(1), provisioner(2), provisioner(3)}, 7};
  sandbox::CallResult call = through_pool([&](Registry& registry) {
    EXPECT_TRUE(registry.insert_operator(operator_account, info).ok());
    EXPECT_TRUE(registry.increase_current_capacity_of(operator_account, 41).ok());
    client::Outcome<Option<Capacity>> capacity = registry.capacity_of(operator_account);
    ASSERT_TRUE(capacity.ok());
    EXPECT_TRUE(capacity.value().present);
    EXPECT_EQ(capacity.value().value.current, 42u);
    EXPECT_EQ(capacity.value().value.maximum, 500u);
    client::Outcome<Option<std::vector<Provisioner>>> listed = registry.provisioners_of(operator_account);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().value.size(), 3u);
    EXPECT_EQ(listed.value().value[2], provisioner(3));
    client::Outcome<Option<Account>> owner = registry.operator_of(provisioner(2));
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(owner.value().value, operator_account);
    EXPECT_FALSE(registry.capacity_of(Account::contract(id_of(0x0B))).value().present);
  });
  ASSERT_EQ(call.outcome, sandbox::Outcome::Ok);
  EXPECT_EQ(call.events.size(), 2u);  // the registration and the increase, both the registry's
}

// A refusal of the registry reaches the caller as a value: the caller's own call goes on, and
// only the registry's call is undone.
TEST_F(ClientTest, ARefusalComesBackAsAValue) {
  const Account unknown = Account::contract(id_of(0x0C));
  sandbox::CallResult call = through_pool([&](Registry& registry) {
    client::Outcome<Unit> refused = registry.insert_provisioner(unknown, provisioner(9));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().kind, Failure::Panic);
    EXPECT_EQ(refused.failure().text(), "[substrate] The operator should be registered");
    EXPECT_EQ(rendered(refused.failure()), "Panic(\"[substrate] The operator should be registered\")");
    client::Outcome<Option<Account>> owner = registry.operator_of(provisioner(9));
    ASSERT_TRUE(owner.ok());
    EXPECT_FALSE(owner.value().present);  // the provisioner the refused call inserted is gone
    client::Outcome<Unit> underflow = registry.decrease_active_stake(1);
    ASSERT_FALSE(underflow.ok());
    EXPECT_EQ(underflow.failure().text(), "[substrate] The active stake should not underflow");
  });
  EXPECT_EQ(call.outcome, sandbox::Outcome::Ok);
  EXPECT_TRUE(call.events.empty());
}

TEST_F(ClientTest, OutOfGasAndNoSuchContractOrExport) {
  sandbox::CallResult call = through_pool([&](Registry& registry) {
    registry.set_gas_limit(50);
    EXPECT_EQ(registry.set_active_stake(5).failure().kind, Failure::OutOfGas);
    registry.set_gas_limit(0);
    EXPECT_TRUE(registry.set_active_stake(5).ok());
  });
  EXPECT_EQ(call.outcome, sandbox::Outcome::Ok);
  pool->registry = id_of(0x77);  // nothing there
  through_pool([&](Registry& registry) {
    EXPECT_EQ(registry.active_stake().failure().kind, Failure::DoesNotExist);
    EXPECT_EQ(rendered(registry.active_stake().failure()), "DoesNotExist");
  });
  pool->registry = hub_id;  // a contract without the export
  through_pool([&](Registry& registry) { EXPECT_EQ(registry.active_stake().failure().kind, Failure::DoesNotExist); });
}

// What the client makes of every code `c` can give, and of answers that are no archive of the
// result: a scripted host.
struct ScriptedHost {
  std::int32_t code = 0;
  Bytes answer;  // what the call leaves in the buffer
  std::array<std::uint8_t, host_abi::kBufferLength> bytes{};
  int calls = 0;
  std::uint8_t* buffer() { return bytes.data(); }
  std::int32_t call(const ContractId&, const char*, std::uint32_t, std::uint32_t, std::uint64_t) {
    ++calls;
    std::copy(answer.begin(), answer.end(), bytes.begin());
    return code;
  }
};

TEST(ClientAnswers, EveryCodeAndAnswerAsTheClientReadsIt) {
  struct Case {
    const char* what;
    std::int32_t code;
    Bytes answer;
    bool ok;
    Failure::Kind kind;
  } cases[] = {
      {"a capacity", 24,
       [] {
         Bytes b(24, 0);
         b[0] = 1;
         b[8] = 7;
         return b;
       }(),
       true, Failure::Unknown},
      {"no capacity", 24, Bytes(24, 0), true, Failure::Unknown},
      {"an answer longer than the root", 32, Bytes(32, 0), true, Failure::Unknown},
      {"too short an answer", 23, Bytes(23, 0), false, Failure::BadAnswer},
      {"a tag past the option's", 24,
       [] {
         Bytes b(24, 0);
         b[0] = 2;
         return b;
       }(),
       false, Failure::BadAnswer},
      {"an answer past the buffer", 65537, {}, false, Failure::BadAnswer},
      {"a panic", -1, Bytes{5, 0, 0, 0, 'n', 'o', 'p', 'e', '!'}, false, Failure::Panic},
      {"a panic longer than the buffer", -1, Bytes{0xFD, 0xFF, 0, 0}, false, Failure::BadAnswer},
      {"out of gas", -2, {}, false, Failure::OutOfGas},
      {"no such contract", -3, {}, false, Failure::DoesNotExist},
      {"the unknown code", INT32_MIN, {}, false, Failure::Unknown},
      {"a code the host never gives", -4, {}, false, Failure::Unknown},
  };
  for (const Case& c : cases) {
    ScriptedHost scripted;
    scripted.code = c.code;
    scripted.answer = c.answer;
    client::Registry<ScriptedHost> registry(scripted, id_of(1));
    client::Outcome<Option<Capacity>> answer = registry.capacity_of(Account{});
    EXPECT_EQ(answer.ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(answer.failure().kind, c.kind) << c.what;
    }
    if (c.kind == Failure::Panic) {
      EXPECT_EQ(answer.failure().text(), "nope!");
    }
  }
  // An argument that does not fit the buffer is never sent.
  ScriptedHost scripted;
  client::Registry<ScriptedHost> registry(scripted, id_of(1));
  OperatorInfo crowded;
  for (int i = 0; i < 340; ++i) crowded.provisioners.push_back(provisioner(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(registry.insert_operator(Account{}, crowded).failure().kind, Failure::ArgumentTooLarge);
  EXPECT_EQ(scripted.calls, 0);
}

// Every export's function reaches the export of its name with its argument archived as a direct
// call archives it, and reads the answer the direct call gets.
template <class Arg, class Call>
auto call_with(const Arg& argument, Call&& call) {
  if constexpr (std::is_same_v<Arg, Unit>) {
    return call();
  } else if constexpr (client::detail::Members<Arg>::count == 2) {
    return call(argument.first, argument.second);
  } else {
    return call(argument);
  }
}

template <class R>
std::string seen(const client::Outcome<R>& outcome) {
  if (!outcome.ok()) return "failed: " + rendered(outcome.failure());
  if constexpr (std::is_same_v<R, Unit>) {
    return "ok";
  } else {
    Bytes bytes = archived(outcome.value());
    return "ok: " + std::string(bytes.begin(), bytes.end());
  }
}

std::string seen(const sandbox::CallResult& result) {
  if (result.outcome == sandbox::Outcome::Panic)
    return "failed: Panic(\"" + std::string(result.data.begin(), result.data.end()) + "\")";
  return result.data.empty() ? "ok" : "ok: " + std::string(result.data.begin(), result.data.end());
}

TEST_F(ClientTest, EveryExportsFunctionAnswersAsADirectCall) {
  const Account operator_account{};  // the argument every export below is given, where it takes one
  ASSERT_EQ(
      host.call(sandbox::Origin::contract(pool_id), registry_id, "insert_operator",
                archived(Pair<Account, OperatorInfo>{operator_account, {{1, 2}, {3, 4}, {5, 6}, {Provisioner{}}, 9}}))
          .outcome,
      sandbox::Outcome::Ok);
  int compared = 0;
#define TARVIK_COMPARE(name, Arg, Result, Kind)                                                                   \
  {                                                                                                               \
    const TARVIK_TYPE(Arg) argument{};                                                                            \
    std::string through_client;                                                                                   \
    through_pool(                                                                                                 \
        [&](Registry& r) {                                                                                        \
          through_client = seen(call_with(argument, [&](const auto&... members) { return r.name(members...); })); \
        },                                                                                                        \
        true);                                                                                                    \
    Bytes bytes;                                                                                                  \
    if constexpr (!std::is_same_v<TARVIK_TYPE(Arg), Unit>) bytes = archived(argument);                            \
    EXPECT_EQ(through_client, seen(host.query(sandbox::Origin::contract(pool_id), registry_id, #name, bytes)))    \
        << #name;                                                                                                 \
    ++compared;                                                                                                   \
  }
  TARVIK_EXPORTS(TARVIK_COMPARE)
#undef TARVIK_COMPARE
  EXPECT_EQ(compared, 39);
}

}  // namespace
}  // namespace tarvik::testing
