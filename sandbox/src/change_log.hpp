// Page-level undo log for one linear memory, fed by the module itself.
//
// The rewritten module tells the host about every write before it happens (see metering.cpp);
// the first write to a page in a call claims the page for that call (what the call pays for),
// and the blocks of the page that the call writes are saved in a slot owned by that call's
// depth before they change. When the call aborts, its saved blocks are copied back; when it
// succeeds they pass to the calling one, or, at depth 0, are compared with the current bytes to
// report the changed chunks. The cost of a call is thus proportional to what it writes, not to
// the size of the memory, and no kernel call is involved.
//
// Why blocks: most calls write a few bytes into a few pages (a query's answer in the buffer, a
// counter in the state); saving and comparing whole 4 KiB pages for them was most of the cost
// of a light call. A page is saved block by block (64 bytes) while it sees few writes, and as a
// whole once it sees more; only a whole page may skip the notices of later writes (the module's
// cache of the pages it saved last), since a partly saved page must hear of every write.
//
// Calls are numbered by their depth in the sandbox's call stack (0 = top-level call), and they
// are strictly nested, so the records of one memory form a stack ordered by owner depth.
// Offsets are into linear memory; the memory's address is passed in on each use, since an
// engine may move it when it grows.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tarvik::sandbox {

class ChangeLog {
 public:
  static constexpr std::size_t kPageSize = 4096;  // what a call claims and pays for; a reported chunk
  static constexpr std::size_t kBlockSize = 64;   // what is copied: a page holds 64 blocks
  static constexpr int kNoCall = -1;
  static constexpr std::size_t kSlabPages = 16;                   // saved pages per allocation (64 KiB)
  static constexpr std::uint64_t kWholePage = ~std::uint64_t{0};  // every block saved

  // The blocks that bytes [from, to) of a page lie in (from < to <= kPageSize): bit i is block i.
  static std::uint64_t blocks_in(std::uint64_t from, std::uint64_t to) {
    std::uint64_t first = from / kBlockSize, last = (to - 1) / kBlockSize;
    return (kWholePage >> (63 - last)) & (kWholePage << first);
  }
  // A page is saved whole once the module has announced this many writes to it in a call
  // (set_whole_after_notices), or a call has saved this many of its blocks: from then on the
  // module's writes there skip the notice (its page cache). A light call writes a few words into
  // a few pages, some of them several times (the buffer, a counter): on the compiled engine those
  // stay below both. There saving a page whole costs about what eight further notices cost (a
  // copy of 4 KiB now, and a comparison or a copy back of 4 KiB at the end), so a page pays for
  // it only after twice as many: at 8 the registry's aborted mutation saved its stack page whole
  // for one notice more (7 900 instructions a call in the host, 6 700 at 16; the committed one
  // is the same at both). An engine whose notices cost more sets fewer (Instance).
  static constexpr std::uint32_t kWholeAfterNotices = 16;
  static constexpr int kWholeAfterBlocks = 16;
  // The notices after which a page is saved whole, from now on (at least 1; kWholeAfterNotices
  // until set). What the module pays and what a commit reports do not depend on it.
  void set_whole_after_notices(std::uint32_t notices) { whole_after_notices_ = notices < 1 ? 1 : notices; }

  // A call at `depth` starts running code of this memory's contract.
  void enter(int depth) {
    running_depths_.push_back(depth);
    writing_depth_ = depth;
  }
  // That call's code stopped running (the call itself may still be rolled back or merged).
  void leave() {
    running_depths_.pop_back();
    writing_depth_ = running_depths_.empty() ? kNoCall : running_depths_.back();
  }
  // [offset, offset + length) of the `size` bytes at `base` is about to be written by the running
  // call: saves each block of it that the call has not saved yet. Pages beyond `size` are left
  // alone (the write traps). True when the call now holds every byte of the range. `notice`:
  // the module announced the write (its notices count towards saving a page whole; the host's
  // own writes skip no notice, so they do not).
  bool before_write(const std::uint8_t* base, std::uint64_t size, std::uint64_t offset, std::uint64_t length,
                    bool notice = false);
  // How many pages before_write would claim for the same range (what the call pays for first).
  std::size_t unsaved_pages(std::uint64_t size, std::uint64_t offset, std::uint64_t length) const;
  // The common case of a module's write, [from, to) inside `page`: when the running call holds
  // the page and has saved those bytes already, counts the notice and returns Saved (or Whole
  // when it holds the whole page); else Unclaimed when the call does not hold the page yet
  // (claim_in_page), Unsaved when it does (save_in_page).
  enum class Held { Unclaimed, Unsaved, Saved, Whole };
  Held held(std::uint32_t page, std::uint32_t from, std::uint32_t to) {
    if (page >= pages_.size() || pages_[page].owner() != writing_depth_) return Held::Unclaimed;
    Record& record = records_[pages_[page].record];
    if (record.saved == kWholePage) return Held::Whole;
    std::uint64_t blocks = blocks_in(from, to);
    if ((record.saved & blocks) != blocks || record.notices + 1u >= whole_after_notices_) return Held::Unsaved;
    ++record.notices;
    return Held::Saved;
  }
  // The common case of a module's write that held() found Unsaved: [from, to) inside `page`,
  // wholly within the `size` bytes at `base`. Saves what before_write would; true when the
  // running call now holds the whole page.
  bool save_in_page(const std::uint8_t* base, std::uint64_t size, std::uint32_t page, std::uint32_t from,
                    std::uint32_t to) {
    return writing_depth_ != kNoCall && save(base, size, page, blocks_in(from, to), true);
  }
  // save_in_page() for a page the running call does not hold yet (claims(page)): the first
  // write of a call into a page, most often of one block (a query's answer), takes this way.
  // Inline for that block: a page the table has room for, a slot in the first slab (kept from
  // call to call), what save() would do after claiming the page without its general steps.
  // Out of line, the same function's prologue and the slot's lookup through the slab list were
  // half of a query's claim (callgrind).
  [[gnu::always_inline]] bool claim_in_page(const std::uint8_t* base, std::uint64_t size, std::uint32_t page,
                                            std::uint32_t from, std::uint32_t to) {
    const std::uint64_t blocks = blocks_in(from, to);
    const std::size_t index = records_.size();
    if (writing_depth_ == kNoCall || page >= pages_.size() || (blocks & (blocks - 1)) != 0 || index >= kSlabPages ||
        first_slots_ == nullptr) [[unlikely]] {
      return claim_other(base, size, page, blocks);
    }
    PageState& state = pages_[page];
    records_.emplace_back(page, writing_depth_, state, blocks, 1, 1);  // in place, as in claim()
    state = held_by(writing_depth_, static_cast<std::uint32_t>(index));
    const std::size_t at = from / kBlockSize * kBlockSize;
    std::memcpy(first_slots_ + index * kPageSize + at, base + std::uint64_t{page} * kPageSize + at, kBlockSize);
    return false;
  }
  // Whether the running call has saved [from, to) of `page` already (the host's own writes into
  // the buffer, after the first, most often have).
  bool saved(std::uint32_t page, std::uint32_t from, std::uint32_t to) const {
    if (page >= pages_.size() || pages_[page].owner() != writing_depth_ || writing_depth_ == kNoCall) return false;
    std::uint64_t blocks = blocks_in(from, to);
    return (records_[pages_[page].record].saved & blocks) == blocks;
  }
  // Whether a write to `page` would claim it for the running call (what the call pays for).
  bool claims(std::uint32_t page) const { return page >= pages_.size() || pages_[page].owner() != writing_depth_; }

  // The call at `depth` aborted: every block it saved gets its bytes back (as far as they lie
  // within `size`).
  void roll_back(int depth, std::uint8_t* base, std::uint64_t size);
  // The call at `depth` (> 0) succeeded: its records become its caller's, except for blocks
  // the caller had saved already.
  void merge_into_parent(int depth);
  // The top-level call succeeded: sets `chunks` to the 4 KiB chunks (by index, ascending) whose
  // bytes differ from the start of the call. Memory beyond `bytes_before` counts as zero before
  // the call. Clears the records. After a top-level call (committed or rolled back) the saved
  // pages' memory is given back, but for one slab kept for the next call.
  void commit(const std::uint8_t* base, std::size_t bytes_before, std::size_t bytes_after,
              std::vector<std::uint32_t>& chunks) {
    chunks.clear();
    // Inline for a light call: one block of one page saved, the memory's size kept, nothing to
    // give back (a query's answer; out of line, the function's own steps were a third of it).
    if (records_.size() == 1 && bytes_after == bytes_before && slabs_.size() == 1 &&
        records_.capacity() <= kSlabPages) {
      const Record& record = records_[0];
      const std::uint64_t blocks = record.saved;
      const std::size_t offset = std::size_t{record.page} * kPageSize;
      if (blocks != 0 && (blocks & (blocks - 1)) == 0 && offset + kPageSize <= bytes_before) {
        const std::size_t at = static_cast<std::size_t>(std::countr_zero(blocks)) * kBlockSize;
        if (!same_block(base + offset + at, first_slots_ + at)) chunks.push_back(record.page);
        pages_[record.page] = PageState{};
        records_.clear();
        return;
      }
    }
    commit_records(base, bytes_before, bytes_after, chunks);
  }

  // For tests: records currently held (one per page and call), and slabs of saved pages allocated.
  std::size_t record_count() const { return records_.size(); }
  std::size_t slab_count() const { return slabs_.size(); }

 private:
  // Whether the kBlockSize bytes at `a` and at `b` are the same.
  static bool same_block(const std::uint8_t* a, const std::uint8_t* b) {
    // In 16-byte lanes, which the compiler keeps in vector registers: a few instructions for the
    // block, where a word-by-word loop took about forty.
    using Lane = std::uint64_t __attribute__((vector_size(16)));
    static_assert(kBlockSize == 4 * sizeof(Lane), "a block is four lanes");
    auto lane_at = [](const std::uint8_t* bytes, std::size_t at) {
      Lane lane;
      std::memcpy(&lane, bytes + at, sizeof lane);
      return lane;
    };
    Lane differ = (lane_at(a, 0) ^ lane_at(b, 0)) | (lane_at(a, 16) ^ lane_at(b, 16)) |
                  (lane_at(a, 32) ^ lane_at(b, 32)) | (lane_at(a, 48) ^ lane_at(b, 48));
    return (differ[0] | differ[1]) == 0;
  }
  // Which call holds a page's original, and where its record is. All zero when no call holds it,
  // so that the untouched part of the page table needs no filling (see PageTable).
  struct PageState {
    int owner_plus_one = 0;
    std::uint32_t record = 0;
    int owner() const { return owner_plus_one - 1; }
  };
  static PageState held_by(int owner, std::uint32_t record) { return PageState{owner + 1, record}; }
  // By page, up to the highest page saved so far: mapped from the kernel and grown by remapping,
  // so that what it has not written reads as zero without being filled or copied, and a call's
  // first write to a page touches one page of the table. (A vector grown on demand was filled
  // and copied as it grew: at a million provisioners, some 380 page faults more in a command's
  // call, 39 % of the command's.)
  class PageTable {
   public:
    PageTable() = default;
    PageTable(PageTable&& other) noexcept : states_(other.states_), bytes_(other.bytes_) {
      other.states_ = nullptr;
      other.bytes_ = 0;
    }
    PageTable& operator=(PageTable&&) = delete;
    ~PageTable();
    std::size_t size() const { return bytes_ / sizeof(PageState); }
    PageState& operator[](std::size_t page) { return states_[page]; }
    const PageState& operator[](std::size_t page) const { return states_[page]; }
    // Room for `page` at least.
    [[gnu::noinline]] void grow(std::size_t page);

   private:
    PageState* states_ = nullptr;
    std::size_t bytes_ = 0;
  };
  struct Record {
    std::uint32_t page;
    int owner;              // depth of the call this original belongs to
    PageState previous;     // the page's state before its owner claimed it
    std::uint64_t saved;    // bit i: block i of the page is in the slot
    std::uint16_t blocks;   // how many
    std::uint16_t notices;  // writes the module announced while the page was partly saved
  };

  // Saved pages live in slabs mapped from the kernel, so that giving them back returns the
  // memory to the system rather than to the allocator's free lists.
  struct Slab {
    Slab();
    ~Slab();
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    std::uint8_t* data;
  };

  std::uint8_t* slot(std::size_t index) const;
  inline void release_slabs();
  // Saves `blocks` of `page` for the running call; true when it now holds the whole page.
  bool save(const std::uint8_t* base, std::uint64_t size, std::uint32_t page, std::uint64_t blocks, bool notice);
  void claim(PageState& state, std::uint32_t page);
  [[gnu::noinline]] void add_slab();
  // claim_in_page() for anything but its inline case.
  [[gnu::noinline]] bool claim_other(const std::uint8_t* base, std::uint64_t size, std::uint32_t page,
                                     std::uint64_t blocks);
  void move_record(std::size_t from, std::size_t to);
  // Whether the blocks `record` saved (at `original`, its slot) differ from memory now.
  [[gnu::always_inline]] static bool changed(const Record& record, const std::uint8_t* original,
                                             const std::uint8_t* base, std::size_t bytes_before);
  // commit() of anything but its inline case.
  [[gnu::noinline]] void commit_records(const std::uint8_t* base, std::size_t bytes_before, std::size_t bytes_after,
                                        std::vector<std::uint32_t>& chunks);

  PageTable pages_;
  std::vector<Record> records_;
  std::vector<std::unique_ptr<Slab>> slabs_;  // one slot of kPageSize per record, kSlabPages per slab
  std::uint8_t* first_slots_ = nullptr;       // slot 0 of the first slab, once there is one (never given back)
  std::vector<int> running_depths_;           // calls of this memory whose code runs, innermost last
  int writing_depth_ = kNoCall;
  std::uint32_t whole_after_notices_ = kWholeAfterNotices;
};

}  // namespace tarvik::sandbox
