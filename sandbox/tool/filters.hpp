// Filters over the call log and the event log, shared by `tarvik log`, `tarvik events` and
// the batch mode. Every given criterion must hold; --limit keeps the first matches, --tail
// the last ones.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/store.hpp"

namespace tarvik::tool {

struct LogFilter {
  std::vector<std::string> exports;  // the call's export, any of these
  std::string contract;              // the contract the call called (`--to`)
  std::string source;                // the contract that emitted an event
  std::string outcome;               // "ok", "panic", "out_of_gas", "does_not_exist" or "aborted"
  std::string caller;                // the caller as it was given (`--as`)
  std::string topic;                 // an event's topic (a call: one of its events)
  std::string attribute;             // an event's attribute, or a lifecycle event's kind
  Json account;                      // mentioned by an event (a call: its argument or its events)
  Json operator_account;             // an event about this operator (its subject)
  Json provisioner;                  // an event about this provisioner
  std::int64_t from = 0, to = 0;     // call numbers, inclusive; 0 leaves that end open
  std::optional<std::size_t> limit, tail;
};

// Text forms of the criteria, as given on the command line or in a batch request; each
// checks its value and says what is wrong with it in `problem`.
bool set_calls_range(const std::string& text, const std::string& where, LogFilter& filter, Problem& problem);
bool set_account(const std::string& text, const std::string& where, LogFilter& filter, Problem& problem);
bool set_outcome(const std::string& text, const std::string& where, LogFilter& filter, Problem& problem);
// One event topic. `registry`: the filter is about the registry's events (no other contract
// named, by `other`: "--to", "--source"), whose four topics are the only ones known.
bool set_topic(const std::string& text, const std::string& where, bool registry, const std::string& other,
               LogFilter& filter, Problem& problem);
// A count for --limit and --tail: 0 or more.
bool set_count(const std::string& text, const std::string& where, std::optional<std::size_t>& out, Problem& problem);
// A batch request's filter: {"export", "to", "source", "outcome", "as", "topic", "attribute",
// "account", "calls", "limit", "tail"}, each optional.
bool filter_from_json(const Json& json, const std::string& where, LogFilter& filter, Problem& problem);

// Whether a call row or a decoded event passes the filter's criteria of its own kind (a call:
// exports, outcome, caller, call numbers; an event: topic, attribute, account, operator,
// provisioner). `event_criteria`: the filter asks anything of events; `names_in_argument`: an
// account alone, which also selects the calls whose argument names it.
bool call_matches(const LogFilter& filter, const CallRow& row);
bool event_matches(const LogFilter& filter, const Json& event);
bool event_criteria(const LogFilter& filter);
bool names_in_argument(const LogFilter& filter);

// One call-log entry {"call", "to", "export", "as", "argument", "outcome", "result"/"message",
// "gas"} ("argument_hex", "result_hex" where the bytes have no known form) and one event
// {"event", "call", "source", ...decoded event}, as `log --json` and `events --json` print them.
Json call_entry(const CallRow& row);
Json event_entry(const EventRow& row, const Json& decoded);
// An event row's source by the state's names of its contracts (id -> name, `contract_names`),
// and the row decoded as its source emitted it (`source_event`).
std::string source_label(const EventRow& row, const std::map<Id, std::string>& names);
Json row_event(const EventRow& row, const std::map<Id, std::string>& names);
// A stored JSON text, or {"unreadable": text} when it does not parse.
Json parsed_or_text(const std::string& text);

// The selected calls and events, each as `call_entry` and `event_entry` give them.
bool select_calls(Store& store, const LogFilter& filter, Json& out, std::size_t& total);
bool select_events(Store& store, const LogFilter& filter, Json& out, std::size_t& total);

// Whether `value` holds `needle` anywhere (itself, a member or an element, at any depth).
bool mentions(const Json& value, const Json& needle);

}  // namespace tarvik::tool
