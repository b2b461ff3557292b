// The module's heap: size classes with one free list each, carved from linear memory above
// the static data and grown with memory.grow. It replaces the C library's general-purpose
// allocator, far larger and dearer per call than the registry needs: it allocates few,
// regular shapes (map nodes, operators' provisioner lists, the decoded provisioners of an
// operator being registered, the ranking `operators_sorted` answers with), and nothing here is
// ever given back to the host.
//
// Classes are multiples of 8 up to 64 bytes, then four steps per power of two (80, 96, 112,
// 128, 160, ...), so above 64 bytes a block loses less than a fifth of itself to rounding.
// Every block starts with an 8-byte header holding its class, so the payload is 8-byte aligned
// (no type of the module needs more) and a pointer alone is enough to free it. All state lives
// in linear memory, so the host's rollback of an aborted call undoes it too.
#include <cstddef>
#include <cstdint>
#include <new>

#include "host/src/abort.hpp"

#if defined(__wasm__)
extern "C" unsigned char __heap_base;
#endif

namespace tarvik::host {
namespace {

#if defined(__wasm__)
// Linear memory: the heap starts at the linker's __heap_base and grows with memory.grow. A
// native build (the heap's own test) supplies these three over an arena of its own.
std::uintptr_t heap_start() { return reinterpret_cast<std::uintptr_t>(&__heap_base); }
std::uintptr_t memory_pages() { return __builtin_wasm_memory_size(0); }
std::size_t grow_memory(std::uintptr_t pages) { return __builtin_wasm_memory_grow(0, pages); }
#endif

constexpr std::uint32_t kHeader = 8;
constexpr std::uint32_t kLargest = std::uint32_t{1} << 30;
constexpr std::uint32_t kClasses = 8 + (30 - 6) * 4;  // through 2^30
constexpr std::uint32_t kPage = 65536;

struct FreeBlock {
  FreeBlock* next;
};

constinit FreeBlock* free_lists[kClasses] = {};
constinit std::uintptr_t heap_top = 0;  // next unused byte; 0 until the first allocation

[[noreturn]] void out_of_memory() { abort_plain(messages::allocation_failed); }

struct SizeClass {
  std::uint32_t index;
  std::uint32_t bytes;  // of its blocks, the header included
};

// The smallest class whose blocks hold `size` payload bytes and the header.
SizeClass class_of(std::size_t size) {
  if (size > kLargest - kHeader) out_of_memory();
  std::uint32_t block = (static_cast<std::uint32_t>(size) + kHeader + 7) & ~std::uint32_t{7};
  if (block <= 64) return {block / 8 - 1, block};
  std::uint32_t e = 31 - static_cast<std::uint32_t>(__builtin_clz(block - 1));  // 2^e < block <= 2^(e+1)
  std::uint32_t quarter = e - 2;                                                // a step is 2^(e-2)
  std::uint32_t steps = ((block - 1) >> quarter) + 1;                           // 5..8 steps
  return {8 + (e - 6) * 4 + (steps - 5), steps << quarter};
}

// The block size of class `k`, from the index alone (the heap's own test checks the two agree).
[[maybe_unused]] std::uint32_t class_size(std::uint32_t k) {
  if (k < 8) return (k + 1) * 8;
  std::uint32_t e = (k - 8) / 4 + 6;
  return (std::uint32_t{1} << e) + ((k - 8) % 4 + 1) * (std::uint32_t{1} << (e - 2));
}

// Takes `bytes` fresh bytes from the top of the heap, growing memory as needed.
void* carve(std::uint32_t bytes) {
  if (heap_top == 0) heap_top = (heap_start() + 7) & ~std::uintptr_t{7};
  std::uintptr_t end = heap_top + bytes;
  std::uintptr_t limit = memory_pages() * std::uintptr_t{kPage};
  if (end < heap_top) out_of_memory();
  if (end > limit) {
    std::uintptr_t pages = (end - limit + kPage - 1) / kPage;
    if (grow_memory(pages) == static_cast<std::size_t>(-1)) out_of_memory();
  }
  void* block = reinterpret_cast<void*>(heap_top);
  heap_top = end;
  return block;
}

void* allocate(std::size_t size) {
  SizeClass c = class_of(size);
  FreeBlock* block = free_lists[c.index];
  if (block != nullptr) {
    free_lists[c.index] = block->next;
  } else {
    block = static_cast<FreeBlock*>(carve(c.bytes));
  }
  auto* header = reinterpret_cast<std::uint32_t*>(block);
  header[0] = c.index;
  return reinterpret_cast<unsigned char*>(block) + kHeader;
}

void release(void* payload) {
  if (payload == nullptr) return;
  auto* block = reinterpret_cast<unsigned char*>(payload) - kHeader;
  std::uint32_t k = *reinterpret_cast<std::uint32_t*>(block);
  auto* freed = reinterpret_cast<FreeBlock*>(block);
  freed->next = free_lists[k];
  free_lists[k] = freed;
}

}  // namespace
}  // namespace tarvik::host

#if defined(__wasm__)
void* operator new(std::size_t size) { return tarvik::host::allocate(size); }
void* operator new[](std::size_t size) { return tarvik::host::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return tarvik::host::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return tarvik::host::allocate(size); }
void operator delete(void* p) noexcept { tarvik::host::release(p); }
void operator delete[](void* p) noexcept { tarvik::host::release(p); }
void operator delete(void* p, std::size_t) noexcept { tarvik::host::release(p); }
void operator delete[](void* p, std::size_t) noexcept { tarvik::host::release(p); }

// The C library's allocator entry points, for anything in it that allocates.
extern "C" {
void* malloc(std::size_t size) { return tarvik::host::allocate(size); }
void free(void* p) { tarvik::host::release(p); }
}
#endif
