// The change log on its own, on a plain buffer: frames nest, every undo must give back exactly
// the bytes of the frame's start, and the commit names exactly the chunks that changed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sandbox/src/change_log.hpp"

namespace tarvik::sandbox {
namespace {

constexpr std::size_t kPage = ChangeLog::kPageSize;
constexpr std::size_t kLive = 16 * kPage;

class LoggedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_.resize(kLive);
    for (std::size_t i = 0; i < kLive; ++i) memory_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    original_ = memory_;
  }

  // A write by the running frame, announced first as the rewritten module does.
  void poke(std::size_t offset, std::uint8_t value) {
    log_.before_write(memory_.data(), memory_.size(), offset, 1);
    memory_[offset] = value;
  }
  void fill(std::size_t offset, std::uint8_t value, std::size_t length) {
    log_.before_write(memory_.data(), memory_.size(), offset, length);
    std::memset(memory_.data() + offset, value, length);
  }
  void roll_back(int depth) { log_.roll_back(depth, memory_.data(), memory_.size()); }
  std::vector<std::uint32_t> commit(std::size_t bytes_before, std::size_t bytes_after) {
    std::vector<std::uint32_t> chunks;
    log_.commit(memory_.data(), bytes_before, bytes_after, chunks);
    return chunks;
  }

  std::vector<std::uint8_t> memory_;
  std::vector<std::uint8_t> original_;
  ChangeLog log_;
};

// Every range of bytes within a page names exactly the blocks it touches.
TEST(ChangeLogBlocks, ARangeNamesTheBlocksItTouches) {
  constexpr std::size_t kBlock = ChangeLog::kBlockSize;
  for (std::size_t from = 0; from < kPage; from += 7) {
    for (std::size_t to = from + 1; to <= kPage; to += 13) {
      std::uint64_t expected = 0;
      for (std::size_t block = from / kBlock; block <= (to - 1) / kBlock; ++block)
        expected |= std::uint64_t{1} << block;
      ASSERT_EQ(ChangeLog::blocks_in(from, to), expected) << from << ".." << to;
    }
    ASSERT_EQ(ChangeLog::blocks_in(from, kPage), ChangeLog::kWholePage << (from / kBlock)) << from;
  }
}

TEST_F(LoggedMemory, RollBackRestoresEveryWrittenByte) {
  log_.enter(0);
  for (std::size_t offset : {std::size_t{0}, kPage - 1, kPage, 5 * kPage + 3, kLive - 1}) poke(offset, 0xEE);
  fill(2 * kPage + 7, 0x55, 3 * kPage);
  log_.leave();
  EXPECT_NE(memory_, original_);
  roll_back(0);
  EXPECT_EQ(memory_, original_);
  EXPECT_EQ(log_.record_count(), 0u);
}

TEST_F(LoggedMemory, RepeatedRollBacksStartFromTheSameBytes) {
  for (int round = 0; round < 3; ++round) {
    log_.enter(0);
    poke(7 * kPage, static_cast<std::uint8_t>(round));
    log_.leave();
    roll_back(0);
    EXPECT_EQ(memory_, original_) << "round " << round;
  }
}

// Blocks saved one by one in runs of every length, a page saved whole once enough of them are
// (its remaining blocks then copied around those saved already), and a change in the last block
// of a long run: each must come back, and the commit must see each.
TEST_F(LoggedMemory, BlocksSavedInRunsComeBackAndAreCompared) {
  constexpr std::size_t kBlock = ChangeLog::kBlockSize;
  struct Case {
    const char* name;
    std::vector<std::size_t> blocks;  // of page 4, written in this order
  };
  const Case cases[] = {
      {"one block", {5}},
      {"a run of three", {7, 8, 9}},
      {"a run longer than the short copies", {20, 21, 22, 23, 24, 25, 26}},
      {"the page's last blocks", {61, 62, 63}},
      {"scattered until the page is saved whole", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 63}},
  };
  for (const Case& c : cases) {
    log_.enter(0);
    for (std::size_t block : c.blocks) poke(4 * kPage + block * kBlock + kBlock - 1, 0xC3);
    log_.leave();
    roll_back(0);
    EXPECT_EQ(memory_, original_) << c.name;

    log_.enter(0);
    for (std::size_t block : c.blocks) poke(4 * kPage + block * kBlock, memory_[4 * kPage + block * kBlock]);
    poke(4 * kPage + c.blocks.back() * kBlock + kBlock - 1, 0x3C);
    log_.leave();
    EXPECT_EQ(commit(kLive, kLive), (std::vector<std::uint32_t>{4})) << c.name << ": a change in the last block";
    std::memcpy(memory_.data() + 4 * kPage, original_.data() + 4 * kPage, kPage);
  }
}

TEST_F(LoggedMemory, WritesBeyondTheMemoryAreNotRecorded) {
  log_.enter(0);
  EXPECT_FALSE(log_.before_write(memory_.data(), memory_.size(), kLive, 4));
  EXPECT_FALSE(log_.before_write(memory_.data(), memory_.size(), kLive - 2, 4)) << "partly outside";
  EXPECT_TRUE(log_.before_write(memory_.data(), memory_.size(), 2 * kPage - 2, 4));
  EXPECT_EQ(log_.record_count(), 3u) << "the last page, then both pages the straddling write touches";
  log_.leave();
  roll_back(0);
}

TEST_F(LoggedMemory, CommitReportsChangedChunksOnly) {
  log_.enter(0);
  poke(0, 0xEE);                                    // chunk 0
  poke(kPage - 1, 0xEE);                            // chunk 0
  poke(kPage, 0xEE);                                // chunk 1
  poke(9 * kPage + 100, memory_[9 * kPage + 100]);  // written with the same value: not a change
  poke(12 * kPage + 5, 0xEE);                       // chunk 12
  log_.leave();
  EXPECT_EQ(commit(kLive, kLive), (std::vector<std::uint32_t>{0, 1, 12}));
  EXPECT_EQ(log_.record_count(), 0u);

  // The committed bytes are the new starting point of the next call.
  std::vector<std::uint8_t> committed = memory_;
  log_.enter(0);
  poke(kPage, 0x11);
  log_.leave();
  roll_back(0);
  EXPECT_EQ(memory_, committed);
}

TEST_F(LoggedMemory, CommitReportsNonZeroChunksOfGrownMemory) {
  log_.enter(0);
  // Growing zero-fills the new part; the contract then writes into one chunk of it.
  memory_.resize(kLive + 4 * kPage, 0);
  poke(kLive + 2 * kPage + 9, 0x42);
  log_.leave();
  EXPECT_EQ(commit(kLive, kLive + 4 * kPage), (std::vector<std::uint32_t>{18}));
}

TEST_F(LoggedMemory, InnerRollBackKeepsTheOuterFramesWrites) {
  log_.enter(0);
  poke(3 * kPage, 0xA0);
  std::vector<std::uint8_t> outer_state = memory_;

  log_.enter(1);
  poke(3 * kPage, 0xB0);
  poke(8 * kPage, 0xB1);
  log_.leave();
  roll_back(1);
  EXPECT_EQ(memory_, outer_state);

  // The outer frame goes on writing, also to the page the inner frame had restored.
  poke(3 * kPage + 1, 0xA1);
  poke(8 * kPage, 0xA2);
  log_.leave();
  roll_back(0);
  EXPECT_EQ(memory_, original_);
}

TEST_F(LoggedMemory, MergedInnerWritesRollBackWithTheOuterFrame) {
  log_.enter(0);
  poke(3 * kPage, 0xA0);  // recorded by the outer frame first
  log_.enter(1);
  poke(3 * kPage, 0xB0);  // recorded again by the inner frame
  poke(8 * kPage, 0xB1);  // recorded by the inner frame only
  log_.leave();
  log_.merge_into_parent(1);
  EXPECT_EQ(log_.record_count(), 2u) << "one original per page after the merge";

  poke(8 * kPage, 0xA3);  // now the outer frame's page: no new record
  EXPECT_EQ(log_.record_count(), 2u);
  log_.leave();
  roll_back(0);
  EXPECT_EQ(memory_, original_);
}

TEST_F(LoggedMemory, MergeAcrossAnotherContractsFrame) {
  // Depth 0 runs this memory, depth 1 another contract, depth 2 this memory again.
  log_.enter(0);
  poke(1 * kPage, 0xA0);
  log_.enter(2);
  poke(1 * kPage, 0xC0);
  poke(4 * kPage, 0xC1);
  log_.leave();
  log_.merge_into_parent(2);  // into depth 1
  log_.merge_into_parent(1);  // into depth 0
  log_.leave();
  std::vector<std::uint8_t> after_calls = memory_;
  EXPECT_EQ(commit(kLive, kLive).size(), 2u);
  EXPECT_EQ(memory_, after_calls);

  log_.enter(0);
  poke(4 * kPage, 0x00);
  log_.leave();
  roll_back(0);
  EXPECT_EQ(memory_, after_calls);
}

// The module's own writes inside one page take the ways the host's notice takes: a call's
// first write into a page claims it (one block, or several), later ones save what is missing.
// Each way must give back the start on a roll-back and name exactly the changed chunk.
TEST_F(LoggedMemory, AModulesWritesInOnePageComeBackAndAreCompared) {
  constexpr std::size_t kBlock = ChangeLog::kBlockSize;
  struct Write {
    std::uint32_t page, from, to;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;  // each written with 0x5A, or with its own bytes when `same`
    bool same;
    std::vector<std::uint32_t> changed;
  };
  const Case cases[] = {
      {"one block, changed", {{3, 8, 16}}, false, {3}},
      {"one block, written with its own bytes", {{3, 8, 16}}, true, {}},
      {"two blocks at once", {{5, kBlock - 4, kBlock + 4}}, false, {5}},
      {"a first block, then another of the page", {{5, 0, 8}, {5, 40 * kBlock, 40 * kBlock + 8}}, false, {5}},
      {"two pages, one block each", {{9, 100, 104}, {2, 4000, 4090}}, false, {2, 9}},
      {"the memory's last page", {{15, kPage - 8, kPage}}, false, {15}},
  };
  for (const Case& c : cases) {
    for (bool commit_it : {false, true}) {
      log_.enter(0);
      for (const Write& w : c.writes) {
        std::size_t at = std::size_t{w.page} * kPage + w.from;
        if (log_.claims(w.page)) {
          log_.claim_in_page(memory_.data(), memory_.size(), w.page, w.from, w.to);
        } else {
          log_.save_in_page(memory_.data(), memory_.size(), w.page, w.from, w.to);
        }
        EXPECT_TRUE(log_.saved(w.page, w.from, w.to)) << c.name;
        EXPECT_FALSE(log_.claims(w.page)) << c.name;
        if (!c.same) std::memset(memory_.data() + at, 0x5A, w.to - w.from);
      }
      log_.leave();
      if (!commit_it) {
        roll_back(0);
        EXPECT_EQ(memory_, original_) << c.name;
        continue;
      }
      EXPECT_EQ(commit(kLive, kLive), c.changed) << c.name;
      EXPECT_EQ(log_.record_count(), 0u) << c.name;
      memory_ = original_;
    }
  }
}

TEST_F(LoggedMemory, WritesOutsideAnyFrameAreNotRecorded) {
  // Loading persisted state rewrites memory between calls.
  fill(0, 0x33, kLive);
  EXPECT_EQ(log_.record_count(), 0u);
  std::vector<std::uint8_t> loaded = memory_;
  log_.enter(0);
  poke(6 * kPage, 0x44);
  log_.leave();
  roll_back(0);
  EXPECT_EQ(memory_, loaded);
}

}  // namespace
}  // namespace tarvik::sandbox

namespace tarvik::sandbox {
namespace {

// What a call pays for first: the pages it has not saved yet, within the memory.
TEST(ChangeLogPrices, UnsavedPagesAreThePagesACallWouldSaveNext) {
  std::vector<std::uint8_t> memory(8 * kPage, 1);
  ChangeLog log;
  EXPECT_EQ(log.unsaved_pages(memory.size(), 0, kPage), 0u) << "outside any call nothing is saved";
  log.enter(0);
  EXPECT_EQ(log.unsaved_pages(memory.size(), kPage - 1, 2), 2u);
  log.before_write(memory.data(), memory.size(), kPage, 1);
  EXPECT_EQ(log.unsaved_pages(memory.size(), 0, 3 * kPage), 2u);
  EXPECT_EQ(log.unsaved_pages(memory.size(), 7 * kPage, 10 * kPage), 1u) << "only pages inside the memory";
  EXPECT_EQ(log.unsaved_pages(memory.size(), 8 * kPage, 1), 0u);
  EXPECT_EQ(log.unsaved_pages(memory.size(), 0, 0), 0u);
  log.enter(1);  // a nested call saves its own
  EXPECT_EQ(log.unsaved_pages(memory.size(), kPage, 1), 1u);
  log.leave();
  log.leave();
}

// The table of which call holds which page grows as higher pages are written: pages saved before
// it grew stay saved (and the frame that saved them stays their owner) after it grows.
TEST(ChangeLogPrices, PagesSavedBeforeTheTableGrewStaySaved) {
  constexpr std::size_t kPages = 20000;  // a table of 160 KB: grown (and moved) several times
  std::vector<std::uint8_t> memory(kPages * kPage, 3);
  const std::vector<std::uint8_t> original = memory;
  ChangeLog log;
  log.enter(0);
  for (std::size_t page : {std::size_t{1}, std::size_t{700}, kPages - 1}) {
    log.before_write(memory.data(), memory.size(), page * kPage, 1);
    memory[page * kPage] = 9;
    EXPECT_EQ(log.unsaved_pages(memory.size(), kPage, 1), 0u) << "page 1 after page " << page;
  }
  log.enter(1);
  EXPECT_EQ(log.unsaved_pages(memory.size(), kPage, 1), 1u) << "a nested call saves its own";
  log.before_write(memory.data(), memory.size(), 9000 * kPage, 1);
  memory[9000 * kPage] = 9;
  log.leave();
  log.merge_into_parent(1);
  EXPECT_EQ(log.unsaved_pages(memory.size(), 9000 * kPage, 1), 0u) << "merged into the outer call";
  log.leave();
  log.roll_back(0, memory.data(), memory.size());
  EXPECT_TRUE(memory == original);
  log.enter(0);
  EXPECT_EQ(log.unsaved_pages(memory.size(), kPage, kPage), 1u) << "the next call holds nothing yet";
  log.leave();
}

// The slabs a call filled go back after the top-level call, whether it committed or not (a
// re-entrant call tree used to keep them all: 1.09 GB resident after one call).
TEST(ChangeLogPrices, SavedPagesGoBackAfterEachTopLevelCall) {
  std::vector<std::uint8_t> memory(64 * kPage, 1);
  ChangeLog log;
  for (bool commit : {true, false}) {
    log.enter(0);
    log.before_write(memory.data(), memory.size(), 0, memory.size());
    log.enter(1);
    log.before_write(memory.data(), memory.size(), 0, memory.size());
    log.leave();
    log.merge_into_parent(1);
    log.leave();
    EXPECT_GE(log.slab_count(), 4u);
    if (commit) {
      std::vector<std::uint32_t> chunks;
      log.commit(memory.data(), memory.size(), memory.size(), chunks);
    } else {
      log.roll_back(0, memory.data(), memory.size());
    }
    EXPECT_EQ(log.slab_count(), 1u) << "one slab kept for the next call";
    EXPECT_EQ(log.record_count(), 0u);
  }
}

}  // namespace
}  // namespace tarvik::sandbox
