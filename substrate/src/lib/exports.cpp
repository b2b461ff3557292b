// The module's exports, one per row of the export table, all through the same frame.
#include "host/src/frame.hpp"
#include "substrate/src/lib/operations.hpp"

namespace tarvik::substrate {

#define TARVIK_DEFINE_EXPORT(name, Arg, Result, Kind)                                                \
  extern "C" __attribute__((export_name(#name))) std::uint32_t export_##name(std::uint32_t length) { \
    return host::run<TARVIK_TYPE(Arg), &ops::name>(length);                                          \
  }
TARVIK_EXPORTS(TARVIK_DEFINE_EXPORT)
#undef TARVIK_DEFINE_EXPORT

}  // namespace tarvik::substrate
