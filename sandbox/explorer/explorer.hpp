// The explorer's answers: the JSON of every page, from a state opened read-only and followed
// while other processes change it. The HTTP side (server.hpp) only routes to these.
//
// Every answer is in the form the tool's `--json` gives for the same thing, through the same
// code: the pool-wide values and an operator's record as in `state --json`, calls and events as
// in `log --json` and `events --json` (wrapped as the batch mode wraps them, {"log"/"events":
// [...], "total"}), a call's trace as in `call --trace --json`, gas per export as in `gas --json`
// and its diff as in `gas --diff --json`. Lists come a page at a time ("offset", "limit") with
// "matching" (how many pass the filters) beside "total" (how many there are).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sandbox/explorer/log_index.hpp"
#include "sandbox/tool/gas_diff.hpp"
#include "sandbox/tool/session.hpp"

namespace tarvik::explorer {

struct ExplorerOptions {
  std::string state;
  std::string gas_snapshot;  // a gas snapshot file to diff the call log against ("": none)
  std::string names_module;  // a named twin of the module for flame graphs ("": export names only)
};

// Query parameters of a request, as the HTTP library gives them.
using Params = std::multimap<std::string, std::string>;

struct Answer {
  explicit Answer(Json value, int code = 200) : status(code), json(std::move(value)) {}
  int status;
  Json json;                              // the answer, or {"error": "where: what"}
  std::string body;                       // when not JSON (a flame graph)
  std::string type = "application/json";  // of `body`
};

class Explorer {
 public:
  // Opens the state read-only and indexes its logs (`progress` hears how far).
  static std::unique_ptr<Explorer> open(const ExplorerOptions& options, std::string& error,
                                        const std::function<void(std::int64_t, std::int64_t)>& progress = nullptr);

  // A gas snapshot file as the gas page diffs against it; nullopt with `error` when it is not one.
  static std::optional<tool::GasTable> read_gas_snapshot(const std::string& path, std::string& error);

  // {"exports": [...]}, as `tarvik exports --json` lists them
  Answer exports();
  // {"revision", "calls", "events"}: the revision goes up whenever the explorer read a change.
  Answer version();
  // {"revision", "state", "module": {"sha256", "bytes", "memory_bytes"}, "pool": pool-wide values, "counts",
  //  "hub_names", "notes"}
  Answer overview();
  // ?sort=operator|current|maximum|used|provisioners|fee|constraint|registered &order=asc|desc
  // &filter=TEXT &offset &limit: {"operators": [record + "provisioner_count", "registered_by"],
  // "matching", "total", "offset"}
  Answer operators(const Params& params);
  // ?account=JSON: {"operator": record + "provisioner_count", "registered_by", "registered"}
  Answer operator_record(const Params& params);
  // ?account=JSON &offset &limit: {"provisioners": [...], "matching", "total", "offset"}
  Answer operator_provisioners(const Params& params);
  // ?prefix=HEX &offset &limit: assigned provisioners by key prefix, each with `operator_of`
  Answer provisioners(const Params& params);
  // The tool's filters (export, outcome, as, topic, attribute, account, calls, limit, tail;
  // events also operator, provisioner) &offset &limit &order=newest|oldest
  Answer events(const Params& params);
  Answer log(const Params& params);
  // ?call=N: the call-log entry with "events" and "trace" (null when the state kept none)
  Answer call(const Params& params);
  // {"exports": as `gas --json`, "diff": as `gas --diff --json` against the gas snapshot or null,
  //  "snapshot"}
  Answer gas(const Params& params);
  // ?export=NAME &argument=JSON &as=CALLER: a dry run on the state, profiled:
  // {"title", "gas", "outcome", "names", "functions": [{"function", "self", "total"}], "svg"}
  Answer profile(const Params& params);

 private:
  Explorer() = default;
  // Reloads the state when another process committed since it was read; false (with `error`)
  // when it cannot be read.
  bool follow(std::string& error);
  bool reload(std::string& error, const std::function<void(std::int64_t, std::int64_t)>& progress);
  // Runs `answer` on the state as it is now, under the lock.
  Answer guarded(const std::function<Answer()>& answer);
  std::optional<Json> ask(std::string_view name, const Json& argument);
  template <class Row, class Select, class Read, class Form>
  Answer log_page(const Params& params, bool events, Select select, Read read, Form form);
  const std::vector<Json>& operator_rows();
  Json provisioner_row(const IndexedProvisioner& row);

  ExplorerOptions options_;
  std::mutex mutex_;
  std::unique_ptr<tool::Session> session_;
  std::unique_ptr<LogIndex> index_;
  std::int64_t revision_ = 0;
  std::optional<tool::GasTable> snapshot_;
  Bytes names_module_;
  // The operators' rows of the current revision, computed once for sorting and filtering, as of
  // the index's last event and its count of rebuilds.
  std::int64_t operator_rows_revision_ = -1, operator_rows_event_ = 0, operator_rows_rebuilds_ = -1;
  std::vector<Json> operator_rows_;
  std::int64_t gas_revision_ = -1;  // the gas answer of that revision (it reads every call)
  Json gas_;
};

}  // namespace tarvik::explorer
