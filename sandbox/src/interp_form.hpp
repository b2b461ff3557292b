// wabt's loaded form of a rewritten module, cached: the interpreter engine gets it from wabt's
// reader, which decodes and validates the whole module and translates every function into its
// own instruction stream. For the registry that is about 19 M of a warm tool command's 26 M
// instructions, on every command; read back from the cache it costs a copy.
//
// An entry lives in the compiled engine's cache folder (aot_cache.hpp) as `<name>.interp`, the
// name a 64-bit digest of the module's bytes and of this form's version. It holds the module's
// bytes themselves, compared with the module being loaded (so a digest collision only costs a
// new read), and ends with the SHA-256 of its contents, checked once per entry and then by the
// file's identity, like the compiled objects, which are trusted the same way. A missing,
// damaged or foreign entry is read by wabt again and rewritten.
//
// The header declares no wabt type beyond a name: it is included by code built as C++20.
#pragma once

#include <cstddef>
#include <string>

#include "core/src/bytes.hpp"

namespace wabt::interp {
struct ModuleDesc;
}

namespace tarvik::sandbox {

// The loaded form of `wasm`, a module the host has rewritten and validated, from the cache or
// read by wabt now. An error text, empty on success.
std::string loaded_module(const Bytes& wasm, wabt::interp::ModuleDesc* out);

// How many modules wabt's reader has read in this process (the rest came from the cache).
std::size_t modules_read_by_wabt();

// Whether `wasm`'s loaded form, as wabt reads it, comes back from its encoding whole: decoded and
// encoded again, the encoding is the same byte for byte.
bool loaded_form_round_trips(const Bytes& wasm);

}  // namespace tarvik::sandbox
