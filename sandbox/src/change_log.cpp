#include "sandbox/src/change_log.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tarvik::sandbox {

namespace {
constexpr std::size_t kSlabPages = 16;  // 64 KiB of saved pages per allocation
constexpr std::size_t kSlabBytes = kSlabPages * ChangeLog::kPageSize;
}  // namespace

ChangeLog::Slab::Slab() {
  void* mapped = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<std::uint8_t*>(mapped);
}

ChangeLog::Slab::~Slab() { munmap(data, kSlabBytes); }

std::uint8_t* ChangeLog::slot(std::size_t index) const {
  return slabs_[index / kSlabPages]->data + (index % kSlabPages) * kPageSize;
}

void ChangeLog::release_slabs() {
  if (slabs_.size() > 1) slabs_.resize(1);
  if (records_.capacity() > kSlabPages) std::vector<Record>().swap(records_);
}

void ChangeLog::enter(int depth) {
  running_depths_.push_back(depth);
  writing_depth_ = depth;
}

void ChangeLog::leave() {
  running_depths_.pop_back();
  writing_depth_ = running_depths_.empty() ? kNoCall : running_depths_.back();
}

void ChangeLog::save(const std::uint8_t* base, std::uint64_t size, std::uint32_t page) {
  if (page_owner_.size() <= page) page_owner_.resize(std::max<std::size_t>(page + 1, page_owner_.size() * 2), kNoCall);
  if (page_owner_[page] == writing_depth_) return;
  std::size_t index = records_.size();
  if (index / kSlabPages >= slabs_.size()) slabs_.push_back(std::make_unique<Slab>());
  std::uint64_t offset = std::uint64_t{page} * kPageSize;
  std::memcpy(slot(index), base + offset, static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, size - offset)));
  records_.push_back(Record{page, writing_depth_, page_owner_[page]});
  page_owner_[page] = writing_depth_;
}

bool ChangeLog::before_write(const std::uint8_t* base, std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || writing_depth_ == kNoCall || offset >= size) return false;
  std::uint64_t end = std::min(size, offset + length);
  for (std::uint64_t page = offset / kPageSize; page * kPageSize < end; ++page) {
    save(base, size, static_cast<std::uint32_t>(page));
  }
  return end == offset + length;
}

std::size_t ChangeLog::unsaved_pages(std::uint64_t size, std::uint64_t offset, std::uint64_t length) const {
  if (length == 0 || writing_depth_ == kNoCall || offset >= size) return 0;
  std::uint64_t end = std::min(size, offset + length);
  std::size_t unsaved = 0;
  for (std::uint64_t page = offset / kPageSize; page * kPageSize < end; ++page) {
    if (page >= page_owner_.size() || page_owner_[page] != writing_depth_) ++unsaved;
  }
  return unsaved;
}

void ChangeLog::roll_back(int depth, std::uint8_t* base, std::uint64_t size) {
  std::size_t first = records_.size();
  while (first > 0 && records_[first - 1].owner == depth) --first;
  for (std::size_t i = first; i < records_.size(); ++i) {
    const Record& record = records_[i];
    std::uint64_t offset = std::uint64_t{record.page} * kPageSize;
    if (offset < size) {
      std::memcpy(base + offset, slot(i), static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, size - offset)));
    }
    page_owner_[record.page] = record.previous_owner;
  }
  records_.resize(first);
  if (depth == 0) release_slabs();
}

void ChangeLog::move_record(std::size_t from, std::size_t to) {
  if (from == to) return;
  records_[to] = records_[from];
  std::memcpy(slot(to), slot(from), kPageSize);
}

void ChangeLog::merge_into_parent(int depth) {
  std::size_t first = records_.size();
  while (first > 0 && records_[first - 1].owner == depth) --first;
  std::size_t kept = first;
  for (std::size_t i = first; i < records_.size(); ++i) {
    Record& record = records_[i];
    page_owner_[record.page] = depth - 1;
    if (record.previous_owner == depth - 1) continue;  // the parent's original is the older one
    record.owner = depth - 1;
    move_record(i, kept++);
  }
  records_.resize(kept);
}

void ChangeLog::add_changed_chunks(std::size_t index, const std::uint8_t* base, std::size_t bytes_before,
                                   std::vector<std::uint32_t>& chunks) const {
  std::size_t offset = std::size_t{records_[index].page} * kPageSize;
  if (offset >= bytes_before) return;  // grown by this call: the zero scan below covers it
  std::size_t length = std::min(kPageSize, bytes_before - offset);
  if (std::memcmp(base + offset, slot(index), length) != 0) chunks.push_back(records_[index].page);
}

std::vector<std::uint32_t> ChangeLog::commit(const std::uint8_t* base, std::size_t bytes_before,
                                             std::size_t bytes_after) {
  std::vector<std::uint32_t> chunks;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (std::size_t{records_[i].page} * kPageSize < bytes_after) add_changed_chunks(i, base, bytes_before, chunks);
    page_owner_[records_[i].page] = kNoCall;
  }
  records_.clear();

  static const std::uint8_t kZeros[kPageSize] = {};
  for (std::size_t offset = bytes_before; offset < bytes_after; offset += kPageSize) {
    std::size_t length = std::min(kPageSize, bytes_after - offset);
    if (std::memcmp(base + offset, kZeros, length) != 0)
      chunks.push_back(static_cast<std::uint32_t>(offset / kPageSize));
  }
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  release_slabs();
  return chunks;
}

}  // namespace tarvik::sandbox
