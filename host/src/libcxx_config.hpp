// Included ahead of every module source: the standard library's own precondition failures
// (length errors, a bad array length) all end in the one abort path, without their texts and
// arguments in the module's data.
#pragma once

extern "C" [[noreturn]] void tarvik_library_abort();
#define _LIBCPP_VERBOSE_ABORT(...) ::tarvik_library_abort()
