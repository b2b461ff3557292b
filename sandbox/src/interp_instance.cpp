// The interpreter engine: wabt's interp running the rewritten module. Compiled as C++17, like
// everything that includes wabt.
//
// All contracts of one sandbox live in one wabt store and share its threads: one per level of
// interpreted runs nested in one another (a contract calling another, or itself), made when a
// call first goes that deep. So ten thousand contracts cost no more threads than one.
#include <wabt/interp/interp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "sandbox/src/instance.hpp"
#include "sandbox/src/interp_form.hpp"
#include "sandbox/src/wabt_memory_access.hpp"

namespace tarvik::sandbox {

namespace {

namespace interp = wabt::interp;
using interp::Value;
using interp::Values;

// A thread's call stack traps when full: room for more than the module's own depth limit, so
// that limit is what deep recursion meets. Its value stack grows as needed (declared locals,
// the bulk of it, are priced); this is only its first reservation.
constexpr std::size_t kThreadFrames = kMaxWasmFrames + 64;
constexpr std::size_t kThreadValues = std::size_t{1} << 16;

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

// Gas per call stack, for profiles: wabt writes a line per executed instruction
// ("#<frame>. <offset>: ...") into this stream. Each line's frame depth and code offset say
// which function runs and which are below it; the gas the metering counter lost since the
// previous line goes to the stack of that line. Gas is charged at the start of straight-line
// segments and by host services, so every unit lands on the function that spent it.
class ProfileStream : public wabt::Stream {
 public:
  struct Functions {
    std::vector<std::uint32_t> code_offsets;  // of each defined function, ascending
    std::uint32_t first_defined = 0;          // the deployed module's index of the first one
  };
  // Reports the run of one instance (its functions and gas counter) from now on.
  void begin(GasProfiler* profiler, const ContractId& id, const Functions& functions, interp::Global* gas) {
    profiler_ = profiler;
    id_ = id;
    functions_ = &functions;
    gas_ = gas;
    last_gas_ = gas_->Get().Get<std::int64_t>();
    stack_.clear();
    line_.clear();
  }
  void end() {
    report();
    profiler_ = nullptr;
  }

 protected:
  wabt::Result WriteDataImpl(size_t, const void* data, size_t size) override {
    const char* text = static_cast<const char*>(data);
    for (size_t i = 0; i < size; ++i) {
      if (text[i] != '\n') {
        if (line_.size() < 32) line_.push_back(text[i]);  // only the head matters
        continue;
      }
      read_line();
      line_.clear();
    }
    return wabt::Result::Ok;
  }
  wabt::Result MoveDataImpl(size_t, size_t, size_t) override { return wabt::Result::Ok; }
  wabt::Result TruncateImpl(size_t) override { return wabt::Result::Ok; }

 private:
  void read_line() {
    if (profiler_ == nullptr || line_.size() < 2 || line_[0] != '#') return;
    const char* at = line_.data() + 1;
    const char* end = line_.data() + line_.size();
    std::uint32_t depth = 0, offset = 0;
    auto parsed = std::from_chars(at, end, depth);
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '.') return;
    at = parsed.ptr + 1;
    while (at < end && *at == ' ') ++at;
    if (std::from_chars(at, end, offset).ec != std::errc()) return;
    report();  // what was charged up to here belongs to the previous instruction's stack
    const auto& offsets = functions_->code_offsets;
    auto next = std::upper_bound(offsets.begin(), offsets.end(), offset);
    if (next == offsets.begin()) return;
    auto function = functions_->first_defined + static_cast<std::uint32_t>(next - offsets.begin() - 1);
    stack_.resize(depth + 1, function);
    stack_[depth] = function;
  }

  void report() {
    std::int64_t now = std::max<std::int64_t>(gas_->Get().Get<std::int64_t>(), 0);
    if (now < last_gas_ && !stack_.empty()) profiler_->charge(id_, stack_, static_cast<std::uint64_t>(last_gas_ - now));
    last_gas_ = std::min(last_gas_, now);
  }

  const Functions* functions_ = nullptr;
  interp::Global* gas_ = nullptr;
  GasProfiler* profiler_ = nullptr;
  ContractId id_{};
  std::int64_t last_gas_ = 0;
  std::vector<std::uint32_t> stack_;
  std::string line_;
};

// The store and threads every interpreted contract of one sandbox shares.
class Interpreter : public Runtime {
 public:
  std::unique_ptr<Instance> instantiate(const MeteredModule& module, ModuleServices& services, bool memory_follows,
                                        std::string* error) override;
  void collect() override {
    store_.Collect();
    live_objects_ = store_.object_count();
  }
  std::size_t held_objects() const override { return store_.object_count(); }

  interp::Store& store() { return store_; }

  // What one level of nested runs works with: its thread, and the values it passes in and out.
  struct Level {
    interp::Thread* thread = nullptr;
    Values* params = nullptr;
    Values* results = nullptr;
    ProfileStream* stream = nullptr;  // set while a profiler is
  };

  // The level of the next run, one deeper than the runs in progress.
  Level enter() {
    std::size_t level = running_++;
    if (threads_.size() <= level) threads_.resize(level + 1);
    if (streams_.size() <= level) streams_.resize(level + 1);
    if (values_.size() <= level) values_.push_back(std::make_unique<InOut>());
    if (!threads_[level]) {
      wabt::Stream* trace = nullptr;
      if (profiler_ != nullptr) {
        streams_[level] = std::make_unique<ProfileStream>();
        trace = streams_[level].get();
      }
      threads_[level] = std::make_unique<interp::Thread>(store_, trace);
      wabt_access::reserve_stacks(*threads_[level], kThreadFrames, kThreadValues);
    }
    InOut& values = *values_[level];
    return Level{threads_[level].get(), &values.params, &values.results,
                 profiler_ != nullptr ? streams_[level].get() : nullptr};
  }
  // The run that `enter` started is over; a trap leaves its thread's stacks as they were, so
  // they are emptied for the next run. Every trap also leaves its Trap object in the store,
  // which only a collection frees: once the store holds as many dead objects as live ones
  // (and more than a few), the outermost run collects them, so that the cost of a collection
  // (a pass over all objects) is spread over as many traps as it frees.
  void leave(bool trapped) {
    --running_;
    if (!trapped) return;
    wabt_access::clear_stacks(*threads_[running_]);
    if (running_ == 0 && store_.object_count() > 2 * live_objects_ + kGarbageBeforeCollecting) collect();
  }

  GasProfiler* profiler() const { return profiler_; }
  bool set_profiler(GasProfiler* profiler) {
    if (running_ != 0) return false;
    // A thread keeps the trace stream it was made with: new threads for the new setting.
    if (profiler != profiler_) threads_.clear();
    profiler_ = profiler;
    return true;
  }

 private:
  // Declared first so that everything holding references into it goes away before it.
  interp::Store store_;
  std::vector<std::unique_ptr<ProfileStream>> streams_;  // before the threads that write into them
  std::vector<std::unique_ptr<interp::Thread>> threads_;
  struct InOut {
    Values params, results;
  };
  std::vector<std::unique_ptr<InOut>> values_;  // by level, reused (runs in progress point into them)
  std::size_t running_ = 0;
  GasProfiler* profiler_ = nullptr;
  static constexpr std::size_t kGarbageBeforeCollecting = 1024;
  std::size_t live_objects_ = 0;  // after the last collection
};

class InterpretedInstance : public Instance {
 public:
  explicit InterpretedInstance(Interpreter& interpreter) : interpreter_(interpreter), store_(interpreter.store()) {}

  std::string load(const MeteredModule& metered, ModuleServices& services, bool memory_follows) {
    interp::ModuleDesc desc;
    if (std::string error = loaded_module(metered.wasm, &desc); !error.empty()) return error;
    if (memory_follows) start_empty(desc);
    // The rewrite adds its own import after the module's, so the deployed module numbers the
    // defined functions from its own import count.
    functions_.first_defined = static_cast<std::uint32_t>(metered.imported_services.size());
    for (const interp::FuncDesc& func : desc.funcs) functions_.code_offsets.push_back(func.code_offset);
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
  // Room for as much again (as a vector's own growth would make, but without moving the memory
  // the first time it grows), within the memory's cap: reserved, not touched.
  void copy_memory(const std::uint8_t* image, std::uint64_t size) override {
    const wabt::Limits& limits = memory_->type().limits;
    std::uint64_t cap = (limits.has_max ? limits.max : std::uint64_t{65536}) * WABT_PAGE_SIZE;
    wabt_access::copy_memory(*memory_, image, size, std::min(cap, 2 * size));
  }

  std::int64_t gas() const override { return gas_->Get().Get<std::int64_t>(); }
  void set_gas(std::int64_t gas) override { gas_->UnsafeSet(Value::Make(gas)); }
  std::uint32_t depth() const override { return depth_->Get().Get<std::uint32_t>(); }
  void set_depth(std::uint32_t depth) override { depth_->UnsafeSet(Value::Make(depth)); }
  std::uint32_t cached_page(int which) const override { return pages_[which]->Get().Get<std::uint32_t>(); }
  void set_cached_page(int which, std::uint32_t page) override { pages_[which]->UnsafeSet(Value::Make(page)); }

  std::size_t global_count() const override { return state_.size(); }
  void read_globals(std::uint64_t* bits) const override {
    for (std::size_t i = 0; i < state_.size(); ++i) bits[i] = to_bits(state_[i]->Get(), kinds_[i]);
  }
  void write_globals(const std::uint64_t* bits, std::size_t count) override {
    for (std::size_t i = 0; i < count && i < state_.size(); ++i) state_[i]->UnsafeSet(from_bits(bits[i], kinds_[i]));
  }

  bool run(std::size_t index, std::uint32_t argument, std::uint32_t* result, const char** trap_text) override {
    Interpreter::Level level = interpreter_.enter();
    if (level.stream != nullptr) level.stream->begin(interpreter_.profiler(), profile_id_, functions_, gas_.get());
    level.params->assign(1, Value::Make(argument));
    interp::Trap::Ptr trap;
    wabt::Result run = exports_[index]->Call(*level.thread, *level.params, *level.results, &trap);
    if (level.stream != nullptr) level.stream->end();
    interpreter_.leave(wabt::Failed(run));
    if (wabt::Failed(run)) {
      trap_text_ = trap_kind(trap ? trap->message() : std::string("unknown"));
      *trap_text = trap_text_.c_str();
      return false;
    }
    *result = (*level.results)[0].Get<std::uint32_t>();
    return true;
  }

  // A notice here is a host call through wabt (its values vectors, the callback) after the
  // hook's slow path, some 1 900 instructions: the page is saved whole at the second one, for
  // about a quarter of that (callgrind on the registry's mutation: 87 600 -> 83 600
  // instructions, the query unchanged).
  std::uint32_t notices_before_whole_page() const override { return 2; }

  bool profile(GasProfiler* profiler, const ContractId& id) override {
    profile_id_ = id;
    return interpreter_.set_profiler(profiler);
  }

 private:
  using Method = bool (*)(ModuleServices&, const Values&, Values&);

  // A memory about to be replaced starts with no pages, so that wabt does not zero (and fault in)
  // every initial page only for the restore to overwrite them; the restore then writes only the
  // pages that hold something (wabt_access::copy_memory). Together: a warm interpreted query
  // 508 -> 392 page faults (about 2 µs each in a virtual machine).
  // Its active data segments become passive and empty, which is what instantiation leaves of
  // them anyway (it drops each one after writing it). Only without a start function, which
  // would run on the empty memory (the host refuses those anyway).
  static void start_empty(interp::ModuleDesc& desc) {
    if (!desc.starts.empty()) return;
    for (interp::MemoryDesc& memory : desc.memories) memory.type.limits.initial = 0;
    for (interp::DataDesc& data : desc.datas) {
      if (data.mode != interp::SegmentMode::Active) continue;
      data.mode = interp::SegmentMode::Passive;
      data.data.clear();
    }
  }

  // A service without parameters that answers one i32.
  template <bool (ModuleServices::*Service)(std::uint32_t*)>
  static bool answer_u32(ModuleServices& services, const Values&, Values& out) {
    std::uint32_t value = 0;
    bool ok = (services.*Service)(&value);
    out[0] = Value::Make(value);
    return ok;
  }

  interp::HostFunc::Callback service(ModuleServices& services, const std::string& name) {
    Method method = nullptr;
    if (name == "caller") {
      method = answer_u32<&ModuleServices::caller>;
    } else if (name == "callstack") {
      method = answer_u32<&ModuleServices::callstack>;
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
        return s.mark(in[0].Get<std::uint32_t>(), in[1].Get<std::uint32_t>());
      };
    }
    interp::Store* store = &store_;
    return [&services, method, store](interp::Thread&, const Values& params, Values& results, interp::Trap::Ptr* trap) {
      if (method(services, params, results)) return wabt::Result::Ok;
      *trap = interp::Trap::New(*store, "host service");
      return wabt::Result::Error;
    };
  }

  Interpreter& interpreter_;
  interp::Store& store_;
  interp::Instance::Ptr instance_;
  std::vector<interp::Func::Ptr> exports_;
  interp::Global::Ptr gas_;
  interp::Global::Ptr depth_;
  interp::Global::Ptr pages_[2];
  std::vector<interp::Global::Ptr> state_;
  std::vector<GlobalKind> kinds_;
  interp::Memory::Ptr memory_;
  ProfileStream::Functions functions_;
  ContractId profile_id_{};
  std::string trap_text_;  // of the last run that trapped (see run)
};

std::unique_ptr<Instance> Interpreter::instantiate(const MeteredModule& module, ModuleServices& services,
                                                   bool memory_follows, std::string* error) {
  auto instance = std::make_unique<InterpretedInstance>(*this);
  *error = instance->load(module, services, memory_follows);
  if (!error->empty()) {
    instance.reset();
    collect();
    return nullptr;
  }
  return instance;
}

}  // namespace

std::unique_ptr<Runtime> make_interpreter() { return std::make_unique<Interpreter>(); }

}  // namespace tarvik::sandbox
