// Each service checks every length and pointer it was given first, then charges its price (which
// grows with those lengths), and only then copies anything; its data goes through the buffer `A`
// from offset 0, for the call it serves. A service that cannot go on (bad pointer or length,
// price not payable) traps the calling contract.
#include "sandbox/src/host_services.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "sandbox/src/coverage.hpp"
#include "sandbox/src/engine.hpp"

namespace tarvik::sandbox {

namespace {

constexpr std::uint32_t kIdSize = 32;

std::int32_t saturate_length(std::size_t length) {
  return static_cast<std::int32_t>(std::min<std::size_t>(length, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

bool HostServices::caller(std::uint32_t* result) {
  if (!charge(engine_.gas().host_caller)) return false;
  const Origin& origin = call_->origin;
  if (engine_.tracer()) {
    HostCall traced{"caller", engine_.gas().host_caller, {}, {}, {}};
    if (!origin.chain.empty()) traced.ids.push_back(origin.chain.front());
    engine_.tracer()->host(traced);
  }
  if (origin.chain.empty()) {
    *result = 0;
    return true;
  }
  contract_.write(contract_.buffer, origin.chain.front().data(), kIdSize);
  *result = 1;
  return true;
}

bool HostServices::callstack(std::uint32_t* result) {
  const Origin& origin = call_->origin;
  std::size_t count = std::min<std::size_t>(origin.chain.size(), kMaxCallstackEntries);
  if (!charge(engine_.gas().host_callstack + engine_.gas().host_per_32_bytes * count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    contract_.write(contract_.buffer + i * kIdSize, origin.chain[i].data(), kIdSize);
  }
  if (engine_.tracer()) {
    HostCall traced{"callstack", engine_.gas().host_callstack + engine_.gas().host_per_32_bytes * count, {}, {}, {}};
    traced.ids.assign(origin.chain.begin(), origin.chain.begin() + static_cast<std::ptrdiff_t>(count));
    engine_.tracer()->host(traced);
  }
  *result = static_cast<std::uint32_t>(count);
  return true;
}

bool HostServices::call(std::uint32_t id_address, std::uint32_t name_address, std::uint32_t name_length,
                        std::uint32_t argument_length, std::uint64_t requested_gas, std::uint32_t* result) {
  if (!contract_.in_bounds(id_address, kIdSize)) return fail("c: the contract id lies outside memory");
  if (name_length > engine_.limits().max_function_name_bytes) {
    return fail("c: the function name is longer than the host's limit");
  }
  if (!contract_.in_bounds(name_address, name_length)) return fail("c: the function name lies outside memory");
  if (argument_length > kBufferSize) return fail("c: the argument length exceeds the 65536-byte buffer");
  std::uint64_t price = engine_.gas().host_call + engine_.gas().host_per_byte * name_length;
  if (!charge(price)) return false;

  ContractId target;
  std::memcpy(target.data(), contract_.bytes() + id_address, kIdSize);
  // Copied out: the callee may be this very contract, writing the same buffer (or growing, and
  // so moving, its memory).
  CallInProgress& call = *call_;
  call.callee_function.assign(reinterpret_cast<const char*>(contract_.bytes()) + name_address, name_length);
  call.callee_argument.assign(contract_.buffer_bytes(), contract_.buffer_bytes() + argument_length);

  auto remaining = static_cast<std::uint64_t>(contract_.gas());
  std::uint64_t limit = requested_gas == 0 ? remaining : std::min(requested_gas, remaining);
  if (engine_.tracer()) engine_.tracer()->host(HostCall{"c", price, {}, {}, {}});
  // The callee's wasm frames count on from this module's own.
  Invocation outcome =
      engine_.call_from(call, contract_.depth(), target, call.callee_function, call.callee_argument, limit);
  contract_.set_gas(static_cast<std::int64_t>(remaining - outcome.gas_used));
  // A nested call of this contract may have saved pages of its own: start the cache afresh.
  contract_.set_cached_page(0, kNoCachedPage);
  contract_.set_cached_page(1, kNoCachedPage);

  *result = static_cast<std::uint32_t>(deliver(outcome));
  return true;
}

bool HostServices::emit(std::uint32_t topic_address, std::uint32_t topic_length, std::uint32_t payload_length) {
  if (topic_length > engine_.limits().max_topic_bytes) return fail("emit: the topic is longer than the host's limit");
  if (!contract_.in_bounds(topic_address, topic_length)) return fail("emit: the topic lies outside memory");
  if (payload_length > kBufferSize) return fail("emit: the payload length exceeds the 65536-byte buffer");
  std::uint64_t price =
      engine_.gas().host_emit + engine_.gas().host_per_byte * (std::uint64_t{topic_length} + payload_length);
  if (!charge(price)) return false;
  std::string_view topic(reinterpret_cast<const char*>(contract_.bytes()) + topic_address, topic_length);
  if (engine_.tracer()) {
    Bytes payload(contract_.buffer_bytes(), contract_.buffer_bytes() + payload_length);
    engine_.tracer()->host(HostCall{"emit", price, {}, topic, std::move(payload)});
  }
  engine_.add_event(contract_.id, topic, contract_.buffer_bytes(), payload_length);
  return true;
}

// Never returns to the module; the engine reads the message from the call.
bool HostServices::panic(std::uint32_t length) {
  if (length > kBufferSize) return fail("panic: the message length exceeds the 65536-byte buffer");
  if (!charge(engine_.gas().host_panic)) return false;
  call_->data.assign(contract_.buffer_bytes(), contract_.buffer_bytes() + length);
  call_->panicked = true;
  if (engine_.tracer()) engine_.tracer()->host(HostCall{"panic", engine_.gas().host_panic, {}, {}, call_->data});
  return false;
}

// Most notices are writes inside one page into bytes this call saved already (five of a
// mutation's seven): those are answered here, without the frame the rest needs.
bool HostServices::mark(std::uint32_t address, std::uint32_t length) {
  constexpr std::uint64_t kPage = ChangeLog::kPageSize;
  const std::uint64_t end = std::uint64_t{address} + length;
  const auto page = static_cast<std::uint32_t>(address / kPage);
  // (A coverage probe's address lies past every memory: it takes the other way.)
  if (length != 0 && end <= contract_.size() && (end - 1) / kPage == page) [[likely]] {
    auto from = static_cast<std::uint32_t>(address % kPage);
    ChangeLog::Held held = contract_.changes.held(page, from, from + length);
    if (held == ChangeLog::Held::Saved) return true;
    if (held == ChangeLog::Held::Unclaimed) return claim_page(page, from, from + length);
    return mark_in_page(page, from, from + length, held);
  }
  return mark_other(address, length);
}

bool HostServices::claim_page(std::uint32_t page, std::uint32_t from, std::uint32_t to) {
  // The pages this call saves are priced before they are copied.
  if (!charge(engine_.gas().page_save)) return false;
  if (!contract_.changes.claim_in_page(contract_.bytes(), contract_.size(), page, from, to)) return true;
  remember_page(page);
  return true;
}

bool HostServices::mark_in_page(std::uint32_t page, std::uint32_t from, std::uint32_t to, ChangeLog::Held held) {
  if (held == ChangeLog::Held::Unsaved &&
      !contract_.changes.save_in_page(contract_.bytes(), contract_.size(), page, from, to)) {
    return true;
  }
  remember_page(page);
  return true;
}

// Saved whole: remember the page, so that the next writes there skip the call. A bulk write
// gives notice even into a page the cache holds (its hook does not look): that page stays where
// it is rather than taking both places (the registry's aborted mutation copies into the buffer
// between stores to its stack, which then missed every time).
void HostServices::remember_page(std::uint32_t page) {
  const auto address = page * static_cast<std::uint32_t>(ChangeLog::kPageSize);
  const std::uint32_t latest = contract_.cached_page(0);
  if (address == latest || address == contract_.cached_page(1)) return;
  contract_.set_cached_page(1, latest);
  contract_.set_cached_page(0, address);
}

bool HostServices::mark_other(std::uint32_t address, std::uint32_t length) {
  if (address == kCoverageMark && contract_.coverage != nullptr) {  // not a write: a coverage probe
    contract_.coverage->reached(contract_.id, length);
    return true;
  }
  ChangeLog& changes = contract_.changes;
  std::uint64_t size = contract_.size();
  std::size_t unsaved = changes.unsaved_pages(size, address, length);
  if (unsaved > 0 && !charge(engine_.gas().page_save * unsaved)) return false;
  changes.before_write(contract_.bytes(), size, address, length, true);
  return true;
}

// Takes `price` from the running call's gas; false when it does not suffice (the counter is
// then negative, so that the ensuing trap reads as out of gas). Prices are products of a few
// lengths below 2^32 and prices below 2^32: they fit in 64 bits.
inline bool HostServices::charge(std::uint64_t price) {
  std::int64_t remaining = contract_.gas();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto cost = static_cast<std::int64_t>(std::min(price, kMax));
  if (remaining < cost) {
    contract_.set_gas(-1);
    return false;
  }
  contract_.set_gas(remaining - cost);
  return true;
}

bool HostServices::fail(const char* reason) {
  call_->service_trap = reason;
  return false;
}

// Copies as much of `data` as fits in the buffer.
void HostServices::fill_buffer(std::size_t offset, const std::uint8_t* data, std::size_t size) {
  contract_.write(contract_.buffer + offset, data, std::min<std::size_t>(kBufferSize - offset, size));
}

// Writes the callee's outcome into this contract's buffer and returns the code for `c`.
std::int32_t HostServices::deliver(const Invocation& outcome) {
  if (outcome.raw_code) {
    fill_buffer(0, outcome.data, outcome.size);
    return *outcome.raw_code;
  }
  switch (outcome.outcome) {
    case Outcome::Ok:
      fill_buffer(0, outcome.data, outcome.size);
      return saturate_length(outcome.size);
    case Outcome::Panic: {
      auto length = static_cast<std::uint32_t>(std::min<std::size_t>(outcome.size, UINT32_MAX));
      std::uint8_t prefix[4];
      for (int i = 0; i < 4; ++i) prefix[i] = static_cast<std::uint8_t>(length >> (8 * i));
      contract_.write(contract_.buffer, prefix, sizeof prefix);
      fill_buffer(4, outcome.data, outcome.size);
    }
      return kCodePanic;
    case Outcome::OutOfGas:
      return kCodeOutOfGas;
    case Outcome::DoesNotExist:
      return kCodeDoesNotExist;
  }
  return std::numeric_limits<std::int32_t>::min();
}

}  // namespace tarvik::sandbox
