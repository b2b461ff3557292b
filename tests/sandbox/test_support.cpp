/*
 * Builds the byte strings that tests pass to the probe module and takes apart the ones it gives
 * back. Integers are little-endian in both directions, whatever the host's byte order, and the
 * argument builders join their pieces with concat. A missing module, a short `call` result or a
 * range outside memory adds a non-fatal test failure and gives an empty or default value, so the
 * caller carries on. The fixture at the end redirects the cache folder through an environment
 * variable for the length of one test.
 */
#include "tests/sandbox/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>

#include <fstream>
#include <iterator>

namespace tarvik::sandbox::testing {

Bytes module_bytes(std::string_view name) {
  std::string path = std::string(TARVIK_TEST_WASM_DIR) + "/" + std::string(name) + ".wasm";
  std::ifstream file(path, std::ios::binary);
  if (!file) ADD_FAILURE() << "missing test module " << path;
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

ContractId contract_id(std::uint8_t tag) {
  ContractId id;
  std::fill(id.begin(), id.end(), tag);
  return id;
}

Bytes u32_bytes(std::uint32_t value) {
  Bytes bytes(4);
  // Lowest byte first: 65536 becomes 00 00 01 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

Bytes u64_bytes(std::uint64_t value) {
  Bytes bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::uint32_t read_u32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes.at(at + i);
  return value;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes write_argument(std::uint32_t offset, const Bytes& bytes) { return concat({u32_bytes(offset), bytes}); }

Bytes touch_argument(std::uint32_t offset, std::uint32_t count) {
  return concat({u32_bytes(offset), u32_bytes(count)});
}

Bytes call_argument(const ContractId& target, std::string_view function, const Bytes& argument, std::uint64_t gas) {
  // The name is preceded by its length, so "echo" gives 04 00 00 00 and four letters. The argument
  // has no length of its own, as it is whatever remains.
  return concat({Bytes(target.begin(), target.end()), u32_bytes(static_cast<std::uint32_t>(function.size())),
                 text_bytes(function), u64_bytes(gas), argument});
}

Bytes emit_argument(std::string_view topic, const Bytes& payload) {
  return concat({u32_bytes(static_cast<std::uint32_t>(topic.size())), text_bytes(topic), payload});
}

Forwarded forwarded(const Bytes& result) {
  Forwarded out;
  if (result.size() < 4) {
    ADD_FAILURE() << "a `call` result has at least 4 bytes";
    return out;
  }
  out.code = static_cast<std::int32_t>(read_u32(result, 0));
  out.data.assign(result.begin() + 4, result.end());
  return out;
}

std::string panic_record_message(const Bytes& record) {
  if (record.size() < 4) return "<no panic record>";
  std::uint32_t length = read_u32(record, 0);
  // The length must account for the whole record: a length of 5 needs exactly 9 bytes.
  if (record.size() != 4 + std::size_t{length}) return "<panic record of the wrong length>";
  return std::string(record.begin() + 4, record.end());
}

Bytes memory_bytes(const Sandbox& sandbox, const ContractId& id, std::uint32_t offset, std::uint32_t length) {
  const std::uint8_t* data = sandbox.memory_data(id);
  // Summed in 64 bits: in 32 bits, offset 0xFFFFFFFF plus length 2 would come out as 1 and pass
  // the check.
  if (data == nullptr || std::uint64_t{offset} + length > sandbox.memory_size(id)) {
    ADD_FAILURE() << "memory range outside the contract's memory";
    return {};
  }
  return Bytes(data + offset, data + offset + length);
}

void deploy_probe(Sandbox& sandbox, const ContractId& id) {
  std::string error = sandbox.deploy_wasm(id, module_bytes("probe"));
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(error, "");
}

void CacheFolderTest::SetUp() {
  const char* previous = std::getenv("TARVIK_AOT_CACHE");
  // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
  if (previous != nullptr) previous_ = previous;
  // The process id keeps test processes that run side by side apart. Tests within one process
  // share the name, so leftovers are cleared first.
  dir_ = std::filesystem::temp_directory_path() / ("tarvik-cache-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir_);
  setenv("TARVIK_AOT_CACHE", dir_.c_str(), 1);
}

void CacheFolderTest::TearDown() {
  std::filesystem::remove_all(dir_);
  if (previous_.empty()) {
    unsetenv("TARVIK_AOT_CACHE");
  } else {
    setenv("TARVIK_AOT_CACHE", previous_.c_str(), 1);
  }
}

}  // namespace tarvik::sandbox::testing
