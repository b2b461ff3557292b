/*
 * Selects rows of the stored call and event logs and returns them as JSON. A `LogFilter` is filled
 * first, by the `set_*` functions or by `filter_from_json`, which report bad values in `problem`;
 * an unset criterion stays empty, null or 0 and is skipped. `select_calls` and `select_events`
 * then load the rows, test the row fields, test decoded events where the filter asks for it, and
 * trim the result last. They return false when reading the store fails.
 */
#include "sandbox/tool/filters.hpp"

#include <charconv>
#include <map>

#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/events.hpp"
#include "sandbox/tool/scenario.hpp"
#include "sandbox/tool/session.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

bool parse_count(std::string_view text, std::int64_t& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be the number, so `5x` fails. `from_chars` accepts a minus sign for a
  // signed type, hence the test for a positive value, which also keeps 0 free to mean an open end.
  // `out` may have been written even when this returns false.
  return error == std::errc() && end == text.data() + text.size() && out > 0;
}

// Keeps the first `limit` and then the last `tail` entries.
void trim(const LogFilter& filter, Json& selected) {
  // The limit applies before the tail: of 25 matches, limit 10 and tail 3 leave the 8th to the
  // 10th. The size tests keep the iterators in range when there are fewer entries than asked for.
  if (filter.limit && selected.size() > *filter.limit)
    selected.erase(selected.begin() + static_cast<std::ptrdiff_t>(*filter.limit), selected.end());
  if (filter.tail && selected.size() > *filter.tail)
    selected.erase(selected.begin(), selected.end() - static_cast<std::ptrdiff_t>(*filter.tail));
}

}  // namespace

// A stored JSON text, or the text itself when it does not parse (an old or damaged entry):
// the output stays JSON either way.
Json parsed_or_text(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json{{"unreadable", text}} : value;
}

bool event_matches(const LogFilter& filter, const Json& event) {
  if (!filter.topic.empty() && event.value("topic", "") != filter.topic) return false;
  // A lifecycle event has `kind` where others have `attribute`, so either may match. A missing key
  // reads as an empty string and fails the criterion.
  if (!filter.attribute.empty() && event.value("attribute", "") != filter.attribute &&
      event.value("kind", "") != filter.attribute)
    return false;
  if (!filter.operator_account.is_null() && !concerns_operator(event, filter.operator_account)) return false;
  if (!filter.provisioner.is_null() && !concerns_provisioner(event, filter.provisioner)) return false;
  return filter.account.is_null() || mentions(event, filter.account);
}

bool call_matches(const LogFilter& filter, const CallRow& row) {
  if (!filter.exports.empty() &&
      std::find(filter.exports.begin(), filter.exports.end(), row.export_name) == filter.exports.end())
    return false;
  // `aborted` acts as a group: it admits whatever is not `ok`. A row with `panic` passes for
  // `aborted` and for `panic`, and fails for `ok`.
  if (filter.outcome == "aborted" ? row.outcome == "ok" : !filter.outcome.empty() && row.outcome != filter.outcome)
    return false;
  if (!filter.caller.empty() && row.caller != filter.caller) return false;
  if (!filter.contract.empty() && row.contract != filter.contract) return false;
  return (filter.from == 0 || row.seq >= filter.from) && (filter.to == 0 || row.seq <= filter.to);
}

bool event_criteria(const LogFilter& filter) {
  return !filter.topic.empty() || !filter.attribute.empty() || !filter.account.is_null() ||
         !filter.operator_account.is_null() || !filter.provisioner.is_null();
}

bool names_in_argument(const LogFilter& filter) {
  return filter.topic.empty() && filter.attribute.empty() && filter.operator_account.is_null() &&
         filter.provisioner.is_null() && !filter.account.is_null();
}

Json call_entry(const CallRow& row) {
  Json entry = {{"call", row.seq}, {"to", row.contract}, {"export", row.export_name}, {"as", row.caller}};
  put_value(entry, "argument", parsed_or_text(row.argument));
  entry["outcome"] = row.outcome;
  // `row.result` is read as JSON for a successful call and as a plain message otherwise, so it is
  // parsed in the first case alone.
  if (row.outcome == "ok")
    put_value(entry, "result", parsed_or_text(row.result));
  else
    entry["message"] = row.result;
  entry["gas"] = row.gas;
  return entry;
}

namespace {

ContractId source_of(const EventRow& row) {
  ContractId source{};
  // Copied when the length is exact, since `ContractId` has a fixed size; any other length leaves
  // the zero-filled id.
  if (row.source.size() == source.size()) std::copy(row.source.begin(), row.source.end(), source.begin());
  return source;
}

}  // namespace

std::string source_label(const EventRow& row, const std::map<Id, std::string>& names) {
  const auto named = names.find(row.source);
  return named != names.end() ? named->second : contract_label(source_of(row));
}

Json row_event(const EventRow& row, const std::map<Id, std::string>& names) {
  // The registry is recognised by its id, not by its label, so a contract's name in the state has
  // no influence on whether the payload is decoded.
  return source_event(source_label(row, names), source_of(row) == substrate_id(), row.topic, row.payload);
}

Json event_entry(const EventRow& row, const Json& decoded) {
  Json entry = {{"event", row.seq}, {"call", row.call}, {"source", contract_label(source_of(row))}};
  // `update` overwrites keys that exist, so the `source` of an event from `row_event`, which
  // prefers the state's name, replaces the label set above.
  entry.update(decoded);
  return entry;
}

bool mentions(const Json& value, const Json& needle) {
  if (value == needle) return true;
  // Iterating an object yields its member values, so keys are not compared. Equality is
  // structural: an account given as an object matches a whole sub-object.
  if (value.is_object() || value.is_array())
    for (const Json& item : value)
      if (mentions(item, needle)) return true;
  return false;
}

bool set_calls_range(const std::string& text, const std::string& where, LogFilter& filter, Problem& problem) {
  auto dots = text.find("..");
  std::string first = dots == std::string::npos ? text : text.substr(0, dots);
  std::string last = dots == std::string::npos ? text : text.substr(dots + 2);
  // A single number serves as both ends: `7` gives from 7 and to 7. `5..` leaves `to` untouched
  // and `..9` leaves `from` untouched, while `..` and empty text are refused. In `5..9..12` the
  // second part is `9..12`, which `parse_count` rejects.
  bool ok = (first.empty() || parse_count(first, filter.from)) && (last.empty() || parse_count(last, filter.to)) &&
            !(first.empty() && last.empty());
  if (ok && filter.to != 0 && filter.from > filter.to) ok = false;
  return ok ||
         fail(problem, where,
              "expected a call number or a range such as 5..9, 5.. or ..9 (numbers from 1), got \"" + text + "\"");
}

bool set_account(const std::string& text, const std::string& where, LogFilter& filter, Problem& problem) {
  // A bare id or provisioner key reads as itself; anything else is an Account's JSON.
  Json given = text;
  // Text is parsed as JSON when it opens like an object or a quoted string; a bare key has no
  // quotes and is kept as a string.
  if (!text.empty() && (text.front() == '{' || text.front() == '"') && !parse_json(text, where, given, problem))
    return false;
  if (!expand_names(given, builtin_names(), where, problem)) return false;
  if (given.is_string()) {
    const std::string hex = given;
    // A string of 64 characters is taken for a contract id in hex (32 bytes) and any other length
    // for a provisioner. Decoding and encoding again gives the form that decoded events use, which
    // `mentions` needs because it compares whole values.
    if (hex.size() == 64) {
      Account account;
      if (!decode(Json{{"contract", hex}}, where, account, problem)) return false;
      filter.account = encode(account);
      return true;
    }
    Provisioner provisioner;
    if (!decode(given, where, provisioner, problem)) return false;
    filter.account = encode(provisioner);
    return true;
  }
  Account account;
  if (!decode(given, where, account, problem)) return false;
  filter.account = encode(account);
  return true;
}

bool set_outcome(const std::string& text, const std::string& where, LogFilter& filter, Problem& problem) {
  for (const char* known : {"ok", "panic", "out_of_gas", "does_not_exist", "aborted"})
    if (text == known) {
      filter.outcome = text;
      return true;
    }
  return fail(problem, where,
              "unknown outcome \"" + text + "\" (expected ok, panic, out_of_gas, does_not_exist or aborted)");
}

bool set_topic(const std::string& text, const std::string& where, bool registry, const std::string& other,
               LogFilter& filter, Problem& problem) {
  const std::vector<std::string> topics(std::begin(topic::all), std::end(topic::all));
  if (registry && std::find(topics.begin(), topics.end(), text) == topics.end())
    return fail(problem, where,
                "unknown topic \"" + text + "\"" + did_you_mean(text, topics) + " (the registry's topics are " +
                    some_of(topics, topics.size()) + "; " + other + " names another contract)");
  filter.topic = text;
  return true;
}

bool set_count(const std::string& text, const std::string& where, std::optional<std::size_t>& out, Problem& problem) {
  std::uint64_t count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // A minus sign does not parse into an unsigned type, so `-1` is refused. The comparison with
  // `SIZE_MAX` matters where `size_t` is narrower than 64 bits. `out` is assigned on success
  // alone.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count > SIZE_MAX)
    return fail(problem, where, "expected a count (0 or more), got " + text);
  out = static_cast<std::size_t>(count);
  return true;
}

bool filter_from_json(const Json& json, const std::string& where, LogFilter& filter, Problem& problem) {
  // Null stands for no filter. On a later failure the criteria read so far remain in `filter`.
  if (json.is_null()) return true;
  if (!json.is_object()) return fail(problem, where, "expected an object of filters, got " + describe(json));
  for (const auto& [key, value] : json.items()) {
    const std::string at = field_path(where, key);
    auto text = [&](std::string& out) {
      if (!value.is_string()) return fail(problem, at, "expected a string, got " + describe(value));
      out = value.get<std::string>();
      return true;
    };
    auto count = [&](std::optional<std::size_t>& out) {
      if (!value.is_number_unsigned()) return fail(problem, at, "expected a count, got " + describe(value));
      out = value.get<std::size_t>();
      return true;
    };
    std::string given;
    bool ok;
    if (key == "export") {
      ok = value.is_string() ? text(given) && (filter.exports.push_back(given), true)
                             : fail(problem, at, "expected an export's name, got " + describe(value));
    } else if (key == "outcome") {
      ok = text(given) && set_outcome(given, at, filter, problem);
    } else if (key == "as") {
      ok = text(filter.caller);
    } else if (key == "to") {
      ok = text(filter.contract);
    } else if (key == "source") {
      ok = text(filter.source);
    } else if (key == "topic") {
      ok = text(filter.topic);
    } else if (key == "attribute") {
      ok = text(filter.attribute);
    } else if (key == "account") {
      // Other JSON goes back to text, so `set_account` handles the command line and batch requests
      // alike; an object's dump opens with a brace and is parsed there again.
      ok = set_account(value.is_string() ? value.get<std::string>() : value.dump(), at, filter, problem);
    } else if (key == "calls") {
      ok = value.is_number_unsigned() ? set_calls_range(std::to_string(value.get<std::uint64_t>()), at, filter, problem)
                                      : text(given) && set_calls_range(given, at, filter, problem);
    } else if (key == "limit") {
      ok = count(filter.limit);
    } else if (key == "tail") {
      ok = count(filter.tail);
    } else {
      ok = fail(problem, at,
                "unknown filter (expected export, to, source, outcome, as, topic, attribute, account, calls, limit, "
                "tail)");
    }
    if (!ok) return false;
  }
  // Checked once "to" and "source" are read, whichever came first.
  if (!filter.topic.empty()) {
    const bool registry = (filter.contract.empty() || filter.contract == kRegistryName) &&
                          (filter.source.empty() || filter.source == kRegistryName);
    const std::string topic = filter.topic;
    return set_topic(topic, field_path(where, "topic"), registry, "\"to\" or \"source\"", filter, problem);
  }
  return true;
}

bool select_calls(Store& store, const LogFilter& filter, Json& out, std::size_t& total) {
  std::vector<CallRow> rows;
  if (!store.calls(rows)) return false;
  std::map<std::int64_t, std::vector<Json>> events_of;
  if (event_criteria(filter)) {
    std::vector<EventRow> events;
    std::map<Id, std::string> names;
    if (!store.events(events) || !store.contract_names(names)) return false;
    for (const EventRow& row : events) events_of[row.call].push_back(row_event(row, names));
  }
  // The total counts stored rows before any filtering, unlike the size of `out`.
  total = rows.size();
  out = Json::array();
  for (const CallRow& row : rows) {
    if (!call_matches(filter, row)) continue;
    Json entry = call_entry(row);
    if (event_criteria(filter)) {
      const std::vector<Json>& events = events_of[row.seq];
      // A single event has to meet the criteria together; two events that meet half each do not
      // select the call.
      bool any = std::any_of(events.begin(), events.end(), [&](const Json& e) { return event_matches(filter, e); });
      // An account alone also finds the calls that name it in their argument (aborted ones too).
      bool named = names_in_argument(filter) && mentions(entry["argument"], filter.account);
      if (!any && !named) continue;
    }
    out.push_back(std::move(entry));
  }
  trim(filter, out);
  return true;
}

bool select_events(Store& store, const LogFilter& filter, Json& out, std::size_t& total) {
  std::vector<EventRow> rows;
  std::vector<CallRow> calls;
  std::map<Id, std::string> names;
  if (!store.events(rows) || !store.contract_names(names)) return false;
  // Call rows are loaded for criteria that need them. A call range is not among these, because the
  // event row carries its call number.
  const bool by_call =
      !filter.exports.empty() || !filter.outcome.empty() || !filter.caller.empty() || !filter.contract.empty();
  std::map<std::int64_t, const CallRow*> call_of;
  if (by_call) {
    if (!store.calls(calls)) return false;
    // The map points into `calls`, which must not change from here on.
    for (const CallRow& call : calls) call_of[call.seq] = &call;
  }
  total = rows.size();
  out = Json::array();
  for (const EventRow& row : rows) {
    if ((filter.from != 0 && row.call < filter.from) || (filter.to != 0 && row.call > filter.to)) continue;
    if (by_call) {
      auto found = call_of.find(row.call);
      if (found == call_of.end() || !call_matches(filter, *found->second)) continue;
    }
    // Tests on the row's own fields and label come before `row_event`, which saves decoding
    // payloads that are dropped anyway.
    if (!filter.topic.empty() && row.topic != filter.topic) continue;
    const std::string label = source_label(row, names);
    if (!filter.source.empty() && label != filter.source) continue;
    Json event = row_event(row, names);
    if (!event_matches(filter, event)) continue;
    out.push_back(event_entry(row, event));
  }
  trim(filter, out);
  return true;
}

}  // namespace tarvik::tool
