#include "sandbox/src/change_log.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace tarvik::sandbox {

namespace {

constexpr std::size_t kSlabPages = ChangeLog::kSlabPages;
// Slots start half a page into the mapping: a linear memory is mapped too, so its pages start at
// the same place in a 4 KiB page as a page-aligned slot would, and copying between two such
// addresses stalls on every load (the processor takes the stores ahead of it, 4 KiB apart, for
// the same address). Measured on the aborted call at 64 MiB: each whole page saved and restored
// cost about twice as much without the offset.
constexpr std::size_t kSlotOffset = ChangeLog::kPageSize / 2;
constexpr std::size_t kSlabBytes = kSlabPages * ChangeLog::kPageSize + ChangeLog::kPageSize;
constexpr std::uint64_t kWhole = ChangeLog::kWholePage;
static_assert(ChangeLog::kPageSize / ChangeLog::kBlockSize == 64, "a page's blocks are the bits of one word");

// The blocks of `blocks` that lie wholly within the first `limit` bytes of a page (memory sizes
// are whole wasm pages, so in practice all of them or none).
std::uint64_t within(std::uint64_t blocks, std::uint64_t limit) {
  return limit >= ChangeLog::kPageSize ? blocks : blocks & ((std::uint64_t{1} << (limit / ChangeLog::kBlockSize)) - 1);
}

// The first run of adjacent blocks in `blocks` (not 0), as byte offset and length within the
// page, and `blocks` without it: a page saved whole after a few blocks is then a handful of
// copies rather than one per block.
struct Run {
  std::size_t at, length;
};
[[gnu::always_inline]] inline Run take_run(std::uint64_t& blocks) {
  int first = std::countr_zero(blocks);
  int run = std::countr_one(blocks >> first);
  blocks = first + run == 64 ? 0 : blocks & (~std::uint64_t{0} << (first + run));
  return Run{static_cast<std::size_t>(first) * ChangeLog::kBlockSize,
             static_cast<std::size_t>(run) * ChangeLog::kBlockSize};
}

// Copies the blocks of a page named by `blocks`; returns how many it copied. A lone block (most
// calls save one or two) is a copy of fixed size the compiler writes out; a longer run is one
// copy by the library.
int copy_blocks(std::uint8_t* to, const std::uint8_t* from, std::uint64_t blocks, std::uint64_t limit) {
  blocks = within(blocks, limit);
  if (blocks != 0 && (blocks & (blocks - 1)) == 0) {  // one block: most saves
    std::size_t at = static_cast<std::size_t>(std::countr_zero(blocks)) * ChangeLog::kBlockSize;
    std::memcpy(to + at, from + at, ChangeLog::kBlockSize);
    return 1;
  }
  std::size_t copied = 0;
  while (blocks != 0) {
    Run run = take_run(blocks);
    if (run.length == ChangeLog::kBlockSize) {
      std::memcpy(to + run.at, from + run.at, ChangeLog::kBlockSize);
    } else {
      std::memcpy(to + run.at, from + run.at, run.length);
    }
    copied += run.length;
  }
  return static_cast<int>(copied / ChangeLog::kBlockSize);
}

}  // namespace

ChangeLog::Slab::Slab() {
  void* mapped = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<std::uint8_t*>(mapped);
}

ChangeLog::Slab::~Slab() { munmap(data, kSlabBytes); }

ChangeLog::PageTable::~PageTable() {
  if (states_ != nullptr) munmap(states_, bytes_);
}

void ChangeLog::PageTable::grow(std::size_t page) {
  constexpr std::size_t kUnit = 4096;  // what the kernel maps
  const std::size_t needed = (page + 1) * sizeof(PageState);
  const std::size_t bytes = (std::max(needed, 2 * bytes_) + kUnit - 1) / kUnit * kUnit;
  void* mapped = states_ != nullptr ? mremap(states_, bytes_, bytes, MREMAP_MAYMOVE)
                                    : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  states_ = static_cast<PageState*>(mapped);
  bytes_ = bytes;
}

inline std::uint8_t* ChangeLog::slot(std::size_t index) const {
  if (index < kSlabPages) return first_slots_ + index * kPageSize;
  return slabs_[index / kSlabPages]->data + kSlotOffset + (index % kSlabPages) * kPageSize;
}

void ChangeLog::release_slabs() {
  if (slabs_.size() <= 1 && records_.capacity() <= kSlabPages) return;  // every light call
  if (slabs_.size() > 1) slabs_.resize(1);
  if (records_.capacity() > kSlabPages) std::vector<Record>().swap(records_);
}

void ChangeLog::add_slab() {
  slabs_.push_back(std::make_unique<Slab>());
  if (slabs_.size() == 1) first_slots_ = slabs_[0]->data + kSlotOffset;
}

inline void ChangeLog::claim(PageState& state, std::uint32_t page) {
  std::size_t index = records_.size();
  if (index / kSlabPages >= slabs_.size()) [[unlikely]]
    add_slab();
  // Built in place: a record built aside and then copied in was read back (16 bytes at a time)
  // before its pieces had been stored, a stall of about 7 % of a mutation's time (perf).
  records_.emplace_back(page, writing_depth_, state, 0, 0, 0);
  state = held_by(writing_depth_, static_cast<std::uint32_t>(index));
}

bool ChangeLog::save(const std::uint8_t* base, std::uint64_t size, std::uint32_t page, std::uint64_t blocks,
                     bool notice) {
  if (page >= pages_.size()) [[unlikely]]
    pages_.grow(page);
  PageState& state = pages_[page];
  if (state.owner() != writing_depth_) claim(state, page);
  Record& record = records_[state.record];
  if (record.saved == kWhole) return true;
  if (notice && ++record.notices >= whole_after_notices_) blocks = kWhole;
  std::uint64_t missing = blocks & ~record.saved;
  if (missing == 0) return false;
  std::uint64_t offset = std::uint64_t{page} * kPageSize;
  std::uint8_t* copy = slot(state.record);
  record.blocks = static_cast<std::uint16_t>(record.blocks + copy_blocks(copy, base + offset, missing, size - offset));
  record.saved |= missing;
  if (record.blocks >= kWholeAfterBlocks && record.saved != kWhole) {
    copy_blocks(copy, base + offset, ~record.saved, size - offset);
    record.saved = kWhole;
  }
  return record.saved == kWhole;
}

bool ChangeLog::claim_other(const std::uint8_t* base, std::uint64_t size, std::uint32_t page, std::uint64_t blocks) {
  return writing_depth_ != kNoCall && save(base, size, page, blocks, true);
}

bool ChangeLog::before_write(const std::uint8_t* base, std::uint64_t size, std::uint64_t offset, std::uint64_t length,
                             bool notice) {
  if (length == 0 || writing_depth_ == kNoCall || offset >= size) return false;
  std::uint64_t end = std::min(size, offset + length);
  auto first = static_cast<std::uint32_t>(offset / kPageSize);
  if ((end - 1) / kPageSize == first) {  // most writes lie in one page
    std::uint64_t start = std::uint64_t{first} * kPageSize;
    save(base, size, first, blocks_in(offset - start, end - start), notice);
    return end == offset + length;
  }
  for (std::uint64_t page = offset / kPageSize; page * kPageSize < end; ++page) {
    std::uint64_t start = page * kPageSize;
    std::uint64_t from = std::max(offset, start) - start, to = std::min(end, start + kPageSize) - start;
    save(base, size, static_cast<std::uint32_t>(page), blocks_in(from, to), notice);
  }
  return end == offset + length;
}

std::size_t ChangeLog::unsaved_pages(std::uint64_t size, std::uint64_t offset, std::uint64_t length) const {
  if (length == 0 || writing_depth_ == kNoCall || offset >= size) return 0;
  std::uint64_t end = std::min(size, offset + length);
  std::size_t unsaved = 0;
  for (std::uint64_t page = offset / kPageSize; page * kPageSize < end; ++page) {
    if (page >= pages_.size() || pages_[page].owner() != writing_depth_) ++unsaved;
  }
  return unsaved;
}

void ChangeLog::roll_back(int depth, std::uint8_t* base, std::uint64_t size) {
  std::size_t first = records_.size();
  while (first > 0 && records_[first - 1].owner == depth) --first;
  for (std::size_t i = first; i < records_.size(); ++i) {
    const Record& record = records_[i];
    std::uint64_t offset = std::uint64_t{record.page} * kPageSize;
    if (offset < size) copy_blocks(base + offset, slot(i), record.saved, size - offset);
    pages_[record.page] = record.previous;
  }
  records_.resize(first);
  if (depth == 0) release_slabs();
}

void ChangeLog::move_record(std::size_t from, std::size_t to) {
  if (from == to) return;
  records_[to] = records_[from];
  copy_blocks(slot(to), slot(from), records_[from].saved, kPageSize);
}

void ChangeLog::merge_into_parent(int depth) {
  std::size_t first = records_.size();
  while (first > 0 && records_[first - 1].owner == depth) --first;
  std::size_t kept = first;
  for (std::size_t i = first; i < records_.size(); ++i) {
    Record& record = records_[i];
    if (record.previous.owner() == depth - 1) {
      // The parent holds the page: what it had not saved yet, it had not written either, so
      // this call's copy of those blocks is the parent's original.
      Record& parent = records_[record.previous.record];
      std::uint64_t missing = record.saved & ~parent.saved;
      parent.blocks = static_cast<std::uint16_t>(
          parent.blocks + copy_blocks(slot(record.previous.record), slot(i), missing, kPageSize));
      parent.saved |= missing;
      pages_[record.page] = record.previous;
      continue;
    }
    record.owner = depth - 1;
    pages_[record.page] = held_by(depth - 1, static_cast<std::uint32_t>(kept));
    move_record(i, kept++);
  }
  records_.resize(kept);
}

inline bool ChangeLog::changed(const Record& record, const std::uint8_t* original, const std::uint8_t* base,
                               std::size_t bytes_before) {
  std::size_t offset = std::size_t{record.page} * kPageSize;
  const std::uint8_t* now = base + offset;
  if (std::uint64_t blocks = within(record.saved, bytes_before - offset); blocks != 0 && (blocks & (blocks - 1)) == 0) {
    std::size_t at = static_cast<std::size_t>(std::countr_zero(blocks)) * kBlockSize;
    return !same_block(now + at, original + at);  // one block: most records of a light call
  }
  for (std::uint64_t blocks = within(record.saved, bytes_before - offset); blocks != 0;) {
    Run run = take_run(blocks);
    bool same = run.length == kBlockSize ? same_block(now + run.at, original + run.at)
                                         : std::memcmp(now + run.at, original + run.at, run.length) == 0;
    if (!same) return true;
  }
  return false;
}

void ChangeLog::commit_records(const std::uint8_t* base, std::size_t bytes_before, std::size_t bytes_after,
                               std::vector<std::uint32_t>& chunks) {
  bool sorted = true;
  for (std::size_t i = 0, count = records_.size(); i < count; ++i) {
    const Record& record = records_[i];
    std::size_t offset = std::size_t{record.page} * kPageSize;
    // Grown by this call: the zero scan below covers it.
    if (offset < bytes_after && offset < bytes_before && changed(record, slot(i), base, bytes_before)) {
      sorted = sorted && (chunks.empty() || chunks.back() < record.page);
      chunks.push_back(record.page);
    }
    pages_[record.page] = PageState{};
  }
  records_.clear();
  if (bytes_after > bytes_before) {
    static const std::uint8_t kZeros[kPageSize] = {};
    for (std::size_t offset = bytes_before; offset < bytes_after; offset += kPageSize) {
      std::size_t length = std::min(kPageSize, bytes_after - offset);
      if (std::memcmp(base + offset, kZeros, length) != 0)
        chunks.push_back(static_cast<std::uint32_t>(offset / kPageSize));
    }
    sorted = std::is_sorted(chunks.begin(), chunks.end());
  }
  if (!sorted) std::sort(chunks.begin(), chunks.end());
  release_slabs();
}

}  // namespace tarvik::sandbox
