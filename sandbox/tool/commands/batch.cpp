// tarvik batch: one JSON request per line on standard input, one JSON answer per line on
// standard output, all in one process on one loaded state. Queries change nothing. Calls that
// arrive together are committed together, in one transaction, before any of their answers is
// written: an answer always names a saved call (a batch killed midway has saved every call it
// answered), and a driver that waits for each answer gets it at once, since a group ends
// whenever no further request is waiting. Any other request saves the calls before it first.
//
//   {"call": "set_active_stake", "argument": 5, "as": "pool", "gas_limit": 0}
//   {"query": "active_stake"}    {"call": "forward", "to": "pool", "hex": "0500000000000000"}
//   {"events": {"topic": "runtime_update", "tail": 2}}    {"log": {"outcome": "aborted"}}
//   {"state": null}    {"hub": {"name": "pool", "id": "$pool"}}
//   {"snapshot": "save", "name": "before"}    (save, restore, list, delete)
//
// Any request may carry "id", which its answer repeats. A request that cannot be run is
// answered {"error": "where: what", "status": 2} and the batch goes on; only a state that
// cannot be read or written ends it (exit 3).
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/snapshot_operation.hpp"
#include "sandbox/tool/filters.hpp"
#include "sandbox/tool/progress.hpp"
#include "sandbox/tool/scenario.hpp"
#include "sandbox/tool/state_summary.hpp"

namespace tarvik::tool {
namespace {

struct Answer {
  Answer() = default;
  Answer(int status_, Json json_, std::string text_ = {})
      : status(status_), json(std::move(json_)), text(std::move(text_)) {}

  int status = kDone;
  Json json;
  std::string text;  // when set, the answer as written (a call's), instead of `json`

  // The answer's line, carrying the request's "id" when it has one (taken from the answer,
  // which is used up).
  std::string line(const Json& request) && {
    const bool has_id = request.is_object() && request.contains("id");
    if (text.empty()) {
      if (!has_id) return compact(json);
      Json with_id = std::move(json);
      with_id["id"] = request["id"];
      return compact(with_id);
    }
    if (!has_id) return std::move(text);
    text.pop_back();
    return std::move(text) + ",\"id\":" + compact(request["id"]) + "}";
  }
};

Answer refused(const Problem& problem) { return {kBadInput, {{"error", problem.text()}, {"status", kBadInput}}}; }
Answer refused(const std::string& where, const std::string& what) { return refused(Problem{where, what}); }
Answer failed_state(const std::string& error) { return {kBroken, {{"error", error}, {"status", kBroken}}}; }

class Batch {
 public:
  explicit Batch(const GlobalOptions& options) : options_(options) {}

  bool open(std::string& error) {
    session_ = Session::open(options_.state, true, error, options_.wait_ms());
    if (session_) session_->advise_on_gas("raise it with \"gas_limit\" in the request");
    return session_ != nullptr;
  }

  bool check_module(Problem& problem) const { return check_deployed_module(options_, *session_, "batch", problem); }

  Answer answer(const Json& request) {
    if (!request.is_object()) return refused("request", "expected a JSON object, got " + describe(request));
    // As views: a key is compared by its length first, and no literal is measured each time.
    static constexpr std::string_view kKinds[] = {"call", "query", "events", "log", "state", "hub", "snapshot"};
    // The kinds the request has, found in one pass over its fields (this runs for every call).
    unsigned present = 0;
    for (const auto& field : request.get_ref<const Json::object_t&>())
      for (unsigned i = 0; i < std::size(kKinds); ++i)
        if (field.first == kKinds[i]) present |= 1u << i;
    std::string kind;
    for (unsigned i = 0; i < std::size(kKinds); ++i)
      if ((present & 1u << i) != 0) {
        if (!kind.empty()) return refused("request", "both \"" + kind + "\" and \"" + std::string(kKinds[i]) + "\"");
        kind = std::string(kKinds[i]);
      }
    if (kind.empty()) return refused("request", "expected one of call, query, events, log, state, hub, snapshot");
    if ((present & 3u) != 0) return call(request, kind);
    names_.reset();  // what follows may change the hub's names (hub, snapshot restore)
    // What follows reads or replaces the state as saved: the calls before it are saved first.
    if (std::string error; !save(error)) return failed_state(error);
    if (kind == "events" || kind == "log") return logs(request, kind);
    if (kind == "state") {
      StateSummary summary = summarise(*session_);
      if (!summary.complete) return failed_state("a query of the state did not succeed; the state may be damaged");
      return {kDone, {{"state", summary.json}}};
    }
    if (kind == "hub") return hub(request["hub"]);
    return snapshot(request);
  }

  Answer call(const Json& request, const std::string& kind) {
    // Each field found in one pass over the request (this runs for every call).
    static constexpr std::string_view kFields[] = {"call", "query", "to", "argument", "hex", "as", "gas_limit", "id"};
    const Json* fields[std::size(kFields)] = {};
    for (const auto& [key, value] : request.get_ref<const Json::object_t&>()) {
      std::size_t i = 0;
      while (i < std::size(kFields) && key != kFields[i]) ++i;
      if (i == std::size(kFields)) return refused(key, "unknown field (expected to, argument, hex, as, gas_limit, id)");
      fields[i] = &value;
    }
    const Json& name = *fields[kind == "call" ? 0 : 1];
    const Json *to_field = fields[2], *argument = fields[3], *hex_field = fields[4], *as_field = fields[5],
               *gas_field = fields[6];
    if (!name.is_string()) return refused(kind, "expected an export's name, got " + describe(name));
    std::string to, hex;
    for (auto [field, given, out] : {std::tuple{"to", to_field, &to}, std::tuple{"hex", hex_field, &hex}}) {
      if (given == nullptr) continue;
      if (!given->is_string()) return refused(field, "expected a string, got " + describe(*given));
      *out = given->get<std::string>();
    }
    const std::string& export_name = name.get_ref<const std::string&>();
    if (to.empty() && find_export(export_name) == nullptr)
      return refused(kind, "unknown export \"" + export_name + "\" (`tarvik exports` lists them)");
    std::string as = "pool";
    if (as_field != nullptr) {
      if (!as_field->is_string()) return refused("as", "expected a caller's name, got " + describe(*as_field));
      as = as_field->get<std::string>();
    }
    auto caller = parse_caller(as);
    if (!caller) return refused("as", "unknown caller \"" + as + "\" (expected " + kCallerChoices + ")");
    std::uint64_t gas_limit = 0;
    Problem problem;
    if (gas_field != nullptr && !decode(*gas_field, "gas_limit", gas_limit, problem)) return refused(problem);
    CallRequest call;
    if (!build_request(*session_, to, export_name, argument == nullptr || argument->is_null() ? nullptr : argument,
                       hex_field != nullptr ? &hex : nullptr, names(), call, problem))
      return refused(problem);
    call.gas_limit = gas_limit;
    CallRecord record;
    std::string error;
    bool done = kind == "call" ? session_->begin_group(error) && session_->call(*caller, call, record, error)
                               : session_->query(*caller, call, record, error);
    if (!done) return failed_state(error);
    if (std::string note = session_->memory_limit_note(record); !note.empty())
      std::cerr << "tarvik: note: " << note << '\n';
    return {kDone, {}, record_text(record, kind == "call")};
  }

  // Saves the calls of the open group; false (and `error`) when that failed: nothing of them was.
  bool save(std::string& error) { return session_->end_group(error); }
  bool saving() const { return session_->grouped(); }

 private:
  Answer logs(const Json& request, const std::string& kind) {
    LogFilter filter;
    Problem problem;
    if (!filter_from_json(request[kind], kind, filter, problem)) return refused(problem);
    for (const std::string& name : filter.exports)
      if (find_export(name) == nullptr && (filter.contract.empty() || filter.contract == kRegistryName))
        return refused(kind + ".export", "unknown export \"" + name + "\"");
    Json selected;
    std::size_t total = 0;
    bool read = kind == "events" ? select_events(session_->store(), filter, selected, total)
                                 : select_calls(session_->store(), filter, selected, total);
    if (!read) return failed_state(session_->store().error());
    return {kDone, {{kind, selected}, {"total", total}}};
  }

  Answer hub(const Json& given) {
    if (!given.is_object() || !given.contains("name") || !given["name"].is_string())
      return refused("hub", "expected {\"name\": .., \"id\": <64 hex> or null}");
    if (std::string problem = hub_name_problem(given["name"].get<std::string>()); !problem.empty())
      return refused("hub.name", problem);
    Json id = given.value("id", Json());
    std::optional<ContractId> target;
    Problem problem;
    if (!id.is_null()) {
      tarvik::ContractId decoded{};
      if (!expand_names(id, builtin_names(), "hub.id", problem) || !decode(id, "hub.id", decoded, problem))
        return refused(problem);
      target.emplace();
      std::copy(std::begin(decoded.bytes), std::end(decoded.bytes), target->begin());
    }
    std::string error;
    if (!session_->set_hub_name(given["name"], target, error)) return failed_state(error);
    return {kDone, {{"hub", given["name"]}, {"id", target ? Json(sandbox::to_hex(*target)) : Json()}}};
  }

  Answer snapshot(const Json& request) {
    const Json& action = request["snapshot"];
    const Json name = request.value("name", Json(""));
    if (!action.is_string()) return refused("snapshot", "expected save, restore, list or delete");
    if (!name.is_string()) return refused("name", "expected a snapshot's name, got " + describe(name));
    // The snapshot works on the file; the loaded state is read again after it so that this
    // session's next commit neither clashes with it nor undoes a restore.
    session_.reset();
    SnapshotAnswer done = snapshot_operation(options_.state, action, name, options_.wait_ms());
    std::string error;
    if (!open(error)) return failed_state(error);
    if (done.status != kDone) return {done.status, {{"error", done.message}, {"status", done.status}}};
    return {kDone, action == "list" ? Json{{"snapshots", done.json}} : done.json};
  }

  const GlobalOptions& options_;
  // The names a request may use ($pool, the hub's names), made once until they may change.
  const std::map<std::string, Json>& names() {
    if (!names_) names_ = session_names(*session_);
    return *names_;
  }

  std::unique_ptr<Session> session_;
  std::optional<std::map<std::string, Json>> names_;
};

// The lines of the answers that wait for their group to be saved, in blocks of 64 KiB or so:
// one allocation a block rather than one a line, no line copied again as they grow (one text
// grown whole took 1,500 page faults more in 20,000 mutations), and the blocks kept for the next
// group.
class WaitingAnswers {
 public:
  void add(std::string_view line) {
    if (used_ == 0 || blocks_[used_ - 1].size() + line.size() + 1 > blocks_[used_ - 1].capacity()) {
      if (used_ == blocks_.size()) blocks_.emplace_back().reserve(kBlock);
      ++used_;
    }
    std::string& block = blocks_[used_ - 1];
    block += line;
    block += '\n';
    ++count_;
  }
  std::size_t count() const { return count_; }
  void write_to(std::ostream& out) {
    for (std::size_t i = 0; i < used_; ++i) {
      out.write(blocks_[i].data(), static_cast<std::streamsize>(blocks_[i].size()));
      blocks_[i].clear();
    }
    used_ = 0;
    count_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::string> blocks_;
  std::size_t used_ = 0;  // blocks holding lines
  std::size_t count_ = 0;
};

// A group of calls ends after this many answers or this long at the latest, so that a stream of
// requests is still answered as it goes. A group saves each memory page its calls changed once,
// and on a large memory most calls change pages of their own, so fewer, larger groups save far
// fewer pages: 200,000 provisioners through `batch` on aot took 23.8 s in groups of 4,096 or
// 100 ms, 10.9 s in groups of 65,536 or 2 s (one pair, load 10); a million in the larger groups
// saved 0.71 M pages in 27 groups. The answers held meanwhile are a few tens of MB at most.
constexpr std::size_t kMostWaiting = 32768;
constexpr auto kLongestWait = std::chrono::seconds(2);

int batch(const GlobalOptions& options) {
  Batch batch(options);
  std::string error;
  if (!batch.open(error)) return cannot_open(options.state, error);
  if (Problem problem; !batch.check_module(problem)) return bad_input(problem);
  std::ios::sync_with_stdio(false);
  // Answers are flushed where a driver waits for them (below), not before reading every request
  // as a tied stream would be: that was a write of its own per request.
  std::cin.tie(nullptr);
  WaitingAnswers waiting;  // answers of calls not saved yet, and of what came after them
  auto since = std::chrono::steady_clock::now();
  // Saves the open group, then writes the answers that waited for it.
  auto answer_waiting = [&](std::string& failure) {
    if (!batch.save(failure)) return false;
    waiting.write_to(std::cout);
    return true;
  };
  std::string line;
  std::size_t number = 0;
  std::string where;  // "line N", for what parse_json reports
  // Not while the answers go to the same terminal: the line would be in their way.
  Progress progress("batch", isatty(STDOUT_FILENO) == 0);
  while (std::getline(std::cin, line)) {
    ++number;
    if (progress.shown()) progress.set(group_digits(number) + " requests");
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request;
    Problem problem;
    Answer answer;
    where.assign("line ").append(std::to_string(number));
    if (!parse_json(line, where, request, problem)) {
      answer = refused(problem);
    } else {
      answer = batch.answer(request);
    }
    if (answer.status == kBroken) {
      // Nothing of the open group was saved: its answers are not written.
      const std::string error_text = answer.json["error"].get<std::string>();
      std::cout << std::move(answer).line(request) << '\n' << std::flush;
      mark_json_answered();
      return report_error(kBroken, error_text);
    }
    if (waiting.count() == 0) since = std::chrono::steady_clock::now();
    waiting.add(std::move(answer).line(request));
    mark_json_answered();
    if (!batch.saving()) waiting.write_to(std::cout);
    // When the driver waits for these answers, or the group is full, the group ends.
    const bool driver_waits = std::cin.rdbuf()->in_avail() <= 0;
    if (driver_waits || waiting.count() >= kMostWaiting || std::chrono::steady_clock::now() - since > kLongestWait) {
      if (!answer_waiting(error)) {
        std::cout << compact(failed_state(error).json) << '\n' << std::flush;
        mark_json_answered();
        return report_error(kBroken, error);
      }
      if (driver_waits) std::cout.flush();
    }
  }
  if (!answer_waiting(error)) {
    std::cout << compact(failed_state(error).json) << '\n' << std::flush;
    mark_json_answered();
    return report_error(kBroken, error);
  }
  std::cout.flush();
  return kDone;
}

}  // namespace

Command batch_command(CLI::App& parent) {
  auto* cmd = parent.add_subcommand("batch", "answer JSON requests from standard input, one per line");
  return {cmd, [](const GlobalOptions& options) { return batch(options); }};
}

}  // namespace tarvik::tool
