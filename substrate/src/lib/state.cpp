#include "substrate/src/lib/state.hpp"

#include "host/src/abort.hpp"

namespace tarvik::substrate {

constinit SubstrateState state{};

void check(bool condition, const char* message) {
  if (!condition) host::abort_check(kComponent, message);
}

OperatorInfo& registered_operator(const Account& account) {
  OperatorInfo* info = state.operators.find(account);
  check(info != nullptr, message::operator_registered);
  return *info;
}

}  // namespace tarvik::substrate
