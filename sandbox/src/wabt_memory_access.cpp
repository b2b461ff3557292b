// Explicit instantiation may name private members, so a template explicitly instantiated with
// the member pointers hands them out through a friend function, without any change to wabt.
// The instantiations live in this one file: they may appear only once in the program.
#include "sandbox/src/wabt_memory_access.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tarvik::sandbox::wabt_access {

namespace {

template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member_pointer(Tag) { return Member; }
};

struct MemoryBytesTag {
  using type = wabt::interp::Buffer wabt::interp::Memory::*;
  friend type member_pointer(MemoryBytesTag);
};
struct MemoryPagesTag {
  using type = wabt::interp::u64 wabt::interp::Memory::*;
  friend type member_pointer(MemoryPagesTag);
};

struct IstreamBytesTag {
  using type = wabt::interp::Buffer wabt::interp::Istream::*;
  friend type member_pointer(IstreamBytesTag);
};

struct ThreadFramesTag {
  using type = std::vector<wabt::interp::Frame> wabt::interp::Thread::*;
  friend type member_pointer(ThreadFramesTag);
};
struct ThreadValuesTag {
  using type = std::vector<wabt::interp::Value> wabt::interp::Thread::*;
  friend type member_pointer(ThreadValuesTag);
};
struct ThreadRefsTag {
  using type = std::vector<wabt::interp::u32> wabt::interp::Thread::*;
  friend type member_pointer(ThreadRefsTag);
};
struct ThreadExceptionsTag {
  using type = wabt::interp::RefVec wabt::interp::Thread::*;
  friend type member_pointer(ThreadExceptionsTag);
};

}  // namespace

template struct Expose<MemoryBytesTag, &wabt::interp::Memory::data_>;
template struct Expose<MemoryPagesTag, &wabt::interp::Memory::pages_>;
template struct Expose<IstreamBytesTag, &wabt::interp::Istream::data_>;
template struct Expose<ThreadFramesTag, &wabt::interp::Thread::frames_>;
template struct Expose<ThreadValuesTag, &wabt::interp::Thread::values_>;
template struct Expose<ThreadRefsTag, &wabt::interp::Thread::refs_>;
template struct Expose<ThreadExceptionsTag, &wabt::interp::Thread::exceptions_>;

wabt::interp::Buffer& memory_bytes(wabt::interp::Memory& memory) { return memory.*member_pointer(MemoryBytesTag{}); }

wabt::interp::Buffer& istream_bytes(wabt::interp::Istream& istream) {
  return istream.*member_pointer(IstreamBytesTag{});
}
const wabt::interp::Buffer& istream_bytes(const wabt::interp::Istream& istream) {
  return istream.*member_pointer(IstreamBytesTag{});
}

namespace {

// Gives the whole pages among bytes [from, to) of `bytes` back to the system: they read as zero
// when touched again.
void release(wabt::interp::Buffer& bytes, std::size_t from, std::size_t to) {
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto first = (reinterpret_cast<std::uintptr_t>(bytes.data()) + from + page - 1) / page * page;
  auto last = (reinterpret_cast<std::uintptr_t>(bytes.data()) + to) / page * page;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Sets the size of a vector whose capacity holds it without writing the bytes it adds (a resize
// zeroes them, which faults in every page); they hold whatever the allocation held until the
// caller writes them. libstdc++ keeps a vector as its base's three pointers, of which the second
// is the end of the elements (in its debug mode a vector is another class: there it resizes).
void set_size_unwritten(wabt::interp::Buffer& bytes, std::size_t size) {
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
  using Base = std::_Vector_base<wabt::interp::u8, std::allocator<wabt::interp::u8>>;
  static_assert(sizeof(Base) == sizeof(wabt::interp::Buffer));
  auto& impl = reinterpret_cast<Base&>(bytes)._M_impl;
  impl._M_finish = impl._M_start + size;
#else
  bytes.resize(size);
#endif
}

// Copies `size` bytes of `image` into `bytes` (which has them) where they are not zero, and
// makes the rest zero by giving its whole pages back to the system, untouched: a
// restored memory is mostly zero pages (109 of the 112 of a registry after one deployment), and
// each page written costs a fault (about 2 µs in a virtual machine). Runs of pages to write are
// faulted in by one call rather than one trap a page (a 512 MiB restore: 440 -> 300 ms).
void copy_nonzero(wabt::interp::Buffer& bytes, const wabt::interp::u8* image, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
  static const wabt::interp::u8 kZeros[65536] = {};
  // [from, to): offsets in the memory of a run of the same kind (zero pages or not).
  auto flush = [&](bool zero, std::size_t from, std::size_t to) {
    if (from == to) return;
    if (zero) {
      madvise(reinterpret_cast<void*>(base + from), to - from, MADV_DONTNEED);
      return;
    }
    auto first = (base + from + page - 1) / page * page, last = (base + to) / page * page;
    if (last - first >= 4 * page) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    std::memcpy(bytes.data() + from, image + from, to - from);
  };
  // The bytes before the first whole page and after the last are copied as they are.
  const std::size_t head = std::min<std::size_t>(size, (page - base % page) % page);
  const std::size_t pages_end = head + (size - head) / page * page;
  bool zero = false;
  std::size_t run = 0;
  flush(false, 0, head);
  run = head;
  for (std::size_t at = head; at < pages_end; at += page) {
    const bool this_zero = page <= sizeof kZeros && std::memcmp(image + at, kZeros, page) == 0;
    if (this_zero != zero) {
      flush(zero, run, at);
      run = at;
      zero = this_zero;
    }
  }
  flush(zero, run, pages_end);
  flush(false, pages_end, size);
}

}  // namespace

void resize_memory(wabt::interp::Memory& memory, wabt::interp::u64 byte_size) {
  wabt::interp::Buffer& bytes = memory_bytes(memory);
  std::size_t old_size = bytes.size();
  bytes.resize(byte_size);
  // Memory an aborted call grew goes back to the system, but the vector keeps its room:
  // shrinking it to fit copied the whole memory, and so did the next growth (measured: an
  // aborted call growing memory by one page took 119 ms at 64 MiB and 500 ms at 256 MiB;
  // with the room kept, about 60 us at 1, 64 and 256 MiB after the first growth, which still
  // moves the memory once).
  if (byte_size < old_size) release(bytes, byte_size, old_size);
  memory.*member_pointer(MemoryPagesTag{}) = byte_size / WABT_PAGE_SIZE;
}

void copy_memory(wabt::interp::Memory& memory, const wabt::interp::u8* image, wabt::interp::u64 byte_size,
                 wabt::interp::u64 room) {
  wabt::interp::Buffer& bytes = memory_bytes(memory);
  std::size_t old_size = bytes.size();
  if (bytes.capacity() < byte_size) {
    wabt::interp::Buffer fresh;
    fresh.reserve(std::max(room, byte_size));
    bytes.swap(fresh);  // the old vector goes at the end of this block
    old_size = 0;
  }
  // Into reserved room, without zeroing first: a resize then a copy wrote every byte twice, and
  // left no room, so the first growth after a restore moved the whole memory (measured on a
  // 512 MiB restore: 440 -> 300 ms, and the first one-page growth after it 340-530 ms -> 0.1 ms).
  if (byte_size > old_size) set_size_unwritten(bytes, byte_size);
  copy_nonzero(bytes, image, byte_size);
  if (byte_size < old_size) {
    release(bytes, byte_size, old_size);
    bytes.resize(byte_size);
  }
  memory.*member_pointer(MemoryPagesTag{}) = byte_size / WABT_PAGE_SIZE;
}

void reserve_stacks(wabt::interp::Thread& thread, std::size_t frames, std::size_t values) {
  (thread.*member_pointer(ThreadFramesTag{})).reserve(frames);
  (thread.*member_pointer(ThreadValuesTag{})).reserve(values);
}

void clear_stacks(wabt::interp::Thread& thread) {
  (thread.*member_pointer(ThreadFramesTag{})).clear();
  (thread.*member_pointer(ThreadValuesTag{})).clear();
  (thread.*member_pointer(ThreadRefsTag{})).clear();
  (thread.*member_pointer(ThreadExceptionsTag{})).clear();
}

}  // namespace tarvik::sandbox::wabt_access
