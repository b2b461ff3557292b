// A hub contract whose answer to the query for "pool" can be switched between calls: the
// pool contract, another contract, no contract, or each way the query can fail.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "sandbox/src/natives.hpp"
#include "tests/model/registry_model.hpp"

namespace tarvik::model {

// The mode is read during the call, so it has to be set before the module runs. Each mode has its
// counterpart in RegistryModel::refusal.
class SwitchableHub : public sandbox::NativeContract {
 public:
  SwitchableHub(const sandbox::ContractId& pool, const sandbox::ContractId& other) : pool_(pool), other_(other) {}
  Hub mode = Hub::KnowsPool;

  sandbox::NativeAnswer call(sandbox::NativeHost&, std::string_view function, const Bytes& argument) override {
    sandbox::NativeAnswer answer;
    // A query for something else panics with a text that the model does not predict, so it shows
    // up as a disagreement.
    if (function != "contract" || sandbox::decode_archived_string(argument) != std::optional<std::string>("pool")) {
      answer.outcome = sandbox::Outcome::Panic;
      answer.data = Bytes{'q', 'u', 'e', 'r', 'y', '?'};
      return answer;
    }
    switch (mode) {
      case Hub::KnowsPool:
        answer.data = sandbox::archived_optional_id(pool_);
        break;
      case Hub::KnowsOtherPool:
        answer.data = sandbox::archived_optional_id(other_);
        break;
      case Hub::KnowsNoPool:
        answer.data = sandbox::archived_optional_id(std::nullopt);
        break;
      case Hub::Panics:
        answer.outcome = sandbox::Outcome::Panic;
        // Copied without the terminating zero. refusal() spells out the expected text in escaped
        // form, so the two must change together.
        answer.data.assign(kHubPanic, kHubPanic + std::strlen(kHubPanic));
        break;
      case Hub::OutOfGas:
        answer.outcome = sandbox::Outcome::OutOfGas;
        break;
      case Hub::DoesNotExist:
        answer.outcome = sandbox::Outcome::DoesNotExist;
        break;
      case Hub::ShortAnswer:
        // Five bytes, the length that refusal() names in its ShortAnswer text.
        answer.data = Bytes(5, 1);
        break;
    }
    return answer;
  }

 private:
  sandbox::ContractId pool_, other_;
};

}  // namespace tarvik::model
