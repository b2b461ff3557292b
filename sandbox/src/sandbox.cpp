// The public face of the host (sandbox.hpp): defaults resolved, then everything handed to the
// engine, which owns contracts and calls.
#include "sandbox/src/engine.hpp"

namespace tarvik::sandbox {

// Keeps the engine's headers out of sandbox.hpp, which has to stay plain C++17 for its users.
struct Sandbox::Impl {
  Impl(GasSchedule gas, Limits limits, EngineKind kind) : engine(gas, limits, kind) {}
  Engine engine;
};

Sandbox::Sandbox(GasSchedule gas, Limits limits, EngineKind engine)
    : impl_(std::make_unique<Impl>(gas, limits, engine)) {}
// Defined here because unique_ptr can only destroy an Impl whose full type is known.
Sandbox::~Sandbox() = default;

std::string Sandbox::deploy_wasm(const ContractId& id, const Bytes& wasm, const std::optional<Bytes>& init_argument,
                                 const Origin& init_origin) {
  // `init` has no gas limit of its own to pass; it runs under default_gas_limit as it stands at
  // this moment.
  return impl_->engine.deploy(id, wasm, init_argument, init_origin, default_gas_limit);
}

std::string Sandbox::deploy_saved(const ContractId& id, const Bytes& wasm, const MemorySource& memory,
                                  const std::vector<std::uint64_t>& globals, bool* mapped, bool* memory_refused) {
  return impl_->engine.deploy_saved(id, wasm, memory, globals, mapped, memory_refused);
}

// Ownership is shared: a caller that keeps its own pointer can go on using the object, for
// instance to register more names in a HubContract.
std::string Sandbox::deploy_native(const ContractId& id, std::shared_ptr<NativeContract> contract) {
  return impl_->engine.deploy_native(id, std::move(contract));
}

bool Sandbox::has_contract(const ContractId& id) const { return impl_->engine.find(id) != nullptr; }

bool Sandbox::is_wasm(const ContractId& id) const { return impl_->engine.find_wasm(id) != nullptr; }

CallResult Sandbox::call(const Origin& origin, const ContractId& target, std::string_view function,
                         const Bytes& argument, std::uint64_t gas_limit) {
  CallResult result;
  call(origin, target, function, argument, gas_limit, result);
  return result;
}

void Sandbox::call(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
                   std::uint64_t gas_limit, CallResult& result) {
  // Zero is replaced at each call, so a change to default_gas_limit applies from the next call on.
  // Queries come through here too and get the same default.
  impl_->engine.call(origin, target, function, argument, gas_limit == 0 ? default_gas_limit : gas_limit, result);
}

CallResult Sandbox::query(const Origin& origin, const ContractId& target, std::string_view function,
                          const Bytes& argument, std::uint64_t gas_limit) {
  CallResult result;
  query(origin, target, function, argument, gas_limit, result);
  return result;
}

void Sandbox::query(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
                    std::uint64_t gas_limit, CallResult& result) {
  // The dry-run flag belongs to the engine, not to one call. Setting it while a call is running
  // would reach the outer call as well, and clearing it at the end would strip an outer query of
  // its protection, so a nested query goes on as a plain call.
  if (impl_->engine.in_call()) return call(origin, target, function, argument, gas_limit, result);
  impl_->engine.set_dry_run(true);
  call(origin, target, function, argument, gas_limit, result);
  impl_->engine.set_dry_run(false);
}

void Sandbox::keep_event_log(bool keep) { impl_->engine.keep_log(keep); }

const std::vector<Event>& Sandbox::event_log() const { return impl_->engine.log(); }

std::uint32_t Sandbox::memory_size(const ContractId& id) const {
  WasmContract* contract = impl_->engine.find_wasm(id);
  // The default limit of 65535 pages is 4294901760 bytes, which still fits 32 bits; one page more
  // would be 2^32 and be cast to 0. An unknown id or a native contract also gives 0.
  return contract ? static_cast<std::uint32_t>(contract->size()) : 0;
}

const std::uint8_t* Sandbox::memory_data(const ContractId& id) const {
  WasmContract* contract = impl_->engine.find_wasm(id);
  // This is not a copy; fetch it again after a call, since memory that grows may move.
  return contract ? contract->bytes() : nullptr;
}

std::vector<std::uint64_t> Sandbox::globals(const ContractId& id) const {
  WasmContract* contract = impl_->engine.find_wasm(id);
  // An empty list can mean a module without mutable globals or no wasm contract at all; is_wasm
  // tells them apart.
  return contract ? contract->instance->globals() : std::vector<std::uint64_t>{};
}

std::string Sandbox::restore(const ContractId& id, const Bytes& memory, const std::vector<std::uint64_t>& globals) {
  return restore(id, memory.data(), memory.size(), globals);
}

std::string Sandbox::restore(const ContractId& id, const std::uint8_t* memory, std::size_t size,
                             const std::vector<std::uint64_t>& globals) {
  // The source's fd keeps its default of -1, so there is no file to map and the bytes are copied;
  // hence no `mapped` to report.
  return impl_->engine.restore(id, MemorySource{memory, size}, globals, nullptr);
}

std::string Sandbox::restore(const ContractId& id, const MemorySource& memory,
                             const std::vector<std::uint64_t>& globals, bool* mapped) {
  return impl_->engine.restore(id, memory, globals, mapped);
}

void Sandbox::trace(CallTracer* tracer) { impl_->engine.set_tracer(tracer); }

bool Sandbox::profile(GasProfiler* profiler) { return impl_->engine.profile(profiler); }

void Sandbox::cover(CoverageRecorder* recorder) { impl_->engine.set_coverage(recorder); }

// Whatever the observer captures by reference must outlive the calls that may commit.
void Sandbox::on_commit(std::function<void(const std::vector<MemoryDelta>&, const std::vector<Event>&)> observer) {
  impl_->engine.set_observer(std::move(observer));
}

}  // namespace tarvik::sandbox
