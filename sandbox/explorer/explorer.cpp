/*
 * Answers the explorer's requests as JSON, drawing on three sources: the log index for lists,
 * counts and paging, the session for what the module itself says, and the session's store for full
 * call and event rows. Parameters are mostly checked first, without the lock; `guarded` then takes
 * the mutex, rereads the state if it changed, and runs the rest of the answer. Each successful
 * reload raises `revision_`, which the cached operator rows and gas summary compare with their own
 * revision to know whether they still hold. `open` has to succeed before anything is answered,
 * since it creates the index and the first session.
 */
#include "sandbox/explorer/explorer.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "sandbox/tool/events.hpp"
#include "sandbox/tool/filters.hpp"
#include "sandbox/tool/gas_report.hpp"
#include "sandbox/tool/profile.hpp"
#include "sandbox/tool/scenario.hpp"
#include "sandbox/tool/sha256.hpp"
#include "sandbox/tool/state_summary.hpp"
#include "sandbox/tool/trace.hpp"

namespace tarvik::explorer {
namespace {

using tool::compact;
using tool::fail;
using tool::Problem;

constexpr std::size_t kDefaultPage = 50;
constexpr std::size_t kMaxPage = 500;  // rows in one answer, whatever is asked

// The status tells the kinds of failure apart: 400 for a parameter that was refused, 404 for a
// well-formed request about something that is not there, 500 for a state, an index or a query that
// failed.
Answer bad_request(const Problem& problem) { return Answer({{"error", problem.text()}}, 400); }
Answer not_found(const std::string& what) { return Answer({{"error", what}}, 404); }
Answer broken(const std::string& what) { return Answer({{"error", what}}, 500); }

std::string param(const Params& params, const std::string& key, const std::string& otherwise = "") {
  auto found = params.find(key);
  return found == params.end() ? otherwise : found->second;
}

// Accepts a whole decimal number and nothing else: "12x" stops at the x and is refused, as are an
// empty text, a sign, a space and a number too large for size_t. `out` may have been written even
// when the answer is false ("12x" leaves 12), so callers use it only on success.
bool parse_count(const std::string& text, std::size_t& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Only the parameters an answer knows: a misspelt one is reported, not ignored.
bool known_params(const Params& params, std::initializer_list<std::string_view> known, Problem& problem) {
  // Stops at the first unknown key and lists the accepted names in the message, so the caller can
  // correct the request from the answer alone.
  for (const auto& [key, value] : params)
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      std::string names;
      for (std::string_view name : known) names += (names.empty() ? "" : ", ") + std::string(name);
      return fail(problem, key, "unknown parameter (this page takes " + names + ")");
    }
  return true;
}

// Reads offset, size and order. An absent or empty offset leaves `page.offset` as the caller's
// PageRequest has it, and an absent size means kDefaultPage rows. Every refusal names the
// parameter at fault.
bool page_params(const Params& params, PageRequest& page, Problem& problem) {
  page.limit = kDefaultPage;
  const std::string offset = param(params, "offset"), size = param(params, "size");
  if (!offset.empty() && !parse_count(offset, page.offset))
    return fail(problem, "offset", "expected a row number from 0, got \"" + offset + "\"");
  if (!size.empty() && (!parse_count(size, page.limit) || page.limit == 0))
    return fail(problem, "size", "expected a number of rows from 1, got \"" + size + "\"");
  // A size above the cap is lowered, not refused: 2000 becomes 500, while 0 was already turned
  // away above.
  page.limit = std::min(page.limit, kMaxPage);
  const std::string order = param(params, "order", "newest");
  if (order != "newest" && order != "oldest")
    return fail(problem, "order", "expected newest or oldest, got \"" + order + "\"");
  page.newest_first = order == "newest";
  return true;
}

// An account as the tool's options take it: JSON ({"contract": ..}, {"external": ..}) or a
// built-in name ($pool ...), in its decoded form (lower-case hex).
bool account_param(const Params& params, const std::string& key, Json& out, Problem& problem) {
  const std::string text = param(params, key);
  if (text.empty()) return fail(problem, key, "missing: give an account as JSON");
  Json given;
  Account account;
  if (!tool::parse_json(text, key, given, problem) || !tool::expand_names(given, tool::builtin_names(), key, problem) ||
      !tool::decode(given, key, account, problem))
    return false;
  // Encoding the decoded account gives it one form however the request spelled it, which is what
  // the index lookups and the event filter are then handed.
  out = tool::encode(account);
  return true;
}

// The filters of `log` and `events` from query parameters, checked as the tool checks its
// options (the batch mode's filter form, one export parameter per export).
bool filter_params(const Params& params, bool events, LogFilter& filter, Problem& problem) {
  Json json = Json::object();
  // Exports go straight into the filter, one by one; the other criteria are gathered in `json`,
  // counts as numbers and the rest as text, for `filter_from_json` to check together. Keys handled
  // elsewhere (offset, size, order, operator, provisioner) are passed over silently, so this
  // relies on `known_params` having refused the unknown ones first.
  for (const auto& [key, value] : params) {
    if (key == "export") {
      if (tool::find_export(value) == nullptr) return fail(problem, "export", tool::unknown_export(value));
      filter.exports.push_back(value);
    } else if (key == "limit" || key == "tail") {
      std::size_t count = 0;
      if (!parse_count(value, count)) return fail(problem, key, "expected a count, got \"" + value + "\"");
      json[key] = count;
    } else if (key == "outcome" || key == "as" || key == "topic" || key == "attribute" || key == "account" ||
               key == "calls") {
      json[key] = value;
    }
  }
  // The topic is compared with the full list here so that a misspelt one gets a suggestion instead
  // of a page with no rows. An empty topic counts as none given.
  const std::string topic = param(params, "topic");
  const std::vector<std::string> topics(std::begin(topic::all), std::end(topic::all));
  if (!topic.empty() && std::find(topics.begin(), topics.end(), topic) == topics.end())
    return fail(problem, "topic", "unknown topic \"" + topic + "\"" + tool::did_you_mean(topic, topics));
  if (!tool::filter_from_json(json, "", filter, problem)) return false;
  // The call log is done at this point; the two criteria below exist for events alone.
  if (!events) return true;
  if (params.count("operator") != 0 && !account_param(params, "operator", filter.operator_account, problem))
    return false;
  // The key arrives as bare text, not JSON, so it is wrapped as a JSON string before decoding.
  // Encoding it again stores the decoded form in the filter.
  if (const std::string given = param(params, "provisioner"); !given.empty()) {
    Provisioner provisioner;
    if (!tool::decode(Json(given), "provisioner", provisioner, problem)) return false;
    filter.provisioner = tool::encode(provisioner);
  }
  return true;
}

// The envelope shared by the paged answers: `matching` counts the rows that pass the filter over
// all pages, `total` the rows there are without one, and `offset` is echoed so that a page can be
// placed among them.
Json page_json(const char* name, Json rows, std::size_t matching, std::size_t total, std::size_t offset) {
  return {{name, std::move(rows)}, {"matching", matching}, {"total", total}, {"offset", offset}};
}

// A fraction {"numerator", "denominator"} as a number, for sorting (0 for a zero denominator).
double ratio(const Json& rate, const char* top = "numerator", const char* bottom = "denominator") {
  // A value without the two members gives -1, below every real fraction, so unknown rates sort
  // apart from zero ones. With current 3 and maximum 4 the result is 0.75; with maximum 0 it is 0.
  if (!rate.is_object() || !rate.contains(top) || !rate.contains(bottom)) return -1;
  const double d = rate[bottom].get<double>();
  return d == 0 ? 0 : rate[top].get<double>() / d;
}

// Like `ratio`, gives -1 when the object or its member is absent, so that such rows sort below
// those holding zero.
double field(const Json& row, const char* object, const char* member) {
  const Json& value = row[object];
  return value.is_object() && value.contains(member) ? value[member].get<double>() : -1;
}

}  // namespace

// Returns nullptr with `error` set when the index, the state or a requested gas snapshot cannot be
// had. A names module that does not fit is no error: it is left out, and profiles then take their
// names from the deployed module.
std::unique_ptr<Explorer> Explorer::open(const ExplorerOptions& options, std::string& error,
                                         const std::function<void(std::int64_t, std::int64_t)>& progress) {
  std::unique_ptr<Explorer> explorer(new Explorer());
  explorer->options_ = options;
  explorer->index_ = LogIndex::create(error);
  if (!explorer->index_ || !explorer->reload(error, progress)) return nullptr;
  if (!options.gas_snapshot.empty()) {
    explorer->snapshot_ = read_gas_snapshot(options.gas_snapshot, error);
    if (!explorer->snapshot_) return nullptr;
  }
  if (!options.names_module.empty()) {
    std::ifstream file(options.names_module, std::ios::binary);
    Bytes named(std::istreambuf_iterator<char>(file), {});
    // The function names sit in a custom section, so two builds of the same code may differ there.
    // Both modules are compared without such sections, but the one kept in `names_module_` still
    // has them, since they are the reason for loading it.
    auto code = tool::without_custom_sections(named),
         deployed = tool::without_custom_sections(explorer->session_->module());
    // Names from another build would name the wrong functions.
    if (code && deployed && *code == *deployed) explorer->names_module_ = std::move(named);
  }
  return explorer;
}

std::optional<tool::GasTable> Explorer::read_gas_snapshot(const std::string& path, std::string& error) {
  Json json;
  Problem problem;
  std::map<std::string, tool::GasStats> stats;
  std::vector<std::string> scenarios;
  bool split = false;
  if (!tool::read_json_file(path, json, problem) || !tool::read_snapshot(json, stats, scenarios, split, problem)) {
    // Some problems already start with the file's path; it is put in front only of those that do
    // not, so the message names the file exactly once.
    error = problem.where.starts_with(path) ? problem.text() : path + ": " + problem.text();
    return std::nullopt;
  }
  return tool::table_from_snapshot(stats, split);
}

// The new session is opened and the index brought up to date from its store before `session_` is
// replaced. A failure at either step returns early, leaving the former session and revision in
// place. `revision_` rises only at the end, and that is what makes the cached rows and gas summary
// stale.
bool Explorer::reload(std::string& error, const std::function<void(std::int64_t, std::int64_t)>& progress) {
  auto session = tool::Session::open(options_.state, false, error);
  if (!session) return false;
  if (!index_->update(session->store(), error, progress)) return false;
  session_ = std::move(session);
  ++revision_;
  return true;
}

bool Explorer::follow(std::string& error) {
  // Only a definite "unchanged" skips the reload. When the store cannot tell (an empty optional),
  // the state is read again, which costs time but cannot leave an old answer standing.
  auto changed = session_->store().changed_since_read();
  if (changed && !*changed) return true;
  return reload(error, nullptr);
}

// The lock is held for the whole of `answer`, so the session, the index and the caches cannot
// change underneath it. The mutex is not recursive: code run inside `answer` must call the private
// helpers (`operator_rows`, `provisioner_row`, `ask`) and never another method that goes through
// `guarded`, which would lock it twice.
Answer Explorer::guarded(const std::function<Answer()>& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  if (!follow(error)) return broken("the state cannot be read: " + error);
  return answer();
}

std::optional<Json> Explorer::ask(std::string_view name, const Json& argument) {
  return tool::ask(*session_, name, argument);
}

Answer Explorer::exports() {
  Json list = Json::array();
  for (const tool::ExportEntry& entry : tool::exports()) list.push_back(tool::export_json(entry));
  return Answer(Json{{"exports", list}});
}

// Reads counters alone, yet goes through `guarded`, so a change of the state is picked up first
// and shows as a new revision.
Answer Explorer::version() {
  return guarded([&]() -> Answer {
    const IndexCounts counts = index_->counts();
    return Answer({{"revision", revision_}, {"calls", counts.calls}, {"events", counts.events}});
  });
}

Answer Explorer::overview() {
  return guarded([&]() -> Answer {
    Json notes = Json::array();
    const IndexCounts counts = index_->counts();
    Json hub = Json::object();
    for (const auto& [name, id] : session_->hub_names()) hub[name] = sandbox::to_hex(id);
    const Bytes& module = session_->module();
    Json out = {{"revision", revision_},
                {"state", options_.state},
                {"module",
                 {{"sha256", tool::sha256_hex(module.data(), module.size())},
                  {"bytes", module.size()},
                  {"memory_bytes", session_->sandbox().memory_size(tool::substrate_id())}}},
                {"pool", tool::pool_values(*session_, notes)},
                {"counts",
                 {{"operators", counts.operators},
                  {"provisioners", counts.provisioners},
                  {"liquidations", counts.liquidations},
                  {"calls", counts.calls},
                  {"aborted_calls", counts.aborted_calls},
                  {"events", counts.events}}},
                {"hub_names", hub}};
    // Added last because `pool_values` puts its notes in while `out` is being built.
    out["notes"] = notes;
    return Answer(out);
  });
}

// Every change of an operator's record is announced by an event about it, so after a commit
// only the operators of the new events are asked again (all of them when the logs were replaced).
const std::vector<Json>& Explorer::operator_rows() {
  // The reference returned stays good until a call at a later revision rebuilds the rows, so it
  // must be used under the lock it was obtained under.
  if (operator_rows_revision_ == revision_) return operator_rows_;
  // A changed rebuild count means event numbers from before may no longer refer to the same
  // events, so no old row is kept.
  const bool whole = operator_rows_rebuilds_ != index_->rebuilds();
  std::map<std::string, Json> known;
  if (!whole) {
    // Old rows are moved into a map keyed by the account's compact text. `std::move` is only a
    // cast here: the key is computed before the row is actually moved from. Rows whose operator
    // has an event after `operator_rows_event_` are then erased, which makes the loop below ask
    // the module for them again. If that number was 40 and event 43 concerns one operator, that
    // operator alone is asked again, along with newly registered ones.
    for (Json& row : operator_rows_) known.emplace(compact(row["operator"]), std::move(row));
    for (const Json& account : index_->operators_with_events_after(operator_rows_event_)) known.erase(compact(account));
  }
  operator_rows_.clear();
  for (const IndexedOperator& op : index_->operators()) {
    Json row;
    if (auto kept = known.find(compact(op.account)); kept != known.end()) {
      row = std::move(kept->second);
    } else {
      Json notes = Json::array();
      row = tool::operator_record(*session_, op.account, notes);
      // The module's own answer confirms what the log says: a registered operator has a capacity.
      if (row["capacity"].is_null()) row["unconfirmed"] = "the module does not know this operator";
    }
    // These two come from the index and cost no query, so they are set on kept rows as well as on
    // fresh ones.
    row["provisioner_count"] = op.provisioners;
    row["registered_by"] = op.registered_by;
    operator_rows_.push_back(std::move(row));
  }
  // All three marks are taken together once the rows are complete; the next call compares against
  // them to decide what it can keep.
  operator_rows_revision_ = revision_;
  operator_rows_event_ = index_->last_event();
  operator_rows_rebuilds_ = index_->rebuilds();
  return operator_rows_;
}

Answer Explorer::operators(const Params& params) {
  Problem problem;
  PageRequest page;
  if (!known_params(params, {"sort", "order", "filter", "offset", "size"}, problem)) return bad_request(problem);
  const std::string sort = param(params, "sort", "registered"), order = param(params, "order", "asc");
  const std::vector<std::string> keys = {"operator",     "current", "maximum",    "used",
                                         "provisioners", "fee",     "constraint", "registered"};
  if (std::find(keys.begin(), keys.end(), sort) == keys.end())
    return bad_request({"sort", "unknown column \"" + sort + "\"" + tool::did_you_mean(sort, keys)});
  if (order != "asc" && order != "desc") return bad_request({"order", "expected asc or desc, got \"" + order + "\""});
  // Here `order` means asc or desc, which `page_params` would refuse since it expects newest or
  // oldest. It is checked above and removed from the copy that goes on to the paging check.
  Params paging = params;
  paging.erase("order");
  if (!page_params(paging, page, problem)) return bad_request(problem);
  std::string filter = param(params, "filter");
  // Accounts carry lower-case hex, so the filter is lowered to match. It is looked for anywhere in
  // the account's compact text, not just at its start.
  std::transform(filter.begin(), filter.end(), filter.begin(), [](unsigned char c) { return std::tolower(c); });
  return guarded([&]() -> Answer {
    std::vector<const Json*> rows;
    for (const Json& row : operator_rows())
      if (filter.empty() || compact(row["operator"]).find(filter) != std::string::npos) rows.push_back(&row);
    // The sort key of a row as a number. The column was checked against `keys` and "operator" is
    // compared as text below, so the last line is reached for "registered" alone.
    auto number = [&](const Json& row) -> double {
      if (sort == "current") return field(row, "capacity", "current");
      if (sort == "maximum") return field(row, "capacity", "maximum");
      if (sort == "used") return ratio(row["capacity"], "current", "maximum");
      if (sort == "provisioners") return row["provisioner_count"].get<double>();
      if (sort == "fee") return ratio(row["performance_fee_rate"]);
      if (sort == "constraint") return row["constraint"].is_number() ? row["constraint"].get<double>() : -1;
      return row["registered_by"].get<double>();
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Json* a, const Json* b) {
      if (sort == "operator") return compact((*a)["operator"]) < compact((*b)["operator"]);
      return number(*a) < number(*b);
    });
    // Reversing after an ascending stable sort also reverses rows with equal keys, so desc is the
    // exact mirror of asc, and rows with an unknown value (-1) go from the front to the back.
    if (order == "desc") std::reverse(rows.begin(), rows.end());
    Json out = Json::array();
    // Offset 50 and limit 50 over 120 rows give rows 50 to 99. An offset past the end gives an
    // empty page, not an error.
    for (std::size_t i = page.offset; i < rows.size() && i < page.offset + page.limit; ++i) out.push_back(*rows[i]);
    return Answer(page_json("operators", out, rows.size(), operator_rows().size(), page.offset));
  });
}

Answer Explorer::operator_record(const Params& params) {
  Problem problem;
  Json account;
  if (!known_params(params, {"account"}, problem) || !account_param(params, "account", account, problem))
    return bad_request(problem);
  return guarded([&]() -> Answer {
    Json notes = Json::array();
    Json record = tool::operator_record(*session_, account, notes);
    auto indexed = index_->find_operator(account);
    record["provisioner_count"] = indexed ? indexed->provisioners : 0;
    record["registered_by"] = indexed ? Json(indexed->registered_by) : Json();
    // A capacity in the module's record is the sign of a registered operator. The 404 needs both
    // sources to come up empty: an operator the index knows but the module does not is still
    // shown, with `registered` false.
    const bool registered = !record["capacity"].is_null();
    if (!registered && !indexed) return not_found("no operator " + compact(account) + " is registered");
    return Answer({{"operator", record}, {"registered", registered}, {"notes", notes}});
  });
}

// Puts the log's view (`listed_under`) beside the module's own (`operator_of`), so a difference
// between them would show. A query without an answer becomes null. Queries the session, so it runs
// under the lock.
Json Explorer::provisioner_row(const IndexedProvisioner& row) {
  return {{"provisioner", row.key},
          {"listed_under", row.operator_account},
          {"position", row.position},
          {"operator_of", ask("operator_of", row.key).value_or(Json())},
          {"liquidation_block_height", row.liquidation ? Json(*row.liquidation) : Json()}};
}

Answer Explorer::operator_provisioners(const Params& params) {
  Problem problem;
  Json account;
  PageRequest page;
  if (!known_params(params, {"account", "offset", "size"}, problem) ||
      !account_param(params, "account", account, problem) || !page_params(params, page, problem))
    return bad_request(problem);
  return guarded([&]() -> Answer {
    auto indexed = index_->find_operator(account);
    // An operator the index does not know gives an empty page with a total of 0, not a 404.
    // Nothing is filtered here, so the same count serves as matching and total.
    const std::size_t total = indexed ? static_cast<std::size_t>(indexed->provisioners) : 0;
    Json rows = Json::array();
    for (const IndexedProvisioner& row : index_->provisioners_of(account, page.offset, page.limit))
      rows.push_back(provisioner_row(row));
    return Answer(page_json("provisioners", rows, total, total, page.offset));
  });
}

Answer Explorer::provisioners(const Params& params) {
  Problem problem;
  PageRequest page;
  if (!known_params(params, {"prefix", "offset", "size"}, problem) || !page_params(params, page, problem))
    return bad_request(problem);
  std::string prefix = param(params, "prefix");
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  // A whole key is 386 hex digits, that is 193 bytes. An empty prefix passes both checks and
  // narrows nothing.
  if (prefix.size() > 386 || prefix.find_first_not_of("0123456789abcdef") != std::string::npos)
    return bad_request({"prefix", "expected up to 386 hex digits of a provisioner's key, got \"" + prefix + "\""});
  return guarded([&]() -> Answer {
    std::size_t matching = 0;
    Json rows = Json::array();
    for (const IndexedProvisioner& row : index_->provisioners_by_prefix(prefix, page.offset, page.limit, matching))
      rows.push_back(provisioner_row(row));
    // A whole key the log never assigned: the module's answer all the same.
    if (prefix.size() == 386 && matching == 0) {
      const auto height = index_->liquidation_of(prefix);
      rows.push_back({{"provisioner", prefix},
                      {"listed_under", nullptr},
                      {"position", nullptr},
                      {"operator_of", ask("operator_of", prefix).value_or(Json())},
                      {"liquidation_block_height", height ? Json(*height) : Json()}});
      // Keeps the count in step with the one row added above; `total` still counts what the index
      // holds.
      matching = 1;
    }
    return Answer(page_json("provisioners", rows, matching, static_cast<std::size_t>(index_->counts().provisioners),
                            page.offset));
  });
}

// The events and the call log: the tool's filters, a page of what passes them from the index,
// each row read from the state and put in its `--json` form.
template <class Row, class Select, class Read, class Form>
Answer Explorer::log_page(const Params& params, bool events, Select select, Read read, Form form) {
  // `select` fills a page with sequence numbers from the index, `read` fetches the rows of one
  // number from the store, and `form` turns a row into JSON. The index therefore decides which
  // rows appear and in what order, and the store supplies their content.
  Problem problem;
  LogFilter filter;
  PageRequest page;
  std::initializer_list<std::string_view> known = {"export",  "outcome", "as",       "topic",      "attribute",
                                                   "account", "calls",   "limit",    "tail",       "offset",
                                                   "size",    "order",   "operator", "provisioner"};
  // The operator and provisioner criteria are those of `events` alone.
  if (!events && (params.count("operator") != 0 || params.count("provisioner") != 0))
    return bad_request({params.count("operator") != 0 ? "operator" : "provisioner",
                        "unknown parameter (the call log takes the filters of `tarvik log`)"});
  if (!known_params(params, known, problem) || !filter_params(params, events, filter, problem) ||
      !page_params(params, page, problem))
    return bad_request(problem);
  return guarded([&]() -> Answer {
    Page selected;
    if (!select(filter, page, selected)) return broken(index_->error());
    Json rows = Json::array();
    std::vector<Row> found;
    for (std::int64_t seq : selected.rows) {
      // `found` is reused from one number to the next, so `read` has to replace its content; if it
      // appended, earlier rows would be listed again.
      if (!read(found, seq)) return broken(session_->store().error());
      for (const Row& row : found) rows.push_back(form(row));
    }
    const IndexCounts counts = index_->counts();
    return Answer(page_json(events ? "events" : "log", rows, selected.total,
                            static_cast<std::size_t>(events ? counts.events : counts.calls), page.offset));
  });
}

Answer Explorer::events(const Params& params) {
  // Each event decoded as its source emitted it, named as the state names its contracts (read
  // once a page, under the lock the page is read under).
  std::optional<std::map<tool::Id, std::string>> names;
  // `names` is filled by the first row to be formed, so a page without rows never reads it. The
  // lambdas hold it by reference, which works because `log_page` finishes before this method
  // returns. Giving `seq` as both ends reads that one event.
  return log_page<tool::EventRow>(
      params, true, [&](const LogFilter& f, const PageRequest& r, Page& p) { return index_->select_events(f, r, p); },
      [&](std::vector<tool::EventRow>& out, std::int64_t seq) { return session_->store().events(out, seq, seq); },
      [&](const tool::EventRow& row) {
        // Unreadable, the built-in names are shown.
        if (!names) session_->store().contract_names(names.emplace());
        return tool::event_entry(row, tool::row_event(row, *names));
      });
}

Answer Explorer::log(const Params& params) {
  return log_page<tool::CallRow>(
      params, false, [&](const LogFilter& f, const PageRequest& r, Page& p) { return index_->select_calls(f, r, p); },
      [&](std::vector<tool::CallRow>& out, std::int64_t seq) { return session_->store().calls(out, seq, seq); },
      [](const tool::CallRow& row) { return tool::call_entry(row); });
}

Answer Explorer::call(const Params& params) {
  Problem problem;
  std::size_t seq = 0;
  if (!known_params(params, {"call"}, problem)) return bad_request(problem);
  if (!parse_count(param(params, "call"), seq) || seq == 0)
    return bad_request({"call", "expected a call number from 1, got \"" + param(params, "call") + "\""});
  return guarded([&]() -> Answer {
    tool::Store& store = session_->store();
    std::vector<tool::CallRow> calls;
    std::vector<tool::EventRow> events, found;
    std::vector<std::int64_t> numbers;
    // The state keeps no index of events by call: the explorer's own says which they are.
    if (!index_->events_of_call(static_cast<std::int64_t>(seq), numbers)) return broken(index_->error());
    if (!store.calls(calls, static_cast<std::int64_t>(seq), static_cast<std::int64_t>(seq)))
      return broken(store.error());
    // Events are read one number at a time and gathered in the order the index gives, which is
    // also the order of the answer's list and of the events handed to the trace.
    for (std::int64_t number : numbers) {
      if (!store.events(found, number, number)) return broken(store.error());
      events.insert(events.end(), found.begin(), found.end());
    }
    if (calls.empty()) return not_found("there is no call #" + std::to_string(seq));
    Json out = tool::call_entry(calls[0]);
    Json listed = Json::array();
    std::vector<Json> decoded;
    std::map<tool::Id, std::string> names;
    if (!store.contract_names(names)) return broken(store.error());
    for (const tool::EventRow& row : events) {
      decoded.push_back(tool::row_event(row, names));
      listed.push_back(tool::event_entry(row, decoded.back()));
    }
    out["events"] = listed;
    // No trace and no error text means that none was kept for this call, and the answer then
    // carries a null trace. With an error text the read itself failed.
    auto packed = store.trace(static_cast<std::int64_t>(seq));
    if (!packed && !store.error().empty()) return broken(store.error());
    // Unpacking needs the call's contract, export, argument and decoded events beside the packed
    // bytes. `decoded` is moved away here, so the listing above has to be finished first.
    const tool::TracedCall call{calls[0].contract, calls[0].export_name, out["argument"], std::move(decoded)};
    std::optional<Json> trace = packed ? tool::unpack_trace(*packed, call) : std::nullopt;
    out["trace"] = trace ? *trace : Json();
    return Answer(out);
  });
}

Answer Explorer::gas(const Params& params) {
  Problem problem;
  if (!known_params(params, {}, problem)) return bad_request(problem);
  return guarded([&]() -> Answer {
    // The summary goes through every recorded call, so it is kept until the revision changes.
    if (gas_revision_ == revision_) return Answer(gas_);
    tool::GasReport report;
    tool::GasCollector collector;
    // One pass feeds both tallies: `report` makes the figures per export, `collector` the table
    // that is compared with the snapshot. Their arguments differ in order and sense: `report`
    // takes whether the call failed, `collector` whether it succeeded.
    if (!index_->each_call_gas([&](const std::string& name, bool ok, std::uint64_t gas) {
          if (name == tool::kHubChange) return;  // no export: a change of a hub name
          report.add(name, gas, !ok);
          collector.add(name, ok, gas);
        }))
      return broken(index_->error());
    Json out = {{"exports", report.snapshot({})["exports"]},
                {"snapshot", options_.gas_snapshot.empty() ? Json() : Json(options_.gas_snapshot)}};
    // Null when no snapshot was given at opening, which differs from a comparison that finds no
    // change.
    out["diff"] = snapshot_ ? tool::diff_json(tool::diff_tables(*snapshot_, collector.table()), 0) : Json();
    gas_ = out;
    gas_revision_ = revision_;
    return Answer(out);
  });
}

Answer Explorer::profile(const Params& params) {
  Problem problem;
  if (!known_params(params, {"export", "argument", "as"}, problem)) return bad_request(problem);
  const std::string name = param(params, "export");
  const tool::ExportEntry* entry = tool::find_export(name);
  if (entry == nullptr)
    return bad_request({"export", name.empty() ? "missing: name an export" : tool::unknown_export(name)});
  return guarded([&]() -> Answer {
    const std::map<std::string, Json> values = tool::session_names(*session_);
    tool::Caller caller;
    Json argument;
    Bytes bytes;
    const std::string text = param(params, "argument");
    // The caller and the argument may use names that the session defines, so they are resolved
    // under the lock and not with the checks above. Without `as` the caller is the pool. An export
    // that takes no argument may leave the text out; the null JSON then goes through the same
    // encoding.
    if (!tool::resolve_caller(param(params, "as", "pool"), values, "as", caller, problem)) return bad_request(problem);
    if (text.empty() && entry->takes_argument)
      return bad_request(
          {"argument", "missing: " + std::string(entry->name) + " takes " + tool::type_label(entry->argument_type)});
    if (!text.empty() && !tool::parse_json(text, "argument", argument, problem)) return bad_request(problem);
    if (!tool::expand_names(argument, values, "argument", problem) ||
        !entry->encode_argument(argument, "argument", bytes, problem))
      return bad_request(problem);
    tool::GasProfile profile(tool::substrate_id());
    if (!session_->profile(&profile))
      return Answer({{"error", "profiles need the interpreter: serve with --engine interp"}}, 409);
    tool::CallRecord record;
    std::string error;
    const bool called = session_->query(caller, *entry, argument, bytes, 0, record, error);
    // Detached before any return below: `profile` is a local, and the session would otherwise keep
    // a pointer to it after this answer ends.
    session_->profile(nullptr);
    if (!called) return broken(error);
    // `names_module_` is filled only when its code matched the deployed module at opening;
    // otherwise the names come from the deployed module itself. The answer's `names` member says
    // whether a name section or only the exports supplied them.
    const tool::FunctionNames names(names_module_.empty() ? session_->module() : names_module_);
    const std::string title =
        name + " as " + param(params, "as", "pool") + ": " + std::string(tool::outcome_label(record.outcome));
    Json functions = Json::array();
    for (const auto& f : profile.functions(names))
      functions.push_back({{"function", f.name}, {"self", f.self}, {"total", f.total}});
    return Answer({{"title", title},
                   {"gas", profile.total()},
                   {"outcome", tool::outcome_label(record.outcome)},
                   {"names", names.from_name_section() ? "name section" : "exports"},
                   {"functions", functions},
                   {"svg", tool::flame_graph_svg(profile.folded(names), title)}});
  });
}

}  // namespace tarvik::explorer
