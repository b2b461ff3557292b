// The interpreter engine below the sandbox: what its runs leave behind in the store all its
// contracts share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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

// The probe module on an interpreter of its own.
class Interpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(meter_module(module_bytes("probe"), GasSchedule{}, Limits{}, &metered), "");
    runtime = make_interpreter();
    std::string error;
    instance = runtime->instantiate(metered, services, false, &error);
    ASSERT_TRUE(instance) << error;
  }
  std::size_t index_of(const std::string& name) const {
    return static_cast<std::size_t>(std::find(metered.exports.begin(), metered.exports.end(), name) -
                                    metered.exports.begin());
  }
  // Runs an export as the engine starts a run: with gas, at depth 0, no page cached.
  bool run(std::size_t index, std::uint32_t argument, std::uint32_t* result, const char** trap) {
    instance->set_gas(1'000'000);
    instance->set_depth(0);
    instance->set_cached_page(0, kNoCachedPage);
    instance->set_cached_page(1, kNoCachedPage);
    return instance->run(index, argument, result, trap);
  }

  MeteredModule metered;
  std::unique_ptr<Runtime> runtime;
  PlainServices services;
  std::unique_ptr<Instance> instance;
};

TEST_F(Interpreter, TrapsLeaveNothingBehindInTheSharedStore) {
  std::size_t live = runtime->held_objects();

  // A trap of the module's own (`unreachable`) and one of a host service (`panic`).
  constexpr int kTraps = 5000;
  for (const char* function : {"write_then_trap", "write_then_panic"}) {
    std::size_t index = index_of(function);
    ASSERT_LT(index, metered.exports.size()) << function;
    for (int i = 0; i < kTraps; ++i) {
      std::uint32_t result = 0;
      const char* trap = nullptr;
      ASSERT_FALSE(run(index, 0, &result, &trap)) << function;
    }
    EXPECT_LT(runtime->held_objects(), live + kTraps / 2) << "after " << kTraps << " runs of " << function;
  }
  // The instance is still whole: a call after all those traps runs.
  std::uint32_t result = 0;
  const char* trap = "";
  EXPECT_TRUE(run(index_of("echo"), 7, &result, &trap)) << trap;
  EXPECT_EQ(result, 7u);
}

// A restored memory is copied in with room to grow: the first growth after it does not move
// the memory (it used to: the vector was exactly as large as the image), and a smaller image
// after a larger one leaves nothing of the larger behind.
TEST_F(Interpreter, ARestoredMemoryGrowsInPlace) {
  const std::size_t grow = index_of("grow");
  ASSERT_LT(grow, metered.exports.size());
  // Runs `grow` for one page: what memory.grow answered.
  auto grow_one_page = [&]() {
    std::uint32_t one = 1, result = 0;
    std::memcpy(instance->bytes() + metered.buffer, &one, sizeof one);
    const char* trap = "";
    EXPECT_TRUE(run(grow, 0, &result, &trap)) << trap;
    std::int32_t answer = 0;
    std::memcpy(&answer, instance->bytes() + metered.buffer, sizeof answer);
    return answer;
  };
  constexpr std::uint64_t kPage = 65536;
  auto image = [](std::uint64_t pages, std::uint8_t seed) {
    Bytes bytes(pages * kPage);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 16));
    return bytes;
  };
  auto all_zero = [&](std::uint64_t from, std::uint64_t to) {
    return std::all_of(instance->bytes() + from, instance->bytes() + to, [](std::uint8_t b) { return b == 0; });
  };

  Bytes large = image(64, 3);
  instance->copy_memory(large.data(), large.size());
  ASSERT_EQ(instance->size(), large.size());
  EXPECT_EQ(std::memcmp(instance->bytes(), large.data(), large.size()), 0);
  const std::uint8_t* before = instance->bytes();
  EXPECT_EQ(grow_one_page(), 64);
  EXPECT_EQ(instance->bytes(), before) << "the first growth after a restore moved the memory";
  EXPECT_EQ(instance->size(), 65 * kPage);
  EXPECT_TRUE(all_zero(64 * kPage, 65 * kPage));
  EXPECT_EQ(std::memcmp(instance->bytes() + kPage, large.data() + kPage, 63 * kPage), 0);

  Bytes small = image(8, 9);
  instance->copy_memory(small.data(), small.size());
  ASSERT_EQ(instance->size(), small.size());
  EXPECT_EQ(std::memcmp(instance->bytes(), small.data(), small.size()), 0);
  EXPECT_EQ(grow_one_page(), 8);
  EXPECT_TRUE(all_zero(8 * kPage, 9 * kPage)) << "a page of the larger image came back";
}

// A restore writes only the pages of the image that hold something and gives the others back to
// the system: whatever the memory held there before, they read as zero. In place over bytes all
// set, grown within the room over bytes set and pages given back, into fresh room, and smaller.
TEST_F(Interpreter, ARestoredMemoryIsItsImageWhateverTheMemoryHeld) {
  constexpr std::uint64_t kPage = 65536;
  constexpr std::size_t kSystemPage = 4096;
  auto sparse = [&](std::uint64_t pages) {
    Bytes bytes(pages * kPage, 0);
    bytes.front() = 1;
    bytes.back() = 2;
    bytes[3 * kSystemPage + 17] = 3;                                               // alone in its page
    std::fill(bytes.begin() + kPage, bytes.begin() + kPage + 6 * kSystemPage, 4);  // a run of whole pages
    std::fill(bytes.begin() + 2 * kPage - 10, bytes.begin() + 2 * kPage + 10, 5);  // across a page's end
    return bytes;
  };
  auto restored = [&](const Bytes& image) {
    instance->copy_memory(image.data(), image.size());
    return instance->size() == image.size() && std::memcmp(instance->bytes(), image.data(), image.size()) == 0;
  };
  ASSERT_TRUE(restored(Bytes(8 * kPage, 0xAB)));
  EXPECT_TRUE(restored(sparse(8))) << "in place, over every byte set";
  ASSERT_TRUE(restored(Bytes(4 * kPage, 0xCD)));
  EXPECT_TRUE(restored(sparse(12))) << "grown within the room";
  EXPECT_TRUE(restored(sparse(40))) << "into fresh room";
  EXPECT_TRUE(restored(Bytes(3 * kPage, 0))) << "smaller, all zero";
}

}  // namespace
}  // namespace tarvik::sandbox::testing
