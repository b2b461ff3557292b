// The real module in the sandbox: a hub that knows the pool contract, the substrate deployed
// with `init`, and helpers to archive arguments, call exports and compare outcomes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive/src/root.hpp"
#include "core/src/catalogue.hpp"
#include "sandbox/src/natives.hpp"
#include "sandbox/src/sandbox.hpp"

namespace tarvik::testing {

using archive::Option;
using archive::Pair;
using sandbox::Bytes;
using sandbox::CallResult;
using sandbox::Origin;
using sandbox::Outcome;

inline sandbox::ContractId id_of(std::uint8_t tag) {
  sandbox::ContractId id{};
  id[0] = tag;
  id[31] = 0xC0;
  return id;
}

template <class T>
Bytes archived(const T& value) {
  Bytes out(archive::kArchiveLength);
  archive::Writer writer(out.data());
  std::uint32_t length = archive::write_root(writer, value);
  EXPECT_TRUE(writer.ok()) << "test argument does not fit";
  out.resize(length);
  return out;
}

inline Account contract_account(std::uint8_t first, std::uint8_t last = 0) {
  ContractId id{};
  id.bytes[0] = first;
  id.bytes[31] = last;
  return Account::contract(id);
}
inline Account external_account(std::uint8_t first) {
  PublicKey key{};
  std::memset(key.bytes, 0x5A, sizeof key.bytes);
  key.bytes[0] = first;
  return Account::external(key);
}
inline Provisioner provisioner(std::uint32_t n) {
  Provisioner p{};
  std::memset(p.key.bytes, 0x33, sizeof p.key.bytes);
  p.key.bytes[0] = static_cast<std::uint8_t>(n >> 24);
  p.key.bytes[1] = static_cast<std::uint8_t>(n >> 16);
  p.key.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  p.key.bytes[3] = static_cast<std::uint8_t>(n);
  return p;
}

// The module under test; a report may point elsewhere (e.g. to compare two builds).
inline const char*& module_path() {
  static const char* path = TARVIK_MODULE_PATH;
  return path;
}

inline const Bytes& module_bytes() {
  static const Bytes bytes = [] {
    std::ifstream in(module_path(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

// A random export argument: mostly small values, so that tags, lengths and keys are often
// meaningful. `Random` is a std::mt19937 or alike.
template <class Random>
Bytes random_argument(Random& random) {
  std::size_t length = random() % 4 == 0 ? random() % 1200 : random() % 400;
  Bytes bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() : random() % 4);
  return bytes;
}

inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::string prefixed(const std::string& message) { return "[substrate] " + message; }

class ModuleTest : public ::testing::Test {
 protected:
  const sandbox::ContractId substrate = id_of(0x5B);
  const sandbox::ContractId hub_id = id_of(0x4B);
  const sandbox::ContractId pool = id_of(0x50);
  std::shared_ptr<sandbox::HubContract> hub = std::make_shared<sandbox::HubContract>();
  sandbox::Sandbox host;

  void SetUp() override {
    ASSERT_FALSE(module_bytes().empty()) << "module not built: " << module_path();
    hub->register_name("pool", pool);
    host.deploy_native(hub_id, hub);
    std::string error = host.deploy_wasm(substrate, module_bytes(), archived(hub_id));
    ASSERT_EQ(error, "");
  }

  Origin as_pool() const { return Origin::contract(pool); }
  Origin via_entry() const { return Origin{{sandbox::entry_contract(), pool}}; }
  Origin stranger() const { return Origin::contract(id_of(0x99)); }

  CallResult call(std::string_view function, const Bytes& argument, const Origin& origin) {
    return host.call(origin, substrate, function, argument);
  }
  // A mutation by the pool contract that must succeed.
  CallResult change(std::string_view function, const Bytes& argument) {
    CallResult result = call(function, argument, as_pool());
    EXPECT_EQ(result.outcome, Outcome::Ok) << function << ": " << text_of(result.data);
    return result;
  }
  CallResult query(std::string_view function, const Bytes& argument = {}) {
    CallResult result = call(function, argument, Origin::none());
    EXPECT_EQ(result.outcome, Outcome::Ok) << function << ": " << text_of(result.data);
    return result;
  }
  // The abort message of a call that must abort.
  std::string abort_of(std::string_view function, const Bytes& argument, const Origin& origin) {
    CallResult result = call(function, argument, origin);
    EXPECT_EQ(result.outcome, Outcome::Panic) << function;
    EXPECT_TRUE(result.events.empty());
    return text_of(result.data);
  }
  std::string refusal_of(std::string_view function, const Bytes& argument) {
    return abort_of(function, argument, as_pool());
  }

  template <class T>
  T decoded(const CallResult& result) {
    T value{};
    EXPECT_TRUE(archive::read_trusted(result.data.data(), static_cast<std::uint32_t>(result.data.size()), value));
    return value;
  }

  // What `stake_fee_rate` answers for the deposit kind (0) and the reward kind (1).
  void expect_stake_fee_rates(const FeeRate& deposit, const FeeRate& reward) {
    const FeeRate expected[] = {deposit, reward};
    for (std::uint8_t kind : {0, 1}) {
      FeeRate answer = decoded<FeeRate>(query("stake_fee_rate", Bytes{kind}));
      EXPECT_EQ(answer.numerator, expected[kind].numerator) << "kind " << int{kind};
      EXPECT_EQ(answer.denominator, expected[kind].denominator) << "kind " << int{kind};
    }
  }

  // The single event of a successful call, as topic and payload bytes.
  void expect_event(const CallResult& result, const char* topic, const Bytes& payload) {
    ASSERT_EQ(result.events.size(), 1u);
    EXPECT_EQ(result.events[0].topic, topic);
    EXPECT_EQ(result.events[0].payload, payload);
  }

  // The buffer's address, as the module renders it: read off a root error.
  std::uint32_t buffer_address() {
    std::string message = abort_of("capacity_of", Bytes(3, 0), Origin::none());
    auto at = message.find("base: 0x");
    EXPECT_NE(at, std::string::npos) << message;
    return static_cast<std::uint32_t>(std::stoul(message.substr(at + 8), nullptr, 16));
  }
};

inline std::string hex_address(std::uint64_t address) {
  char out[24];
  std::snprintf(out, sizeof out, "0x%llx", static_cast<unsigned long long>(address));
  return out;
}

}  // namespace tarvik::testing
