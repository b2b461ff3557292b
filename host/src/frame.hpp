// The export frame every export shares: bound the argument length, validate the archived
// argument and copy it out (before anything else overwrites the buffer; a query reads a plain
// argument where it lies instead), run the export's guard if it has one, run the operation,
// and archive its result at the start of the buffer.
#pragma once

#include <cstdint>
#include <type_traits>

#include "archive/src/root.hpp"
#include "core/src/catalogue.hpp"
#include "core/src/messages.hpp"
#include "host/src/abort.hpp"
#include "host/src/archived.hpp"
#include "host/src/buffer.hpp"

namespace tarvik::host {

// The whole validation of an argument without out-of-line data, once the quick check refused
// it: the same checks give the same verdict, and this one words it.
template <class Arg>
bool check_inline_argument(archive::Validator& validator) {
  std::uint32_t root;
  return validator.check_root(archive::Layout<Arg>::size, archive::Layout<Arg>::align, root) &&
         archive::Layout<Arg>::check(validator, root);
}
[[noreturn]] void refuse_argument(std::uint32_t length, bool (*check)(archive::Validator&));

// Bounds the argument's length to the buffer's: beyond it the host wrote nothing. Inline in the
// queries that read no copy of their argument (the cheapest calls), one shared copy for the others.
[[gnu::always_inline]] inline void bound_length(std::uint32_t length) {
  if (length > archive::kArchiveLength) abort_range(length, archive::kArchiveLength);
}
[[gnu::noinline]] inline void check_length(std::uint32_t length) { bound_length(length); }

// Not inlined: one copy per argument type (its length bound included), shared by the exports
// that take it.
template <class Arg>
[[gnu::noinline]] void read_argument(std::uint32_t length, Arg& argument) {
  check_length(length);
  if constexpr (archive::Layout<Arg>::pending == 0) {
    if (!archive::read_inline_root(buffer(), length, buffer_address(), argument))
      refuse_argument(length, &check_inline_argument<Arg>);
  } else {
    // The whole validation: it words every refusal.
    archive::Validator validator(buffer(), length, buffer_address());
    if (!archive::read_root(validator, argument)) abort_argument(validator.error());
  }
}

// A plain argument of a query, where it lies in the buffer: nothing overwrites the buffer
// before the query's result, and no result refers to its argument.
template <class Arg>
[[gnu::noinline]] const Arg& argument_in_place(std::uint32_t length) {
  const Arg* argument = archive::root_in_place<Arg>(buffer(), length, buffer_address());
  if (argument == nullptr) refuse_argument(length, &check_inline_argument<Arg>);
  return *argument;
}
// A small fixed-size result (a value or a reference to one) is handed over by value, not
// through memory.
template <class Result>
using ResultParameter = std::conditional_t<archive::Layout<std::remove_cvref_t<Result>>::pending == 0 &&
                                               std::is_trivially_copyable_v<Result> && sizeof(Result) <= 8,
                                           Result, const Result&>;

template <class Result>
std::uint32_t write_result(ResultParameter<Result> result) {
  return archive_or_abort(result, messages::form::result);
}

// Runs between decoding and the operation (the authorisation of a mutation), or nullptr.
using Guard = void (*)();

// Runs the operation on its argument (none for a unit argument) and archives what it returns.
template <auto Operation, class... Argument>
std::uint32_t perform(Argument&... argument) {
  using Result = decltype(Operation(argument...));
  if constexpr (std::is_void_v<Result>) {
    Operation(argument...);
    return 0;
  } else {
    return write_result<Result>(Operation(argument...));
  }
}

// `Operation` takes the decoded argument (nothing for a unit argument) and returns the value
// to archive (nothing for a unit result).
template <class Arg, auto Operation, Guard Before = nullptr>
std::uint32_t run(std::uint32_t length) {
  if constexpr (std::is_same_v<Arg, Unit>) {
    bound_length(length);
    if constexpr (Before != nullptr) Before();
    return perform<Operation>();
  } else if constexpr (Before == nullptr && archive::Layout<Arg>::in_place) {
    bound_length(length);
    return perform<Operation>(argument_in_place<Arg>(length));
  } else {
    Arg argument;
    read_argument(length, argument);
    if constexpr (Before != nullptr) Before();
    return perform<Operation>(argument);
  }
}

}  // namespace tarvik::host
