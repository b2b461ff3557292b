/*
 * Holds a contract call's actual outcome against the one a model expects and says in words where
 * they first part. An empty string means they agree. Outcome kind comes first, then message or
 * result, then events in order, so later checks can rely on earlier ones. The text helpers shorten
 * long data to keep reports readable.
 */
#include "tests/model/compare.hpp"

namespace tarvik::model {
namespace {

using sandbox::CallResult;
using sandbox::Outcome;

// The first position where two byte strings differ, for reports.
std::string first_difference(const Bytes& expected, const Bytes& actual) {
  // Stops at the shorter length, so if one string is a prefix of the other the position is that
  // length.
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  return "first difference at byte " + std::to_string(i);
}

std::string expected_text(const Expected& e) {
  if (!e.ok) return "abort \"" + e.message.substr(0, 300) + "\"";
  return "ok result " + hex(e.result) + ", " + std::to_string(e.events.size()) + " event(s)";
}

}  // namespace

// Prints at most limit bytes, but always the full size: with a limit of 2, three bytes 01 02 03
// give "0102... (3 bytes)".
std::string hex(const Bytes& bytes, std::size_t limit) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  if (bytes.size() > limit) out += "...";
  return out + " (" + std::to_string(bytes.size()) + " bytes)";
}

std::string outcome_text(const CallResult& r) {
  std::string out(sandbox::outcome_name(r.outcome));
  if (r.outcome == Outcome::Ok)
    out += " result " + hex(r.data);
  else
    out += " \"" + std::string(r.data.begin(), r.data.end()).substr(0, 300) + "\"";
  out += ", " + std::to_string(r.events.size()) + " event(s)";
  return out;
}

std::string compare(const Expected& expected, const CallResult& actual, const sandbox::ContractId& source) {
  std::string both = "\n  expected " + expected_text(expected) + "\n  actual   " + outcome_text(actual);
  if (expected.ok != (actual.outcome == Outcome::Ok)) return "outcome differs" + both;
  if (!expected.ok) {
    // Only a panic counts as the expected abort; any other failure is reported even when the model
    // expects the call to fail.
    if (actual.outcome != Outcome::Panic) return "not an orderly abort" + both;
    if (std::string(actual.data.begin(), actual.data.end()) != expected.message) return "abort message differs" + both;
    if (!actual.events.empty()) return "an aborted call emitted events" + both;
    return {};
  }
  if (actual.data != expected.result) return "result differs, " + first_difference(expected.result, actual.data) + both;
  // Equal counts keep the index into the expected events in range below.
  if (actual.events.size() != expected.events.size()) return "event count differs" + both;
  for (std::size_t i = 0; i < actual.events.size(); ++i) {
    const auto& [topic, payload] = expected.events[i];
    if (actual.events[i].source != source) return "event from another contract" + both;
    if (actual.events[i].topic != topic) return "event topic differs: " + actual.events[i].topic + " vs " + topic;
    if (actual.events[i].payload != payload)
      return "event payload differs, " + first_difference(payload, actual.events[i].payload) + "\n  expected " +
             hex(payload, 700) + "\n  actual   " + hex(actual.events[i].payload, 700);
  }
  return {};
}

}  // namespace tarvik::model
