// The module's exports, one per row of the export table, all through the same export frame.
// The table's kind column decides the guard: the frame authorises every mutation after
// decoding its argument and before the operation runs.
#include "host/src/frame.hpp"
#include "substrate/src/lib/operations.hpp"

namespace tarvik::substrate {

namespace {
constexpr host::Guard guard_of(ExportKind kind) { return kind == ExportKind::Mutation ? &authorize : nullptr; }
}  // namespace

#define TARVIK_DEFINE_EXPORT(name, Arg, Result, Kind)                                                \
  extern "C" __attribute__((export_name(#name))) std::uint32_t export_##name(std::uint32_t length) { \
    return host::run<TARVIK_TYPE(Arg), &ops::name, guard_of(ExportKind::Kind)>(length);              \
  }
TARVIK_EXPORTS(TARVIK_DEFINE_EXPORT)
#undef TARVIK_DEFINE_EXPORT

}  // namespace tarvik::substrate
