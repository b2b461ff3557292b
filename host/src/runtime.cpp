// The C++ runtime pieces the module needs, defined so that nothing pulls in the standard
// library's stderr printing (and with it imports the host does not offer). The allocation
// functions are in heap.cpp.
#include <new>

#include "host/src/abort.hpp"

// Reached by the standard library's own precondition failures (length errors and the like).
[[noreturn]] void std::__libcpp_verbose_abort(const char*, ...) { tarvik::host::abort_plain("internal error"); }
