// Reaches what wabt's interp::Memory, interp::Thread and interp::Istream keep private.
//
// The engine needs four things the public API lacks: shrinking memory back when an aborted
// call had grown it, a thread's stacks deep enough that the module's own depth limit (not the
// interpreter's) is what a deep recursion meets, a thread made fit for use again after a trap,
// and a module's instruction stream, to keep it in a cache (interp_form.hpp).
#pragma once

#include <wabt/interp/interp.h>

namespace tarvik::sandbox::wabt_access {

wabt::interp::Buffer& memory_bytes(wabt::interp::Memory& memory);

// The instruction stream wabt's reader makes of a module's code, for keeping it in a cache.
wabt::interp::Buffer& istream_bytes(wabt::interp::Istream& istream);
const wabt::interp::Buffer& istream_bytes(const wabt::interp::Istream& istream);

// Sets the size in bytes (a multiple of the wasm page size). Shrinking keeps the vector's room
// and gives the freed pages back to the system.
void resize_memory(wabt::interp::Memory& memory, wabt::interp::u64 byte_size);

// Makes `byte_size` bytes of `image` the memory, copied once: the bytes are not zeroed first,
// as a resize would, and a vector too small for them is replaced by one with `room` bytes
// reserved, so that the growths after it need not move the memory.
void copy_memory(wabt::interp::Memory& memory, const wabt::interp::u8* image, wabt::interp::u64 byte_size,
                 wabt::interp::u64 room);

// A thread traps when its call or value stack reaches the vectors' capacity.
void reserve_stacks(wabt::interp::Thread& thread, std::size_t frames, std::size_t values);

// Empties a thread's stacks, as a trap leaves them, keeping their reservations: the thread is as
// good as a new one (which is what a trap would otherwise cost).
void clear_stacks(wabt::interp::Thread& thread);

}  // namespace tarvik::sandbox::wabt_access
