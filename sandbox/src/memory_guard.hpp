// Page-level undo log for one linear memory.
//
// Every live page of the memory is write-protected while a call may change it. The first write
// to a page in a call frame faults; the SIGSEGV handler copies the page's bytes into a shadow
// slot (a record owned by that frame's depth), unprotects the page and lets the write go on.
// When the frame aborts, its records are copied back; when it succeeds they pass to the
// enclosing frame, or, at depth 0, are compared with the current bytes to report the changed
// chunks. The cost of a call is thus proportional to the pages it writes, not to the size of
// the memory.
//
// Frames are numbered by their depth in the sandbox's call stack (0 = top-level call), and they
// are strictly nested, so the records of one memory form a stack ordered by owner depth.
//
// The memory's bytes must never move: the owner reserves its vector to the memory cap before
// attaching, and memory grows inside that reservation. Pages wholly beyond the live size are
// left writable, so that growing (which zero-fills) does not fault; an aborted frame shrinks
// the memory back and nothing beyond the size matters.
//
// One thread only: the handler reads the guards' state without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvik::sandbox {

class MemoryGuard {
 public:
  static constexpr std::size_t kPageSize = 4096;  // also the size of a reported chunk
  static constexpr int kNoFrame = -1;

  // Watches [base, base + capacity); the first `live_bytes` are protected right away.
  // Returns null and sets `error` when the platform does not allow it.
  static std::unique_ptr<MemoryGuard> attach(std::uint8_t* base, std::size_t capacity, std::size_t live_bytes,
                                             std::string* error);
  ~MemoryGuard();
  MemoryGuard(const MemoryGuard&) = delete;
  MemoryGuard& operator=(const MemoryGuard&) = delete;

  // A frame at `depth` starts running code of this memory's contract. Protects every live page
  // so that the frame sees its own first writes. False when the shadow area cannot be enlarged.
  bool enter(int depth, std::size_t live_bytes);
  // That frame's code stopped running (the frame itself may still be rolled back or merged).
  void leave();
  // The host is about to write [offset, offset + length) for the running frame: records the
  // pages as a fault would, without taking the fault.
  void before_write(std::size_t offset, std::size_t length);

  // The frame at `depth` aborted: every page it recorded gets its bytes back. `live_bytes` is the
  // memory size the owner shrinks back to.
  void roll_back(int depth, std::size_t live_bytes);
  // The frame at `depth` (> 0) succeeded: its records become the enclosing frame's, except for
  // pages that frame had recorded already.
  void merge_into_parent(int depth);
  // The top-level frame succeeded: returns the 4 KiB chunks (by index) whose bytes differ from
  // the start of the call. Memory beyond `bytes_before` counts as zero before the call. Clears
  // the records.
  std::vector<std::uint32_t> commit(std::size_t bytes_before, std::size_t bytes_after);

  // For rewriting the memory outside any call (loading persisted state): everything becomes
  // writable until `protect_live` is called with the new size.
  void unprotect_all();
  void protect_live(std::size_t live_bytes);

  // For tests: records currently held.
  std::size_t record_count() const { return record_count_; }

 private:
  struct Record {
    std::uint32_t page;
    int owner;           // depth of the frame this original belongs to
    int previous_owner;  // the page's owner before this record was made (kNoFrame: none)
  };

  MemoryGuard() = default;
  friend struct FaultDispatch;
  // Called from the signal handler: async-signal-safe, no allocation.
  bool record_fault(std::uintptr_t address) noexcept;

  std::size_t live_pages(std::size_t live_bytes) const;
  std::uint8_t* page_address(std::size_t page) const;
  std::uint8_t* slot_address(std::size_t slot) const;
  bool ensure_slots(std::size_t slots);
  void protect_range(std::size_t first_page, std::size_t page_count, bool writable) const;
  // In runs of adjacent pages; sorts `pages`.
  void protect_pages(std::vector<std::uint32_t>& pages, bool writable) const;
  void move_record(std::size_t from, std::size_t to);
  void add_changed_chunks(const Record& record, std::size_t bytes_before, std::vector<std::uint32_t>& chunks) const;

  std::uint8_t* base_ = nullptr;
  std::uintptr_t first_page_ = 0;   // base_ rounded down to a page
  std::size_t offset_in_page_ = 0;  // base_ - first_page_
  std::size_t capacity_ = 0;
  std::size_t page_count_ = 0;       // pages touching [base_, base_ + capacity_)
  std::size_t protected_pages_ = 0;  // pages [0, this) are protected unless a record exists
  std::vector<int> page_owner_;      // innermost depth holding the page's original
  std::vector<Record> records_;      // sized to the slot capacity; the first record_count_ are used
  std::size_t record_count_ = 0;
  std::vector<std::uint8_t*> slabs_;  // shadow slots, kSlabSlots pages each
  std::vector<int> running_depths_;   // frames of this memory whose code is running, innermost last
  int writing_depth_ = kNoFrame;      // owner of records made by faults now
  MemoryGuard* next_ = nullptr;       // registry of guards seen by the handler
};

}  // namespace tarvik::sandbox
