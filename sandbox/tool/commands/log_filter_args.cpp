/*
 * Declares the filter options and turns their text into a `LogFilter`. CLI11 writes the raw
 * strings into the members during parsing, so `apply` must run after that and the object must
 * outlive the parse. An empty string stands for an option not given and leaves its part of the
 * filter alone. Numbers, ranges, topics, outcomes and accounts are decoded only in `apply`, which
 * names the offending option in `problem`.
 */
#include "sandbox/tool/commands/log_filter_args.hpp"

#include "sandbox/tool/exports.hpp"

namespace tarvik::tool {

void LogArgs::add_to(CLI::App* command) {
  command->add_option("--export", exports, "only calls of this export (repeatable)");
  command->add_option("--to", contract, "only calls of this contract (substrate, or one deployed beside it)");
  command->add_option("--outcome", outcome, "ok, panic, out_of_gas, does_not_exist or aborted (any but ok)");
  command->add_option("--as", caller, "only calls made as this caller (as given to --as)");
  command->add_option("--topic", topic, "only this event topic (log: calls that emitted one)");
  command->add_option("--attribute", attribute, "only events of this attribute or lifecycle kind");
  command->add_option("--account", account, "only what mentions this account (JSON, $name, 64 or 386 hex)");
  command->add_option("--calls", calls, "call numbers: 7, 5..9, 5.. or ..9");
  command->add_option("--limit", limit, "at most this many, the first ones");
  command->add_option("--tail", tail, "at most this many, the last ones");
}

bool LogArgs::apply(LogFilter& filter, Problem& problem, const std::string& source) const {
  // Names are checked against the registry's exports unless --to names another contract; then any
  // name passes here, even one that contract lacks.
  filter.exports = exports;
  // The registry's exports are known; another contract's are whatever its module exports.
  for (const std::string& name : exports)
    if (find_export(name) == nullptr && (contract.empty() || contract == kRegistryName))
      return fail(problem, "--export",
                  "unknown export \"" + name +
                      "\" of the registry (`tarvik exports` lists them; --to names another "
                      "contract)");
  filter.caller = caller;
  filter.contract = contract;
  filter.attribute = attribute;
  // The registry's topics are known; another contract emits topics of its own.
  const bool registry = (contract.empty() || contract == kRegistryName) && (source.empty() || source == kRegistryName);
  // The chain stops at the first option that fails, so `problem` describes that one and the filter
  // may be partly filled: a bad --limit leaves --calls unread. Topics count as the registry's only
  // if both --to and `source` are empty or name it; with `source` set to pool and no --to,
  // `registry` is false.
  return (topic.empty() ||
          set_topic(topic, "--topic", registry, source.empty() ? "--to" : "--source", filter, problem)) &&
         (limit.empty() || set_count(limit, "--limit", filter.limit, problem)) &&
         (tail.empty() || set_count(tail, "--tail", filter.tail, problem)) &&
         (outcome.empty() || set_outcome(outcome, "--outcome", filter, problem)) &&
         (account.empty() || set_account(account, "--account", filter, problem)) &&
         (calls.empty() || set_calls_range(calls, "--calls", filter, problem));
}

}  // namespace tarvik::tool
