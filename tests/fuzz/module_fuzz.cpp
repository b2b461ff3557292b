// Fuzz target for the real module in the sandbox: raw argument bytes of any length from 0 to
// 65,537, for any export, from any kind of caller, while the hub answers in any way. Every call
// must return, or abort with one of the module's own messages; it must never trap or run out
// of gas, and an aborted call must leave memory exactly as it was. The module's state carries
// over from one input to the next, as it would on a chain.
//
// The wasm code is not instrumented, so the outcomes feed libFuzzer instead: every (export,
// abort message) and (export, gas band) pair seen counts as coverage.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "sandbox/src/sandbox.hpp"
#include "tests/model/hub.hpp"

namespace {

using namespace tarvik;
using sandbox::Origin;
using sandbox::Outcome;

#define TARVIK_NAME(name, Arg, Result, Kind) #name,
constexpr const char* kExports[] = {TARVIK_EXPORTS(TARVIK_NAME) "no_such_export"};
#undef TARVIK_NAME
constexpr std::size_t kExportCount = sizeof kExports / sizeof kExports[0];

constexpr std::size_t kClasses = 64;
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t outcomes[kExportCount * kClasses];
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t gas_bands[kExportCount * 40];

sandbox::ContractId id_of(std::uint8_t tag) {
  sandbox::ContractId id{};
  id[0] = tag;
  id[31] = 0xC0;
  return id;
}

const char* const kKnown[] = {"[substrate] ",
                              "Argument should correctly deserialize: ",
                              "infallible: ",
                              "called `Result::unwrap()` on an `Err` value: ",
                              "range end index ",
                              "Caller is expected",
                              "internal error: entered unreachable code: ",
                              "PANIC INFO TOO LONG"};

struct Session {
  const sandbox::ContractId substrate = id_of(0x5B), hub_id = id_of(0x4B), pool = id_of(0x50), other = id_of(0x99);
  std::shared_ptr<model::SwitchableHub> hub = std::make_shared<model::SwitchableHub>(pool, other);
  sandbox::Sandbox host;

  Session() {
    std::ifstream in(TARVIK_MODULE_PATH, std::ios::binary);
    sandbox::Bytes wasm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    host.deploy_native(hub_id, hub);
    std::string error = host.deploy_wasm(substrate, wasm, sandbox::Bytes(hub_id.begin(), hub_id.end()));
    if (!error.empty()) {
      std::fprintf(stderr, "module_fuzz: cannot deploy %s: %s\n", TARVIK_MODULE_PATH, error.c_str());
      std::abort();
    }
  }
  Origin origin(std::uint8_t pick) const {
    const sandbox::ContractId entry = sandbox::entry_contract();
    switch (pick % 7) {
      case 0:
        return Origin::contract(pool);
      case 1:
        return Origin{{entry, pool}};
      case 2:
        return Origin{{pool, other, entry}};
      case 3:
        return Origin{{entry}};
      case 4:
        return Origin{{entry, other}};
      case 5:
        return Origin::contract(other);
      default:
        return Origin::none();
    }
  }
};

Session& session() {
  static Session s;
  return s;
}

std::uint32_t message_class(const sandbox::Bytes& message) {
  // The message up to its first digit: the check, without the numbers and addresses in it.
  std::uint32_t h = 2166136261u;
  for (std::uint8_t c : message) {
    if (c >= '0' && c <= '9') break;
    h = (h ^ c) * 16777619u;
  }
  return 1 + h % (kClasses - 1);
}

}  // namespace

// Input: export, caller, hub answer, a 32-bit length (taken modulo 65,538), then the argument
// bytes, repeated to the length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  Session& s = session();
  std::size_t which = data[0] % kExportCount;
  Origin origin = s.origin(data[1]);
  s.hub->mode = static_cast<model::Hub>(data[2] % model::kHubs);
  std::uint32_t length;
  std::memcpy(&length, data + 3, 4);
  length %= 65538;
  sandbox::Bytes argument(length);
  for (std::uint32_t i = 0; i < length && size > 7; ++i) argument[i] = data[7 + i % (size - 7)];

  const std::uint8_t* memory = s.host.memory_data(s.substrate);
  sandbox::Bytes before(memory, memory + s.host.memory_size(s.substrate));
  sandbox::CallResult result = s.host.call(origin, s.substrate, kExports[which], argument);

  if (which == kExportCount - 1) {
    if (result.outcome != Outcome::DoesNotExist) __builtin_trap();
    return 0;
  }
  if (result.outcome == Outcome::Ok) {
    outcomes[which * kClasses] = 1;
  } else {
    if (result.outcome != Outcome::Panic) __builtin_trap();  // out of gas, or worse
    std::string message(result.data.begin(), result.data.end());
    bool known = false;
    for (const char* prefix : kKnown) known = known || message.rfind(prefix, 0) == 0;
    if (!known) {
      std::fprintf(stderr, "module_fuzz: %s aborted with a message of no check: %s\n", kExports[which],
                   message.substr(0, 400).c_str());
      __builtin_trap();
    }
    if (!result.events.empty()) __builtin_trap();
    memory = s.host.memory_data(s.substrate);
    if (s.host.memory_size(s.substrate) != before.size() || std::memcmp(memory, before.data(), before.size()) != 0) {
      std::fprintf(stderr, "module_fuzz: %s aborted but changed memory\n", kExports[which]);
      __builtin_trap();
    }
    outcomes[which * kClasses + message_class(result.data)] = 1;
  }
  gas_bands[which * 40 + (result.gas_used == 0 ? 0 : 64 - __builtin_clzll(result.gas_used)) % 40] = 1;
  return 0;
}
