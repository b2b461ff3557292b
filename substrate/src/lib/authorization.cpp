#include "core/src/extension.hpp"
#include "core/src/host_abi.hpp"
#include "host/src/services.hpp"
#include "substrate/src/lib/state.hpp"

namespace tarvik::substrate {

namespace {
constexpr ContractId kEntryContract = {{host_abi::kEntryContractFirstByte}};
constexpr char kQueryFailed[] = "Querying for a contract should succeed";

[[noreturn]] void abort_short_answer(std::uint32_t length) {
  host::AbortMessage m;
  extension::write_message(m.text(), kComponent, kQueryFailed);
  m.text()
      .put(": ShortAnswer { length: ")
      .put_decimal(length)
      .put(", expected: ")
      .put_decimal(archive::Layout<archive::Option<ContractId>>::size)
      .put(" }");
  host::abort(m);
}
}  // namespace

void SubstrateState::authorize_pool_contract() const {
  ContractId effective;
  if (!host::caller(effective)) host::abort_plain("Caller is expected");
  // Only entry 1 is ever read: it is taken straight from the buffer, before the hub query
  // reuses it.
  std::uint32_t entries = host::callstack();
  if (effective == kEntryContract) {
    check(entries >= 2, "Transactions from external callers are not allowed");
    host::callstack_entry(1, effective);
  }

  static constexpr archive::InlineStr kPool("pool");
  std::uint32_t length =
      host::call_or_abort(hub, "contract", host::archive_or_abort(kPool, "infallible"), 0, kComponent, kQueryFailed);
  // The answer is trusted, but never read outside its own bytes: a short one counts as a failed query.
  archive::Option<ContractId> pool;
  if (!archive::read_trusted(host::buffer(), length, pool)) abort_short_answer(length);
  check(pool.present, "The pool contract should be registered at the hub");
  check(effective == pool.value, "The caller should be the pool contract");
}

void authorize() { state.authorize_pool_contract(); }

}  // namespace tarvik::substrate
