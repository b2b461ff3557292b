// Page-level undo log for one linear memory, fed by the module itself.
//
// The rewritten module tells the host about every write before it happens (see metering.cpp);
// the first write to a page in a call saves the page's bytes in a slot owned by that call's
// depth. When the call aborts, its slots are copied back; when it succeeds they pass to the
// calling one, or, at depth 0, are compared with the current bytes to report the changed
// chunks. The cost of a call is thus proportional to the pages it writes, not to the size of the
// memory, and no kernel call is involved.
//
// Calls are numbered by their depth in the sandbox's call stack (0 = top-level call), and they
// are strictly nested, so the records of one memory form a stack ordered by owner depth.
// Offsets are into linear memory; the memory's address is passed in on each use, since an
// engine may move it when it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvik::sandbox {

class ChangeLog {
 public:
  static constexpr std::size_t kPageSize = 4096;  // also the size of a reported chunk
  static constexpr int kNoCall = -1;

  // A call at `depth` starts running code of this memory's contract.
  void enter(int depth);
  // That call's code stopped running (the call itself may still be rolled back or merged).
  void leave();
  // [offset, offset + length) of the `size` bytes at `base` is about to be written by the running
  // call: saves each page of it that the call has not saved yet. Pages beyond `size` are left
  // alone (the write traps). True when the call now holds every page of the range.
  bool before_write(const std::uint8_t* base, std::uint64_t size, std::uint64_t offset, std::uint64_t length);
  // How many pages before_write would save for the same range (what the call pays for first).
  std::size_t unsaved_pages(std::uint64_t size, std::uint64_t offset, std::uint64_t length) const;

  // The call at `depth` aborted: every page it saved gets its bytes back (as far as they lie
  // within `size`).
  void roll_back(int depth, std::uint8_t* base, std::uint64_t size);
  // The call at `depth` (> 0) succeeded: its records become its caller's, except for pages
  // the caller had saved already.
  void merge_into_parent(int depth);
  // The top-level call succeeded: returns the 4 KiB chunks (by index) whose bytes differ from
  // the start of the call. Memory beyond `bytes_before` counts as zero before the call. Clears
  // the records. After a top-level call (committed or rolled back) the saved pages' memory is
  // given back, but for one slab kept for the next call.
  std::vector<std::uint32_t> commit(const std::uint8_t* base, std::size_t bytes_before, std::size_t bytes_after);

  // For tests: records currently held, and slabs of saved pages allocated.
  std::size_t record_count() const { return records_.size(); }
  std::size_t slab_count() const { return slabs_.size(); }

 private:
  struct Record {
    std::uint32_t page;
    int owner;           // depth of the call this original belongs to
    int previous_owner;  // the page's owner before this record was made (kNoCall: none)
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
  void release_slabs();
  void save(const std::uint8_t* base, std::uint64_t size, std::uint32_t page);
  void move_record(std::size_t from, std::size_t to);
  void add_changed_chunks(std::size_t index, const std::uint8_t* base, std::size_t bytes_before,
                          std::vector<std::uint32_t>& chunks) const;

  std::vector<int> page_owner_;  // innermost depth holding the page's original; grows on demand
  std::vector<Record> records_;
  std::vector<std::unique_ptr<Slab>> slabs_;  // saved pages, kSlabPages per slab
  std::vector<int> running_depths_;           // calls of this memory whose code runs, innermost last
  int writing_depth_ = kNoCall;
};

}  // namespace tarvik::sandbox
