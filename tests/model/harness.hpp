// The module side of a sequence: the module deployed in a sandbox beside a hub that can be
// switched to misbehave, called as each kind of caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sandbox/src/sandbox.hpp"
#include "tests/model/hub.hpp"
#include "tests/model/sequence.hpp"

namespace tarvik::model {

sandbox::ContractId contract_id(std::uint8_t tag);
sandbox::EngineKind& engine();
std::string& module_path();
const Bytes& module_bytes();

class Harness {
 public:
  Harness() : hub_(std::make_shared<SwitchableHub>(pool_, other_)) {
    host_.deploy_native(hub_id_, hub_);
    // The module gets the hub's id as its init argument, which is how it knows whom to ask for the
    // pool contract.
    Bytes init(hub_id_.begin(), hub_id_.end());
    deploy_error_ = host_.deploy_wasm(substrate_, module_bytes(), init);
  }
  const std::string& deploy_error() const { return deploy_error_; }

  // The mode is set on each call, so a misbehaving hub does not carry over into the next one.
  // Queries come through here too and count in calls.
  sandbox::CallResult call(const std::string& name, const Bytes& argument, Caller caller, Hub hub) {
    hub_->mode = hub;
    ++calls;
    return host_.call(origin(caller), substrate_, name, argument);
  }
  sandbox::CallResult query(const std::string& name, const Bytes& argument = {}) {
    return call(name, argument, Caller::None, Hub::KnowsPool);
  }
  Bytes memory() const {
    const std::uint8_t* data = host_.memory_data(substrate_);
    return Bytes(data, data + host_.memory_size(substrate_));
  }
  const sandbox::ContractId& substrate() const { return substrate_; }
  std::uint64_t calls = 0;

 private:
  // The first id decides who calls, except that the entry contract stands for the one behind it.
  // In the model {pool, 0x10, 0x11} and {entry, pool} both count as the pool, {entry, other} as
  // the other contract, and {entry} alone as an external transaction.
  sandbox::Origin origin(Caller caller) const {
    const sandbox::ContractId entry = sandbox::entry_contract();
    switch (caller) {
      case Caller::Pool:
        return sandbox::Origin::contract(pool_);
      case Caller::PoolDeep:
        return sandbox::Origin{{pool_, contract_id(0x10), contract_id(0x11)}};
      case Caller::PoolViaEntry:
        return sandbox::Origin{{entry, pool_}};
      case Caller::ExternalTx:
        return sandbox::Origin{{entry}};
      case Caller::EntryFromOther:
        return sandbox::Origin{{entry, other_}};
      case Caller::OtherContract:
        return sandbox::Origin::contract(other_);
      case Caller::None:
        break;
    }
    return sandbox::Origin::none();
  }

  // The ids are declared before hub_ because members are initialized in this order and the
  // constructor passes pool_ and other_ to the hub.
  const sandbox::ContractId substrate_ = contract_id(0x5B);
  const sandbox::ContractId hub_id_ = contract_id(0x4B);
  const sandbox::ContractId pool_ = contract_id(0x50);
  const sandbox::ContractId other_ = contract_id(0x99);
  std::shared_ptr<SwitchableHub> hub_;
  // The engine is read when a harness is made, so use_engine affects later harnesses and not this
  // one.
  sandbox::Sandbox host_{{}, {}, engine()};
  std::string deploy_error_;
};

}  // namespace tarvik::model
