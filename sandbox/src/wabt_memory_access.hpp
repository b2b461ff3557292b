// Reaches the byte vector and page count that wabt's interp::Memory keeps private.
//
// The engine needs two things the public API lacks: reserving the vector to the memory cap
// (so that the bytes never move while the page guard watches them) and shrinking memory back
// when an aborted call had grown it.
#pragma once

#include <wabt/interp/interp.h>

namespace tarvik::sandbox::wabt_access {

wabt::interp::Buffer& memory_bytes(wabt::interp::Memory& memory);

// Sets the size in bytes (a multiple of the wasm page size, within the vector's reservation).
void resize_memory(wabt::interp::Memory& memory, wabt::interp::u64 byte_size);

}  // namespace tarvik::sandbox::wabt_access
