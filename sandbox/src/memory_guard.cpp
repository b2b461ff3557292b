/*
 * Saves the old bytes of a page when a frame first writes to it, so that the write can be undone,
 * merged or compared later. attach installs one process-wide signal handler and links the guard
 * into the list that handler walks; record_fault does the saving, for the handler and for
 * before_write alike. enter makes room in advance, because the handler cannot allocate. Record i
 * keeps its bytes in slot i, with the newest frame's records on top, so nested frames must be
 * rolled back or merged before the frames around them.
 */
#include "sandbox/src/memory_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvik::sandbox {

namespace {

constexpr std::size_t kSlabSlots = 4096;  // 16 MiB of shadow per slab, committed only when touched

std::atomic<MemoryGuard*> g_guards{nullptr};
struct sigaction g_previous_action;
// A second sigaction would store on_fault itself in g_previous_action, and forward would then call
// it without end.
bool g_handler_installed = false;

// A failed mprotect outside the handler would silently break rollback: stop loudly instead.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "tarvik sandbox: %s failed\n", what);
  std::abort();
}

}  // namespace

// Owns the process-wide SIGSEGV handler. A friend of MemoryGuard so that the handler can reach
// the guards' private state.
struct FaultDispatch {
  static void on_fault(int signal_number, siginfo_t* info, void* context) {
    // SEGV_ACCERR means the page is mapped but its protection forbids the access, as with a write
    // to a protected page. Unmapped addresses go straight to forward.
    if (info->si_code == SEGV_ACCERR) {
      auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
      for (MemoryGuard* guard = g_guards.load(std::memory_order_relaxed); guard != nullptr; guard = guard->next_) {
        if (guard->record_fault(address)) return;
      }
    }
    forward(signal_number, info, context);
  }

  // Not one of ours: behave as if we had never been installed.
  static void forward(int signal_number, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_previous_action;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal_number, info, context);
      return;
    }
    // An ignored SIGSEGV is treated like the default one: merely returning would re-run the
    // faulting instruction and fault again forever.
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal_number);
      return;
    }
    // Returning re-executes the faulting instruction, which now ends the process as usual.
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGSEGV, &default_action, nullptr);
  }

  static bool install() {
    if (g_handler_installed) return true;
    struct sigaction action{};
    action.sa_sigaction = &on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &g_previous_action) != 0) return false;
    g_handler_installed = true;
    return true;
  }

  static void link(MemoryGuard* guard) {
    guard->next_ = g_guards.load(std::memory_order_relaxed);
    // A fault can walk the list at any moment, so next_ must be set before the guard becomes the
    // head; the fence keeps the compiler from swapping the two stores.
    std::atomic_signal_fence(std::memory_order_release);
    g_guards.store(guard, std::memory_order_relaxed);
  }

  static void unlink(MemoryGuard* guard) {
    MemoryGuard* head = g_guards.load(std::memory_order_relaxed);
    if (head == guard) {
      g_guards.store(guard->next_, std::memory_order_relaxed);
      return;
    }
    for (MemoryGuard* node = head; node != nullptr; node = node->next_) {
      if (node->next_ == guard) {
        node->next_ = guard->next_;
        return;
      }
    }
  }
};

std::unique_ptr<MemoryGuard> MemoryGuard::attach(std::uint8_t* base, std::size_t capacity, std::size_t live_bytes,
                                                 std::string* error) {
  long system_page = sysconf(_SC_PAGESIZE);
  // mprotect works on whole system pages, so with 16384-byte pages a single 4096-byte page could
  // not be opened on its own.
  if (system_page != static_cast<long>(kPageSize)) {
    *error = "memory pages of " + std::to_string(system_page) + " bytes are not supported (4096 needed)";
    return nullptr;
  }
  if (!FaultDispatch::install()) {
    *error = "cannot install the SIGSEGV handler";
    return nullptr;
  }
  std::unique_ptr<MemoryGuard> guard(new MemoryGuard());
  guard->base_ = base;
  guard->first_page_ = reinterpret_cast<std::uintptr_t>(base) & ~(std::uintptr_t{kPageSize} - 1);
  guard->offset_in_page_ = reinterpret_cast<std::uintptr_t>(base) - guard->first_page_;
  guard->capacity_ = capacity;
  guard->page_count_ = guard->live_pages(capacity);
  guard->page_owner_.assign(guard->page_count_, kNoFrame);
  if (!guard->ensure_slots(guard->live_pages(live_bytes))) {
    *error = "cannot map the shadow area";
    return nullptr;
  }
  FaultDispatch::link(guard.get());
  guard->protect_live(live_bytes);
  return guard;
}

MemoryGuard::~MemoryGuard() {
  FaultDispatch::unlink(this);
  // The allocator may write next to the bytes when it frees them.
  protect_range(0, page_count_, true);
  for (std::uint8_t* slab : slabs_) munmap(slab, kSlabSlots * kPageSize);
}

std::size_t MemoryGuard::live_pages(std::size_t live_bytes) const {
  // Without this, an offset of 16 would give an empty memory one page: (16 + 0 + 4095) / 4096 = 1.
  // With 8192 live bytes, the same offset gives 3.
  if (live_bytes == 0) return 0;
  return (offset_in_page_ + live_bytes + kPageSize - 1) / kPageSize;
}

std::uint8_t* MemoryGuard::page_address(std::size_t page) const {
  return reinterpret_cast<std::uint8_t*>(first_page_ + page * kPageSize);
}

std::uint8_t* MemoryGuard::slot_address(std::size_t slot) const {
  // Slot 5000 is slot 904 of slab 1. Adding a slab does not move the others, so saved originals
  // stay where they are.
  return slabs_[slot / kSlabSlots] + (slot % kSlabSlots) * kPageSize;
}

bool MemoryGuard::ensure_slots(std::size_t slots) {
  while (slabs_.size() * kSlabSlots < slots) {
    void* slab = mmap(nullptr, kSlabSlots * kPageSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (slab == MAP_FAILED) return false;
    slabs_.push_back(static_cast<std::uint8_t*>(slab));
  }
  if (records_.size() < slots) records_.resize(std::max(slots, records_.size() * 2));
  return true;
}

void MemoryGuard::protect_range(std::size_t first_page, std::size_t page_count, bool writable) const {
  if (page_count == 0) return;
  int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  require(mprotect(page_address(first_page), page_count * kPageSize, protection) == 0, "mprotect");
}

// True means the faulting write can be retried; on false the handler tries the next guard and
// finally forwards the signal.
bool MemoryGuard::record_fault(std::uintptr_t address) noexcept {
  if (address < first_page_ || address >= first_page_ + page_count_ * kPageSize) return false;
  if (writing_depth_ == kNoFrame) return false;  // nobody may write this memory now
  auto page = static_cast<std::uint32_t>((address - first_page_) / kPageSize);
  // A page the running frame owns already has its original saved; a second copy would hold changed
  // bytes. Only the protection has to be lifted again.
  if (page_owner_[page] != writing_depth_) {
    if (record_count_ >= records_.size() || record_count_ >= slabs_.size() * kSlabSlots) return false;
    std::uint8_t* page_start = page_address(page);
    // The first and last page may also hold bytes outside the memory, so the copy is clipped. The
    // slot keeps the in-page position: a memory starting 16 bytes into its page is saved from byte
    // 16 of the slot.
    std::uint8_t* from = std::max(page_start, base_);
    std::uint8_t* to = std::min(page_start + kPageSize, base_ + capacity_);
    std::memcpy(slot_address(record_count_) + (from - page_start), from, static_cast<std::size_t>(to - from));
    records_[record_count_] = Record{page, writing_depth_, page_owner_[page]};
    ++record_count_;
    page_owner_[page] = writing_depth_;
  }
  return mprotect(page_address(page), kPageSize, PROT_READ | PROT_WRITE) == 0;
}

bool MemoryGuard::enter(int depth, std::size_t live_bytes) {
  std::size_t live = live_pages(live_bytes);
  // A frame records a page at most once, so 3 records held and 10 live pages need at most 13
  // slots. On failure the depth is not pushed, so no leave belongs to this call.
  if (!ensure_slots(record_count_ + live)) return false;
  // Pages recorded by enclosing frames are writable; this frame must see its own first writes.
  for (std::size_t i = 0; i < record_count_; ++i) protect_range(records_[i].page, 1, false);
  if (live > protected_pages_) {
    protect_range(protected_pages_, live - protected_pages_, false);
    protected_pages_ = live;
  }
  running_depths_.push_back(depth);
  writing_depth_ = depth;
  return true;
}

void MemoryGuard::leave() {
  running_depths_.pop_back();
  // With frames 0 and 2 running, leaving 2 makes faults record for 0 again. After the last one
  // leaves, record_fault refuses all faults.
  writing_depth_ = running_depths_.empty() ? kNoFrame : running_depths_.back();
}

void MemoryGuard::before_write(std::size_t offset, std::size_t length) {
  if (length == 0 || writing_depth_ == kNoFrame) return;
  std::size_t first = (offset_in_page_ + offset) / kPageSize;
  // With offset_in_page_ 16, writing 20 bytes at offset 4070 covers in-page positions 4086 to
  // 4105, so first is 0 and last is 2. Pages past the protected prefix are writable and need no
  // record.
  std::size_t last = std::min((offset_in_page_ + offset + length - 1) / kPageSize + 1, protected_pages_);
  for (std::size_t page = first; page < last; ++page) {
    // A page this frame owns already may have been protected again by a nested frame; its
    // fault costs nothing more than this would.
    if (page_owner_[page] != writing_depth_) record_fault(reinterpret_cast<std::uintptr_t>(page_address(page)));
  }
}

void MemoryGuard::protect_pages(std::vector<std::uint32_t>& pages, bool writable) const {
  std::sort(pages.begin(), pages.end());
  for (std::size_t i = 0; i < pages.size();) {
    std::size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1) ++j;
    // Pages 7, 3, 4 become two calls, one for 3 to 4 and one for 7.
    protect_range(pages[i], pages[j - 1] + 1 - pages[i], writable);
    i = j;
  }
}

void MemoryGuard::roll_back(int depth, std::size_t live_bytes) {
  std::size_t first = record_count_;
  while (first > 0 && records_[first - 1].owner == depth) --first;
  std::vector<std::uint32_t> pages;
  pages.reserve(record_count_ - first);
  for (std::size_t i = first; i < record_count_; ++i) pages.push_back(records_[i].page);
  // A nested frame may have protected some of them again.
  protect_pages(pages, true);

  std::vector<std::uint32_t> to_protect;
  for (std::size_t i = first; i < record_count_; ++i) {
    const Record& record = records_[i];
    std::uint8_t* page_start = page_address(record.page);
    std::uint8_t* from = std::max(page_start, base_);
    std::uint8_t* to = std::min(page_start + kPageSize, base_ + capacity_);
    std::memcpy(from, slot_address(i) + (from - page_start), static_cast<std::size_t>(to - from));
    page_owner_[record.page] = record.previous_owner;
    // When the enclosing frame owns the page already, it may go on writing without a fault.
    bool parent_owns_it = depth > 0 && record.previous_owner == depth - 1;
    // At depth 0, depth - 1 equals kNoFrame; without the depth test, unowned pages would stay
    // writable and the next call's writes would go unrecorded. A page owned by a frame further out
    // is protected too, which costs that frame one fault but no new copy.
    if (!parent_owns_it) to_protect.push_back(record.page);
  }
  record_count_ = first;
  protect_pages(to_protect, false);

  // The owner shrinks the memory back; what lies beyond is dead and grows again zero-filled.
  std::size_t live = live_pages(live_bytes);
  if (protected_pages_ > live) {
    protect_range(live, protected_pages_ - live, true);
    protected_pages_ = live;
  }
}

void MemoryGuard::move_record(std::size_t from, std::size_t to) {
  if (from == to) return;
  records_[to] = records_[from];
  std::memcpy(slot_address(to), slot_address(from), kPageSize);
}

void MemoryGuard::merge_into_parent(int depth) {
  std::size_t first = record_count_;
  while (first > 0 && records_[first - 1].owner == depth) --first;
  std::size_t kept = first;
  for (std::size_t i = first; i < record_count_; ++i) {
    Record& record = records_[i];
    page_owner_[record.page] = depth - 1;
    if (record.previous_owner == depth - 1) continue;  // the parent's original is the older one
    record.owner = depth - 1;
    // kept never passes i, so a move overwrites only records already handled. Merging depth 1 with
    // page 3 (previous owner 0) and page 5 (none) drops the first record and moves the second into
    // its place, now owned by 0.
    move_record(i, kept++);
  }
  record_count_ = kept;
}

void MemoryGuard::add_changed_chunks(const Record& record, std::size_t bytes_before,
                                     std::vector<std::uint32_t>& chunks) const {
  // Offsets (into linear memory) covered by the page; the first page starts before the memory.
  auto page_offset = static_cast<std::int64_t>(record.page * kPageSize) - static_cast<std::int64_t>(offset_in_page_);
  std::int64_t low = std::max<std::int64_t>(0, page_offset);
  std::int64_t high = std::min<std::int64_t>(static_cast<std::int64_t>(bytes_before), page_offset + kPageSize);
  // The slot number is the record's position in records_, so `record` must be an element of that
  // vector, not a copy.
  const std::uint8_t* original = slot_address(static_cast<std::size_t>(&record - records_.data()));
  // Chunks count from the memory's start, not from a page boundary. With offset_in_page_ 16, page
  // 1 covers offsets 4080 to 8175 and so touches chunks 0 and 1.
  for (std::int64_t chunk = low / kPageSize; chunk * static_cast<std::int64_t>(kPageSize) < high; ++chunk) {
    std::int64_t from = std::max<std::int64_t>(low, chunk * kPageSize);
    std::int64_t to = std::min<std::int64_t>(high, (chunk + 1) * kPageSize);
    if (std::memcmp(base_ + from, original + (from - page_offset), static_cast<std::size_t>(to - from)) != 0) {
      chunks.push_back(static_cast<std::uint32_t>(chunk));
    }
  }
}

std::vector<std::uint32_t> MemoryGuard::commit(std::size_t bytes_before, std::size_t bytes_after) {
  std::vector<std::uint32_t> chunks;
  std::vector<std::uint32_t> pages;
  pages.reserve(record_count_);
  for (std::size_t i = 0; i < record_count_; ++i) {
    add_changed_chunks(records_[i], bytes_before, chunks);
    pages.push_back(records_[i].page);
    page_owner_[records_[i].page] = kNoFrame;
  }
  record_count_ = 0;

  static const std::uint8_t kZeros[kPageSize] = {};
  for (std::size_t offset = bytes_before; offset < bytes_after; offset += kPageSize) {
    std::size_t length = std::min(kPageSize, bytes_after - offset);
    if (std::memcmp(base_ + offset, kZeros, length) != 0)
      chunks.push_back(static_cast<std::uint32_t>(offset / kPageSize));
  }
  // Two neighbouring pages can report the same chunk. Sorting comes first because unique drops
  // only adjacent duplicates.
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());

  // Protect the written pages again. Pages beyond the protected prefix were grown into by this
  // call; the next frame protects them.
  pages.erase(std::remove_if(pages.begin(), pages.end(), [&](std::uint32_t page) { return page >= protected_pages_; }),
              pages.end());
  protect_pages(pages, false);
  return chunks;
}

void MemoryGuard::unprotect_all() {
  protect_range(0, page_count_, true);
  protected_pages_ = 0;
}

// Only adds protection: pages past `live_bytes` keep what they had, so going to a smaller size
// needs unprotect_all first.
void MemoryGuard::protect_live(std::size_t live_bytes) {
  std::size_t live = live_pages(live_bytes);
  protect_range(0, live, false);
  protected_pages_ = live;
}

}  // namespace tarvik::sandbox
