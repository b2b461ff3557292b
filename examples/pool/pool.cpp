// An example pool contract: how a staking pool's own contract drives the registry. Its exports
// register an operator with its first provisioners, assign a provisioner, report the pool's
// active stake and read an operator's capacity; each one calls the registry through the client
// (client/src/registry.hpp) and, when the registry refuses, aborts with its own message quoting
// the refusal, so that the caller learns why and nothing of the call stays.
//
//   tarvik deploy --contract pool=build/examples/pool/pool.wasm --init pool:init:$(tarvik encode init '"$substrate"')
//   tarvik call report_active_stake --to pool --hex $(tarvik encode set_active_stake 5000) --as external
#include "client/src/contract_runtime.hpp"
#include "client/src/registry.hpp"

namespace {

using tarvik::Account;
using tarvik::ContractId;
using tarvik::OperatorInfo;
using tarvik::Provisioner;
using tarvik::archive::Pair;
using tarvik::client::Failure;
using Registry = tarvik::client::Registry<tarvik::contract::Host>;

constexpr char kPool[] = "pool";

// Which registry this pool drives: set by `init`, once.
ContractId registry_id{};
bool initialised = false;

// Aborts with "[pool] <expectation>: <the registry's refusal>", e.g.
// [pool] The registry should assign the provisioner: Panic("[substrate] The operator should be registered")
[[noreturn]] void refused(const char* expectation, const Failure& failure) {
  tarvik::contract::Message message(kPool, expectation);
  message.text().put(": ");
  tarvik::client::render(message.text(), failure);
  message.abort();
}

template <class Argument>
Argument argument_of(std::uint32_t length) {
  Argument argument{};
  tarvik::contract::read_argument(length, argument);
  return argument;
}

}  // namespace

// The registry's contract id (its first call only).
TARVIK_CONTRACT_EXPORT(init) std::uint32_t init_pool(std::uint32_t length) {
  const auto registry = argument_of<ContractId>(length);
  if (!initialised) {
    registry_id = registry;
    initialised = true;
  }
  return 0;
}

// An operator joins with its record and its first provisioners.
TARVIK_CONTRACT_EXPORT(register_operator) std::uint32_t register_operator(std::uint32_t length) {
  const auto [account, info] = argument_of<Pair<Account, OperatorInfo>>(length);
  tarvik::contract::Host host;
  Registry registry(host, registry_id);
  if (auto done = registry.insert_operator(account, info); !done)
    refused("The registry should register the operator", done.failure());
  return 0;
}

// Another provisioner for a registered operator.
TARVIK_CONTRACT_EXPORT(assign_provisioner) std::uint32_t assign_provisioner(std::uint32_t length) {
  const auto [account, provisioner] = argument_of<Pair<Account, Provisioner>>(length);
  tarvik::contract::Host host;
  Registry registry(host, registry_id);
  if (auto done = registry.insert_provisioner(account, provisioner); !done)
    refused("The registry should assign the provisioner", done.failure());
  return 0;
}

// The pool's active stake, as its accounting has it now.
TARVIK_CONTRACT_EXPORT(report_active_stake) std::uint32_t report_active_stake(std::uint32_t length) {
  const auto stake = argument_of<std::uint64_t>(length);
  tarvik::contract::Host host;
  Registry registry(host, registry_id);
  if (auto done = registry.set_active_stake(stake); !done)
    refused("The registry should take the active stake", done.failure());
  return 0;
}

// An operator's capacity, as the registry answers it (none for an unknown operator).
TARVIK_CONTRACT_EXPORT(operator_capacity) std::uint32_t operator_capacity(std::uint32_t length) {
  const auto account = argument_of<Account>(length);
  tarvik::contract::Host host;
  Registry registry(host, registry_id);
  auto capacity = registry.capacity_of(account);
  if (!capacity) refused("The registry should answer the operator's capacity", capacity.failure());
  return tarvik::contract::write_result(capacity.value());
}
