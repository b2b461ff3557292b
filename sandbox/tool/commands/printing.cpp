/*
 * Formats answers for standard output, as one JSON document or as text for people. Printing JSON
 * also sets a process-wide flag, which error handling can query before it adds a document of its
 * own. The text side builds contract tables and call records, with digits grouped and long export
 * lists cut.
 */
#include "sandbox/tool/commands/printing.hpp"

#include <iostream>

#include "sandbox/tool/events.hpp"

namespace tarvik::tool {

namespace {
// Nothing here resets it: once an answer is out, it stays out for the life of the process.
bool answered = false;
}  // namespace

void print_json(const Json& value) {
  // The `replace` handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw instead of printing an answer.
  std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  answered = true;
}
bool json_answered() { return answered; }
void mark_json_answered() { answered = true; }

namespace {

// A null, negative or non-numeric size shows as "-" instead of throwing in `get`.
std::string size_text(const Json& value) {
  return value.is_number_unsigned() ? group_digits(value.get<std::uint64_t>()) : "-";
}

// Export names up to about `width` characters, then how many there are.
std::string exports_text(const Json& exports, std::size_t width = 30) {
  // The first name is taken whatever its length. After 12 characters, a name of 16 still fits (12
  // + 16 + 2 = 30), while one of 17 ends the list. The number appended counts all the exports, not
  // those left out.
  std::string out;
  std::size_t shown = 0;
  for (const Json& name : exports) {
    const std::string text = name.get<std::string>();
    if (!out.empty() && out.size() + text.size() + 2 > width) break;
    out += (out.empty() ? "" : ", ") + text;
    ++shown;
  }
  if (shown < exports.size()) out += ", ... (" + std::to_string(exports.size()) + ")";
  return exports.empty() ? "-" : out;
}

}  // namespace

void print_contracts(const Json& contracts, std::ostream& out, const std::string& indent) {
  Table table({"contract", "id", "kind", "sha256", "bytes", "memory", "exports"},
              {false, false, false, false, true, true, false});
  for (const Json& contract : contracts) {
    // The hash may be absent as a string, which gives "-"; otherwise its first 8 characters
    // identify the module.
    const Json& sha = contract["sha256"];
    table.add({contract["name"], contract["id"], contract["kind"],
               sha.is_string() ? sha.get<std::string>().substr(0, 8) + "\u2026" : "-", size_text(contract["bytes"]),
               size_text(contract["memory_bytes"]), exports_text(contract["exports"])});
  }
  table.print(out, indent);
}

void print_call(const CallRecord& record, const Abbreviator& names, const Session& session, const std::string& path) {
  const bool registry = record.contract == kRegistryName;
  std::cout << (registry ? "" : record.contract + ".") << record.export_name << " as "
            << printable(std::cout, record.caller) << ": " << outcome_label(record.outcome) << '\n';
  // A null argument gets no line at all, whereas a result is printed for each call that ended ok.
  if (!record.argument.is_null()) std::cout << "  argument  " << names.show_value(record.argument) << '\n';
  if (record.ok())
    std::cout << "  result    " << names.show_value(record.result) << '\n';
  else
    std::cout << "  message   " << printable(std::cout, record.message) << '\n';
  // A call of another contract may cause events of several: each names its source.
  for (const Json& event : record.events_json())
    std::cout << "  event     " << (registry ? "" : printable(std::cout, event.value("source", "?")) + "  ")
              << event_line(event, names) << '\n';
  std::cout << "  gas       " << group_digits(record.gas) << '\n';
  // `path` matters only here: a session that can't write has saved nothing, so no call number is
  // claimed.
  if (session.writable()) std::cout << "  saved     call #" << record.seq << " in " << path << '\n';
}

}  // namespace tarvik::tool
