// Text output for people: short forms of long values and aligned tables. (`--json` output
// never goes through here: machines get every value whole.)
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

// Shows JSON values compactly: values that have a name (a scenario's "$alice", the session's
// "$pool") by that name, other hex strings of more than 16 digits as "0a1b2c3d…7e8f", lists of
// more than five items as their first three and "… and 335 more".
class Abbreviator {
 public:
  Abbreviator();  // knows $pool, $hub, $substrate and $entry
  void name(const std::string& name, const Json& value);
  std::string show(const Json& value) const;
  // The same, but bytes in hex form ({"hex": ..}) as 0x and their digits, whole.
  std::string show_value(const Json& value) const;
  Json shorten(const Json& value) const;

 private:
  std::map<std::string, std::string> names_;  // compact JSON -> "$name"
};

// What people read on a terminal cannot be steered by what it shows: a module's message, a name
// from a state or a scenario's title may hold ESC, NUL or a newline. On a terminal such text is
// shown with its control characters (C0, DEL and C1) and the bytes that are not UTF-8 escaped
// (\n, \t, \x1b ...); a pipe or a file, the state and every JSON output keep the bytes exact.
std::string escaped(std::string_view text);
// Where the first byte of `text` lies that is not part of a UTF-8 sequence, if one does.
std::optional<std::size_t> first_non_utf8(std::string_view text);
// Whether `out` is standard output or standard error and that is a terminal.
bool is_terminal(const std::ostream& out);
// `text` as it may be written to `out`: escaped on a terminal, as it is anywhere else.
std::string printable(const std::ostream& out, std::string_view text);
// On a terminal, everything written to standard output and standard error passes a filter that
// escapes the control characters other than newline and tab: whatever text a command did not
// pass through `printable` still cannot steer the terminal. Called once, first thing in main.
void guard_terminal_output();

std::string event_line(const Json& event, const Abbreviator& abbreviator);
std::string group_digits(std::uint64_t value);  // 1234567 -> "1,234,567"
// The first `shown` items, comma-separated, and how many more there are: "a, b, c and 35 more".
std::string some_of(const std::vector<std::string>& items, std::size_t shown);

// A number as people write it: at most three decimals, no trailing zeros (20 -> "20", 2.5 -> "2.5").
std::string decimal_text(double value);

// " (did you mean \"x\"?)" naming the known word closest to `given`, or "" when none is close.
std::string did_you_mean(std::string_view given, const std::vector<std::string>& known);

// Columns padded to their widest cell; `right` marks right-aligned columns.
class Table {
 public:
  explicit Table(std::vector<std::string> header, std::vector<bool> right = {});
  void add(std::vector<std::string> row);
  void print(std::ostream& out, const std::string& indent = "") const;

 private:
  std::vector<std::string> header_;
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace tarvik::tool
