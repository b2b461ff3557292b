// The five services of the contract host, imported from module "env". Every one of them
// exchanges its data through the argument buffer, from offset 0.
#pragma once

#include <cstdint>

#define TARVIK_IMPORT(name) __attribute__((import_module("env"), import_name(#name)))

namespace tarvik::host::env {
extern "C" {
TARVIK_IMPORT(caller) std::int32_t caller();
TARVIK_IMPORT(callstack) std::int32_t callstack();
TARVIK_IMPORT(c)
std::int32_t c(const void* contract, const char* function, std::uint32_t function_length, std::uint32_t argument_length,
               std::uint64_t gas_limit);
TARVIK_IMPORT(emit) void emit(const char* topic, std::uint32_t topic_length, std::uint32_t payload_length);
[[noreturn]] TARVIK_IMPORT(panic) void panic(std::uint32_t message_length);
}
}  // namespace tarvik::host::env
