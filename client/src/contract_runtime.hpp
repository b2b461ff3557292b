// The definitions a contract built with client/src/contract.hpp needs once: its buffer `A`
// (exported with -Wl,--export=A), the allocation functions over the C library's malloc (so that
// nothing pulls in the standard library's printing, and the imports it brings), and the
// standard library's own precondition failures ending in an abort. Include it in exactly one
// source of the contract.
#pragma once

#include <cstdlib>
#include <new>

#include "client/src/contract.hpp"

extern "C" {
alignas(8) unsigned char A[tarvik::host_abi::kBufferLength];
}

[[noreturn]] void std::__libcpp_verbose_abort(const char*, ...) {
  tarvik::contract::abort_plain(tarvik::messages::internal_error.text());
}

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  tarvik::contract::abort_plain(tarvik::messages::allocation_failed.text());
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
