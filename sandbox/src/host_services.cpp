// The five `env` imports a wasm contract may use: caller, callstack, c, emit, panic. Each one
// charges its price first, then exchanges its data through the buffer `A` from offset 0.
// A service that cannot go on (bad pointer, price not payable) traps the calling contract.
#include <algorithm>
#include <cstring>
#include <limits>

#include "sandbox/src/engine.hpp"

namespace tarvik::sandbox {

namespace {

using interp::Value;
using interp::Values;
using wabt::Type;

constexpr std::uint32_t kIdSize = 32;

// Writes into the buffer of the running contract.
void write_buffer(WasmContract& contract, std::size_t offset, const void* data, std::size_t length) {
  contract.guard->before_write(contract.buffer + offset, length);
  if (length > 0) std::memcpy(contract.buffer_bytes() + offset, data, length);
}

// Copies as much of `data` as fits in the buffer.
void fill_buffer(WasmContract& contract, std::size_t offset, const Bytes& data) {
  write_buffer(contract, offset, data.data(), std::min<std::size_t>(kBufferSize - offset, data.size()));
}

std::int32_t saturate_length(std::size_t length) {
  return static_cast<std::int32_t>(std::min<std::size_t>(length, std::numeric_limits<std::int32_t>::max()));
}

class Services {
 public:
  Services(Engine& engine, WasmContract& contract) : engine_(engine), contract_(contract) {}

  wabt::Result caller(const Values&, Values& results, interp::Trap::Ptr* trap) {
    if (!Engine::charge(contract_, engine_.gas.host_caller)) return out_of_gas(trap);
    const Origin& origin = engine_.current_frame().origin;
    if (origin.chain.empty()) {
      results[0] = Value::Make(std::uint32_t{0});
      return wabt::Result::Ok;
    }
    write_buffer(contract_, 0, origin.chain.front().data(), kIdSize);
    results[0] = Value::Make(std::uint32_t{1});
    return wabt::Result::Ok;
  }

  wabt::Result callstack(const Values&, Values& results, interp::Trap::Ptr* trap) {
    const Origin& origin = engine_.current_frame().origin;
    std::size_t count = std::min<std::size_t>(origin.chain.size(), kMaxCallstackEntries);
    if (!Engine::charge(contract_, engine_.gas.host_callstack + engine_.gas.host_per_32_bytes * count)) {
      return out_of_gas(trap);
    }
    for (std::size_t i = 0; i < count; ++i) write_buffer(contract_, i * kIdSize, origin.chain[i].data(), kIdSize);
    results[0] = Value::Make(static_cast<std::uint32_t>(count));
    return wabt::Result::Ok;
  }

  // c(id_ptr, name_ptr, name_len, arg_len, gas_limit) -> i32
  wabt::Result call(const Values& params, Values& results, interp::Trap::Ptr* trap) {
    if (!Engine::charge(contract_, engine_.gas.host_call)) return out_of_gas(trap);
    std::uint32_t id_address = params[0].Get<std::uint32_t>();
    std::uint32_t name_address = params[1].Get<std::uint32_t>();
    std::uint32_t name_length = params[2].Get<std::uint32_t>();
    std::uint32_t argument_length = params[3].Get<std::uint32_t>();
    std::uint64_t requested_gas = params[4].Get<std::uint64_t>();
    if (!contract_.in_bounds(id_address, kIdSize)) return fail(trap, "c: the contract id lies outside memory");
    if (!contract_.in_bounds(name_address, name_length)) return fail(trap, "c: the function name lies outside memory");
    if (argument_length > kBufferSize) return fail(trap, "c: the argument length exceeds the 65536-byte buffer");

    ContractId target;
    std::memcpy(target.data(), contract_.bytes() + id_address, kIdSize);
    std::string function(reinterpret_cast<const char*>(contract_.bytes()) + name_address, name_length);
    // Copied out: the callee may be this very contract, writing the same buffer.
    Bytes argument(contract_.buffer_bytes(), contract_.buffer_bytes() + argument_length);

    const Frame& frame = engine_.current_frame();
    Origin callee_origin;
    callee_origin.chain.reserve(frame.origin.chain.size() + 1);
    callee_origin.chain.push_back(contract_.id);
    callee_origin.chain.insert(callee_origin.chain.end(), frame.origin.chain.begin(), frame.origin.chain.end());

    auto remaining = static_cast<std::uint64_t>(contract_.gas->Get().Get<std::int64_t>());
    std::uint64_t limit = requested_gas == 0 ? remaining : std::min(requested_gas, remaining);
    Invocation outcome = engine_.invoke(callee_origin, target, function, argument, limit);
    contract_.gas->UnsafeSet(Value::Make(static_cast<std::int64_t>(remaining - outcome.gas_used)));

    results[0] = Value::Make(static_cast<std::uint32_t>(deliver(outcome)));
    return wabt::Result::Ok;
  }

  // emit(topic_ptr, topic_len, payload_len)
  wabt::Result emit(const Values& params, Values&, interp::Trap::Ptr* trap) {
    std::uint32_t topic_address = params[0].Get<std::uint32_t>();
    std::uint32_t topic_length = params[1].Get<std::uint32_t>();
    std::uint32_t payload_length = params[2].Get<std::uint32_t>();
    std::uint64_t blocks = (std::uint64_t{payload_length} + 31) / 32;
    if (!Engine::charge(contract_, engine_.gas.host_emit + engine_.gas.host_per_32_bytes * blocks)) {
      return out_of_gas(trap);
    }
    if (!contract_.in_bounds(topic_address, topic_length)) return fail(trap, "emit: the topic lies outside memory");
    if (payload_length > kBufferSize) return fail(trap, "emit: the payload length exceeds the 65536-byte buffer");
    Event event;
    event.source = contract_.id;
    event.topic.assign(reinterpret_cast<const char*>(contract_.bytes()) + topic_address, topic_length);
    event.payload.assign(contract_.buffer_bytes(), contract_.buffer_bytes() + payload_length);
    engine_.current_frame().events.push_back(std::move(event));
    return wabt::Result::Ok;
  }

  // panic(msg_len): never returns; the engine reads the message from the frame.
  wabt::Result panic(const Values& params, Values&, interp::Trap::Ptr* trap) {
    if (!Engine::charge(contract_, engine_.gas.host_panic)) return out_of_gas(trap);
    std::uint32_t length = params[0].Get<std::uint32_t>();
    if (length > kBufferSize) return fail(trap, "panic: the message length exceeds the 65536-byte buffer");
    engine_.current_frame().panic_message = Bytes(contract_.buffer_bytes(), contract_.buffer_bytes() + length);
    return fail(trap, "panic");
  }

 private:
  // Writes the callee's outcome into this contract's buffer and returns the code for `c`.
  std::int32_t deliver(const Invocation& outcome) {
    if (outcome.raw_code) {
      fill_buffer(contract_, 0, outcome.data);
      return *outcome.raw_code;
    }
    switch (outcome.outcome) {
      case Outcome::Ok:
        fill_buffer(contract_, 0, outcome.data);
        return saturate_length(outcome.data.size());
      case Outcome::Panic: {
        auto length = static_cast<std::uint32_t>(std::min<std::size_t>(outcome.data.size(), UINT32_MAX));
        std::uint8_t prefix[4];
        for (int i = 0; i < 4; ++i) prefix[i] = static_cast<std::uint8_t>(length >> (8 * i));
        write_buffer(contract_, 0, prefix, sizeof prefix);
        fill_buffer(contract_, 4, outcome.data);
      }
        return kCodePanic;
      case Outcome::OutOfGas:
        return kCodeOutOfGas;
      case Outcome::DoesNotExist:
        return kCodeDoesNotExist;
    }
    return std::numeric_limits<std::int32_t>::min();
  }

  wabt::Result fail(interp::Trap::Ptr* trap, const std::string& message) {
    *trap = interp::Trap::New(engine_.store, message);
    return wabt::Result::Error;
  }
  wabt::Result out_of_gas(interp::Trap::Ptr* trap) { return fail(trap, "out of gas"); }

  Engine& engine_;
  WasmContract& contract_;
};

using ServiceMethod = wabt::Result (Services::*)(const Values&, Values&, interp::Trap::Ptr*);

struct ServiceSignature {
  const char* name;
  interp::ValueTypes params;
  interp::ValueTypes results;
  ServiceMethod method;
};

const std::vector<ServiceSignature>& service_table() {
  static const std::vector<ServiceSignature> table = {
      {"caller", {}, {Type::I32}, &Services::caller},
      {"callstack", {}, {Type::I32}, &Services::callstack},
      {"c", {Type::I32, Type::I32, Type::I32, Type::I32, Type::I64}, {Type::I32}, &Services::call},
      {"emit", {Type::I32, Type::I32, Type::I32}, {}, &Services::emit},
      {"panic", {Type::I32}, {}, &Services::panic},
  };
  return table;
}

std::string signature_text(const interp::ValueTypes& params, const interp::ValueTypes& results) {
  auto list = [](const interp::ValueTypes& types) {
    std::string text = "(";
    for (std::size_t i = 0; i < types.size(); ++i) text += (i ? ", " : "") + interp::GetName(types[i]);
    return text + ")";
  };
  return list(params) + " -> " + list(results);
}

}  // namespace

std::string Engine::make_services(WasmContract& contract, const interp::Module& module, interp::RefVec* imports) {
  auto services = std::make_shared<Services>(*this, contract);
  for (const interp::ImportType& import : module.import_types()) {
    std::string name = import.module + "." + import.name;
    if (import.module != "env") return "import " + name + ": the host provides only module \"env\"";
    const auto& table = service_table();
    auto service =
        std::find_if(table.begin(), table.end(), [&](const ServiceSignature& s) { return import.name == s.name; });
    if (service == table.end()) {
      return "import " + name + " is not a host service (there are caller, callstack, c, emit and panic)";
    }
    auto* type = wabt::dyn_cast<interp::FuncType>(import.type.get());
    if (type == nullptr) return "import " + name + " must be a function";
    if (type->params != service->params || type->results != service->results) {
      return "import " + name + " has type " + signature_text(type->params, type->results) + "; the host's is " +
             signature_text(service->params, service->results);
    }
    ServiceMethod method = service->method;
    auto host_function = interp::HostFunc::New(
        store, interp::FuncType(service->params, service->results),
        [services, method](interp::Thread&, const Values& params, Values& results, interp::Trap::Ptr* trap) {
          return ((*services).*method)(params, results, trap);
        });
    imports->push_back(host_function.ref());
    contract.services.push_back(host_function);
  }
  return {};
}

}  // namespace tarvik::sandbox
