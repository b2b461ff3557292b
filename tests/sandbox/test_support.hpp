// Helpers shared by the sandbox tests: loading the test modules, contract ids, and the
// argument images that the probe module (wat/probe.wat) understands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox::testing {

// The .wasm built from wat/<name>.wat.
Bytes module_bytes(std::string_view name);

// An id made of `tag` repeated.
ContractId contract_id(std::uint8_t tag);

Bytes u32_bytes(std::uint32_t value);
Bytes u64_bytes(std::uint64_t value);
Bytes text_bytes(std::string_view text);
Bytes concat(std::initializer_list<Bytes> parts);
std::uint32_t read_u32(const Bytes& bytes, std::size_t at);
std::string as_text(const Bytes& bytes);

// probe `write` / `init`: copy `bytes` to `offset`.
Bytes write_argument(std::uint32_t offset, const Bytes& bytes);
// probe `touch`: add 1 to one byte in each of `count` pages from `offset`.
Bytes touch_argument(std::uint32_t offset, std::uint32_t count);
// probe `call`: call `function` of `target` with `argument` and `gas`.
Bytes call_argument(const ContractId& target, std::string_view function, const Bytes& argument, std::uint64_t gas = 0);
// probe `emit`.
Bytes emit_argument(std::string_view topic, const Bytes& payload);

// What probe `call` answers: the code `c` returned and the buffer bytes it kept.
struct Forwarded {
  std::int32_t code = 0;
  Bytes data;
};
Forwarded forwarded(const Bytes& result);

// The Panic record `c` leaves in the buffer: u32 length, then the message.
std::string panic_record_message(const Bytes& record);

// Bytes [offset, offset + length) of a contract's memory.
Bytes memory_bytes(const Sandbox& sandbox, const ContractId& id, std::uint32_t offset, std::uint32_t length);

// A sandbox with the probe module deployed under `id`.
void deploy_probe(Sandbox& sandbox, const ContractId& id);

// Tests that each get a cache folder of their own (TARVIK_AOT_CACHE, `dir_`): missing at the
// start, removed at the end, and the variable put back as it was.
class CacheFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir_;

 private:
  std::string previous_;
};

}  // namespace tarvik::sandbox::testing
