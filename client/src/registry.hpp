// The registry as another contract calls it: one typed function per export of the export table
// (`registry.insert_provisioner(account, provisioner)`), each archiving its argument into the
// caller's buffer, calling the registry through the host's `c` with the gas limit given, and
// returning the validated, decoded answer or the call's failure as a value (client/src/outcome.hpp).
//
// `Host` is the caller's side of the contract host: its 65536-byte buffer and `c`
//   std::uint8_t* buffer();
//   std::int32_t call(const ContractId& contract, const char* function, std::uint32_t function_length,
//                     std::uint32_t argument_length, std::uint64_t gas_limit);
// inside a wasm contract `contract::Host` (client/src/contract.hpp); natively anything that
// answers as `c` does (the tests call the registry in the sandbox through a native caller).
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "archive/src/root.hpp"
#include "client/src/outcome.hpp"
#include "core/src/catalogue.hpp"
#include "core/src/host_abi.hpp"

namespace tarvik::client {

template <class H>
concept Host = requires(H& host, const ContractId& id, const char* function, std::uint32_t n, std::uint64_t gas) {
  { host.buffer() } -> std::same_as<std::uint8_t*>;
  { host.call(id, function, n, n, gas) } -> std::same_as<std::int32_t>;
};

namespace detail {
// How an export's argument is passed: a pair as its two members, anything else whole, a unit not at all.
template <class T>
struct Members {
  static constexpr int count = 1;
  using First = T;
  using Second = T;
};
template <>
struct Members<Unit> {
  static constexpr int count = 0;
  using First = Unit;
  using Second = Unit;
};
template <class A, class B>
struct Members<archive::Pair<A, B>> {
  static constexpr int count = 2;
  using First = A;
  using Second = B;
};
}  // namespace detail

template <Host H>
class Registry {
 public:
  // `gas_limit` is handed to `c` with every call (0: as the host defines it).
  Registry(H& host, const ContractId& registry, std::uint64_t gas_limit = 0)
      : host_(host), registry_(registry), gas_limit_(gas_limit) {}

  void set_gas_limit(std::uint64_t gas_limit) { gas_limit_ = gas_limit; }
  const ContractId& id() const { return registry_; }

#define TARVIK_CLIENT_EXPORT(name, Arg, Result, Kind)                                                            \
  Outcome<TARVIK_TYPE(Result)> name()                                                                            \
    requires(detail::Members<TARVIK_TYPE(Arg)>::count == 0)                                                      \
  {                                                                                                              \
    return call<TARVIK_TYPE(Result)>(#name, Unit{});                                                             \
  }                                                                                                              \
  Outcome<TARVIK_TYPE(Result)> name(const typename detail::Members<TARVIK_TYPE(Arg)>::First& argument)           \
    requires(detail::Members<TARVIK_TYPE(Arg)>::count == 1)                                                      \
  {                                                                                                              \
    return call<TARVIK_TYPE(Result)>(#name, argument);                                                           \
  }                                                                                                              \
  Outcome<TARVIK_TYPE(Result)> name(const typename detail::Members<TARVIK_TYPE(Arg)>::First& first,              \
                                    const typename detail::Members<TARVIK_TYPE(Arg)>::Second& second)            \
    requires(detail::Members<TARVIK_TYPE(Arg)>::count == 2)                                                      \
  {                                                                                                              \
    /* Written from where the members lie: a pair of pointers archives as the pair of values. */                 \
    using Members = detail::Members<TARVIK_TYPE(Arg)>;                                                           \
    return call<TARVIK_TYPE(Result)>(                                                                            \
        #name, archive::Pair<const typename Members::First*, const typename Members::Second*>{&first, &second}); \
  }
  TARVIK_EXPORTS(TARVIK_CLIENT_EXPORT)
#undef TARVIK_CLIENT_EXPORT

 private:
  template <class Result, class Arg, std::uint32_t N>
  Outcome<Result> call(const char (&function)[N], const Arg& argument) {
    std::uint8_t* buffer = host_.buffer();
    std::uint32_t length = 0;
    if constexpr (std::is_same_v<Arg, Unit>) {
      length = 0;
    } else if constexpr (archive::Layout<Arg>::pending == 0) {
      length = archive::write_inline_root(buffer, argument);
    } else {
      archive::Writer writer(buffer);
      length = archive::write_root(writer, argument);
      if (!writer.ok()) return Failure{Failure::ArgumentTooLarge};
    }
    std::int32_t code = host_.call(registry_, function, N - 1, length, gas_limit_);
    if (code < 0) return failure_of(code);
    if (static_cast<std::uint32_t>(code) > host_abi::kBufferLength) return Failure{Failure::BadAnswer};
    if constexpr (std::is_same_v<Result, Unit>) {
      return Unit{};
    } else {
      Result value{};
      archive::Validator validator(buffer, static_cast<std::uint32_t>(code), 0);
      if (!archive::read_root(validator, value)) return Failure{Failure::BadAnswer};
      return value;
    }
  }

  // A negative code of `c` as a failure; a panic's message is [u32 length][bytes] in the buffer.
  Failure failure_of(std::int32_t code) {
    switch (code) {
      case host_abi::kCallPanic: {
        std::uint8_t* buffer = host_.buffer();
        std::uint32_t length;
        std::memcpy(&length, buffer, 4);
        if (length > host_abi::kBufferLength - 4) return Failure{Failure::BadAnswer};
        std::uint8_t* kept = buffer + host_abi::kBufferLength - length;
        std::memmove(kept, buffer + 4, length);
        return Failure{Failure::Panic, kept, length};
      }
      case host_abi::kCallOutOfGas:
        return Failure{Failure::OutOfGas};
      case host_abi::kCallDoesNotExist:
        return Failure{Failure::DoesNotExist};
      default:
        return Failure{Failure::Unknown};
    }
  }

  H& host_;
  ContractId registry_;
  std::uint64_t gas_limit_;
};

}  // namespace tarvik::client
