// Contracts and calls: deployment, the stack of calls in progress, gas hand-over between calls,
// rollback of aborted calls and the commit of successful top-level calls.
#include "sandbox/src/engine.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "sandbox/src/module_cache.hpp"

namespace tarvik::sandbox {

namespace {

constexpr std::uint64_t kWasmPage = 65536;
// What a host write into a memory saves at least (see WasmContract::write).
constexpr std::size_t kHostSaveSpan = 128;

Outcome outcome_of_code(std::int32_t code) {
  return code >= 0                   ? Outcome::Ok
         : code == kCodeOutOfGas     ? Outcome::OutOfGas
         : code == kCodeDoesNotExist ? Outcome::DoesNotExist
                                     : Outcome::Panic;
}

// The call's end as a native caller sees it.
CallResult seen_result(const std::vector<Event>& events, std::size_t event_count, const Invocation& invocation) {
  CallResult result;
  result.outcome = invocation.seen_outcome();
  result.data = invocation.bytes();
  result.gas_used = invocation.gas_used;
  if (invocation.succeeded()) {
    result.events.assign(events.begin() + static_cast<std::ptrdiff_t>(invocation.first_event),
                         events.begin() + static_cast<std::ptrdiff_t>(event_count));
  }
  return result;
}

}  // namespace

Outcome Invocation::seen_outcome() const { return raw_code ? outcome_of_code(*raw_code) : outcome; }

void CallInProgress::reset(const ContractId& target, std::uint32_t frames, std::size_t events) {
  self = target;
  wasm_depth = frames;
  touched.clear();
  globals_used = 0;
  first_event = events;
  data.clear();
  panicked = false;
  service_trap = nullptr;
}

void WasmContract::save_for_write(std::size_t offset, std::size_t length) {
  // The host writes the start of the buffer several times in a call, a little further each
  // time (the argument, the caller, the call stack, a callee's answer): the first write saves
  // what the next ones need. Only within the page this write claims anyway, so what the call
  // pays stays the same (a mutation: 4 saves of a block or two became 1 of three blocks).
  const std::size_t from = offset % ChangeLog::kPageSize;
  std::size_t saved = from + length > ChangeLog::kPageSize
                          ? length
                          : std::min<std::size_t>(std::max(length, kHostSaveSpan), ChangeLog::kPageSize - from);
  changes.before_write(bytes(), size(), offset, saved);
}

std::optional<std::size_t> WasmContract::find_other_export(std::string_view name) {
  auto found = exports.find(name);
  if (found == exports.end()) return std::nullopt;
  last_name.assign(name.begin(), name.end());
  last_export = found->second;
  return last_export;
}

MemoryDelta full_delta(WasmContract& contract) {
  MemoryDelta delta;
  delta.contract = contract.id;
  delta.memory_bytes = static_cast<std::uint32_t>(contract.size());
  static const std::uint8_t kZeros[ChangeLog::kPageSize] = {};
  for (std::uint64_t offset = 0; offset < contract.size(); offset += ChangeLog::kPageSize) {
    if (std::memcmp(contract.bytes() + offset, kZeros, ChangeLog::kPageSize) != 0) {
      delta.changed_chunks.push_back(static_cast<std::uint32_t>(offset / ChangeLog::kPageSize));
    }
  }
  delta.globals = contract.instance->globals();
  return delta;
}

Engine::Engine(GasSchedule gas_schedule, Limits call_limits, EngineKind kind)
    : gas_(gas_schedule), limits_(call_limits) {
  // Memory sizes are reported as u32 bytes.
  limits_.max_memory_pages = std::min<std::uint32_t>(limits_.max_memory_pages, 65535);
  runtime_ = kind == EngineKind::Aot ? make_compiler(limits_) : make_interpreter();
}

const Contract* Engine::find(const ContractId& id) const {
  auto found = contracts_.find(id);
  return found == contracts_.end() ? nullptr : &found->second;
}

WasmContract* Engine::find_wasm(const ContractId& id) const {
  const Contract* contract = find(id);
  return contract ? contract->wasm.get() : nullptr;
}

// ---- deployment ----

std::string Engine::add_wasm(const ContractId& id, const Bytes& wasm, bool memory_follows, WasmContract** added) {
  if (in_call()) return "cannot deploy during a call";
  if (contracts_.count(id) != 0) return "a contract is already deployed under " + to_hex(id);

  MeteredModule metered;
  if (std::string error = metered_module(wasm, gas_, limits_, &metered, coverage_); !error.empty()) return error;
  if (metered.buffer > metered.initial_bytes || kBufferSize > metered.initial_bytes - metered.buffer) {
    return "the 65536-byte buffer at " + std::to_string(metered.buffer) + " does not fit in the initial memory";
  }

  auto contract = std::make_unique<WasmContract>();
  contract->id = id;
  contract->services = std::make_unique<HostServices>(*this, *contract);
  std::string error;
  contract->instance = runtime_->instantiate(metered, *contract->services, memory_follows, &error);
  if (!contract->instance) return error;
  for (std::size_t i = 0; i < metered.exports.size(); ++i) contract->exports.emplace(metered.exports[i], i);
  contract->buffer = metered.buffer;
  contract->data_field = contract->instance->data_field();
  contract->size_field = contract->instance->size_field();
  contract->gas_field = contract->instance->gas_field();
  contract->depth_field = contract->instance->depth_field();
  contract->page_fields[0] = contract->instance->cached_page_field(0);
  contract->page_fields[1] = contract->instance->cached_page_field(1);
  contract->minimum_bytes = metered.initial_bytes;  // what the memory is, unless it follows
  contract->global_count = contract->instance->global_count();
  contract->global_fields = contract->instance->global_fields();
  if (std::uint32_t notices = contract->instance->notices_before_whole_page()) {
    contract->changes.set_whole_after_notices(notices);
  }
  if (coverage_ != nullptr) {
    contract->coverage = coverage_;
    coverage_->placed(id, metered.coverage_probes);
  }

  *added = contract.get();
  contracts_[id].wasm = std::move(contract);
  return {};
}

void Engine::remove_wasm(const ContractId& id) {
  recent_[0] = recent_[1] = Recent{};
  contracts_.erase(id);
  runtime_->collect();
}

std::string Engine::deploy(const ContractId& id, const Bytes& wasm, const std::optional<Bytes>& init_argument,
                           const Origin& init_origin, std::uint64_t init_gas_limit) {
  WasmContract* deployed = nullptr;
  if (std::string error = add_wasm(id, wasm, false, &deployed); !error.empty()) return error;
  if (!init_argument) {
    if (observer_) observer_({full_delta(*deployed)}, {});
    return {};
  }
  deploying_ = deployed;
  Invocation init;
  invoke(nullptr, init_origin, 0, id, "init", *init_argument, init_gas_limit, init);
  deploying_ = nullptr;
  if (init.succeeded()) return {};
  std::string reason(outcome_name(init.outcome));
  if (init.outcome == Outcome::Panic) reason += ": " + std::string(init.data, init.data + init.size);
  remove_wasm(id);
  if (init.outcome == Outcome::DoesNotExist) reason += " (the module has no callable `init` export)";
  return "init failed: " + reason;
}

std::string Engine::deploy_saved(const ContractId& id, const Bytes& wasm, const MemorySource& memory,
                                 const std::vector<std::uint64_t>& globals, bool* mapped, bool* memory_refused) {
  if (memory_refused != nullptr) *memory_refused = false;
  WasmContract* deployed = nullptr;
  if (std::string error = add_wasm(id, wasm, true, &deployed); !error.empty()) return error;
  if (std::string error = restore(id, memory, globals, mapped); !error.empty()) {
    remove_wasm(id);
    if (memory_refused != nullptr) *memory_refused = true;
    return error;
  }
  if (observer_) observer_({full_delta(*deployed)}, {});
  return {};
}

std::string Engine::deploy_native(const ContractId& id, std::shared_ptr<NativeContract> contract) {
  if (in_call()) return "cannot deploy during a call";
  Contract& slot = contracts_[id];
  if (slot.wasm) return "a wasm contract is deployed under " + to_hex(id);
  slot.native = std::move(contract);
  return {};
}

// ---- calls ----

void Engine::call(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
                  std::uint64_t gas_limit, CallResult& result) {
  Invocation invocation;
  bool ran = false;
  if (in_call()) {
    invocation =
        refuse(Outcome::Panic, "Sandbox::call cannot run inside a call; natives call through their NativeHost");
  } else if (gas_limit > kMaxGasLimit) {
    invocation = refuse(Outcome::Panic, "the gas limit " + std::to_string(gas_limit) +
                                            " is above the largest the host honours, " + std::to_string(kMaxGasLimit));
  } else {
    invoke(nullptr, origin, 0, target, function, argument, gas_limit, invocation);
    ran = true;
  }
  // The call as a caller that is not wasm sees it. Data the top-level call holds changes hands
  // (both keep their buffers, as with the events below); a refusal's is copied.
  result.outcome = invocation.seen_outcome();
  Bytes* held = ran && !calls_.empty() ? &calls_[0]->data : nullptr;
  if (held != nullptr && invocation.data == held->data() && invocation.size == held->size()) {
    std::swap(result.data, *held);
  } else {
    result.data.assign(invocation.data, invocation.data + invocation.size);
  }
  result.gas_used = invocation.gas_used;
  if (!invocation.succeeded()) {
    result.events.clear();
    return;
  }
  // The events change hands: the result's old list becomes the engine's, so both keep their
  // buffers for the next call.
  spare_events_.shrink(events_, event_count_);
  std::swap(result.events, events_);
  event_count_ = 0;
}

Invocation Engine::call_from(const CallInProgress& caller, std::uint32_t wasm_depth, const ContractId& target,
                             std::string_view function, const Bytes& argument, std::uint64_t gas_limit) {
  Invocation result;
  invoke(&caller.self, caller.origin, wasm_depth, target, function, argument, gas_limit, result);
  return result;
}

void Engine::add_event(const ContractId& source, std::string_view topic, const std::uint8_t* payload,
                       std::size_t size) {
  Event& event = event_count_ == events_.size() ? spare_events_.grow(events_) : events_[event_count_];
  ++event_count_;
  event.source = source;
  // Resized, then copied: a slot reused for an event of the same shape (most are) keeps its
  // size, so neither fills nor reallocates, where assign() took a general path of ~200
  // instructions a mutation for its two parts.
  event.topic.resize(topic.size());
  if (!topic.empty()) std::memcpy(event.topic.data(), topic.data(), topic.size());
  event.payload.resize(size);
  if (size != 0) std::memcpy(event.payload.data(), payload, size);
}

Invocation Engine::refuse(Outcome outcome, std::string_view message) {
  refusal_.assign(message.begin(), message.end());
  Invocation result;
  result.outcome = outcome;
  result.data = refusal_.data();
  result.size = refusal_.size();
  result.first_event = event_count_;
  return result;
}

Contract* Engine::find_called(const ContractId& id) {
  if (recent_[0].contract != nullptr && *recent_[0].id == id) return recent_[0].contract;
  std::swap(recent_[0], recent_[1]);
  if (recent_[0].contract != nullptr && *recent_[0].id == id) return recent_[0].contract;
  auto found = contracts_.find(id);
  if (found == contracts_.end()) return nullptr;
  recent_[0] = Recent{&found->first, &found->second};
  return recent_[0].contract;
}

inline CallInProgress& Engine::push_call() {
  if (calls_.size() == depth_) [[unlikely]]
    add_call();
  return *calls_[depth_++];
}

void Engine::add_call() { calls_.push_back(std::make_unique<CallInProgress>()); }

void Engine::invoke(const ContractId* front, const Origin& origin, std::uint32_t wasm_depth, const ContractId& target,
                    std::string_view function, const Bytes& argument, std::uint64_t gas_limit, Invocation& result) {
  // One call site of the untraced part, so that it is inlined once (a light call passes here
  // twice: the contract, then the hub it asks).
  CallTracer* tracer = tracer_;
  if (tracer != nullptr) tracer->enter(target, function, argument, gas_limit);
  // Filled in place: an Invocation returned through the levels below was copied from the
  // stack right after its fields were stored, a stall perf showed at every call.
  invoke_untraced(front, origin, wasm_depth, target, function, argument, gas_limit, result);
  if (tracer != nullptr) tracer->leave(result.seen_outcome(), result.bytes(), result.gas_used);
}

inline void Engine::invoke_untraced(const ContractId* front, const Origin& origin, std::uint32_t wasm_depth,
                                    const ContractId& target, std::string_view function, const Bytes& argument,
                                    std::uint64_t gas_limit, Invocation& result) {
  Contract* called = find_called(target);
  if (called == nullptr) {
    result = refuse(Outcome::DoesNotExist);
    return;
  }
  if (depth_ > limits_.max_call_depth) {
    result = refuse(Outcome::Panic,
                    "call depth limit of " + std::to_string(limits_.max_call_depth) + " nested calls exceeded");
    return;
  }
  Contract& contract = *called;
  std::size_t export_index = 0;
  if (contract.wasm) {
    std::optional<std::size_t> exported = contract.wasm->find_export(function);
    if (!exported) {
      result = refuse(Outcome::DoesNotExist);
      return;
    }
    export_index = *exported;
  }

  CallInProgress& call = push_call();
  call.reset(target, wasm_depth, event_count_);
  call.origin.chain.clear();
  if (front != nullptr) call.origin.chain.push_back(*front);
  call.origin.chain.insert(call.origin.chain.end(), origin.chain.begin(), origin.chain.end());
  if (contract.wasm) {
    run_wasm(call, *contract.wasm, export_index, argument, gas_limit, result);
  } else {
    run_native(call, *contract.native, function, argument, gas_limit, result);
  }
  end_call(call, result);
}

void Engine::touch(CallInProgress& call, WasmContract& contract) {
  for (const TouchedMemory& touched : call.touched) {
    if (touched.contract == &contract) return;
  }
  std::size_t first = call.globals_used, count = contract.global_count;
  call.globals_used += count;
  if (call.globals_before.size() < call.globals_used) call.globals_before.resize(call.globals_used);
  contract.read_globals(call.globals_before.data() + first);
  call.touched.emplace_back(&contract, contract.size(), first, count);  // in place (see ChangeLog::claim)
}

void Engine::run_wasm(CallInProgress& call, WasmContract& contract, std::size_t function, const Bytes& argument,
                      std::uint64_t gas_limit, Invocation& result) {
  Instance& instance = *contract.instance;
  touch(call, contract);
  contract.changes.enter(depth_of_top());

  // The counters belong to the running call; an outer call of the same contract gets its own
  // values back afterwards. The tracking cache starts empty: this call has saved nothing.
  std::int64_t outer_gas = contract.gas();
  std::uint32_t outer_depth = contract.depth();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto limit = static_cast<std::int64_t>(std::min(gas_limit, kMax));
  contract.set_gas(limit);
  contract.set_depth(call.wasm_depth);
  contract.set_cached_page(0, kNoCachedPage);
  contract.set_cached_page(1, kNoCachedPage);

  // A longer argument is cut to the buffer but announced with its true length, so that the
  // module's own bound check can be exercised.
  std::size_t copied = std::min<std::size_t>(argument.size(), kBufferSize);
  contract.write(contract.buffer, argument.data(), copied);
  auto announced = static_cast<std::uint32_t>(std::min<std::size_t>(argument.size(), UINT32_MAX));
  std::uint32_t length = 0;
  const char* trap = nullptr;
  CallInProgress* outer_call = contract.services->serve(&call);
  bool returned = instance.run(function, announced, &length, &trap);
  contract.services->serve(outer_call);
  std::int64_t remaining = contract.gas();
  std::uint32_t depth_reached = contract.depth();
  contract.set_gas(outer_gas);
  contract.set_depth(outer_depth);
  contract.changes.leave();

  result.first_event = call.first_event;
  if (!returned) {
    if (call.panicked) {
      result.outcome = Outcome::Panic;  // the message is in call.data already
    } else if (remaining < 0) {
      result.outcome = Outcome::OutOfGas;
      call.data.clear();
    } else {
      result.outcome = Outcome::Panic;
      call.set_data("trap: ");
      const char* kind = call.service_trap != nullptr     ? call.service_trap
                         : depth_reached > kMaxWasmFrames ? kTrapStackExhausted
                                                          : trap;
      call.data.insert(call.data.end(), kind, kind + std::strlen(kind));
    }
    result.gas_used = remaining < 0 ? static_cast<std::uint64_t>(limit) : static_cast<std::uint64_t>(limit - remaining);
  } else {
    result.gas_used = static_cast<std::uint64_t>(limit - remaining);
    if (length > kBufferSize) {
      result.outcome = Outcome::Panic;
      call.set_data("result length " + std::to_string(static_cast<std::int32_t>(length)) +
                    " is outside the 65536-byte buffer");
    } else {
      call.data.assign(contract.buffer_bytes(), contract.buffer_bytes() + length);
    }
  }
  result.data = call.data.data();
  result.size = call.data.size();
}

namespace {

// The host services as a native contract sees them, for one call.
class NativeCallHost : public NativeHost {
 public:
  NativeCallHost(Engine& engine, CallInProgress& call, std::uint64_t gas_limit)
      : engine_(engine), call_(call), limit_(gas_limit) {}

  const Origin& origin() const override { return call_.origin; }
  const ContractId& self() const override { return call_.self; }

  CallResult call(const ContractId& target, std::string_view function, const Bytes& argument,
                  std::uint64_t gas_limit) override {
    // The prices a wasm contract pays for the same services (host_services.cpp).
    if (!pay(engine_.gas().host_call + engine_.gas().host_per_byte * function.size())) {
      CallResult result;
      result.outcome = Outcome::OutOfGas;
      return result;
    }
    std::uint64_t remaining = limit_ - used_;
    std::uint64_t limit = gas_limit == 0 ? remaining : std::min(gas_limit, remaining);
    // A native adds no wasm frames: its callee counts on from where this call started.
    Invocation invocation = engine_.call_from(call_, call_.wasm_depth, target, function, argument, limit);
    used_ += invocation.gas_used;
    return engine_.seen_by_native(invocation);
  }

  void emit(std::string_view topic, const Bytes& payload) override {
    if (!pay(engine_.gas().host_emit + engine_.gas().host_per_byte * (topic.size() + payload.size()))) return;
    engine_.add_event(call_.self, topic, payload.data(), payload.size());
  }

  std::uint64_t used() const { return used_; }
  bool exhausted() const { return exhausted_; }

 private:
  bool pay(std::uint64_t price) {
    if (exhausted_ || price > limit_ - used_) {
      exhausted_ = true;
      used_ = limit_;
      return false;
    }
    used_ += price;
    return true;
  }

  Engine& engine_;
  CallInProgress& call_;  // the native's own call
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  bool exhausted_ = false;
};

}  // namespace

CallResult Engine::seen_by_native(const Invocation& invocation) const {
  return seen_result(events_, event_count_, invocation);
}

void Engine::run_native(CallInProgress& call, NativeContract& contract, std::string_view function,
                        const Bytes& argument, std::uint64_t gas_limit, Invocation& result) {
  NativeCallHost host(*this, call, gas_limit);
  NativeAnswer answer = contract.call(host, function, argument);
  result.first_event = call.first_event;
  std::uint64_t used = host.used();
  bool out_of_gas = host.exhausted() || answer.gas > gas_limit - used;
  result.gas_used = out_of_gas ? gas_limit : used + answer.gas;
  if (out_of_gas) {
    result.outcome = Outcome::OutOfGas;
    return;
  }
  // A native that reports running out of gas (a fault injector) pays what it claims, so that
  // its caller can go on even after handing it all its gas.
  result.outcome = answer.outcome;
  result.raw_code = answer.raw_code;
  if (answer.held != nullptr) {
    call.data.assign(answer.held, answer.held + answer.held_size);
  } else {
    call.data.swap(answer.data);
  }
  result.data = call.data.data();
  result.size = call.data.size();
}

// ---- the end of a call ----

void Engine::end_call(CallInProgress& call, Invocation& result) {
  int depth = depth_of_top();
  bool succeeded = result.succeeded();
  if (!succeeded || (depth == 0 && dry_run_)) {
    // A dry run that succeeded still reports its events.
    if (!succeeded) event_count_ = call.first_event;
    for (auto touched = call.touched.rbegin(); touched != call.touched.rend(); ++touched) {
      WasmContract& contract = *touched->contract;
      contract.changes.roll_back(depth, contract.bytes(), contract.size());
      // Most aborted calls did not grow their memory: no call into the instance for them.
      if (contract.size() != touched->bytes_before) contract.instance->resize(touched->bytes_before);
      contract.write_globals(call.globals_before.data() + touched->first_global);
    }
  } else if (depth > 0) {
    // The events stay where they are: they follow the caller's own, in order.
    CallInProgress& parent = *calls_[static_cast<std::size_t>(depth - 1)];
    for (const TouchedMemory& touched : call.touched) {
      touched.contract->changes.merge_into_parent(depth);
      bool parent_has_it = std::any_of(parent.touched.begin(), parent.touched.end(),
                                       [&](const TouchedMemory& t) { return t.contract == touched.contract; });
      if (parent_has_it) continue;
      const std::uint64_t* globals = call.globals_before.data() + touched.first_global;
      std::size_t first = parent.globals_used;
      parent.globals_used += touched.global_count;
      if (parent.globals_before.size() < parent.globals_used) parent.globals_before.resize(parent.globals_used);
      std::copy(globals, globals + touched.global_count,
                parent.globals_before.begin() + static_cast<std::ptrdiff_t>(first));
      parent.touched.push_back(TouchedMemory{touched.contract, touched.bytes_before, first, touched.global_count});
    }
  } else {
    commit_top_call(call);
    if (keep_log_) {
      log_.insert(log_.end(), events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(event_count_));
    }
  }
  --depth_;
}

void Engine::commit_top_call(CallInProgress& call) {
  std::size_t count = 0;
  for (const TouchedMemory& touched : call.touched) {
    WasmContract& contract = *touched.contract;
    // Into the scratch delta first: a memory that did not change (every query's) takes no
    // delta, and the deltas keep their buffers in place.
    MemoryDelta& scratch = scratch_delta_;
    contract.changes.commit(contract.bytes(), touched.bytes_before, contract.size(), scratch.changed_chunks);
    if (&contract != deploying_) {
      scratch.globals.resize(touched.global_count);
      contract.read_globals(scratch.globals.data());
      // A loop rather than std::equal, which calls the library's memcmp for the one or two.
      const std::uint64_t* before = call.globals_before.data() + touched.first_global;
      bool globals_changed = false;
      for (std::size_t i = 0; i < touched.global_count; ++i) globals_changed |= scratch.globals[i] != before[i];
      if (scratch.changed_chunks.empty() && touched.bytes_before == contract.size() && !globals_changed) continue;
    }
    MemoryDelta& delta = count < deltas_.size() ? deltas_[count] : spare_deltas_.grow(deltas_);
    ++count;
    if (&contract == deploying_) {
      delta = full_delta(contract);
      continue;
    }
    std::swap(delta.changed_chunks, scratch.changed_chunks);
    std::swap(delta.globals, scratch.globals);
    delta.contract = contract.id;
    delta.memory_bytes = static_cast<std::uint32_t>(contract.size());
  }
  if (!observer_) return;
  spare_deltas_.shrink(deltas_, count);
  spare_events_.shrink(events_, event_count_);
  observer_(deltas_, events_);
}

bool Engine::profile(GasProfiler* profiler) {
  if (in_call()) return false;
  bool all = true;
  for (auto& [id, contract] : contracts_)
    if (contract.wasm) all = contract.wasm->instance->profile(profiler, id) && all;
  return all;
}

std::string Engine::restore(const ContractId& id, const MemorySource& memory, const std::vector<std::uint64_t>& globals,
                            bool* mapped) {
  const std::size_t size = memory.size;
  WasmContract* contract = find_wasm(id);
  if (contract == nullptr) return "no wasm contract under " + to_hex(id);
  if (in_call()) return "cannot restore during a call";
  std::uint64_t cap_bytes = std::uint64_t{limits_.max_memory_pages} * kWasmPage;
  if (size % kWasmPage != 0) return "the memory size must be a multiple of 65536 bytes";
  if (size < contract->minimum_bytes || size > cap_bytes) {
    return "the memory size must lie between " + std::to_string(contract->minimum_bytes) + " and " +
           std::to_string(cap_bytes) + " bytes";
  }
  std::size_t expected = contract->instance->globals().size();
  if (globals.size() != expected) {
    return "the module has " + std::to_string(expected) + " mutable globals, not " + std::to_string(globals.size());
  }
  const bool in_place = memory.fd >= 0 && contract->instance->map_memory(memory.fd, memory.offset, size);
  if (!in_place) contract->instance->copy_memory(memory.bytes, size);
  if (mapped != nullptr) *mapped = in_place;
  contract->instance->set_globals(globals);
  return {};
}

}  // namespace tarvik::sandbox
