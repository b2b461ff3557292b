// Scenarios: JSON files of calls with what each call is expected to do.
//
//   {"description": "...",
//    "names": {"alice": {"external": "<386 hex>"}, "p1": "<386 hex>"},   // "$alice" anywhere below
//    "contracts": {"pool": "pool.wasm"},      // deployed beside the registry (paths from this file)
//    "init": true,                                                       // fresh states only
//    "steps": [
//      {"title": "...", "as": "pool", "call": "set_active_stake", "argument": 5,
//       "gas_limit": 0, "repeat": 1,
//       "expect": {"result": null, "events": [...], "gas": {"min": 1, "max": 90000}}},
//      {"call": "set_active_stake", "argument": 5, "as": "external",
//       "expect": {"abort": "[substrate] Transactions from external callers are not allowed"}},
//      {"call": "forward", "to": "pool", "hex": "0500000000000000", "as": "external",
//       "expect": {"result_hex": ""}},                                   // any contract, bytes
//      {"hub": {"name": "pool", "id": null}}]}                            // (un)registers a name
//
// A contract a scenario declares is deployed on its fresh state; a saved state must have it
// deployed with the same module already. Its name is a `$name` of its id.
// "*" in an expectation matches any value, and in a text any run of characters ("[substrate]
// The current capacity*"). An expected event names only the fields it cares about. A step
// without "abort" or "outcome" must succeed; without "result" or "events" those are not checked. $pool, $hub,
// $substrate and $entry name the session's contract ids.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/tool/gas_report.hpp"
#include "sandbox/tool/session.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

struct Expectation {
  std::optional<Json> result;
  std::optional<std::string> result_hex;  // the result's bytes, lower-case hex digits, or "*"
  std::optional<std::string> abort;       // the message, or "*"
  std::optional<std::string> outcome;     // "ok", "panic", "out_of_gas", "does_not_exist"
  std::optional<Json> events;             // the whole list, in order
  std::optional<std::uint64_t> gas_min, gas_max;
};

struct Step {
  std::string where;  // "steps[3]"
  std::string title;
  // a call of a contract (the registry unless `contract` names another)...
  std::string contract = kRegistryName;
  std::string export_name;             // empty for a change of a hub name
  const ExportEntry* entry = nullptr;  // the registry's export
  Caller caller;
  Json argument;  // in hex form when given as "hex"
  Bytes argument_bytes;
  std::uint64_t gas_limit = 0;
  std::uint64_t repeat = 1;
  Expectation expect;
  // ...or a change of a hub name
  std::string hub_name;
  std::optional<ContractId> hub_id;
};

struct Scenario {
  std::string path;
  std::string description;
  bool init = true;
  std::vector<ContractFile> contracts;
  std::vector<Step> steps;
  Abbreviator names;
};

// Replaces "$name" strings by their values; unknown names are a problem.
bool expand_names(Json& value, const std::map<std::string, Json>& names, const std::string& where, Problem& problem);
const std::map<std::string, Json>& builtin_names();
// The built-in names and the names registered at the hub of a session, as 64 hex digits.
std::map<std::string, Json> session_names(const Session& session);

// A caller: one of the `--as` words, 64 hex digits, a `$name` of a contract (its 64 hex or
// {"contract": ..}). `given` is how it was written, for the call log.
bool resolve_caller(const std::string& given, const std::map<std::string, Json>& names, const std::string& where,
                    Caller& out, Problem& problem);

// Reads and checks a whole scenario before anything runs: every step's export, caller,
// argument and expectation. Problems name the file and the place in it.
bool load_scenario(const std::string& path, Scenario& scenario, Problem& problem);

// Differences between an expectation and a value, one "path: expected .., got .." each.
// With `partial`, fields an expected object leaves out are not checked.
void compare(const Json& expected, const Json& actual, const std::string& path, const Abbreviator& names,
             std::vector<std::string>& differences, bool partial = false);
// `pattern` with "*" matching any run of characters (the only special character).
bool glob_match(std::string_view pattern, std::string_view text);

struct RunOptions {
  bool verbose = false;       // arguments, results and events of every step
  bool quiet = false;         // only the summary and failures
  bool progress = false;      // on a terminal, how far the run is, on stderr (a line that goes again)
  bool keep_records = false;  // collect every call in `RunSummary::records`
  bool revert = false;        // on a saved state: run in memory only and leave the file as it was
  bool trace = false;         // the call tree of every call: printed, and in the records as "trace"
};

struct RunSummary {
  bool passed = true;
  std::size_t steps = 0, calls = 0, aborted = 0;
  std::uint64_t gas = 0;
  std::string failure;           // the first mismatch, readable
  Json records = Json::array();  // every call, for --json
};

// Runs the steps in order and stops at the first mismatch. False only when the state could
// not be written (`error`); a mismatch is `summary.passed == false`.
bool run_scenario(Session& session, const Scenario& scenario, const RunOptions& options, std::ostream& out,
                  GasReport* gas, RunSummary& summary, std::string& error);

Json record_json(const CallRecord& record);
// compact(record_json(record)), written straight (without "call" unless `with_call`): what a
// batch answers for every call, without building the JSON object first.
std::string record_text(const CallRecord& record, bool with_call);

}  // namespace tarvik::tool
