// The C++ runtime pieces the module needs, defined so that nothing pulls in the standard
// library's stderr printing (and with it imports the host does not offer). The allocation
// functions are in heap.cpp.
#include <new>

#include "host/src/abort.hpp"

// Reached by the standard library's own precondition failures (length errors and the like):
// through `_LIBCPP_VERBOSE_ABORT` (host/src/libcxx_config.hpp), or directly by the library's
// compiled parts.
extern "C" [[noreturn]] void tarvik_library_abort() { tarvik::host::abort_plain(tarvik::messages::internal_error); }
[[noreturn]] void std::__libcpp_verbose_abort(const char*, ...) { tarvik_library_abort(); }
