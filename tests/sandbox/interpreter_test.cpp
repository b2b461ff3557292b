// The interpreter engine below the sandbox: what its runs leave behind in the store all its
// contracts share.
#include <gtest/gtest.h>

#include <algorithm>

#include "sandbox/src/instance.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

// Host services that let every write through and trap on a panic, as the real ones do.
class PlainServices : public ModuleServices {
 public:
  bool caller(std::uint32_t* result) override {
    *result = 0;
    return true;
  }
  bool callstack(std::uint32_t* result) override {
    *result = 0;
    return true;
  }
  bool call(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t* result) override {
    *result = 0;
    return true;
  }
  bool emit(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
  bool panic(std::uint32_t) override { return false; }
  bool mark(std::uint32_t, std::uint32_t) override { return true; }
};

TEST(Interpreter, TrapsLeaveNothingBehindInTheSharedStore) {
  MeteredModule metered;
  ASSERT_EQ(meter_module(module_bytes("probe"), GasSchedule{}, Limits{}, &metered), "");
  std::unique_ptr<Runtime> runtime = make_interpreter();
  PlainServices services;
  std::string error;
  std::unique_ptr<Instance> instance = runtime->instantiate(metered, services, &error);
  ASSERT_TRUE(instance) << error;
  auto index_of = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(metered.exports.begin(), metered.exports.end(), name) -
                                    metered.exports.begin());
  };
  // Each run starts as the engine starts one: its gas, depth 0, no cached page.
  auto run = [&](std::size_t index, std::uint32_t argument, std::uint32_t* result, std::string* trap) {
    instance->set_gas(1'000'000);
    instance->set_depth(0);
    instance->set_cached_page(0, kNoCachedPage);
    instance->set_cached_page(1, kNoCachedPage);
    return instance->run(index, argument, result, trap);
  };
  std::size_t live = runtime->held_objects();

  // A trap of the module's own (`unreachable`) and one of a host service (`panic`).
  constexpr int kTraps = 5000;
  for (const char* function : {"write_then_trap", "write_then_panic"}) {
    std::size_t index = index_of(function);
    ASSERT_LT(index, metered.exports.size()) << function;
    for (int i = 0; i < kTraps; ++i) {
      std::uint32_t result = 0;
      std::string trap;
      ASSERT_FALSE(run(index, 0, &result, &trap)) << function;
    }
    EXPECT_LT(runtime->held_objects(), live + kTraps / 2) << "after " << kTraps << " runs of " << function;
  }
  // The instance is still whole: a call after all those traps runs.
  std::uint32_t result = 0;
  std::string trap;
  EXPECT_TRUE(run(index_of("echo"), 7, &result, &trap)) << trap;
  EXPECT_EQ(result, 7u);
}

}  // namespace
}  // namespace tarvik::sandbox::testing
