/*
 * Keeps a private SQLite index of a state's call and event logs, so that filters, pages and counts
 * are answered without reading those logs again. An update reads the rows added since the last
 * one, stores them, and replays the events in order to derive the present operators, assignments
 * and liquidations. Accounts and provisioners that rows mention are interned in the words table
 * and linked by number, so indexed values and filter values must both be spelled by compact to
 * meet. The select methods turn a filter into SQL conditions, and page_of runs them and returns
 * sequence numbers, not rows. The tables exist only after create, and they stay empty until update
 * has run.
 */
#include "sandbox/explorer/log_index.hpp"

#include <sqlite3.h>

#include <set>
#include <tuple>
#include <variant>

#include "sandbox/tool/events.hpp"
#include "sandbox/tool/filters.hpp"
#include "sandbox/tool/statement.hpp"

namespace tarvik::explorer {
namespace {

using tool::compact;
using tool::Statement;

// The link tables hold pairs of a word number and a row's seq, with the word first in the key, so
// a filter on one value reads one contiguous range. A provisioner is the primary key of
// assignments, so it has at most one operator at a time. The position in assignments counts from 0
// within an operator's list, and operators.provisioners must equal the length of that list. The
// negative cache size is in KiB, which makes it 4 MiB.
constexpr char kSchema[] = R"sql(
PRAGMA cache_size = -4096;
CREATE TABLE calls(seq INTEGER PRIMARY KEY, export TEXT NOT NULL, caller TEXT NOT NULL, outcome TEXT NOT NULL,
                   gas INTEGER NOT NULL);
CREATE INDEX calls_by_export ON calls(export, outcome, seq);
CREATE INDEX calls_by_outcome ON calls(outcome, seq);
CREATE TABLE words(n INTEGER PRIMARY KEY, value TEXT NOT NULL UNIQUE);
CREATE TABLE call_names(word INTEGER NOT NULL, call INTEGER NOT NULL, PRIMARY KEY(word, call)) WITHOUT ROWID;
CREATE TABLE events(seq INTEGER PRIMARY KEY, call INTEGER NOT NULL, topic TEXT NOT NULL, attribute TEXT NOT NULL,
                    subject INTEGER);
CREATE INDEX events_by_call ON events(call);
CREATE INDEX events_by_topic ON events(topic, seq);
CREATE INDEX events_by_subject ON events(subject, seq);
CREATE TABLE event_mentions(word INTEGER NOT NULL, event INTEGER NOT NULL, PRIMARY KEY(word, event)) WITHOUT ROWID;
CREATE TABLE event_provisioners(word INTEGER NOT NULL, event INTEGER NOT NULL, PRIMARY KEY(word, event))
  WITHOUT ROWID;
CREATE TABLE operators(word INTEGER PRIMARY KEY, since INTEGER NOT NULL, registered_by INTEGER NOT NULL,
                       provisioners INTEGER NOT NULL);
CREATE INDEX operators_by_age ON operators(since);
CREATE TABLE assignments(provisioner BLOB PRIMARY KEY, operator INTEGER NOT NULL, position INTEGER NOT NULL);
CREATE INDEX assignments_by_list ON assignments(operator, position);
CREATE TABLE liquidations(provisioner BLOB PRIMARY KEY, height INTEGER NOT NULL);
)sql";

// This is the width of a window of seq numbers, and a window without rows ends the reading, so the
// logs' numbering must not have gaps that wide.
constexpr std::int64_t kBatch = 2000;  // log rows read from the state at a time
constexpr std::size_t kProvisionerHex = 386;

using Bind = std::variant<std::int64_t, std::string>;

// A statement assembled from optional clauses, with its values in order.
struct Query {
  explicit Query(std::string text, std::vector<Bind> values = {}) : sql(std::move(text)), binds(std::move(values)) {}
  std::string sql;
  std::vector<Bind> binds;
  // The clause must hold one ? for each value, in the same order, because bind_to matches them by
  // position alone. Clauses bring their own leading space and AND.
  void add(const std::string& clause, std::vector<Bind> values = {}) {
    sql += clause;
    binds.insert(binds.end(), values.begin(), values.end());
  }
  void bind_to(Statement& statement) const {
    for (std::size_t i = 0; i < binds.size(); ++i) {
      // SQLite numbers parameters from 1, the vector from 0.
      const int at = static_cast<int>(i + 1);
      if (const auto* number = std::get_if<std::int64_t>(&binds[i]))
        statement.bind(at, *number);
      else
        statement.bind(at, std::get<std::string>(binds[i]));
    }
  }
};

// Every value in `value` that a filter's account or provisioner can equal: one-member objects
// naming a contract or an external account, and strings as long as a provisioner's hex.
void collect_mentions(const Json& value, std::set<std::string>& out) {
  // An object that matches is still descended into below, so a long key nested inside it is
  // collected too. The set keeps a value repeated within one row from being linked twice.
  if (value.is_object() && value.size() == 1 && (value.contains("contract") || value.contains("external")))
    out.insert(compact(value));
  if (value.is_string() && value.get_ref<const std::string&>().size() == kProvisionerHex) out.insert(compact(value));
  // Iterating an object visits its member values and not their names, so a key used as a member
  // name is not collected.
  if (value.is_structured())
    for (const Json& item : value) collect_mentions(item, out);
}

// The provisioners an event concerns, as `concerns_provisioner` sees them.
std::set<std::string> concerned_provisioners(const Json& event) {
  // A provisioner can stand in three places: the event's own member, the value of a change to an
  // operator's provisioners list, and the list inside info. One that stands in several gives a
  // single entry.
  std::set<std::string> out;
  if (event.contains("provisioner")) out.insert(compact(event["provisioner"]));
  if (event.value("attribute", "") == attribute::provisioners && event.contains("change") &&
      event["change"].is_object() && event["change"].contains("value"))
    out.insert(compact(event["change"]["value"]));
  if (event.contains("info") && event["info"].is_object() && event["info"].contains("provisioners") &&
      event["info"]["provisioners"].is_array())
    for (const Json& p : event["info"]["provisioners"]) out.insert(compact(p));
  return out;
}

// 386 hex digits as the 193 bytes they spell; empty when they are not that.
Bytes key_bytes(const std::string& hex) {
  Bytes out(kProvisionerHex / 2);
  tool::Problem ignored;
  return tool::decode_hex(Json(hex), "", out.data(), out.size(), ignored) ? out : Bytes();
}

// What update remembers of the last call read, to recognise the same log later. Any field that
// differs changes the text, so a replaced log whose last call has the same number but another
// argument is noticed.
std::string call_text(const tool::CallRow& row) {
  return std::to_string(row.seq) + '\n' + row.export_name + '\n' + row.caller + '\n' + row.outcome + '\n' +
         std::to_string(row.gas) + '\n' + row.argument + '\n' + row.result;
}

// As call_text does for calls, but the payload enters only by its size and checksum, which keeps
// the remembered text short however large the event is.
std::string event_text(const tool::EventRow& row) {
  return std::to_string(row.seq) + '\n' + std::to_string(row.call) + '\n' + row.topic + '\n' +
         std::to_string(row.payload.size()) + '\n' +
         std::to_string(tool::checksum(row.payload.data(), row.payload.size()));
}

// Rows [first, last) of a selection of `count` rows after --limit and --tail.
void trimmed_window(const LogFilter& filter, std::size_t count, std::size_t& first, std::size_t& last) {
  // The limit cuts first and the tail then takes the end of what is left. With 100 rows, limit 30
  // and tail 10, last is 30 and first is 20, so rows 20 to 29 remain. A tail no smaller than last
  // keeps everything from row 0.
  last = filter.limit ? std::min(count, *filter.limit) : count;
  first = filter.tail && last > *filter.tail ? last - *filter.tail : 0;
}

}  // namespace

std::unique_ptr<LogIndex> LogIndex::create(std::string& error) {
  std::unique_ptr<LogIndex> index(new LogIndex());
  // An empty name: a private database in a temporary file, deleted on close (its pages stay
  // in a small cache, so memory does not grow with the logs).
  if (sqlite3_open_v2("", &index->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      !index->exec(kSchema)) {
    // Returning here destroys the index, and its destructor closes the handle, which SQLite asks
    // for even after an open that failed.
    error = "cannot make the explorer's index: " + index->error_;
    return nullptr;
  }
  return index;
}

LogIndex::~LogIndex() {
  // Statements go before the connection: sqlite3_close refuses to close while prepared statements
  // are left, and the connection would leak.
  for (const auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

// Indexing a log of 100 000 calls runs each of these a few hundred thousand times: prepared once.
Statement LogIndex::cached(const char* sql) {
  // The handle belongs to statements_ until the destructor finalizes it. Asking again for the same
  // text gives the same handle, so a loop over a cached statement must not reach code that uses
  // that statement again before the loop ends. After a failed prepare the entry stays null and the
  // next call tries again.
  sqlite3_stmt*& statement = statements_[sql];
  if (statement == nullptr) sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
  return Statement(statement);
}

bool LogIndex::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  // The message is copied before it is freed, and sqlite3_free accepts null when there was none.
  error_ = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

// Always returns false, so that callers can write it as their return value or after ||. It must
// run before another call on the connection, because sqlite3_errmsg describes the latest one.
bool LogIndex::failed(const char* what) {
  error_ = std::string("the explorer's index: ") + what + ": " + sqlite3_errmsg(db_);
  return false;
}

// Empties the tables and starts again from row 1. It has to run inside update's transaction, so
// that a later failure brings the old rows back. The rebuild count is not taken back by such a
// failure. Words are deleted too and numbered anew, so a word number must not be kept across
// updates.
bool LogIndex::rebuild() {
  ++rebuilds_;
  last_call_ = last_event_ = 0;
  last_call_text_.clear();
  last_event_text_.clear();
  return exec(
      "DELETE FROM calls; DELETE FROM words; DELETE FROM call_names; DELETE FROM events; DELETE FROM event_mentions; "
      "DELETE FROM event_provisioners; DELETE FROM operators; DELETE FROM assignments; DELETE FROM liquidations;");
}

// Looks up without inserting, which is what filters need: a query for an unknown account must not
// add a word, since queries run outside update's transaction.
std::optional<std::int64_t> LogIndex::known_word(const std::string& value) {
  Statement select = cached("SELECT n FROM words WHERE value = ?");
  if (select.bind(1, value).step() == SQLITE_ROW) return select.integer(0);
  return std::nullopt;
}

std::optional<std::int64_t> LogIndex::word(const std::string& value) {
  if (auto known = known_word(value)) return known;
  Statement insert = cached("INSERT INTO words(value) VALUES(?)");
  if (!insert.bind(1, value).run()) {
    failed("saving a word");
    return std::nullopt;
  }
  // The column n is an INTEGER PRIMARY KEY and therefore the rowid itself, so the last inserted
  // rowid is the new word's number.
  return sqlite3_last_insert_rowid(db_);
}

// Brings the index up to the present logs: checks that the last rows read are still there, then
// adds the newer ones in one transaction. Once begin_read has succeeded, each way out has to call
// end_read.
bool LogIndex::update(Store& store, std::string& error,
                      const std::function<void(std::int64_t, std::int64_t)>& progress) {
  // A failed update leaves the index as the last one that succeeded.
  const auto before = std::make_tuple(last_call_, last_event_, last_call_text_, last_event_text_);
  // The message is copied first, because what may refer to error_, which the ROLLBACK can
  // overwrite. Before BEGIN there is nothing to roll back; that ROLLBACK fails and its result is
  // ignored.
  auto fail = [&](const std::string& what) {
    error = what;
    exec("ROLLBACK");
    std::tie(last_call_, last_event_, last_call_text_, last_event_text_) = before;
    return false;
  };
  if (!store.begin_read()) return fail(store.error());
  // A log that no longer holds the last rows read was replaced: read it all again.
  std::vector<tool::CallRow> calls;
  std::vector<tool::EventRow> events;
  bool same = true;
  // Zero means nothing was read yet, so there is nothing to compare. Otherwise only the last row
  // is compared, which takes it that a log either grows at its end or is replaced as a whole. With
  // last_call_ at 500, the range 500 to 500 must give one row with the remembered text.
  if (last_call_ != 0) {
    if (!store.calls(calls, last_call_, last_call_)) return store.end_read(), fail(store.error());
    same = calls.size() == 1 && call_text(calls[0]) == last_call_text_;
  }
  if (same && last_event_ != 0) {
    if (!store.events(events, last_event_, last_event_)) return store.end_read(), fail(store.error());
    same = events.size() == 1 && event_text(events[0]) == last_event_text_;
  }
  auto call_count = store.call_count();
  auto event_count = store.event_count();
  if (!call_count || !event_count) return store.end_read(), fail(store.error());
  if (!exec("BEGIN")) return store.end_read(), fail(error_);
  // Comes after BEGIN so that the deletes can be rolled back together with the inserts that
  // follow.
  if (!same && !rebuild()) return store.end_read(), fail(error_);
  const std::int64_t total = *call_count + *event_count;
  std::int64_t done = 0;
  // New rows a batch at a time, so that memory does not grow with the logs.
  auto read_new = [&](auto& rows, auto fetch, auto add, std::int64_t& last, std::string& last_text, auto text_of) {
    for (;;) {
      // With 4500 calls and last at 0 the windows are 1 to 2000, 2001 to 4000 and 4001 to 6000.
      // The third gives 500 rows and sets last to 4500, and the window from 4501 is empty and ends
      // the loop.
      if (!fetch(rows, last + 1, last + kBatch)) return fail(store.error());
      if (rows.empty()) return true;
      for (const auto& row : rows)
        if (!add(row)) return fail(error_);
      last = rows.back().seq;
      last_text = text_of(rows.back());
      done += static_cast<std::int64_t>(rows.size());
      if (progress) progress(done, total);
    }
  };
  // Calls first: events are replayed in their order, and an event's call is indexed before it.
  const bool read =
      read_new(
          calls, [&](auto& rows, std::int64_t a, std::int64_t b) { return store.calls(rows, a, b); },
          [&](const tool::CallRow& row) { return add_call(row); }, last_call_, last_call_text_, call_text) &&
      read_new(
          events, [&](auto& rows, std::int64_t a, std::int64_t b) { return store.events(rows, a, b); },
          [&](const tool::EventRow& row) { return add_event(row); }, last_event_, last_event_text_, event_text);
  // The lambda has already set the error and rolled back, so only the read on the store is left to
  // end.
  if (!read) return store.end_read(), false;
  store.end_read();
  if (!exec("COMMIT")) return fail(error_);
  // Refreshed only after a successful commit, so after a failed update the counts still describe
  // the rows that were kept.
  count();
  return true;
}

bool LogIndex::add_call(const tool::CallRow& row) {
  Statement insert = cached("INSERT OR REPLACE INTO calls VALUES(?, ?, ?, ?, ?)");
  insert.bind(1, row.seq).bind(2, row.export_name).bind(3, row.caller).bind(4, row.outcome);
  // SQLite integers are signed. The cast keeps the bits, and each_call_gas casts back to the
  // unsigned value.
  if (!insert.bind(5, static_cast<std::int64_t>(row.gas)).run()) return failed("saving a call");
  std::set<std::string> named;
  collect_mentions(tool::parsed_or_text(row.argument), named);
  for (const std::string& value : named) {
    auto n = word(value);
    Statement link = cached("INSERT OR IGNORE INTO call_names VALUES(?, ?)");
    if (!n || !link.bind(1, *n).bind(2, row.seq).run()) return failed("saving what a call names");
  }
  return true;
}

// Stores the event with its links to words, then replays it. It runs within update's transaction,
// so a failure at any step undoes the whole update.
bool LogIndex::add_event(const tool::EventRow& row) {
  // Decoded as its source emitted it: another contract's event under one of the registry's
  // topics is its own bytes, and replays nothing into the registry's tables.
  const Json event = tool::row_event(row, {});
  std::optional<std::int64_t> subject;
  if (event.contains("operator")) {
    subject = word(compact(event["operator"]));
    if (!subject) return false;
  }
  // An event without an attribute is stored under its kind instead, so the attribute filter finds
  // it by that: a lifecycle event of kind inserted matches the attribute inserted. With neither,
  // the column holds an empty string.
  const std::string attribute = event.contains("attribute") && event["attribute"].is_string()
                                    ? event.value("attribute", "")
                                : event.contains("kind") && event["kind"].is_string() ? event.value("kind", "")
                                                                                      : "";
  Statement insert = cached("INSERT OR REPLACE INTO events VALUES(?, ?, ?, ?, ?)");
  insert.bind(1, row.seq).bind(2, row.call).bind(3, row.topic).bind(4, attribute);
  if (subject) insert.bind(5, *subject);
  if (!insert.run()) return failed("saving an event");
  std::set<std::string> mentioned;
  collect_mentions(event, mentioned);
  for (const std::string& value : mentioned) {
    auto n = word(value);
    Statement link = cached("INSERT OR IGNORE INTO event_mentions VALUES(?, ?)");
    if (!n || !link.bind(1, *n).bind(2, row.seq).run()) return failed("saving what an event mentions");
  }
  for (const std::string& value : concerned_provisioners(event)) {
    auto n = word(value);
    Statement link = cached("INSERT OR IGNORE INTO event_provisioners VALUES(?, ?)");
    if (!n || !link.bind(1, *n).bind(2, row.seq).run()) return failed("saving an event's provisioners");
  }
  return replay(row.call, event);
}

// The registry's change that an event announces, applied to the operators, the assignments
// and the liquidations as the module applied it.
bool LogIndex::replay(std::int64_t call, const Json& event) {
  // Three kinds of event change the tables, and others return true untouched. Each change builds
  // on the state left by the events before it, list positions above all, so events must arrive in
  // order and once each.
  const std::string announced = event.value("topic", "");
  if (announced == topic::operator_lifecycle && event.contains("operator")) {
    auto op = word(compact(event["operator"]));
    if (!op) return false;
    // Any kind other than inserted is taken as a removal, further down.
    if (event.value("kind", "") == "inserted") {
      // Without info this is null, whose size is 0 and whose loop does nothing, so the operator
      // starts with an empty list.
      const Json provisioners = event.contains("info") ? event["info"].value("provisioners", Json::array()) : Json();
      // The since column only orders the operators by registration. If the largest is 7 the new
      // one gets 8, and in an empty table it gets 1.
      Statement insert(
          db_, "INSERT OR REPLACE INTO operators VALUES(?, (SELECT IFNULL(MAX(since), 0) + 1 FROM operators), ?, ?)");
      if (!insert.bind(1, *op).bind(2, call).bind(3, static_cast<std::int64_t>(provisioners.size())).run())
        return failed("saving an operator");
      std::int64_t position = 0;
      for (const Json& p : provisioners) {
        Statement assign = cached("INSERT OR REPLACE INTO assignments VALUES(?, ?, ?)");
        if (!p.is_string() || !assign.bind_blob(1, key_bytes(p)).bind(2, *op).bind(3, position++).run())
          return failed("saving an assignment");
      }
      return true;
    }
    // Removing an operator drops its assignments as well but leaves liquidations, which are kept
    // per provisioner. An operator that is not in the table deletes nothing and still succeeds.
    Statement unassign = cached("DELETE FROM assignments WHERE operator = ?");
    Statement remove = cached("DELETE FROM operators WHERE word = ?");
    return (unassign.bind(1, *op).run() && remove.bind(1, *op).run()) || failed("removing an operator");
  }
  if (announced == topic::operator_update && event.value("attribute", "") == attribute::provisioners &&
      event.contains("operator") && event.contains("change")) {
    auto op = word(compact(event["operator"]));
    const Json& change = event["change"];
    // A change that does not name a provisioner as a string alters nothing and is no error. False
    // is returned only when the operator's word could not be saved.
    if (!op || !change.is_object() || !change.contains("value") || !change["value"].is_string()) return op.has_value();
    const Bytes key = key_bytes(change["value"]);
    if (change.value("kind", "") == "inserted") {
      // The count before the increment is the new entry's position: a list of 3 fills positions 0
      // to 2, the new one gets 3, and the count then becomes 4. The insert must therefore run
      // before the update. For an operator not in the table the subquery gives NULL, which the NOT
      // NULL column refuses, and the update fails.
      Statement assign(
          db_, "INSERT OR REPLACE INTO assignments VALUES(?, ?, (SELECT provisioners FROM operators WHERE word = ?))");
      Statement count = cached("UPDATE operators SET provisioners = provisioners + 1 WHERE word = ?");
      return (assign.bind_blob(1, key).bind(2, *op).bind(3, *op).run() && count.bind(1, *op).run()) ||
             failed("saving an assignment");
    }
    // Swap-removal: the last entry of the list takes the removed one's place.
    Statement position = cached("SELECT position FROM assignments WHERE provisioner = ? AND operator = ?");
    // A provisioner not assigned to this operator has nothing to remove, and the count must stay
    // as it is.
    if (position.bind_blob(1, key).bind(2, *op).step() != SQLITE_ROW) return true;
    const std::int64_t at = position.integer(0);
    Statement remove = cached("DELETE FROM assignments WHERE provisioner = ?");
    Statement move = cached(
        "UPDATE assignments SET position = ? WHERE operator = ? AND "
        "position = (SELECT provisioners - 1 FROM operators WHERE word = ?)");
    Statement count = cached("UPDATE operators SET provisioners = provisioners - 1 WHERE word = ?");
    // The order matters. For A, B, C, D at positions 0 to 3, removing B deletes position 1, moves
    // D from 3 to 1, and sets the count to 3. Deleting first means that when D itself is removed,
    // the move finds no row at 3. The move looks up the count less one, so the count has to fall
    // last.
    return (remove.bind_blob(1, key).run() && move.bind(1, at).bind(2, *op).bind(3, *op).run() &&
            count.bind(1, *op).run()) ||
           failed("removing an assignment");
  }
  if (announced == topic::provisioner_update && event.contains("provisioner") && event["provisioner"].is_string() &&
      event.contains("change")) {
    const Json height = event["change"].value("new", Json());
    const Bytes key = key_bytes(event["provisioner"]);
    // A number sets or replaces the height. A missing, null or otherwise typed new value means the
    // liquidation is gone.
    if (height.is_number_unsigned()) {
      Statement insert = cached("INSERT OR REPLACE INTO liquidations VALUES(?, ?)");
      return insert.bind_blob(1, key).bind(2, static_cast<std::int64_t>(height.get<std::uint64_t>())).run() ||
             failed("saving a liquidation");
    }
    Statement remove = cached("DELETE FROM liquidations WHERE provisioner = ?");
    return remove.bind_blob(1, key).run() || failed("removing a liquidation");
  }
  return true;
}

namespace {

// The event criteria of a filter, as conditions on the events row `e`; a value the logs never
// mention matches nothing (word -1).
void add_event_conditions(const LogFilter& filter, const std::function<std::int64_t(const Json&)>& word_of,
                          Query& query) {
  // Clauses start with AND, so the query they join must already have a WHERE, which is why the
  // selections begin with WHERE 1. The link tables are tested with EXISTS and not joined, so that
  // an event is never returned twice.
  if (!filter.topic.empty()) query.add(" AND e.topic = ?", {filter.topic});
  if (!filter.attribute.empty()) query.add(" AND e.attribute = ?", {filter.attribute});
  if (!filter.operator_account.is_null()) query.add(" AND e.subject = ?", {word_of(filter.operator_account)});
  if (!filter.provisioner.is_null())
    query.add(" AND EXISTS (SELECT 1 FROM event_provisioners p WHERE p.word = ? AND p.event = e.seq)",
              {word_of(filter.provisioner)});
  if (!filter.account.is_null())
    query.add(" AND EXISTS (SELECT 1 FROM event_mentions m WHERE m.word = ? AND m.event = e.seq)",
              {word_of(filter.account)});
}

void add_call_conditions(const LogFilter& filter, const char* seq, Query& query) {
  // The conditions on c need the calls table in the query. Only the range at the end uses the seq
  // argument, which is the call's number in either selection: c.seq for calls, e.call for events.
  if (!filter.exports.empty()) {
    std::string list;
    std::vector<Bind> names;
    for (const std::string& name : filter.exports) {
      // One placeholder for each name: three exports give ?, ?, ? and the names are bound, never
      // pasted into the SQL.
      list += list.empty() ? "?" : ", ?";
      names.emplace_back(name);
    }
    query.add(" AND c.export IN (" + list + ")", names);
  }
  // The word aborted stands for any outcome but ok. Other outcomes are compared exactly.
  if (filter.outcome == "aborted")
    query.add(" AND c.outcome <> 'ok'");
  else if (!filter.outcome.empty())
    query.add(" AND c.outcome = ?", {filter.outcome});
  if (!filter.caller.empty()) query.add(" AND c.caller = ?", {filter.caller});
  // Zero means no bound, on either side, and both bounds are inclusive.
  if (filter.from != 0) query.add(std::string(" AND ") + seq + " >= ?", {filter.from});
  if (filter.to != 0) query.add(std::string(" AND ") + seq + " <= ?", {filter.to});
}

}  // namespace

// Counts the selection, then reads the page of it that the request asks for.
static bool page_of(sqlite3* db, const Query& selection, const char* seq, const LogFilter& filter,
                    const PageRequest& request, Page& out) {
  // The whole selection is counted first, because limit and tail, and the reading from the end,
  // need its size.
  Query count("SELECT COUNT(*) FROM (" + selection.sql + ")", selection.binds);
  Statement counted(db, count.sql.c_str());
  count.bind_to(counted);
  if (counted.step() != SQLITE_ROW) return false;
  const auto all = static_cast<std::size_t>(counted.integer(0));
  std::size_t first = 0, last = 0;
  trimmed_window(filter, all, first, last);
  out.total = last - first;
  out.rows.clear();
  // Also keeps the unsigned subtraction below from wrapping when the offset lies beyond the total.
  if (request.offset >= out.total || request.limit == 0) return true;
  // Newest first reads from the end, so that the newest page costs what the oldest does.
  const std::size_t span = std::min(request.limit, out.total - request.offset);
  // With 100 rows, limit 30 and tail 10 the window is rows 20 to 29. At offset 2 and a page of 5,
  // oldest first skips 22 and gives 22 to 26. Newest first skips 70 + 2 = 72 from the end and
  // gives 27 down to 23.
  const std::size_t skip = request.newest_first ? all - last + request.offset : first + request.offset;
  Query page(selection.sql + " ORDER BY " + seq + (request.newest_first ? " DESC" : "") + " LIMIT ? OFFSET ?",
             selection.binds);
  page.binds.emplace_back(static_cast<std::int64_t>(span));
  page.binds.emplace_back(static_cast<std::int64_t>(skip));
  Statement rows(db, page.sql.c_str());
  page.bind_to(rows);
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) out.rows.push_back(rows.integer(0));
  return rc == SQLITE_DONE;
}

bool LogIndex::select_calls(const LogFilter& filter, const PageRequest& request, Page& out) {
  auto word_of = [&](const Json& value) { return known_word(compact(value)).value_or(-1); };
  Query query("SELECT c.seq FROM calls c WHERE 1");
  add_call_conditions(filter, "c.seq", query);
  // The event conditions share one EXISTS, so a single event of the call must meet them all. A
  // topic from one event and an operator from another do not make a match.
  if (tool::event_criteria(filter)) {
    Query events(" AND (EXISTS (SELECT 1 FROM events e WHERE e.call = c.seq");
    add_event_conditions(filter, word_of, events);
    events.add(")");
    // An account alone also finds the calls that name it in their argument.
    if (tool::names_in_argument(filter))
      events.add(" OR EXISTS (SELECT 1 FROM call_names n WHERE n.word = ? AND n.call = c.seq)",
                 {word_of(filter.account)});
    events.add(")");
    // Text and values are appended together, which keeps the placeholders and their values in
    // step.
    query.add(events.sql, events.binds);
  }
  return page_of(db_, query, "c.seq", filter, request, out) || failed("selecting calls");
}

bool LogIndex::select_events(const LogFilter& filter, const PageRequest& request, Page& out) {
  auto word_of = [&](const Json& value) { return known_word(compact(value)).value_or(-1); };
  // The join to calls is made only for filters that read its columns. A range of calls alone is
  // answered from e.call.
  const bool by_call = !filter.exports.empty() || !filter.outcome.empty() || !filter.caller.empty();
  Query query(by_call ? "SELECT e.seq FROM events e JOIN calls c ON c.seq = e.call WHERE 1"
                      : "SELECT e.seq FROM events e WHERE 1");
  add_call_conditions(filter, "e.call", query);
  add_event_conditions(filter, word_of, query);
  return page_of(db_, query, "e.seq", filter, request, out) || failed("selecting events");
}

IndexCounts LogIndex::counts() { return counts_; }

// These statements count whole tables, so they run once for each successful update and counts
// returns the stored numbers.
void LogIndex::count() {
  auto count = [&](const char* sql) {
    Statement select(db_, sql);
    return select.step() == SQLITE_ROW ? select.integer(0) : 0;
  };
  counts_.calls = count("SELECT COUNT(*) FROM calls");
  counts_.aborted_calls = count("SELECT COUNT(*) FROM calls WHERE outcome <> 'ok'");
  counts_.events = count("SELECT COUNT(*) FROM events");
  counts_.operators = count("SELECT COUNT(*) FROM operators");
  counts_.provisioners = count("SELECT COUNT(*) FROM assignments");
  counts_.liquidations = count("SELECT COUNT(*) FROM liquidations");
}

bool LogIndex::events_of_call(std::int64_t call, std::vector<std::int64_t>& out) {
  Statement select = cached("SELECT seq FROM events WHERE call = ? ORDER BY seq");
  select.bind(1, call);
  out.clear();
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) out.push_back(select.integer(0));
  return rc == SQLITE_DONE || failed("reading the events of a call");
}

// Streams the calls in log order without collecting them. The export name lasts only for the
// callback, which must copy it to keep it and must not start this method again, since both would
// use one cached statement.
bool LogIndex::each_call_gas(const std::function<void(const std::string&, bool, std::uint64_t)>& each) {
  Statement select = cached("SELECT export, outcome = 'ok', gas FROM calls ORDER BY seq");
  int rc;
  while ((rc = select.step()) == SQLITE_ROW)
    each(select.text(0), select.integer(1) != 0, static_cast<std::uint64_t>(select.integer(2)));
  return rc == SQLITE_DONE || failed("reading the gas of calls");
}

// Reads the events and not the operators table, so operators removed since then are included.
// Events without an operator have no subject and fall out of the join.
std::vector<Json> LogIndex::operators_with_events_after(std::int64_t event) {
  std::vector<Json> out;
  Statement select = cached("SELECT DISTINCT w.value FROM events e JOIN words w ON w.n = e.subject WHERE e.seq > ?");
  select.bind(1, event);
  while (select.step() == SQLITE_ROW) out.push_back(Json::parse(select.text(0), nullptr, false));
  return out;
}

std::vector<IndexedOperator> LogIndex::operators() {
  std::vector<IndexedOperator> out;
  Statement select = cached(
      "SELECT w.value, o.provisioners, o.registered_by FROM operators o JOIN words w ON w.n = o.word "
      "ORDER BY o.since");
  while (select.step() == SQLITE_ROW)
    out.push_back({Json::parse(select.text(0), nullptr, false), select.integer(1), select.integer(2)});
  return out;
}

std::optional<IndexedOperator> LogIndex::find_operator(const Json& account) {
  auto n = known_word(compact(account));
  // An unknown word means the logs never mentioned the account. A known one may still not be a
  // registered operator, which the query below decides.
  if (!n) return std::nullopt;
  Statement select = cached("SELECT provisioners, registered_by FROM operators WHERE word = ?");
  if (select.bind(1, *n).step() != SQLITE_ROW) return std::nullopt;
  return IndexedOperator{account, select.integer(0), select.integer(1)};
}

// The SQL must select key, operator, position and height in that order, and end with LIMIT ?
// OFFSET ? after the placeholders for binds.
std::vector<IndexedProvisioner> LogIndex::read_provisioners(const char* sql, const std::vector<std::string>& binds,
                                                            std::size_t offset, std::size_t limit) {
  std::vector<IndexedProvisioner> out;
  Statement select(db_, sql);
  int at = 1;
  for (const std::string& value : binds) {
    // Keys are stored as blobs, and SQLite never treats a blob as equal to text, so a full key has
    // to be bound as its bytes. Other values, such as an account, are bound as text.
    if (value.size() == kProvisionerHex && !key_bytes(value).empty())
      select.bind_blob(at++, key_bytes(value));
    else
      select.bind(at++, value);
  }
  select.bind(at, static_cast<std::int64_t>(limit)).bind(at + 1, static_cast<std::int64_t>(offset));
  while (select.step() == SQLITE_ROW) {
    const Bytes key = select.blob(0);
    IndexedProvisioner row{tool::to_hex(key.data(), key.size()), Json::parse(select.text(1), nullptr, false),
                           select.integer(2), std::nullopt};
    // The LEFT JOIN gives NULL for a provisioner without a liquidation, which stays distinct from
    // a liquidation at height 0.
    if (!select.is_null(3)) row.liquidation = static_cast<std::uint64_t>(select.integer(3));
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<IndexedProvisioner> LogIndex::provisioners_of(const Json& account, std::size_t offset, std::size_t limit) {
  return read_provisioners(
      "SELECT a.provisioner, w.value, a.position, l.height FROM assignments a JOIN words w ON w.n = a.operator "
      "LEFT JOIN liquidations l ON l.provisioner = a.provisioner "
      "WHERE a.operator = (SELECT n FROM words WHERE value = ?) ORDER BY a.position LIMIT ? OFFSET ?",
      {compact(account)}, offset, limit);
}

std::vector<IndexedProvisioner> LogIndex::provisioners_by_prefix(const std::string& hex_prefix, std::size_t offset,
                                                                 std::size_t limit, std::size_t& total) {
  // The keys starting with the prefix lie between it padded with 0s and padded with fs.
  const std::string prefix = hex_prefix.substr(0, kProvisionerHex);
  // The prefix ab gives ab followed by 384 zeros and ab followed by 384 fs. Blobs compare byte by
  // byte, so this range holds exactly the keys that begin with ab. An odd number of digits works
  // too, as the padding fills the half byte, and an empty prefix covers every key.
  const std::string low = prefix + std::string(kProvisionerHex - prefix.size(), '0');
  const std::string high = prefix + std::string(kProvisionerHex - prefix.size(), 'f');
  Statement count = cached("SELECT COUNT(*) FROM assignments WHERE provisioner BETWEEN ? AND ?");
  count.bind_blob(1, key_bytes(low)).bind_blob(2, key_bytes(high));
  // Counts the whole range, not just the page read below.
  total = count.step() == SQLITE_ROW ? static_cast<std::size_t>(count.integer(0)) : 0;
  return read_provisioners(
      "SELECT a.provisioner, w.value, a.position, l.height FROM assignments a JOIN words w ON w.n = a.operator "
      "LEFT JOIN liquidations l ON l.provisioner = a.provisioner "
      "WHERE a.provisioner BETWEEN ? AND ? ORDER BY a.provisioner LIMIT ? OFFSET ?",
      {low, high}, offset, limit);
}

std::optional<std::uint64_t> LogIndex::liquidation_of(const std::string& key) {
  Statement select = cached("SELECT height FROM liquidations WHERE provisioner = ?");
  if (select.bind_blob(1, key_bytes(key)).step() != SQLITE_ROW) return std::nullopt;
  return static_cast<std::uint64_t>(select.integer(0));
}

}  // namespace tarvik::explorer
