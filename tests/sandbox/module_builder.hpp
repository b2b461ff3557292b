// Writes small wasm modules in binary form at test time, for modules too large or too odd to
// keep as text (16 000 nested blocks, a table of 2^32 - 1 entries, generated programs). It
// writes what it is told, valid or not; every module gets the buffer export `A` (address 0)
// and the memory export.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox::testing {

enum : std::uint8_t { kI32 = 0x7F, kI64 = 0x7E, kF32 = 0x7D, kF64 = 0x7C };

// Unsigned and signed LEB128, and appending to a byte string.
Bytes leb(std::uint64_t value);
Bytes sleb(std::int64_t value);
Bytes& operator+=(Bytes& to, const Bytes& more);
Bytes operator+(Bytes a, const Bytes& b);

class ModuleBuilder {
 public:
  // A function type, interned.
  std::uint32_t type(const Bytes& params, const Bytes& results);
  // An import of the host's `env` service (caller, callstack, c, emit, panic) with its true
  // type; imports come before every function. Returns its function index.
  std::uint32_t import_service(const std::string& name);
  // A function of `type` with `locals` groups (count, value type) and the code of its body (the
  // final `end` is added). Returns its function index.
  std::uint32_t function(std::uint32_t type, std::vector<std::pair<std::uint32_t, std::uint8_t>> locals,
                         const Bytes& code);
  // An export of the callable shape (i32) -> i32.
  std::uint32_t callable(const std::string& name, std::vector<std::pair<std::uint32_t, std::uint8_t>> locals,
                         const Bytes& code);
  void export_function(const std::string& name, std::uint32_t function);
  void memory(std::uint32_t initial_pages) { memory_pages_ = initial_pages; }
  void table(std::uint64_t initial) {
    table_ = initial;
    has_table_ = true;
  }
  // A mutable global of `type` initialised to zero; returns its index (the buffer's is 0).
  std::uint32_t global(std::uint8_t type);
  void data(std::uint32_t offset, const Bytes& bytes);
  void elements(std::uint32_t offset, const std::vector<std::uint32_t>& functions);
  Bytes bytes() const;

 private:
  std::vector<Bytes> types_;
  std::vector<Bytes> imports_;
  std::vector<std::uint32_t> function_types_;
  std::vector<Bytes> bodies_;
  std::vector<Bytes> exports_;
  std::vector<Bytes> globals_;
  std::vector<Bytes> data_;
  std::vector<Bytes> elements_;
  std::uint32_t memory_pages_ = 2;
  std::uint64_t table_ = 0;
  bool has_table_ = false;
};

}  // namespace tarvik::sandbox::testing
