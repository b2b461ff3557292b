// The module's heap on its own, compiled natively over an arena that stands in for linear
// memory: random allocate/free sequences never hand out overlapping or misaligned blocks,
// every block holds what was asked, freed blocks are reused before the heap grows, and
// running out of memory aborts with the module's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/src/abort.hpp"

// The abort path and linear memory, as the heap sees them.
namespace tarvik::host {
[[noreturn]] void abort_plain(messages::Plain message) { throw std::runtime_error(message.text()); }
namespace {
constexpr std::uintptr_t kPageBytes = 65536;
constexpr std::uintptr_t kArenaPages = 1024;  // 64 MiB
std::uint8_t* arena() {
  static std::uint8_t* bytes = static_cast<std::uint8_t*>(std::aligned_alloc(kPageBytes, kArenaPages * kPageBytes));
  return bytes;
}
std::uintptr_t committed = 1;  // pages of the arena in use
// Addresses count from 0 as in linear memory, so memory ends at the arena's committed end.
std::uintptr_t memory_pages() { return reinterpret_cast<std::uintptr_t>(arena()) / kPageBytes + committed; }
// One byte past a page start: the heap aligns its start itself.
std::uintptr_t heap_start() { return reinterpret_cast<std::uintptr_t>(arena()) + 1; }
std::size_t grow_memory(std::uintptr_t pages) {
  if (pages > kArenaPages - committed) return static_cast<std::size_t>(-1);
  std::uintptr_t before = memory_pages();
  committed += pages;
  return before;
}
}  // namespace
}  // namespace tarvik::host

#include "host/src/heap.cpp"

namespace tarvik::host {
namespace {

std::uint32_t class_of_block(const void* payload) {
  std::uint32_t k;
  std::memcpy(&k, static_cast<const std::uint8_t*>(payload) - kHeader, 4);
  return k;
}

TEST(Heap, ClassesHoldEverySizeAndWasteLittle) {
  for (std::size_t size = 0; size < 70000; size += size < 5000 ? 1 : 997) {
    std::uint32_t k = class_of(size).index;
    std::uint32_t block = class_of(size).bytes;
    ASSERT_EQ(block, class_size(k)) << size;
    std::uint32_t needed = static_cast<std::uint32_t>((size + kHeader + 7) & ~std::size_t{7});
    ASSERT_GE(block, needed) << size;
    if (k > 0) {
      ASSERT_LT(class_size(k - 1), needed) << "not the smallest class for " << size;
    }
    if (needed > 64) {
      ASSERT_LE(block - needed, block / 5) << size;
    }
    ASSERT_EQ(block % 8, 0u);
  }
}

// Random allocate/free traffic; every live block is filled with its own pattern, which must
// survive until the block is freed.
TEST(Heap, RandomTrafficNeverOverlapsAndKeepsContents) {
  struct Live {
    std::size_t size;
    std::uint8_t pattern;
  };
  std::map<std::uintptr_t, Live> live;
  std::mt19937 random(99);
  auto size = [&]() -> std::size_t {
    switch (random() % 8) {
      case 0:
        return 0;
      case 1:
        return random() % 4096;
      case 2:
        return 193 * (random() % 40);  // provisioner lists
      case 3:
        return random() % 200000 == 0 ? 1 << 20 : 300;
      default:
        return random() % 64;
    }
  };
  auto release_one = [&](std::map<std::uintptr_t, Live>::iterator it) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(it->first);
    std::size_t intact = 0;
    while (intact < it->second.size && bytes[intact] == static_cast<std::uint8_t>(it->second.pattern + intact))
      ++intact;
    ASSERT_EQ(intact, it->second.size) << "block overwritten";
    release(bytes);
    live.erase(it);
  };
  for (int n = 0; n < 100000; ++n) {
    if (live.empty() || random() % 100 < 55) {
      std::size_t want = size();
      void* p = allocate(want);
      auto at = reinterpret_cast<std::uintptr_t>(p);
      ASSERT_EQ(at % 8, 0u) << "misaligned";
      ASSERT_GE(at, reinterpret_cast<std::uintptr_t>(arena()));
      ASSERT_LE(at + want, memory_pages() * kPageBytes) << "past the end of memory";
      ASSERT_GE(class_size(class_of_block(p)), want + kHeader);
      auto next = live.lower_bound(at);
      ASSERT_TRUE(next == live.end() || next->first >= at + want + kHeader) << "overlaps the next block";
      if (next != live.begin()) {
        auto before = std::prev(next);
        ASSERT_LE(before->first + before->second.size, at - kHeader) << "overlaps the previous block";
      }
      auto pattern = static_cast<std::uint8_t>(random());
      for (std::size_t i = 0; i < want; ++i) static_cast<std::uint8_t*>(p)[i] = static_cast<std::uint8_t>(pattern + i);
      live[at] = {want, pattern};
    } else {
      auto it = live.begin();
      std::advance(it, random() % live.size());
      release_one(it);
      if (HasFatalFailure()) return;
    }
  }
  while (!live.empty()) {
    release_one(live.begin());
    if (HasFatalFailure()) return;
  }
}

TEST(Heap, FreedBlocksAreReusedBeforeTheHeapGrows) {
  std::vector<void*> blocks;
  for (std::size_t size : {1, 8, 57, 193, 388, 4000, 65536}) blocks.push_back(allocate(size));
  std::vector<void*> freed = blocks;
  for (void* p : blocks) release(p);
  const std::uintptr_t top = heap_top;
  // The same sizes again come from the free lists: no fresh memory, each block reused.
  for (std::size_t size : {1, 8, 57, 193, 388, 4000, 65536}) {
    void* p = allocate(size);
    EXPECT_NE(std::find(freed.begin(), freed.end(), p), freed.end()) << size;
  }
  EXPECT_EQ(heap_top, top);
}

TEST(Heap, RunningOutOfMemoryAborts) {
  auto message_of = [](std::size_t size) -> std::string {
    try {
      allocate(size);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no abort";
  };
  EXPECT_EQ(message_of(std::size_t{1} << 31), "memory allocation failed");      // beyond the largest class
  EXPECT_EQ(message_of(kArenaPages * kPageBytes), "memory allocation failed");  // more than memory can grow
  EXPECT_NE(allocate(64), nullptr);                                             // and the heap still works
}

}  // namespace
}  // namespace tarvik::host
