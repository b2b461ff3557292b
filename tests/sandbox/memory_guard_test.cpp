// The page guard on its own, on a plain mapping: the memory starts at several offsets into its
// first page (wabt's vector starts 16 bytes into its mapping), frames nest, and every undo
// must give back exactly the bytes of the frame's start.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/src/memory_guard.hpp"

namespace tarvik::sandbox {
namespace {

constexpr std::size_t kPage = MemoryGuard::kPageSize;
constexpr std::size_t kCapacity = 24 * kPage;
constexpr std::size_t kLive = 16 * kPage;

class GuardedRegion : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    mapping_size_ = kCapacity + 2 * kPage;
    mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping_, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(mapping_) + GetParam();
    for (std::size_t i = 0; i < kLive; ++i) base_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::string error;
    guard_ = MemoryGuard::attach(base_, kCapacity, kLive, &error);
    ASSERT_NE(guard_, nullptr) << error;
    original_ = snapshot();
  }
  void TearDown() override {
    guard_.reset();
    munmap(mapping_, mapping_size_);
  }

  std::vector<std::uint8_t> snapshot() const { return std::vector<std::uint8_t>(base_, base_ + kLive); }
  void poke(std::size_t offset, std::uint8_t value) { *static_cast<volatile std::uint8_t*>(base_ + offset) = value; }

  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::uint8_t* base_ = nullptr;
  std::unique_ptr<MemoryGuard> guard_;
  std::vector<std::uint8_t> original_;
};

INSTANTIATE_TEST_SUITE_P(Offsets, GuardedRegion, ::testing::Values(0, 16, kPage - 1));

TEST_P(GuardedRegion, RollBackRestoresEveryWrittenByte) {
  ASSERT_TRUE(guard_->enter(0, kLive));
  for (std::size_t offset : {std::size_t{0}, kPage - 1, kPage, 5 * kPage + 3, kLive - 1}) poke(offset, 0xEE);
  std::memset(base_ + 2 * kPage, 0x55, 3 * kPage);
  guard_->leave();
  EXPECT_NE(snapshot(), original_);
  guard_->roll_back(0, kLive);
  EXPECT_EQ(snapshot(), original_);
  EXPECT_EQ(guard_->record_count(), 0u);
}

TEST_P(GuardedRegion, PagesStayGuardedAfterARollBack) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(guard_->enter(0, kLive));
    poke(7 * kPage, static_cast<std::uint8_t>(round));
    guard_->leave();
    guard_->roll_back(0, kLive);
    EXPECT_EQ(snapshot(), original_) << "round " << round;
  }
}

TEST_P(GuardedRegion, CommitReportsChangedChunksOnly) {
  ASSERT_TRUE(guard_->enter(0, kLive));
  poke(0, 0xEE);                                  // chunk 0
  poke(kPage - 1, 0xEE);                          // chunk 0, maybe another page
  poke(kPage, 0xEE);                              // chunk 1
  poke(9 * kPage + 100, base_[9 * kPage + 100]);  // written with the same value: not a change
  poke(12 * kPage + 5, 0xEE);                     // chunk 12
  guard_->leave();
  EXPECT_EQ(guard_->commit(kLive, kLive), (std::vector<std::uint32_t>{0, 1, 12}));
  EXPECT_EQ(guard_->record_count(), 0u);

  // The committed bytes are the new starting point of the next call.
  std::vector<std::uint8_t> committed = snapshot();
  ASSERT_TRUE(guard_->enter(0, kLive));
  poke(kPage, 0x11);
  guard_->leave();
  guard_->roll_back(0, kLive);
  EXPECT_EQ(snapshot(), committed);
}

TEST_P(GuardedRegion, CommitReportsNonZeroChunksOfGrownMemory) {
  ASSERT_TRUE(guard_->enter(0, kLive));
  // Growing zero-fills the new part; the contract then writes into one chunk of it.
  std::memset(base_ + kLive, 0, 4 * kPage);
  poke(kLive + 2 * kPage + 9, 0x42);
  guard_->leave();
  EXPECT_EQ(guard_->commit(kLive, kLive + 4 * kPage), (std::vector<std::uint32_t>{18}));
}

TEST_P(GuardedRegion, InnerRollBackKeepsTheOuterFramesWrites) {
  ASSERT_TRUE(guard_->enter(0, kLive));
  poke(3 * kPage, 0xA0);
  std::vector<std::uint8_t> outer_state = snapshot();

  ASSERT_TRUE(guard_->enter(1, kLive));
  poke(3 * kPage, 0xB0);
  poke(8 * kPage, 0xB1);
  guard_->leave();
  guard_->roll_back(1, kLive);
  EXPECT_EQ(snapshot(), outer_state);

  // The outer frame goes on writing, also to the page the inner frame had restored.
  poke(3 * kPage + 1, 0xA1);
  poke(8 * kPage, 0xA2);
  guard_->leave();
  guard_->roll_back(0, kLive);
  EXPECT_EQ(snapshot(), original_);
}

TEST_P(GuardedRegion, MergedInnerWritesRollBackWithTheOuterFrame) {
  ASSERT_TRUE(guard_->enter(0, kLive));
  poke(3 * kPage, 0xA0);  // recorded by the outer frame first
  ASSERT_TRUE(guard_->enter(1, kLive));
  poke(3 * kPage, 0xB0);  // recorded again by the inner frame
  poke(8 * kPage, 0xB1);  // recorded by the inner frame only
  guard_->leave();
  guard_->merge_into_parent(1);
  EXPECT_EQ(guard_->record_count(), 2u) << "one original per page after the merge";

  poke(8 * kPage, 0xA3);  // now the outer frame's page: no new record
  EXPECT_EQ(guard_->record_count(), 2u);
  guard_->leave();
  guard_->roll_back(0, kLive);
  EXPECT_EQ(snapshot(), original_);
}

TEST_P(GuardedRegion, MergeAcrossAnotherContractsFrame) {
  // Depth 0 runs this memory, depth 1 another contract, depth 2 this memory again.
  ASSERT_TRUE(guard_->enter(0, kLive));
  poke(1 * kPage, 0xA0);
  ASSERT_TRUE(guard_->enter(2, kLive));
  poke(1 * kPage, 0xC0);
  poke(4 * kPage, 0xC1);
  guard_->leave();
  guard_->merge_into_parent(2);  // into depth 1
  guard_->merge_into_parent(1);  // into depth 0
  std::vector<std::uint8_t> after_calls = snapshot();
  EXPECT_EQ(guard_->commit(kLive, kLive).size(), 2u);
  EXPECT_EQ(snapshot(), after_calls);

  ASSERT_TRUE(guard_->enter(0, kLive));
  poke(4 * kPage, 0x00);
  guard_->leave();
  guard_->roll_back(0, kLive);
  EXPECT_EQ(snapshot(), after_calls);
}

TEST_P(GuardedRegion, RewritingOutsideCallsNeedsUnprotecting) {
  guard_->unprotect_all();
  std::memset(base_, 0x33, kLive);
  guard_->protect_live(kLive);
  std::vector<std::uint8_t> loaded = snapshot();
  ASSERT_TRUE(guard_->enter(0, kLive));
  poke(6 * kPage, 0x44);
  guard_->leave();
  guard_->roll_back(0, kLive);
  EXPECT_EQ(snapshot(), loaded);
}

using GuardedRegionDeathTest = GuardedRegion;
INSTANTIATE_TEST_SUITE_P(Offsets, GuardedRegionDeathTest, ::testing::Values(16));

// The fault goes on to whatever handled SIGSEGV before (the default action kills the process
// by the signal; AddressSanitizer's handler reports and exits), so only death is checked.
TEST_P(GuardedRegionDeathTest, FaultsThatAreNotOursStillKillTheProcess) {
  void* read_only = mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(read_only, MAP_FAILED);
  EXPECT_DEATH(*static_cast<volatile std::uint8_t*>(read_only) = 1, "");
  // A guarded memory that no frame is writing is just as protected.
  EXPECT_DEATH(poke(kPage, 1), "");
  munmap(read_only, kPage);
}

}  // namespace
}  // namespace tarvik::sandbox
