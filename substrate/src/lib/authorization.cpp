#include "core/src/extension.hpp"
#include "core/src/host_abi.hpp"
#include "host/src/services.hpp"
#include "substrate/src/lib/state.hpp"

namespace tarvik::substrate {

namespace {
using PoolAnswer = archive::Layout<archive::Option<ContractId>>;

// A contract id as four words in locals: copied out of the buffer and compared without a
// round trip through memory (written out: the compiler would turn it into a memory compare).
struct IdWords {
  std::uint64_t w[4];
  static IdWords at(const std::uint8_t* id) {
    return {{load_word(id), load_word(id + 8), load_word(id + 16), load_word(id + 24)}};
  }
  bool operator==(const IdWords& o) const {
    return ((w[0] ^ o.w[0]) | (w[1] ^ o.w[1]) | (w[2] ^ o.w[2]) | (w[3] ^ o.w[3])) == 0;
  }
  // The entry contract's id is its first byte alone.
  bool is_entry_contract() const { return ((w[0] ^ host_abi::kEntryContractFirstByte) | w[1] | w[2] | w[3]) == 0; }
};

[[noreturn]] void abort_short_answer(std::uint32_t length) {
  host::AbortMessage m;
  extension::write_message(m.text(), kComponent, messages::hub_query_succeeds.text());
  m.text()
      .put(messages::form::short_answer_start)
      .put_decimal(length)
      .put(messages::form::short_answer_middle)
      .put_decimal(PoolAnswer::size)
      .put(messages::form::short_answer_end);
  host::abort(m);
}
}  // namespace

void SubstrateState::authorize_pool_contract() const {
  const std::uint8_t* caller = host::caller();
  if (caller == nullptr) host::abort_plain(messages::caller_expected);
  IdWords effective = IdWords::at(caller);
  // The call stack is asked for on every call (the host sees the same services whoever calls);
  // only entry 1 is ever read, straight from the buffer, before the hub query reuses it.
  std::uint32_t entries = host::callstack();
  if (effective.is_entry_contract()) {
    check(entries >= 2, messages::no_external_transactions);
    effective = IdWords::at(host::callstack_entry(1));
  }

  static constexpr archive::InlineStr kPool(host_abi::kPoolName);
  std::uint32_t length =
      host::call_or_abort(hub, host_abi::kHubFunction, host::archive_or_abort(kPool, messages::form::result),
                          host_abi::kHubQueryGasLimit, kComponent, messages::hub_query_succeeds);
  // The answer is trusted, but never read outside its own bytes: a short one counts as a failed
  // query. It is read where it lies.
  if (length < PoolAnswer::size) abort_short_answer(length);
  const std::uint8_t* pool = host::buffer() + (length - PoolAnswer::size);
  check(pool[0] != 0, messages::pool_registered_at_hub);
  check(effective == IdWords::at(pool + PoolAnswer::value_at), messages::caller_is_pool);
}

void authorize() { state.authorize_pool_contract(); }

}  // namespace tarvik::substrate
