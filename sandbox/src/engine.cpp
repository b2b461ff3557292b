// Instances and calls: deployment, the frame stack, gas hand-over between frames, rollback of
// aborted frames and the commit of successful top-level calls.
#include <wabt/binary-reader.h>
#include <wabt/interp/binary-reader-interp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "sandbox/src/engine.hpp"
#include "sandbox/src/metering.hpp"
#include "sandbox/src/wabt_memory_access.hpp"

namespace tarvik::sandbox {

namespace {

constexpr std::uint64_t kWasmPage = 65536;
// Above glibc's largest mmap threshold (32 MiB): the reservation gets pages of its own, which
// nothing but this memory writes, as the page guard requires.
constexpr std::uint64_t kMinimumReservation = 33ull << 20;

Invocation failure(Outcome outcome, std::string message = {}) {
  Invocation result;
  result.outcome = outcome;
  result.data.assign(message.begin(), message.end());
  return result;
}

bool is_callable(const interp::FuncType& type) {
  return type.params == interp::ValueTypes{wabt::Type::I32} && type.results == interp::ValueTypes{wabt::Type::I32};
}

std::uint64_t global_bits(const interp::Value& value, wabt::Type type) {
  switch (type) {
    case wabt::Type::I32:
      return value.Get<std::uint32_t>();
    case wabt::Type::F32: {
      float number = value.Get<float>();
      std::uint32_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      return bits;
    }
    case wabt::Type::F64: {
      double number = value.Get<double>();
      std::uint64_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      return bits;
    }
    default:
      return value.Get<std::uint64_t>();
  }
}

interp::Value global_value(std::uint64_t bits, wabt::Type type) {
  switch (type) {
    case wabt::Type::I32:
      return interp::Value::Make(static_cast<std::uint32_t>(bits));
    case wabt::Type::F32: {
      auto low = static_cast<std::uint32_t>(bits);
      float number;
      std::memcpy(&number, &low, sizeof number);
      return interp::Value::Make(number);
    }
    case wabt::Type::F64: {
      double number;
      std::memcpy(&number, &bits, sizeof number);
      return interp::Value::Make(number);
    }
    default:
      return interp::Value::Make(bits);
  }
}

std::vector<std::uint64_t> globals_as_bits(const WasmContract& contract) {
  std::vector<std::uint64_t> bits;
  for (const auto& global : contract.state_globals) bits.push_back(global_bits(global->Get(), global->type().type));
  return bits;
}

bool same_values(const std::vector<interp::Value>& a, const std::vector<interp::Value>& b, const WasmContract& c) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    wabt::Type type = c.state_globals[i]->type().type;
    if (global_bits(a[i], type) != global_bits(b[i], type)) return false;
  }
  return true;
}

}  // namespace

std::vector<interp::Value> WasmContract::global_values() const {
  std::vector<interp::Value> values;
  values.reserve(state_globals.size());
  for (const auto& global : state_globals) values.push_back(global->Get());
  return values;
}

void WasmContract::set_global_values(const std::vector<interp::Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) state_globals[i]->UnsafeSet(values[i]);
}

MemoryDelta full_delta(WasmContract& contract) {
  MemoryDelta delta;
  delta.contract = contract.id;
  delta.memory_bytes = static_cast<std::uint32_t>(contract.size());
  static const std::uint8_t kZeros[MemoryGuard::kPageSize] = {};
  for (std::uint64_t offset = 0; offset < contract.size(); offset += MemoryGuard::kPageSize) {
    if (std::memcmp(contract.bytes() + offset, kZeros, MemoryGuard::kPageSize) != 0) {
      delta.changed_chunks.push_back(static_cast<std::uint32_t>(offset / MemoryGuard::kPageSize));
    }
  }
  delta.globals = globals_as_bits(contract);
  return delta;
}

bool Engine::charge(WasmContract& contract, std::uint64_t price) {
  auto remaining = contract.gas->Get().Get<std::int64_t>();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto cost = static_cast<std::int64_t>(std::min(price, kMax));
  if (remaining < cost) {
    contract.gas->UnsafeSet(interp::Value::Make(std::int64_t{-1}));
    return false;
  }
  contract.gas->UnsafeSet(interp::Value::Make(remaining - cost));
  return true;
}

interp::Thread& Engine::thread_at(int depth) {
  auto index = static_cast<std::size_t>(depth);
  if (threads.size() <= index) threads.resize(index + 1);
  if (!threads[index]) threads[index] = std::make_unique<interp::Thread>(store);
  return *threads[index];
}

// ---- deployment ----

std::string Engine::deploy(const ContractId& id, const Bytes& wasm, const std::optional<Bytes>& init_argument,
                           const Origin& init_origin) {
  if (!frames.empty()) return "cannot deploy during a call";
  if (contracts.count(id) != 0) return "a contract is already deployed under " + to_hex(id);

  MeteredModule metered;
  if (std::string error = meter_module(wasm, gas, limits.max_memory_pages, &metered); !error.empty()) return error;

  wabt::Features features;
  wabt::Errors errors;
  interp::ModuleDesc desc;
  wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  if (wabt::Failed(interp::ReadBinaryInterp("contract.wasm", metered.wasm.data(), metered.wasm.size(), options, &errors,
                                            &desc))) {
    return "cannot load the metered module";
  }
  interp::Module::Ptr module = interp::Module::New(store, std::move(desc));

  auto contract = std::make_unique<WasmContract>();
  contract->id = id;
  interp::RefVec imports;
  if (std::string error = make_services(*contract, *module, &imports); !error.empty()) return error;

  interp::Trap::Ptr trap;
  contract->instance = interp::Instance::Instantiate(store, module.ref(), imports, &trap);
  if (!contract->instance) return "instantiation failed: " + (trap ? trap->message() : std::string("unknown"));
  interp::Instance& instance = *contract->instance;

  contract->memory = store.UnsafeGet<interp::Memory>(instance.memories()[0]);
  for (std::size_t i = 0; i < instance.globals().size(); ++i) {
    auto global = store.UnsafeGet<interp::Global>(instance.globals()[i]);
    if (i == metered.gas_global) {
      contract->gas = global;
    } else if (global->type().mut == interp::Mutability::Var) {
      wabt::Type type = global->type().type;
      if (type != wabt::Type::I32 && type != wabt::Type::I64 && type != wabt::Type::F32 && type != wabt::Type::F64) {
        return "mutable globals must be numbers (i32, i64, f32 or f64)";
      }
      contract->state_globals.push_back(global);
    }
  }

  bool has_buffer = false;
  const auto& export_types = module->export_types();
  for (std::size_t i = 0; i < export_types.size(); ++i) {
    const interp::ExportType& type = export_types[i];
    interp::Ref ref = instance.exports()[i];
    if (auto* func_type = wabt::dyn_cast<interp::FuncType>(type.type.get())) {
      if (is_callable(*func_type)) contract->exports.emplace(type.name, store.UnsafeGet<interp::Func>(ref));
    } else if (type.name == "A") {
      auto* global_type = wabt::dyn_cast<interp::GlobalType>(type.type.get());
      if (global_type == nullptr || global_type->type != wabt::Type::I32 ||
          global_type->mut != interp::Mutability::Const) {
        return "export `A` must be an immutable i32 global (the buffer's address)";
      }
      contract->buffer = store.UnsafeGet<interp::Global>(ref)->Get().Get<std::uint32_t>();
      has_buffer = true;
    }
  }
  if (!has_buffer) return "the module must export the buffer's address as the global `A`";
  if (!contract->in_bounds(contract->buffer, kBufferSize)) {
    return "the 65536-byte buffer at " + std::to_string(contract->buffer) + " does not fit in the initial memory";
  }

  std::uint64_t cap_bytes = std::uint64_t{limits.max_memory_pages} * kWasmPage;
  wabt_access::memory_bytes(*contract->memory)
      .reserve(std::max(cap_bytes + MemoryGuard::kPageSize, kMinimumReservation));
  contract->minimum_bytes = contract->size();
  std::string guard_error;
  contract->guard = MemoryGuard::attach(contract->bytes(), cap_bytes, contract->size(), &guard_error);
  if (!contract->guard) return guard_error;

  WasmContract* deployed = contract.get();
  contracts[id].wasm = std::move(contract);

  if (!init_argument) {
    if (observer) observer({full_delta(*deployed)}, {});
    return {};
  }
  deploying = deployed;
  Invocation init = invoke(init_origin, id, "init", *init_argument, default_gas_limit);
  deploying = nullptr;
  if (init.succeeded()) return {};
  contracts.erase(id);
  std::string reason(outcome_name(init.outcome));
  if (init.outcome == Outcome::Panic) reason += ": " + std::string(init.data.begin(), init.data.end());
  if (init.outcome == Outcome::DoesNotExist) reason += " (the module has no callable `init` export)";
  return "init failed: " + reason;
}

// ---- calls ----

Invocation Engine::invoke(const Origin& origin, const ContractId& target, std::string_view function,
                          const Bytes& argument, std::uint64_t gas_limit) {
  auto found = contracts.find(target);
  if (found == contracts.end()) return failure(Outcome::DoesNotExist);
  if (frames.size() > limits.max_call_depth) {
    return failure(Outcome::Panic,
                   "call depth limit of " + std::to_string(limits.max_call_depth) + " nested calls exceeded");
  }
  Contract& contract = found->second;
  interp::Func::Ptr export_function;
  if (contract.wasm) {
    auto exported = contract.wasm->exports.find(function);
    if (exported == contract.wasm->exports.end()) return failure(Outcome::DoesNotExist);
    export_function = exported->second;
  }

  Frame& frame = frames.emplace_back();
  frame.origin = origin;
  frame.self = target;
  Invocation result = contract.wasm ? run_wasm(*contract.wasm, export_function, argument, gas_limit)
                                    : run_native(*contract.native, function, argument, gas_limit);
  end_frame(result);
  return result;
}

void Engine::touch(WasmContract& contract) {
  Frame& frame = current_frame();
  for (const TouchedMemory& touched : frame.touched) {
    if (touched.contract == &contract) return;
  }
  frame.touched.push_back(TouchedMemory{&contract, contract.size(), contract.global_values()});
}

Invocation Engine::run_wasm(WasmContract& contract, const interp::Func::Ptr& function, const Bytes& argument,
                            std::uint64_t gas_limit) {
  int depth = current_depth();
  touch(contract);
  if (!contract.guard->enter(depth, contract.size()))
    return failure(Outcome::Panic, "host out of memory for the undo log");

  // The counter belongs to the running frame; an outer frame of the same contract gets its
  // own value back afterwards.
  interp::Value outer_gas = contract.gas->Get();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto limit = static_cast<std::int64_t>(std::min(gas_limit, kMax));
  contract.gas->UnsafeSet(interp::Value::Make(limit));

  // A longer argument is cut to the buffer but announced with its true length, so that the
  // module's own bound check can be exercised.
  std::size_t copied = std::min<std::size_t>(argument.size(), kBufferSize);
  contract.guard->before_write(contract.buffer, copied);
  if (copied > 0) std::memcpy(contract.buffer_bytes(), argument.data(), copied);
  auto announced = static_cast<std::uint32_t>(std::min<std::size_t>(argument.size(), UINT32_MAX));
  interp::Values results;
  interp::Trap::Ptr trap;
  wabt::Result run = function->Call(thread_at(depth), {interp::Value::Make(announced)}, results, &trap);
  auto remaining = contract.gas->Get().Get<std::int64_t>();
  contract.gas->UnsafeSet(outer_gas);
  contract.guard->leave();

  Invocation result;
  if (wabt::Failed(run)) {
    // A trap leaves the thread's stacks as they were at the trap.
    threads[static_cast<std::size_t>(depth)].reset();
    Frame& frame = current_frame();
    if (frame.panic_message) {
      result.outcome = Outcome::Panic;
      result.data = std::move(*frame.panic_message);
    } else if (remaining < 0) {
      result.outcome = Outcome::OutOfGas;
    } else {
      std::string message = "trap: " + (trap ? trap->message() : std::string("unknown"));
      result = failure(Outcome::Panic, message);
    }
    result.gas_used = remaining < 0 ? static_cast<std::uint64_t>(limit) : static_cast<std::uint64_t>(limit - remaining);
    return result;
  }
  result.gas_used = static_cast<std::uint64_t>(limit - remaining);
  auto length = static_cast<std::int32_t>(results[0].Get<std::uint32_t>());
  if (length < 0 || static_cast<std::uint32_t>(length) > kBufferSize) {
    Invocation bad =
        failure(Outcome::Panic, "result length " + std::to_string(length) + " is outside the 65536-byte buffer");
    bad.gas_used = result.gas_used;
    return bad;
  }
  result.data.assign(contract.buffer_bytes(), contract.buffer_bytes() + length);
  return result;
}

namespace {

// The host services as a native contract sees them, for one frame.
class NativeFrameHost : public NativeHost {
 public:
  NativeFrameHost(Engine& impl, int depth, std::uint64_t gas_limit) : impl_(impl), depth_(depth), limit_(gas_limit) {}

  const Origin& origin() const override { return frame().origin; }
  const ContractId& self() const override { return frame().self; }

  CallResult call(const ContractId& target, std::string_view function, const Bytes& argument,
                  std::uint64_t gas_limit) override {
    CallResult result;
    if (!pay(impl_.gas.host_call)) {
      result.outcome = Outcome::OutOfGas;
      return result;
    }
    std::uint64_t remaining = limit_ - used_;
    std::uint64_t limit = gas_limit == 0 ? remaining : std::min(gas_limit, remaining);
    Origin callee_origin;
    callee_origin.chain.reserve(frame().origin.chain.size() + 1);
    callee_origin.chain.push_back(frame().self);
    callee_origin.chain.insert(callee_origin.chain.end(), frame().origin.chain.begin(), frame().origin.chain.end());
    Invocation invocation = impl_.invoke(callee_origin, target, function, argument, limit);
    used_ += invocation.gas_used;
    result.outcome = invocation.outcome;
    if (invocation.raw_code && *invocation.raw_code < 0) {
      result.outcome = *invocation.raw_code == kCodeOutOfGas       ? Outcome::OutOfGas
                       : *invocation.raw_code == kCodeDoesNotExist ? Outcome::DoesNotExist
                                                                   : Outcome::Panic;
    } else if (invocation.raw_code) {
      result.outcome = Outcome::Ok;
    }
    result.data = std::move(invocation.data);
    result.gas_used = invocation.gas_used;
    result.events = std::move(invocation.events);
    return result;
  }

  void emit(std::string_view topic, const Bytes& payload) override {
    std::uint64_t blocks = (payload.size() + 31) / 32;
    if (!pay(impl_.gas.host_emit + impl_.gas.host_per_32_bytes * blocks)) return;
    frame().events.push_back(Event{frame().self, std::string(topic), payload});
  }

  std::uint64_t used() const { return used_; }
  bool exhausted() const { return exhausted_; }

 private:
  Frame& frame() const { return impl_.frames[static_cast<std::size_t>(depth_)]; }
  bool pay(std::uint64_t price) {
    if (exhausted_ || price > limit_ - used_) {
      exhausted_ = true;
      used_ = limit_;
      return false;
    }
    used_ += price;
    return true;
  }

  Engine& impl_;
  int depth_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  bool exhausted_ = false;
};

}  // namespace

Invocation Engine::run_native(NativeContract& contract, std::string_view function, const Bytes& argument,
                              std::uint64_t gas_limit) {
  NativeFrameHost host(*this, current_depth(), gas_limit);
  NativeAnswer answer = contract.call(host, function, argument);
  Invocation result;
  std::uint64_t used = host.used();
  bool out_of_gas = host.exhausted() || answer.gas > gas_limit - used;
  result.gas_used = out_of_gas ? gas_limit : used + answer.gas;
  if (out_of_gas) {
    result.outcome = Outcome::OutOfGas;
    return result;
  }
  // A native that reports running out of gas (a fault injector) pays what it claims, so that
  // its caller can go on even after handing it all its gas.
  result.outcome = answer.outcome;
  result.raw_code = answer.raw_code;
  result.data = std::move(answer.data);
  return result;
}

// ---- the end of a frame ----

void Engine::end_frame(Invocation& result) {
  int depth = current_depth();
  Frame& frame = current_frame();
  if (!result.succeeded()) {
    for (auto touched = frame.touched.rbegin(); touched != frame.touched.rend(); ++touched) {
      WasmContract& contract = *touched->contract;
      contract.guard->roll_back(depth, touched->bytes_before);
      wabt_access::resize_memory(*contract.memory, touched->bytes_before);
      contract.set_global_values(touched->globals_before);
    }
  } else if (depth > 0) {
    Frame& parent = frames[static_cast<std::size_t>(depth - 1)];
    for (TouchedMemory& touched : frame.touched) {
      touched.contract->guard->merge_into_parent(depth);
      bool parent_has_it = std::any_of(parent.touched.begin(), parent.touched.end(),
                                       [&](const TouchedMemory& t) { return t.contract == touched.contract; });
      if (!parent_has_it) parent.touched.push_back(std::move(touched));
    }
    result.events = frame.events;
    parent.events.insert(parent.events.end(), frame.events.begin(), frame.events.end());
  } else {
    commit_top_frame(frame);
    result.events = std::move(frame.events);
    log.insert(log.end(), result.events.begin(), result.events.end());
    // The observer sees the deltas, gathered by commit_top_frame into the frame.
  }
  frames.pop_back();
}

void Engine::commit_top_frame(Frame& frame) {
  std::vector<MemoryDelta> deltas;
  for (TouchedMemory& touched : frame.touched) {
    WasmContract& contract = *touched.contract;
    std::vector<std::uint32_t> chunks = contract.guard->commit(touched.bytes_before, contract.size());
    if (&contract == deploying) {
      deltas.push_back(full_delta(contract));
      continue;
    }
    bool globals_changed = !same_values(touched.globals_before, contract.global_values(), contract);
    if (chunks.empty() && touched.bytes_before == contract.size() && !globals_changed) continue;
    MemoryDelta delta;
    delta.contract = contract.id;
    delta.memory_bytes = static_cast<std::uint32_t>(contract.size());
    delta.changed_chunks = std::move(chunks);
    delta.globals = globals_as_bits(contract);
    deltas.push_back(std::move(delta));
  }
  if (observer) observer(deltas, frame.events);
}

// ---- Sandbox ----

struct Sandbox::Impl : Engine {
  using Engine::Engine;
};

Sandbox::Sandbox(GasSchedule gas, Limits limits) : impl_(std::make_unique<Impl>(gas, limits, default_gas_limit)) {}
Sandbox::~Sandbox() = default;

std::string Sandbox::deploy_wasm(const ContractId& id, const Bytes& wasm, const std::optional<Bytes>& init_argument,
                                 const Origin& init_origin) {
  return impl_->deploy(id, wasm, init_argument, init_origin);
}

std::string Sandbox::deploy_native(const ContractId& id, std::shared_ptr<NativeContract> contract) {
  if (!impl_->frames.empty()) return "cannot deploy during a call";
  Contract& slot = impl_->contracts[id];
  if (slot.wasm) return "a wasm contract is deployed under " + to_hex(id);
  slot.native = std::move(contract);
  return {};
}

bool Sandbox::has_contract(const ContractId& id) const { return impl_->contracts.count(id) != 0; }

bool Sandbox::is_wasm(const ContractId& id) const {
  auto found = impl_->contracts.find(id);
  return found != impl_->contracts.end() && found->second.wasm != nullptr;
}

CallResult Sandbox::call(const Origin& origin, const ContractId& target, std::string_view function,
                         const Bytes& argument, std::uint64_t gas_limit) {
  CallResult result;
  if (!impl_->frames.empty()) {
    result.outcome = Outcome::Panic;
    const std::string message = "Sandbox::call cannot run inside a call; natives call through their NativeHost";
    result.data.assign(message.begin(), message.end());
    return result;
  }
  Invocation invocation =
      impl_->invoke(origin, target, function, argument, gas_limit == 0 ? default_gas_limit : gas_limit);
  result.outcome = invocation.outcome;
  if (invocation.raw_code) {
    std::int32_t code = *invocation.raw_code;
    result.outcome = code >= 0                   ? Outcome::Ok
                     : code == kCodeOutOfGas     ? Outcome::OutOfGas
                     : code == kCodeDoesNotExist ? Outcome::DoesNotExist
                                                 : Outcome::Panic;
  }
  result.data = std::move(invocation.data);
  result.gas_used = invocation.gas_used;
  result.events = std::move(invocation.events);
  return result;
}

const std::vector<Event>& Sandbox::event_log() const { return impl_->log; }

namespace {
WasmContract* find_wasm(const std::map<ContractId, Contract>& contracts, const ContractId& id) {
  auto found = contracts.find(id);
  return found == contracts.end() ? nullptr : found->second.wasm.get();
}
}  // namespace

std::uint32_t Sandbox::memory_size(const ContractId& id) const {
  WasmContract* contract = find_wasm(impl_->contracts, id);
  return contract ? static_cast<std::uint32_t>(contract->size()) : 0;
}

const std::uint8_t* Sandbox::memory_data(const ContractId& id) const {
  WasmContract* contract = find_wasm(impl_->contracts, id);
  return contract ? contract->bytes() : nullptr;
}

std::vector<std::uint64_t> Sandbox::globals(const ContractId& id) const {
  WasmContract* contract = find_wasm(impl_->contracts, id);
  return contract ? globals_as_bits(*contract) : std::vector<std::uint64_t>{};
}

std::string Sandbox::restore(const ContractId& id, const Bytes& memory, const std::vector<std::uint64_t>& globals) {
  WasmContract* contract = find_wasm(impl_->contracts, id);
  if (contract == nullptr) return "no wasm contract under " + to_hex(id);
  if (!impl_->frames.empty()) return "cannot restore during a call";
  std::uint64_t cap_bytes = std::uint64_t{impl_->limits.max_memory_pages} * kWasmPage;
  if (memory.size() % kWasmPage != 0) return "the memory size must be a multiple of 65536 bytes";
  if (memory.size() < contract->minimum_bytes || memory.size() > cap_bytes) {
    return "the memory size must lie between " + std::to_string(contract->minimum_bytes) + " and " +
           std::to_string(cap_bytes) + " bytes";
  }
  if (globals.size() != contract->state_globals.size()) {
    return "the module has " + std::to_string(contract->state_globals.size()) + " mutable globals, not " +
           std::to_string(globals.size());
  }
  contract->guard->unprotect_all();
  wabt_access::resize_memory(*contract->memory, memory.size());
  std::memcpy(contract->bytes(), memory.data(), memory.size());
  for (std::size_t i = 0; i < globals.size(); ++i) {
    auto& global = contract->state_globals[i];
    global->UnsafeSet(global_value(globals[i], global->type().type));
  }
  contract->guard->protect_live(memory.size());
  return {};
}

void Sandbox::on_commit(std::function<void(const std::vector<MemoryDelta>&, const std::vector<Event>&)> observer) {
  impl_->observer = std::move(observer);
}

}  // namespace tarvik::sandbox
