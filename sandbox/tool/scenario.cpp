/*
 * Loads a scenario, a JSON file of contract calls and hub changes with expected outcomes, and runs
 * it against a Session. load_scenario() checks the file, expands $names and turns each entry into
 * a Step, so that malformed steps are refused before the first one runs. run_scenario() then makes
 * the calls in order, compares each record with the step's expectations and stops at the first
 * mismatch. A mismatch is a finding, reported in the RunSummary with a return of true; false is
 * kept for a session that could not carry on. The JSON forms of a call record are written here
 * too.
 */
#include "sandbox/tool/scenario.hpp"

#include <filesystem>
#include <iostream>

#include "sandbox/tool/progress.hpp"
#include "sandbox/tool/trace.hpp"

namespace tarvik::tool {
namespace {

// As an expected value this accepts whatever is there. Inside a longer string the same character
// is a wildcard, handled by glob_match.
constexpr char kAny[] = "*";

bool read_string(const Json& value, const std::string& where, std::string& out, Problem& problem) {
  // `out` keeps its old value on failure, which lets callers preset a default.
  if (!value.is_string()) return fail(problem, where, "expected a string, got " + describe(value));
  out = value.get<std::string>();
  return true;
}

// Keys of `value` must be among `allowed`.
bool only_keys(const Json& value, const std::string& where, std::initializer_list<std::string_view> allowed,
               Problem& problem) {
  std::string list;
  for (std::string_view name : allowed) list += (list.empty() ? "" : ", ") + std::string(name);
  // Callers rely on this check too: once only_keys has passed, the value is an object and may be
  // indexed by key.
  if (!value.is_object()) return fail(problem, where, "expected an object, got " + describe(value));
  for (const auto& [key, item] : value.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return fail(problem, field_path(where, key), "unknown field (expected " + list + ")");
  }
  return true;
}

// Fields the JSON leaves out stay unset in `expect`, and check_call skips them. Each field is
// checked by itself first, then the combinations that no call could satisfy are refused.
bool load_expectation(const Json& json, const std::string& where, Expectation& expect, Problem& problem) {
  if (!only_keys(json, where, {"result", "result_hex", "abort", "outcome", "events", "gas"}, problem)) return false;
  if (json.contains("result")) expect.result = json["result"];
  if (json.contains("result_hex")) {
    const std::string at = field_path(where, "result_hex");
    std::string hex;
    Bytes bytes;
    if (!read_string(json["result_hex"], at, hex, problem)) return false;
    // Hex digits, where "*" stands for any run of them; compared in lower case.
    if (hex.find('*') == std::string::npos && !decode_hex_bytes(Json(hex), at, bytes, problem)) return false;
    // A pattern with "*" cannot be decoded as bytes, so its characters are checked one by one:
    // "AB*" passes and is kept as "ab*", while "xy*" is refused at the "x".
    for (char& c : hex) {
      if (c != '*' && sandbox::hex_digit(c) < 0)
        return fail(problem, at, "invalid hex digit '" + std::string(1, c) + "'");
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    expect.result_hex = hex;
  }
  if (json.contains("abort")) {
    std::string message;
    if (!read_string(json["abort"], field_path(where, "abort"), message, problem)) return false;
    expect.abort = message;
  }
  if (json.contains("outcome")) {
    std::string outcome;
    if (!read_string(json["outcome"], field_path(where, "outcome"), outcome, problem)) return false;
    if (outcome != "ok" && outcome != "panic" && outcome != "out_of_gas" && outcome != "does_not_exist")
      return fail(
          problem, field_path(where, "outcome"),
          "expected one of \"ok\", \"panic\", \"out_of_gas\", \"does_not_exist\", got " + describe(json["outcome"]));
    expect.outcome = outcome;
  }
  if (json.contains("events")) {
    // Either a list to compare item by item or the bare "*" for whatever events there were;
    // another string is refused.
    if (!json["events"].is_array() && json["events"] != kAny)
      return fail(problem, field_path(where, "events"), "expected an array of events, got " + describe(json["events"]));
    expect.events = json["events"];
  }
  if (json.contains("gas")) {
    const std::string at = field_path(where, "gas");
    const Json& gas = json["gas"];
    if (!only_keys(gas, at, {"min", "max"}, problem)) return false;
    std::uint64_t bound;
    if (gas.contains("min")) {
      if (!decode(gas["min"], field_path(at, "min"), bound, problem)) return false;
      expect.gas_min = bound;
    }
    if (gas.contains("max")) {
      if (!decode(gas["max"], field_path(at, "max"), bound, problem)) return false;
      expect.gas_max = bound;
    }
  }
  // An abort message belongs to a panic, so "abort" may stand alone or beside "outcome": "panic",
  // and nothing else.
  if (expect.abort && expect.outcome && *expect.outcome != "panic")
    return fail(problem, where, "\"abort\" expects a panic, but \"outcome\" says " + *expect.outcome);
  // Gas bounds are left out of this test on purpose of use: {"outcome": "out_of_gas", "gas":
  // {"max": 5000}} loads, and its bound is checked.
  if ((expect.result || expect.result_hex || expect.events) &&
      (expect.abort || (expect.outcome && *expect.outcome != "ok")))
    return fail(problem, where, "a failing call has no result or events to expect");
  return true;
}

// "contracts": {"NAME" or "NAME@HEX64": "path/from/the/scenario.wasm"}; each module is read
// and checked now, and its name becomes a $name of its id.
bool load_contracts(const Json& json, const std::string& scenario_path, Scenario& scenario,
                    std::map<std::string, Json>& names, Problem& problem) {
  if (!json.is_object()) return fail(problem, "contracts", "expected an object of NAME: path, got " + describe(json));
  // Module paths are taken from the scenario's own directory, not the working directory. Joining
  // with an absolute path yields that path unchanged.
  const std::filesystem::path base = std::filesystem::path(scenario_path).parent_path();
  for (const auto& [key, value] : json.items()) {
    const std::string where = field_path("contracts", key);
    std::string path;
    ContractFile contract_file;
    // The chain depends on its order: the parser takes one "NAME=PATH" text and fills in the path
    // and id that read_wasm_file needs next.
    if (!read_string(value, where, path, problem) ||
        !parse_contract_file(key + "=" + (base / path).string(), where, contract_file, problem) ||
        !read_wasm_file(contract_file.path, contract_file.id, "cannot read the module", contract_file.module, problem))
      return false;
    // Ids must be unique even under different names, and the message names the contract that holds
    // the id already.
    for (const ContractFile& earlier : scenario.contracts)
      if (earlier.id == contract_file.id) return fail(problem, where, "has the id of " + earlier.name);
    const Json id = sandbox::to_hex(contract_file.id);
    // The id goes to two places: `names` resolves "$name" while loading, scenario.names shortens
    // ids when values are shown. Both use contract_file, so the move comes last.
    names[contract_file.name] = id;
    scenario.names.name(contract_file.name, id);
    scenario.contracts.push_back(std::move(contract_file));
  }
  return true;
}

// Fills one Step, which is either a hub change or a call. Apart from "as", its $names have been
// expanded by load_scenario already. An empty export_name marks a hub change for step_label and
// run_steps, which is why a call with an empty name is refused below.
bool load_step(const Json& json, const std::map<std::string, Json>& names, const std::string& where, Step& step,
               Problem& problem) {
  step.where = where;
  if (!only_keys(json, where, {"title", "as", "call", "to", "argument", "hex", "gas_limit", "repeat", "expect", "hub"},
                 problem))
    return false;
  if (json.contains("title") && !read_string(json["title"], field_path(where, "title"), step.title, problem))
    return false;

  if (json.contains("hub")) {
    const std::string at = field_path(where, "hub");
    if (json.contains("call")) return fail(problem, where, "a step is either a \"call\" or a \"hub\" change, not both");
    if (!check_keys(json["hub"], at, {"name", "id"}, problem) ||
        !read_string(json["hub"]["name"], field_path(at, "name"), step.hub_name, problem))
      return false;
    if (std::string wrong = hub_name_problem(step.hub_name); !wrong.empty())
      return fail(problem, field_path(at, "name"), wrong);
    const Json& id = json["hub"]["id"];
    // A null id leaves hub_id unset, which the run reports as the name being removed.
    if (!id.is_null()) {
      tarvik::ContractId decoded;
      if (!decode(id, field_path(at, "id"), decoded, problem)) return false;
      step.hub_id = decoded;
    }
    return true;
  }

  if (!json.contains("call")) return fail(problem, where, "missing field \"call\" (the export to call) or \"hub\"");
  if (!read_string(json["call"], field_path(where, "call"), step.export_name, problem)) return false;
  if (step.export_name.empty()) return fail(problem, field_path(where, "call"), "the export's name is empty");
  if (json.contains("to") && !read_string(json["to"], field_path(where, "to"), step.contract, problem)) return false;
  // Decides how the argument is read: calls to kRegistryName have an entry that knows their
  // argument type, calls to other contracts pass raw bytes.
  const bool registry = step.contract == kRegistryName;
  if (registry) {
    step.entry = find_export(step.export_name);
    if (step.entry == nullptr) return fail(problem, field_path(where, "call"), unknown_export(step.export_name));
  }

  // The caller when the step names none.
  std::string as = "pool";
  if (json.contains("as") && !read_string(json["as"], field_path(where, "as"), as, problem)) return false;
  if (!resolve_caller(as, names, field_path(where, "as"), step.caller, problem)) return false;

  // "hex" wins for both kinds of contract and skips the typed encoding, so a call can carry bytes
  // that no JSON form would give.
  if (json.contains("hex")) {
    if (json.contains("argument"))
      return fail(problem, where, "a step gives its argument as \"argument\" or as \"hex\", not both");
    if (!decode_hex_bytes(json["hex"], field_path(where, "hex"), step.argument_bytes, problem)) return false;
    step.argument = hex_form(step.argument_bytes);
  } else if (!registry) {
    if (json.contains("argument"))
      return fail(problem, field_path(where, "argument"),
                  step.contract + " has no argument forms the tool knows: give its argument's bytes as \"hex\"");
    step.argument = hex_form(step.argument_bytes);
  } else {
    // A missing argument becomes null. It is an error only where the export takes one; otherwise
    // the encoder still gets to judge the value.
    step.argument = json.value("argument", Json());
    if (step.entry->takes_argument && !json.contains("argument"))
      return fail(problem, field_path(where, "argument"),
                  "missing: " + std::string(step.entry->name) + " takes " + type_label(step.entry->argument_type));
    if (!step.entry->encode_argument(step.argument, field_path(where, "argument"), step.argument_bytes, problem))
      return false;
  }

  if (json.contains("gas_limit") && !decode(json["gas_limit"], field_path(where, "gas_limit"), step.gas_limit, problem))
    return false;
  if (json.contains("repeat")) {
    if (!decode(json["repeat"], field_path(where, "repeat"), step.repeat, problem)) return false;
    // run_steps reports from the last call's record and the lowest and highest gas, which need at
    // least one round.
    if (step.repeat == 0) return fail(problem, field_path(where, "repeat"), "must be at least 1");
  }
  // Without "expect" the step still has a condition: check_call then wants the outcome "ok".
  return !json.contains("expect") ||
         load_expectation(json["expect"], field_path(where, "expect"), step.expect, problem);
}

// "set_active_stake", or "pool.forward" for another contract's export.
std::string call_name(const Step& step) {
  return step.contract == kRegistryName ? step.export_name : step.contract + "." + step.export_name;
}

// The failure text is composed for people, wherever it is shown (standard error, the "failure"
// of run --json): what comes from the scenario or the module in it is escaped.
std::string step_label(const Step& step) {
  std::string label = !step.export_name.empty() ? escaped(call_name(step)) + " as " + escaped(step.caller.given)
                                                : "hub " + escaped(step.hub_name);
  return step.title.empty() ? label : label + " (" + escaped(step.title) + ")";
}

// What went wrong with one call, or empty.
std::vector<std::string> check_call(const Step& step, const CallRecord& record, const Abbreviator& names) {
  // Gathers differences instead of stopping at the first, so that one failure report shows all of
  // them. An empty list means the call met its expectations.
  std::vector<std::string> differences;
  const Expectation& expect = step.expect;
  const std::string outcome(outcome_label(record.outcome));
  // An explicit outcome comes first, then "abort" implies a panic, and with neither the call has
  // to succeed.
  const std::string wanted = expect.outcome ? *expect.outcome : expect.abort ? "panic" : "ok";
  if (outcome != wanted) {
    std::string got = record.ok() ? "it succeeded" : "it ended " + outcome;
    if (record.outcome == sandbox::Outcome::Panic) got += " with \"" + escaped(record.message) + "\"";
    differences.push_back("outcome: expected " + wanted + ", but " + got);
    // With the wrong outcome the result, events and gas would only repeat the same news, so the
    // check ends.
    return differences;
  }
  if (expect.abort && !glob_match(*expect.abort, record.message))
    differences.push_back("abort: expected \"" + escaped(*expect.abort) + "\", got \"" + escaped(record.message) +
                          "\"");
  if (expect.result) compare(*expect.result, record.result, "result", names, differences);
  if (expect.result_hex) {
    const std::string got = to_hex(record.result_bytes.data(), record.result_bytes.size());
    if (!glob_match(*expect.result_hex, got))
      differences.push_back("result_hex: expected \"" + *expect.result_hex + "\", got \"" + got + "\"");
  }
  // Partial: an expected event may give just the fields of interest. The number of events still
  // has to agree, since compare checks array sizes either way.
  if (expect.events) compare(*expect.events, Json(record.events_json()), "events", names, differences, true);
  // Both bounds are inclusive: with min and max at 500, exactly 500 gas passes.
  if (expect.gas_min && record.gas < *expect.gas_min)
    differences.push_back("gas: " + group_digits(record.gas) + " is below the minimum " +
                          group_digits(*expect.gas_min));
  if (expect.gas_max && record.gas > *expect.gas_max)
    differences.push_back("gas: " + group_digits(record.gas) + " is above the maximum " +
                          group_digits(*expect.gas_max));
  return differences;
}

// For a repeated step the record handed in is that of the last round. Events are listed whatever
// the outcome.
void print_details(std::ostream& out, const CallRecord& record, const Abbreviator& names) {
  const std::string pad = "        ";
  if (!record.argument.is_null()) out << pad << "argument  " << names.show_value(record.argument) << '\n';
  if (record.ok()) {
    out << pad << "result    " << names.show_value(record.result) << '\n';
  } else {
    out << pad << outcome_label(record.outcome) << "     " << printable(out, record.message) << '\n';
  }
  for (const Json& event : record.events_json()) out << pad << "event     " << event_line(event, names) << '\n';
}

}  // namespace

const std::map<std::string, Json>& builtin_names() {
  // Built once, on the first call, and shared from then on. Callers that add names work on a copy.
  static const std::map<std::string, Json> names = {{"pool", sandbox::to_hex(pool_id())},
                                                    {"hub", sandbox::to_hex(hub_id())},
                                                    {"substrate", sandbox::to_hex(substrate_id())},
                                                    {"entry", sandbox::to_hex(sandbox::entry_contract())}};
  return names;
}

std::map<std::string, Json> session_names(const Session& session) {
  std::map<std::string, Json> names = builtin_names();
  // emplace never replaces an entry, so the order sets the precedence: built-in names, then the
  // session's contracts, then hub names. A hub name "pool" leaves $pool as it was.
  for (const ContractInfo& contract : session.contracts()) names.emplace(contract.name, sandbox::to_hex(contract.id));
  for (const auto& [name, id] : session.hub_names()) names.emplace(name, sandbox::to_hex(id));
  return names;
}

// Accepts the text of a known caller or a $name. The name may stand for a string or for an object:
// {"contract": ID} is unwrapped to its id, while an object with "external" gets a message of its
// own, pointing to the form that works.
bool resolve_caller(const std::string& given, const std::map<std::string, Json>& names, const std::string& where,
                    Caller& out, Problem& problem) {
  Json value = given;
  if (!expand_names(value, names, where, problem)) return false;
  if (value.is_object() && value.size() == 1 && value.contains("contract")) value = value["contract"];
  if (value.is_object() && value.contains("external"))
    return fail(problem, where,
                given +
                    " is an external account: its transactions reach the module through the entry "
                    "contract (\"as\": \"external\")");
  auto caller = value.is_string() ? parse_caller(value.get<std::string>()) : std::nullopt;
  if (!caller)
    return fail(problem, where, "unknown caller \"" + given + "\" (expected " + kCallerChoices + ", or a $name)");
  out = *caller;
  // Set after the assignment above, which would overwrite it. Labels thus show what the scenario
  // wrote, such as "$pool", and not the id behind it.
  out.given = given;
  return true;
}

// Replaces in place, and only strings that are a name as a whole: "$pool" becomes its value, "to
// $pool" and a lone "$" stay. Object keys are left as they are. On failure the parts visited
// earlier have been replaced already.
bool expand_names(Json& value, const std::map<std::string, Json>& names, const std::string& where, Problem& problem) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() < 2 || text[0] != '$') return true;
    auto found = names.find(text.substr(1));
    if (found == names.end()) return fail(problem, where, "unknown name " + text);
    // `text` refers to the string inside `value`, so it must not be used after this assignment.
    // The new value is not searched for names again.
    value = found->second;
    return true;
  }
  if (value.is_object()) {
    for (auto& [key, item] : value.items())
      if (!expand_names(item, names, field_path(where, key), problem)) return false;
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!expand_names(value[i], names, index_path(where, i), problem)) return false;
  }
  return true;
}

bool load_scenario(const std::string& path, Scenario& scenario, Problem& problem) {
  Json json;
  if (!read_json_file(path, json, problem)) return false;
  // Puts the file's path before the place within it: "init" becomes "a.json: init", and an empty
  // place just the path.
  auto located = [&](bool ok) {
    if (!ok) problem.where = path + (problem.where.empty() ? "" : ": " + problem.where);
    return ok;
  };
  // Clears what an earlier load may have left, so it has to come before the first field is set.
  scenario = Scenario{};
  scenario.path = path;
  if (!located(only_keys(json, "", {"description", "names", "contracts", "init", "steps"}, problem))) return false;
  if (json.contains("description") &&
      !located(read_string(json["description"], "description", scenario.description, problem)))
    return false;
  if (json.contains("init")) {
    if (!json["init"].is_boolean())
      return located(fail(problem, "init", "expected true or false, got " + describe(json["init"])));
    scenario.init = json["init"].get<bool>();
  }

  // Grows in a fixed order: built-in names, contracts, then the file's "names". Contracts come
  // before "names" so that those can refer to them and clashes with them are noticed.
  std::map<std::string, Json> names = builtin_names();
  if (json.contains("contracts") && !located(load_contracts(json["contracts"], path, scenario, names, problem)))
    return false;
  if (json.contains("names")) {
    if (!json["names"].is_object())
      return located(fail(problem, "names", "expected an object, got " + describe(json["names"])));
    for (auto [name, value] : json["names"].items()) {
      if (names.count(name))
        return located(fail(problem, field_path("names", name),
                            "clashes with the built-in $" + name + " or a contract's (pick another name)"));
      // Expanded before it is stored, so a value can use names added before it, and stored values
      // need no second pass when they are used.
      if (!located(expand_names(value, names, field_path("names", name), problem))) return false;
      names[name] = value;
      scenario.names.name(name, value);
    }
  }
  if (!json.contains("steps") || !json["steps"].is_array())
    return located(fail(problem, "steps", "expected an array of steps"));
  Json steps = std::move(json["steps"]);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // "as" is set aside during expansion because resolve_caller expands it itself and keeps the
    // original text for labels. An explicit null stays in the step, where load_step refuses it as
    // no string.
    Json as = steps[i].is_object() && steps[i].contains("as") ? steps[i]["as"] : Json();
    if (!as.is_null()) steps[i].erase("as");
    if (!located(expand_names(steps[i], names, index_path("steps", i), problem))) return false;
    if (!as.is_null()) steps[i]["as"] = as;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A fresh Step each time, so that fields one step leaves out do not carry over from the step
    // before.
    Step step;
    if (!located(load_step(steps[i], names, index_path("steps", i), step, problem))) return false;
    scenario.steps.push_back(std::move(step));
  }
  return true;
}

// The pattern has to cover the whole text, so "abc" does not match "abcd" but "abc*" does. An
// empty pattern matches only empty text, and "*" cannot be written as a literal.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: enough for "*" alone.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  // On a mismatch the latest star takes one character more and matching resumes after it. With
  // "a*c" and "abcbc", the star first takes "b" and "c" matches, but text is left over; it then
  // grows to "bcb", and the final "c" ends both.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end match nothing, which is allowed; other leftover characters mean the text
  // was too short.
  return p == pattern.size();
}

// Walks both values together and appends a line for each difference, with the path to it, rather
// than stopping at one. `partial` is passed down, so it applies to nested objects too.
void compare(const Json& expected, const Json& actual, const std::string& path, const Abbreviator& names,
             std::vector<std::string>& differences, bool partial) {
  if (expected.is_string() && expected.get<std::string>() == kAny) return;
  auto differ = [&](const std::string& what) { differences.push_back((path.empty() ? "value" : path) + ": " + what); };
  if (expected.is_object() && actual.is_object()) {
    for (const auto& [key, item] : expected.items()) {
      // Presence is tested before the value, so an expected field of "*" still has to exist.
      if (!actual.contains(key))
        differ("expected a field \"" + key + "\", which is not there");
      else
        compare(item, actual[key], field_path(path, key), names, differences, partial);
    }
    if (partial) return;
    for (const auto& [key, item] : actual.items())
      if (!expected.contains(key)) differ("unexpected field \"" + key + "\": " + names.show(item));
    return;
  }
  if (expected.is_array() && actual.is_array()) {
    if (expected.size() != actual.size())
      differ("expected " + std::to_string(expected.size()) + " items, got " + std::to_string(actual.size()));
    // After a difference in size the common items are compared all the same: 3 expected and 2
    // received gives the size line plus whatever differs in the first two.
    for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i)
      compare(expected[i], actual[i], index_path(path, i), names, differences, partial);
    return;
  }
  if (expected.is_string() && actual.is_string() &&
      glob_match(expected.get_ref<const std::string&>(), actual.get_ref<const std::string&>()))
    return;
  // u64 values may be written as decimal strings.
  if (expected.is_string() && actual.is_number_unsigned() &&
      expected.get<std::string>() == std::to_string(actual.get<std::uint64_t>()))
    return;
  // Reached by unequal plain values and by values of different kinds, such as an object against an
  // array.
  if (expected != actual) differ("expected " + names.show(expected) + ", got " + names.show(actual));
}

// A successful call carries its result and events, a failed one its message instead. record_text
// writes the same fields by hand, so a change to the keys or their order has to be made in both.
Json record_json(const CallRecord& record) {
  Json out = {{"call", record.seq}, {"to", record.contract}, {"export", record.export_name}, {"as", record.caller}};
  put_value(out, "argument", record.argument);
  out["outcome"] = outcome_label(record.outcome);
  if (record.ok()) {
    put_value(out, "result", record.result);
    out["events"] = record.events_json();
  } else {
    out["message"] = record.message;
  }
  out["gas"] = record.gas;
  return out;
}

namespace {

// `,"key":value` as put_value puts it (bytes as "key_hex"); `text` is compact(value) when known.
void append_value(std::string& out, const char* key, const Json& value, const std::string& text) {
  write_literal(out, ",\"");
  out += key;
  if (const std::string* hex = hex_of(value)) {
    write_literal(out, "_hex\":");
    write_string(out, *hex);
  } else {
    write_literal(out, "\":");
    // Reuses the text when the record has it, which saves writing the value out a second time.
    if (text.empty())
      out += compact(value);
    else
      out += text;
  }
}

}  // namespace

// Appends the record's JSON straight to a string instead of building a Json first. `with_call`
// false leaves out the sequence number, the one field that can be omitted.
std::string record_text(const CallRecord& record, bool with_call) {
  // Keys in record_json's order. Export names and outcome labels are lower-case identifiers.
  std::string out;
  out.reserve(512);  // a mutation's answer with its event is some 300 bytes: not grown on the way
  out += '{';
  if (with_call) {
    write_literal(out, "\"call\":");
    write_number(out, static_cast<std::uint64_t>(record.seq));
    out += ',';
  }
  write_literal(out, "\"to\":");
  write_string(out, record.contract);
  write_literal(out, ",\"export\":");
  write_string(out, record.export_name);
  write_literal(out, ",\"as\":");
  write_string(out, record.caller);
  append_value(out, "argument", record.argument, record.argument_text);
  write_literal(out, ",\"outcome\":\"");
  // Goes between literal quotes without escaping, unlike the contract, caller and message, which
  // pass through write_string.
  out += outcome_label(record.outcome);
  out += '"';
  if (record.ok()) {
    append_value(out, "result", record.result, record.result_text);
    write_literal(out, ",\"events\":[");
    for (std::size_t i = 0; i < record.events.size(); ++i) {
      if (i != 0) out += ',';
      const RecordedEvent& event = record.events[i];
      write_source_event(out, event.source, event.from_registry, event.topic, event.payload);
    }
    out += ']';
  } else {
    write_literal(out, ",\"message\":");
    write_string(out, record.message);
  }
  write_literal(out, ",\"gas\":");
  write_number(out, record.gas);
  out += '}';
  return out;
}

namespace {

// Declared ahead because run_scenario calls it and its body comes last.
bool run_steps(Session& session, const Scenario& scenario, const RunOptions& options, std::ostream& out, GasReport* gas,
               RunSummary& summary, std::string& error);

}  // namespace

// True means that the steps could be run, not that they met their expectations; that is in
// summary.passed.
bool run_scenario(Session& session, const Scenario& scenario, const RunOptions& options, std::ostream& out,
                  GasReport* gas, RunSummary& summary, std::string& error) {
  // On a state that no other process can see, the steps are saved in one transaction rather
  // than one each (most of what a step cost); a file's steps are each committed as they run.
  if (!session.throwaway()) return run_steps(session, scenario, options, out, gas, summary, error);
  if (!session.begin_group(error)) return false;
  bool ran = run_steps(session, scenario, options, out, gas, summary, error);
  std::string ignored;
  // end_group stands first so that the group is closed even after a failed run. In that case its
  // own error goes to `ignored`, and the caller sees the one that stopped the run.
  return session.end_group(ran ? error : ignored) && ran;
}

namespace {

// Returns false when the session itself fails, with `error` for the reason. An unknown contract or
// an unmet expectation returns true with summary.passed false and the text in summary.failure;
// later steps are not run.
bool run_steps(Session& session, const Scenario& scenario, const RunOptions& options, std::ostream& out, GasReport* gas,
               RunSummary& summary, std::string& error) {
  summary = RunSummary{};
  session.advise_on_gas("raise it with \"gas_limit\" in the step");
  const Abbreviator& names = scenario.names;
  const std::size_t total = scenario.steps.size();
  // Pads the counter to the width of the total, so that the columns line up: step 3 of 12 prints
  // as " 3/12".
  const int digits = static_cast<int>(std::to_string(total).size());
  Progress progress(scenario.path, options.progress);
  for (std::size_t i = 0; i < total; ++i) {
    const Step& step = scenario.steps[i];
    std::string counter = std::to_string(i + 1);
    counter = std::string(digits - counter.size(), ' ') + counter + "/" + std::to_string(total);
    ++summary.steps;

    if (step.export_name.empty()) {
      // The hub's change is saved on its own; the steps after it group again.
      if (!session.set_hub_name(step.hub_name, step.hub_id, error) ||
          (session.throwaway() && !session.begin_group(error)))
        return false;
      if (!options.quiet) {
        // The lock has to be held in a named variable: it keeps the progress line off the terminal
        // until the scope ends. The output is flushed within that scope, before the line can be
        // drawn again.
        auto quiet = progress.quiet();
        out << counter << "  hub " << printable(out, step.hub_name) << " -> "
            << (step.hub_id ? contract_label(*step.hub_id) : "(removed)") << std::endl;
      }
      continue;
    }

    // Starting at the two extremes lets the first call set both.
    std::uint64_t least = UINT64_MAX, most = 0;
    CallRecord record;
    const std::string failed_at = "FAILED at step " + std::to_string(i + 1) + "/" + std::to_string(total) + " (" +
                                  step.where + "): " + step_label(step);
    // Looked up only now, since the session decides which contracts exist. The step fails like an
    // unmet expectation, before a call is made.
    if (session.find_contract(step.contract) == nullptr) {
      summary.passed = false;
      summary.failure = failed_at + "\n  to: " + session.no_such_contract(step.contract) + "\n";
      return true;
    }
    const CallRequest request{step.contract, step.export_name,    step.entry,
                              step.argument, step.argument_bytes, step.gas_limit};
    TraceRecorder recorder([&](const ContractId& id) { return session.label(id); });
    for (std::uint64_t round = 0; round < step.repeat; ++round) {
      // Skips composing the text when no line is drawn, which counts in steps with many rounds.
      if (progress.shown())
        progress.set("step " + counter +
                     (step.repeat > 1 ? ", call " + group_digits(round + 1) + " of " + group_digits(step.repeat) : ""));
      if (options.trace) session.trace(&recorder);
      bool called = session.call(step.caller, request, record, error);
      // Detached right after the call, also when it failed: the recorder lives only as long as
      // this step, and the session must not keep a pointer to it.
      session.trace(nullptr);
      // A session error, unlike a call that panics or runs out of gas: such a call is recorded and
      // judged below.
      if (!called) return false;
      Json trace = options.trace ? recorder.take() : Json();
      if (options.trace && !trace.empty()) {
        // Adds the argument to the outermost call of the trace when it has a JSON form rather than
        // bare bytes.
        if (hex_of(record.argument) == nullptr) trace[0]["argument"] = record.argument;
        auto quiet = progress.quiet();
        print_trace(trace[0], names, out, 1);
        out.flush();
      }
      ++summary.calls;
      summary.gas += record.gas;
      // Counts failed calls, including those that the step expects to fail.
      summary.aborted += !record.ok();
      least = std::min(least, record.gas);
      most = std::max(most, record.gas);
      if (gas != nullptr) gas->add(gas_key(record.contract, record.export_name), record.gas, !record.ok());
      if (options.keep_records) {
        summary.records.push_back(record_json(record));
        if (options.trace && !trace.empty()) summary.records.back()["trace"] = trace[0];
      }
      // Checked in each round, so a step repeated 100 times may fail at round 40; the remaining
      // rounds are then not made.
      std::vector<std::string> differences = check_call(step, record, names);
      if (!differences.empty()) {
        summary.passed = false;
        std::string text = failed_at;
        if (step.repeat > 1) text += ", round " + std::to_string(round + 1) + " of " + std::to_string(step.repeat);
        text += "\n";
        for (const std::string& difference : differences) text += "  " + difference + "\n";
        text += "  the call: " + names.show(record_json(record)) + "\n";
        summary.failure = text;
        return true;
      }
    }
    // Quiet drops only the line per step; the checks above have been made and their failure is in
    // the summary.
    if (options.quiet) continue;
    auto quiet = progress.quiet();
    std::string name = call_name(step) + (step.repeat > 1 ? " x" + std::to_string(step.repeat) : "");
    // From here on `record` is that of the last round, while the gas column covers all rounds:
    // rounds that cost 900 and 950 show as "900-950".
    std::string outcome = record.ok() ? "ok" : std::string(outcome_label(record.outcome));
    std::string gas_text = least == most ? group_digits(most) : group_digits(least) + "-" + group_digits(most);
    char line[256];
    // snprintf cuts what does not fit into the buffer and still ends the string. The title is
    // written to the stream separately, so its length is not limited by this.
    std::snprintf(line, sizeof line, "%s  %-36s %-9s %-6s gas %9s", counter.c_str(), name.c_str(),
                  printable(out, step.caller.given).c_str(), outcome.c_str(), gas_text.c_str());
    out << line;
    if (!step.title.empty()) out << "  " << printable(out, step.title);
    out << '\n';
    if (options.verbose) print_details(out, record, names);
    out.flush();
  }
  return true;
}

}  // namespace

}  // namespace tarvik::tool
