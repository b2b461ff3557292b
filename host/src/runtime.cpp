// The C++ runtime pieces the module needs, defined so that nothing pulls in the standard
// library's stderr printing (and with it imports the host does not offer).
#include <cstdlib>
#include <new>

#include "host/src/abort.hpp"

namespace {
[[noreturn]] void out_of_memory() { tarvik::host::abort_plain("memory allocation failed"); }

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) out_of_memory();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Reached by the standard library's own precondition failures (length errors and the like).
[[noreturn]] void std::__libcpp_verbose_abort(const char*, ...) { tarvik::host::abort_plain("internal error"); }
