// The interpreter engine: wabt's interp running the rewritten module. Compiled as C++17, like
// everything that includes wabt.
#include <wabt/binary-reader.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <cstring>
#include <map>

#include "sandbox/src/instance.hpp"
#include "sandbox/src/wabt_memory_access.hpp"

namespace tarvik::sandbox {

namespace {

namespace interp = wabt::interp;
using interp::Value;
using interp::Values;

// Room for kMaxWasmFrames frames of up to a thousand values each.
constexpr std::size_t kThreadFrames = kMaxWasmFrames + 64;
constexpr std::size_t kThreadValues = std::size_t{1} << 20;

std::uint64_t to_bits(const Value& value, GlobalKind kind) {
  switch (kind) {
    case GlobalKind::I32:
      return value.Get<std::uint32_t>();
    case GlobalKind::F32: {
      float number = value.Get<float>();
      std::uint32_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      return bits;
    }
    case GlobalKind::F64: {
      double number = value.Get<double>();
      std::uint64_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      return bits;
    }
    case GlobalKind::I64:
      break;
  }
  return value.Get<std::uint64_t>();
}

Value from_bits(std::uint64_t bits, GlobalKind kind) {
  switch (kind) {
    case GlobalKind::I32:
      return Value::Make(static_cast<std::uint32_t>(bits));
    case GlobalKind::F32: {
      auto low = static_cast<std::uint32_t>(bits);
      float number;
      std::memcpy(&number, &low, sizeof number);
      return Value::Make(number);
    }
    case GlobalKind::F64: {
      double number;
      std::memcpy(&number, &bits, sizeof number);
      return Value::Make(number);
    }
    case GlobalKind::I64:
      break;
  }
  return Value::Make(bits);
}

// wabt's trap texts, reduced to the kinds the compiled engine can tell apart.
std::string trap_kind(const std::string& message) {
  auto starts = [&](const char* prefix) { return message.rfind(prefix, 0) == 0; };
  if (starts("out of bounds")) return kTrapOutOfBounds;
  if (starts("unreachable")) return kTrapUnreachable;
  if (starts("integer divide by zero")) return kTrapDivideByZero;
  if (starts("integer overflow")) return kTrapOverflow;
  if (starts("invalid conversion")) return kTrapConversion;
  if (starts("undefined table") || starts("uninitialized table") || starts("indirect call")) return kTrapIndirectCall;
  if (message.find("exhausted") != std::string::npos) return kTrapStackExhausted;
  return message;
}

class InterpretedInstance : public Instance {
 public:
  std::string load(const MeteredModule& metered, ModuleServices& services) {
    wabt::Features features;
    features.disable_simd();
    wabt::Errors errors;
    interp::ModuleDesc desc;
    wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
    if (wabt::Failed(interp::ReadBinaryInterp("contract.wasm", metered.wasm.data(), metered.wasm.size(), options,
                                              &errors, &desc))) {
      return "cannot load the metered module";
    }
    interp::Module::Ptr module = interp::Module::New(store_, std::move(desc));

    interp::RefVec imports;
    for (const interp::ImportType& import : module->import_types()) {
      auto* type = wabt::cast<interp::FuncType>(import.type.get());
      imports.push_back(interp::HostFunc::New(store_, *type, service(services, import.name)).ref());
    }
    interp::Trap::Ptr trap;
    instance_ = interp::Instance::Instantiate(store_, module.ref(), imports, &trap);
    if (!instance_) return "instantiation failed: " + (trap ? trap->message() : std::string("unknown"));

    std::map<std::string, interp::Ref> exported;
    const auto& export_types = module->export_types();
    for (std::size_t i = 0; i < export_types.size(); ++i) exported[export_types[i].name] = instance_->exports()[i];
    for (std::size_t i = 0; i < metered.exports.size(); ++i) {
      exports_.push_back(store_.UnsafeGet<interp::Func>(exported["e" + std::to_string(i)]));
    }
    auto global = [&](const std::string& name) { return store_.UnsafeGet<interp::Global>(exported[name]); };
    gas_ = global(kGasExport);
    depth_ = global(kDepthExport);
    pages_[0] = global(kPageExports[0]);
    pages_[1] = global(kPageExports[1]);
    for (std::size_t i = 0; i < metered.state_globals.size(); ++i) state_.push_back(global("g" + std::to_string(i)));
    kinds_ = metered.state_globals;
    memory_ = store_.UnsafeGet<interp::Memory>(exported["mem"]);
    return {};
  }

  std::uint8_t* bytes() override { return memory_->UnsafeData(); }
  std::uint64_t size() const override { return memory_->ByteSize(); }
  void resize(std::uint64_t bytes) override { wabt_access::resize_memory(*memory_, bytes); }

  std::int64_t gas() const override { return gas_->Get().Get<std::int64_t>(); }
  void set_gas(std::int64_t gas) override { gas_->UnsafeSet(Value::Make(gas)); }
  std::uint32_t depth() const override { return depth_->Get().Get<std::uint32_t>(); }
  void set_depth(std::uint32_t depth) override { depth_->UnsafeSet(Value::Make(depth)); }
  std::uint32_t cached_page(int which) const override { return pages_[which]->Get().Get<std::uint32_t>(); }
  void set_cached_page(int which, std::uint32_t page) override { pages_[which]->UnsafeSet(Value::Make(page)); }

  std::vector<std::uint64_t> globals() const override {
    std::vector<std::uint64_t> bits;
    bits.reserve(state_.size());
    for (std::size_t i = 0; i < state_.size(); ++i) bits.push_back(to_bits(state_[i]->Get(), kinds_[i]));
    return bits;
  }
  void set_globals(const std::vector<std::uint64_t>& bits) override {
    for (std::size_t i = 0; i < bits.size() && i < state_.size(); ++i) {
      state_[i]->UnsafeSet(from_bits(bits[i], kinds_[i]));
    }
  }

  bool run(std::size_t index, std::uint32_t argument, std::uint32_t* result, std::string* trap_text) override {
    // One thread per nesting level of this instance: a trap spoils only its own.
    std::size_t level = running_++;
    if (threads_.size() <= level) threads_.resize(level + 1);
    if (!threads_[level]) {
      threads_[level] = std::make_unique<interp::Thread>(store_);
      wabt_access::reserve_stacks(*threads_[level], kThreadFrames, kThreadValues);
    }
    Values results;
    interp::Trap::Ptr trap;
    wabt::Result run = exports_[index]->Call(*threads_[level], {Value::Make(argument)}, results, &trap);
    --running_;
    if (wabt::Failed(run)) {
      // A trap leaves the thread's stacks as they were at the trap.
      threads_[level].reset();
      *trap_text = trap_kind(trap ? trap->message() : std::string("unknown"));
      return false;
    }
    *result = results[0].Get<std::uint32_t>();
    return true;
  }

 private:
  using Method = bool (*)(ModuleServices&, const Values&, Values&);

  interp::HostFunc::Callback service(ModuleServices& services, const std::string& name) {
    Method method = nullptr;
    if (name == "caller") {
      method = [](ModuleServices& s, const Values&, Values& out) {
        std::uint32_t value = 0;
        bool ok = s.caller(&value);
        out[0] = Value::Make(value);
        return ok;
      };
    } else if (name == "callstack") {
      method = [](ModuleServices& s, const Values&, Values& out) {
        std::uint32_t value = 0;
        bool ok = s.callstack(&value);
        out[0] = Value::Make(value);
        return ok;
      };
    } else if (name == "c") {
      method = [](ModuleServices& s, const Values& in, Values& out) {
        std::uint32_t value = 0;
        bool ok = s.call(in[0].Get<std::uint32_t>(), in[1].Get<std::uint32_t>(), in[2].Get<std::uint32_t>(),
                         in[3].Get<std::uint32_t>(), in[4].Get<std::uint64_t>(), &value);
        out[0] = Value::Make(value);
        return ok;
      };
    } else if (name == "emit") {
      method = [](ModuleServices& s, const Values& in, Values&) {
        return s.emit(in[0].Get<std::uint32_t>(), in[1].Get<std::uint32_t>(), in[2].Get<std::uint32_t>());
      };
    } else if (name == "panic") {
      method = [](ModuleServices& s, const Values& in, Values&) { return s.panic(in[0].Get<std::uint32_t>()); };
    } else {
      method = [](ModuleServices& s, const Values& in, Values&) {
        s.mark(in[0].Get<std::uint32_t>(), in[1].Get<std::uint32_t>());
        return true;
      };
    }
    interp::Store* store = &store_;
    return [&services, method, store](interp::Thread&, const Values& params, Values& results, interp::Trap::Ptr* trap) {
      if (method(services, params, results)) return wabt::Result::Ok;
      *trap = interp::Trap::New(*store, "host service");
      return wabt::Result::Error;
    };
  }

  // Declared first so that everything holding references into it goes away before it.
  interp::Store store_;
  interp::Instance::Ptr instance_;
  std::vector<interp::Func::Ptr> exports_;
  interp::Global::Ptr gas_;
  interp::Global::Ptr depth_;
  interp::Global::Ptr pages_[2];
  std::vector<interp::Global::Ptr> state_;
  std::vector<GlobalKind> kinds_;
  interp::Memory::Ptr memory_;
  std::vector<std::unique_ptr<interp::Thread>> threads_;
  std::size_t running_ = 0;
};

}  // namespace

std::unique_ptr<Instance> instantiate_interpreted(const MeteredModule& module, std::uint32_t, ModuleServices& services,
                                                  std::string* error) {
  auto instance = std::make_unique<InterpretedInstance>();
  *error = instance->load(module, services);
  if (!error->empty()) return nullptr;
  return instance;
}

}  // namespace tarvik::sandbox
