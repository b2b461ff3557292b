// What the explorer looks up in a state's logs without reading them whole: an index of the
// call log and the event log in a private SQLite database of its own on disk (SQLite deletes it
// when it is closed), built once and then brought up to date with what each commit added. The
// state itself is only read.
//
// Besides the filters' criteria per call and per event, it replays the registry's changes from
// the events: which operators are registered, which provisioners each one holds in its list
// order (swap-removal included), and the liquidations. The module's own queries can list none
// of these once they pass its 64 KiB result buffer; whatever the explorer shows from here it
// confirms with the module's queries row by row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sandbox/tool/filters.hpp"
#include "sandbox/tool/statement.hpp"
#include "sandbox/tool/store.hpp"

struct sqlite3;

namespace tarvik::explorer {

using tool::Json;
using tool::LogFilter;
using tool::Store;

// One page of a selection: the numbers of its rows (calls, events) and how many there are.
struct Page {
  std::vector<std::int64_t> rows;
  std::size_t total = 0;
};

struct PageRequest {
  std::size_t offset = 0, limit = 50;
  bool newest_first = false;
};

struct IndexedOperator {
  Json account;
  std::int64_t provisioners = 0;
  std::int64_t registered_by = 0;  // the call that registered it
};

struct IndexedProvisioner {
  std::string key;  // 386 hex digits
  Json operator_account;
  std::int64_t position = 0;  // in its operator's list
  std::optional<std::uint64_t> liquidation;
};

struct IndexCounts {
  std::int64_t calls = 0, aborted_calls = 0, events = 0, operators = 0, provisioners = 0, liquidations = 0;
};

class LogIndex {
 public:
  static std::unique_ptr<LogIndex> create(std::string& error);
  ~LogIndex();

  // Reads what the store's logs gained since the last update, or everything again when they
  // were replaced under it (a snapshot restore, a load). `progress` hears (done, total) of
  // long readings.
  bool update(Store& store, std::string& error,
              const std::function<void(std::int64_t, std::int64_t)>& progress = nullptr);

  // The calls / events that pass `filter` (with the tool's meaning of each criterion, --limit
  // and --tail included), a page of them.
  bool select_calls(const LogFilter& filter, const PageRequest& request, Page& out);
  bool select_events(const LogFilter& filter, const PageRequest& request, Page& out);

  IndexCounts counts();  // as the last update left them
  // The events of one call, by number.
  bool events_of_call(std::int64_t call, std::vector<std::int64_t>& out);
  // Every call's export, whether it succeeded, and its gas, in call order.
  bool each_call_gas(const std::function<void(const std::string&, bool, std::uint64_t)>& each);
  // How often the logs were read anew from the start (they were replaced), and the last event read.
  std::int64_t rebuilds() const { return rebuilds_; }
  std::int64_t last_event() const { return last_event_; }
  // The operators that events after `event` are about (their subject).
  std::vector<Json> operators_with_events_after(std::int64_t event);
  // The registered operators in the order they were registered.
  std::vector<IndexedOperator> operators();
  std::optional<IndexedOperator> find_operator(const Json& account);
  // An operator's provisioners in its list order, a page of them.
  std::vector<IndexedProvisioner> provisioners_of(const Json& account, std::size_t offset, std::size_t limit);
  // Assigned provisioners whose key starts with `hex_prefix` (any number of hex digits), in key
  // order; `total` gets how many there are.
  std::vector<IndexedProvisioner> provisioners_by_prefix(const std::string& hex_prefix, std::size_t offset,
                                                         std::size_t limit, std::size_t& total);
  std::optional<std::uint64_t> liquidation_of(const std::string& key);

  const std::string& error() const { return error_; }

 private:
  LogIndex() = default;
  bool exec(const char* sql);
  bool failed(const char* what);
  tool::Statement cached(const char* sql);
  bool rebuild();
  void count();
  bool add_call(const tool::CallRow& row);
  bool add_event(const tool::EventRow& row);
  bool replay(std::int64_t event, const Json& decoded);
  std::optional<std::int64_t> word(const std::string& value);  // the number of a compact JSON value
  std::optional<std::int64_t> known_word(const std::string& value);
  std::vector<IndexedProvisioner> read_provisioners(const char* sql, const std::vector<std::string>& binds,
                                                    std::size_t offset, std::size_t limit);

  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;  // by the text of the statement
  std::string error_;
  IndexCounts counts_;
  std::int64_t rebuilds_ = 0;
  std::int64_t last_call_ = 0, last_event_ = 0;
  std::string last_call_text_, last_event_text_;  // what those rows held, to notice a replaced log
};

}  // namespace tarvik::explorer
