/*
 * Defines the one static state record and the operator lookups over it, with `check` turning a
 * failed condition into an abort.
 */
#include "substrate/src/lib/state.hpp"

#include "host/src/abort.hpp"

namespace tarvik::substrate {

constinit SubstrateState state{};

void check(bool condition, messages::Check message) {
  if (!condition) host::abort_check(kComponent, message);
}

OperatorEntry* find_operator(const Account& account) {
  // The index holds pointers, so a hit is dereferenced to reach the entry.
  OperatorEntry* const* indexed = state.operator_index.find(account);
  return indexed == nullptr ? nullptr : *indexed;
}

OperatorEntry& registered_operator(const Account& account) {
  OperatorEntry* entry = find_operator(account);
  check(entry != nullptr, messages::operator_registered);
  return *entry;
}

}  // namespace tarvik::substrate
