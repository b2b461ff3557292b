// Every text the module can hand to `panic`, in one place: the checks and the export frame
// abort with these and nothing else, and the interface file lists them from here. A check
// message or a plain one can only be made by this catalogue (its constructor is private to
// it), so a check cannot give a text the catalogue does not list.
#pragma once

#include <cstdint>

namespace tarvik::messages {

// The component in front of every check message: "[substrate] " + message.
inline constexpr char kComponent[] = "substrate";

// X(name, text): a check's expectation, handed over as "[substrate] " + text.
#define TARVIK_CHECK_MESSAGES(X)                                                               \
  X(operator_registered, "The operator should be registered")                                  \
  X(operator_not_registered, "The operator should not be registered")                          \
  X(provisioner_registered, "The provisioner should be registered")                            \
  X(provisioner_not_registered, "The provisioner should not be registered")                    \
  X(liquidation_registered, "The liquidation should be registered")                            \
  X(liquidation_not_registered, "The liquidation should not be registered")                    \
  X(active_stake_no_overflow, "The active stake should not overflow")                          \
  X(active_stake_no_underflow, "The active stake should not underflow")                        \
  X(current_capacity_no_overflow, "The current capacity of an operator should not overflow")   \
  X(current_capacity_no_underflow, "The current capacity of an operator should not underflow") \
  X(no_external_transactions, "Transactions from external callers are not allowed")            \
  X(pool_registered_at_hub, "The pool contract should be registered at the hub")               \
  X(caller_is_pool, "The caller should be the pool contract")

// X(name, text): a check on an inter-contract call, handed over as "[substrate] " + text +
// ": " + the call's error (or the short answer's form below).
#define TARVIK_CALL_CHECK_MESSAGES(X) X(hub_query_succeeds, "Querying for a contract should succeed")

// X(name, text): handed over as they are, without the component.
#define TARVIK_PLAIN_MESSAGES(X)                                                                                   \
  X(caller_expected, "Caller is expected")                                                                         \
  X(internal_error, "internal error")                                                                              \
  X(allocation_failed, "memory allocation failed")                                                                 \
  X(invalid_call_code, "internal error: entered unreachable code: The host must guarantee that the code is valid") \
  X(panic_info_too_long, "PANIC INFO TOO LONG")

struct Catalogue;

// One text of the catalogue, of one kind (each abort takes only its own kind). Only the
// catalogue makes them.
template <class Kind>
class Message {
 public:
  constexpr const char* text() const { return text_; }
  constexpr std::uint32_t length() const {
    std::uint32_t n = 0;
    while (text_[n] != '\0') ++n;
    return n;
  }

 private:
  friend struct Catalogue;
  constexpr explicit Message(const char* text) : text_(text) {}
  const char* text_;
};
using Check = Message<struct CheckKind>;
using CallCheck = Message<struct CallCheckKind>;
using Plain = Message<struct PlainKind>;

struct Catalogue {
#define TARVIK_MESSAGE(name, text) static constexpr Check name{text};
  TARVIK_CHECK_MESSAGES(TARVIK_MESSAGE)
#undef TARVIK_MESSAGE
#define TARVIK_MESSAGE(name, text) static constexpr CallCheck name{text};
  TARVIK_CALL_CHECK_MESSAGES(TARVIK_MESSAGE)
#undef TARVIK_MESSAGE
#define TARVIK_MESSAGE(name, text) static constexpr Plain name{text};
  TARVIK_PLAIN_MESSAGES(TARVIK_MESSAGE)
#undef TARVIK_MESSAGE
};

// The messages by name: `messages::operator_registered`.
#define TARVIK_MESSAGE(name, text) inline constexpr const auto& name = Catalogue::name;
TARVIK_CHECK_MESSAGES(TARVIK_MESSAGE)
TARVIK_CALL_CHECK_MESSAGES(TARVIK_MESSAGE)
TARVIK_PLAIN_MESSAGES(TARVIK_MESSAGE)
#undef TARVIK_MESSAGE

// The pieces of the messages that carry values, as the abort path composes them (a piece
// written in one go is one literal):
//   "range end index <end> out of range for slice of length <length>"
//   "Argument should correctly deserialize: <validation error>"
//   "infallible: <writer error>"                        (a result or a call's argument)
//   "called `Result::unwrap()` on an `Err` value: <writer error>"        (an event payload)
//   "[substrate] <call check>: <call error>"
//   "[substrate] <call check>: ShortAnswer { length: <n>, expected: <size> }"
namespace form {
inline constexpr char range_start[] = "range end index ";
inline constexpr char range_middle[] = " out of range for slice of length ";
inline constexpr char argument[] = "Argument should correctly deserialize: ";
inline constexpr char result[] = "infallible";
inline constexpr char event[] = "called `Result::unwrap()` on an `Err` value";
inline constexpr char separator[] = ": ";
inline constexpr char short_answer_start[] = ": ShortAnswer { length: ";
inline constexpr char short_answer_middle[] = ", expected: ";
inline constexpr char short_answer_end[] = " }";
}  // namespace form

// How a failed inter-contract call renders: a kind name, the panic's message quoted, with
// '"', '\\' and control characters escaped (\n \r \t \0, otherwise \u{XX}).
namespace call_error {
inline constexpr char panic_start[] = "Panic(\"";
inline constexpr char panic_end[] = "\")";
inline constexpr char out_of_gas[] = "OutOfGas";
inline constexpr char does_not_exist[] = "DoesNotExist";
inline constexpr char unknown[] = "Unknown";
}  // namespace call_error

}  // namespace tarvik::messages
