// One instantiated module as the engine sees it, whichever engine runs it: the wabt
// interpreter (interp_instance.cpp) or the module compiled ahead of time (aot_instance.cpp),
// each made by its Runtime.
// Both run the same rewritten module (metering.hpp), so gas, depth and write tracking are the
// module's own and agree to the instruction.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/src/metering.hpp"

namespace tarvik::sandbox {

// The host functions a module calls; engine-neutral. A call that returns false traps the
// module (the reason is the engine's business: the call in progress records it).
class ModuleServices {
 public:
  virtual ~ModuleServices() = default;
  virtual bool caller(std::uint32_t* result) = 0;
  virtual bool callstack(std::uint32_t* result) = 0;
  virtual bool call(std::uint32_t id_address, std::uint32_t name_address, std::uint32_t name_length,
                    std::uint32_t argument_length, std::uint64_t gas, std::uint32_t* result) = 0;
  virtual bool emit(std::uint32_t topic_address, std::uint32_t topic_length, std::uint32_t payload_length) = 0;
  virtual bool panic(std::uint32_t length) = 0;
  virtual bool mark(std::uint32_t address, std::uint32_t length) = 0;
};

class Instance {
 public:
  virtual ~Instance() = default;

  virtual std::uint8_t* bytes() = 0;
  virtual std::uint64_t size() const = 0;
  // Sets the memory size (a multiple of 65536, up to the cap); what lies beyond an old, smaller
  // size reads as zero.
  virtual void resize(std::uint64_t bytes) = 0;
  // Where an engine keeps the memory's address and byte size in fields of its own that stay
  // put (null where it does not): the host then reads them there, without a virtual call for
  // each of the few dozen times a light call asks.
  virtual std::uint8_t* const* data_field() const { return nullptr; }
  virtual const std::uint32_t* size_field() const { return nullptr; }
  // The same for the gas counter, which every host service charges.
  virtual std::int64_t* gas_field() { return nullptr; }
  // And for the call depth and the two cached pages, which every call sets and reads back.
  virtual std::uint32_t* depth_field() { return nullptr; }
  virtual std::uint32_t* cached_page_field(int /*which*/) { return nullptr; }
  // Makes `size` bytes (a multiple of 65536) of the open file `fd` from `offset` (a multiple
  // of 4096) the memory, mapped copy-on-write: what the module writes stays in this process.
  // The file must not change while the instance lives. False where the engine's memory is not
  // its own to map (the interpreter's): the caller copies the bytes instead.
  virtual bool map_memory(int /*fd*/, std::uint64_t /*offset*/, std::uint64_t /*size*/) { return false; }
  // Makes the `size` bytes (a multiple of 65536) of `image` the memory, copied.
  virtual void copy_memory(const std::uint8_t* image, std::uint64_t size) {
    resize(size);
    if (size != 0) std::memcpy(bytes(), image, size);
  }

  // The host's globals of the rewritten module.
  virtual std::int64_t gas() const = 0;
  virtual void set_gas(std::int64_t gas) = 0;
  virtual std::uint32_t depth() const = 0;
  virtual void set_depth(std::uint32_t depth) = 0;
  virtual std::uint32_t cached_page(int which) const = 0;
  virtual void set_cached_page(int which, std::uint32_t page) = 0;

  // The contract's mutable globals as bit patterns (i32 and f32 in the low 32 bits).
  virtual std::size_t global_count() const = 0;
  // Where an engine keeps them in fields of its own that stay put, in order (null where it does
  // not): the host reads them there at the start and the commit of every call, without a
  // virtual call (see GlobalField::read).
  struct GlobalField {
    void* field;
    bool wide;  // i64 or f64; else 32 bits
    std::uint64_t read() const {
      if (wide) {
        std::uint64_t bits;
        std::memcpy(&bits, field, sizeof bits);
        return bits;
      }
      std::uint32_t bits;
      std::memcpy(&bits, field, sizeof bits);
      return bits;
    }
    void write(std::uint64_t bits) const {
      if (wide) {
        std::memcpy(field, &bits, sizeof bits);
      } else {
        auto low = static_cast<std::uint32_t>(bits);
        std::memcpy(field, &low, sizeof low);
      }
    }
  };
  virtual const GlobalField* global_fields() const { return nullptr; }
  virtual void read_globals(std::uint64_t* bits) const = 0;
  virtual void write_globals(const std::uint64_t* bits, std::size_t count) = 0;
  std::vector<std::uint64_t> globals() const {
    std::vector<std::uint64_t> bits(global_count());
    read_globals(bits.data());
    return bits;
  }
  void set_globals(const std::vector<std::uint64_t>& bits) { write_globals(bits.data(), bits.size()); }

  // After how many of the module's write notices to one page a call saves the page whole, so
  // that the module's page cache skips the notices after them (ChangeLog); 0 for the change
  // log's own figure. A notice's price against a 4 KiB copy and comparison is the engine's.
  virtual std::uint32_t notices_before_whole_page() const { return 0; }

  // Runs the callable export number `index` (see MeteredModule::exports). On a trap returns
  // false and points `trap` at a text for it (the same text on every engine), valid until the
  // instance runs again. A pointer, not a copy: most traps are a `panic`, whose text nobody
  // reads (copying it cost an aborted call on the compiled engine some 110 instructions).
  virtual bool run(std::size_t index, std::uint32_t argument, std::uint32_t* result, const char** trap) = 0;

  // Reports gas per call stack to `profiler` (null: stops) as contract `id`; false where the
  // engine cannot trace its instructions.
  virtual bool profile(GasProfiler*, const ContractId&) { return false; }
};

// One engine kind as a sandbox uses it: what all its instances share (the interpreter's store
// and threads; the compiled engine's native stack), and how they are made. Outlives them all.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Instantiates `module`; its imports call `services`. Null and an error text when that fails.
  // `memory_follows`: the caller replaces the memory before anything runs (a saved contract's,
  // Engine::deploy_saved), so an engine may start it empty instead of writing the module's data
  // into a memory that is then replaced.
  virtual std::unique_ptr<Instance> instantiate(const MeteredModule& module, ModuleServices& services,
                                                bool memory_follows, std::string* error) = 0;
  // An instance was destroyed: frees what it left in shared structures.
  virtual void collect() {}
  // What the shared structures hold (the interpreter's store: its objects), for tests.
  virtual std::size_t held_objects() const { return 0; }
};

std::unique_ptr<Runtime> make_interpreter();
std::unique_ptr<Runtime> make_compiler(const Limits& limits);

// Trap texts both engines use, from wasm2c's trap kinds.
inline constexpr const char* kTrapOutOfBounds = "out of bounds memory access";
inline constexpr const char* kTrapUnreachable = "unreachable executed";
inline constexpr const char* kTrapDivideByZero = "integer divide by zero";
inline constexpr const char* kTrapOverflow = "integer overflow";
inline constexpr const char* kTrapConversion = "invalid conversion to integer";
inline constexpr const char* kTrapIndirectCall = "indirect call failed";
inline constexpr const char* kTrapStackExhausted = "call stack exhausted";
inline constexpr const char* kTrapHostMemoryText = "out of host memory";

}  // namespace tarvik::sandbox
