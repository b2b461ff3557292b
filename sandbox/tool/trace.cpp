#include "sandbox/tool/trace.hpp"

#include "sandbox/src/natives.hpp"
#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/events.hpp"
#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/session.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

Json decode_argument(const sandbox::ContractId& target, std::string_view function, const sandbox::Bytes& argument) {
  if (target == substrate_id())
    if (const ExportEntry* entry = find_export(function))
      if (auto decoded = entry->decode_argument(argument)) return *decoded;
  if (target == hub_id() && function == "contract")
    if (auto name = sandbox::decode_archived_string(argument)) return *name;
  return hex_form(argument);
}

// Visits every emit step of a frame tree in the order the events were emitted.
template <class Visit>
void each_emit(Json& frame, Visit&& visit) {
  for (Json& step : frame["steps"]) {
    if (step["service"] == "emit") visit(step);
    if (step.contains("call")) each_emit(step["call"], visit);
  }
}

}  // namespace

TraceRecorder::TraceRecorder(Labels labels) : labels_(std::move(labels)) {}

std::string TraceRecorder::label(const sandbox::ContractId& id) const {
  return labels_ ? labels_(id) : contract_label(id);
}

Json TraceRecorder::decode_answer(const sandbox::ContractId& contract, const std::string& function,
                                  const sandbox::Bytes& data) const {
  if (contract == substrate_id())
    if (const ExportEntry* entry = find_export(function))
      if (auto decoded = entry->decode_result(data)) return *decoded;
  if (contract == hub_id() && function == "contract" && data.size() == 33) {
    if (data[0] == 0) return nullptr;
    sandbox::ContractId id;
    std::copy(data.begin() + 1, data.end(), id.begin());
    return label(id);
  }
  return hex_form(data);
}

void TraceRecorder::enter(const sandbox::ContractId& target, std::string_view function, const sandbox::Bytes& argument,
                          std::uint64_t gas_limit) {
  Json frame = {{"contract", label(target)}, {"function", std::string(function)}};
  put_value(frame, "argument", decode_argument(target, function, argument));
  frame["gas_limit"] = gas_limit;
  frame["steps"] = Json::array();
  open_.push_back(Open{std::move(frame), target, 0});
}

void TraceRecorder::host(const sandbox::HostCall& call) {
  if (open_.empty()) return;
  Open& frame = open_.back();
  Json step = {{"service", std::string(call.service)}, {"gas", call.price}};
  if (call.service == "caller") step["caller"] = call.ids.empty() ? Json() : Json(label(call.ids.front()));
  if (call.service == "callstack") {
    step["callstack"] = Json::array();
    for (const sandbox::ContractId& id : call.ids) step["callstack"].push_back(label(id));
  }
  if (call.service == "emit")
    step["event"] = source_event(frame.frame["contract"], frame.contract == substrate_id(), call.topic, call.data);
  if (call.service == "panic") step["message"] = std::string(call.data.begin(), call.data.end());
  frame.charged += call.price;
  frame.frame["steps"].push_back(std::move(step));
}

void TraceRecorder::leave(sandbox::Outcome outcome, const sandbox::Bytes& data, std::uint64_t gas_used) {
  if (open_.empty()) return;
  Open finished = std::move(open_.back());
  open_.pop_back();
  Json& frame = finished.frame;
  frame["outcome"] = outcome_label(outcome);
  if (outcome == sandbox::Outcome::Ok)
    put_value(frame, "result", decode_answer(finished.contract, frame["function"].get<std::string>(), data));
  else if (outcome == sandbox::Outcome::Panic)
    frame["message"] = std::string(data.begin(), data.end());
  frame["gas"] = gas_used;
  frame["own_gas"] = gas_used > finished.charged ? gas_used - finished.charged : 0;
  if (open_.empty()) {
    done_.push_back(std::move(frame));
    return;
  }
  // The callee belongs to the `c` step its caller just made.
  Open& caller = open_.back();
  caller.charged += gas_used;
  Json& steps = caller.frame["steps"];
  if (!steps.empty() && steps.back()["service"] == "c" && !steps.back().contains("call"))
    steps.back()["call"] = std::move(frame);
  else
    steps.push_back({{"service", "c"}, {"gas", 0}, {"call", std::move(frame)}});
}

Json TraceRecorder::take() {
  Json out = std::move(done_);
  done_ = Json::array();
  open_.clear();
  return out;
}

Bytes pack_trace(Json frame, bool ok) {
  frame.erase("argument");
  if (ok) {
    std::uint64_t next = 0;
    each_emit(frame, [&](Json& step) {
      step.erase("event");
      step["event_index"] = next++;
    });
  }
  return Json::to_msgpack(frame);
}

std::optional<Json> unpack_trace(const Bytes& packed, const Json& argument, const std::vector<Json>& events) {
  Json frame = Json::from_msgpack(packed, true, false);
  if (frame.is_discarded() || !frame.is_object() || !frame.contains("steps")) return std::nullopt;
  bool whole = true;
  each_emit(frame, [&](Json& step) {
    if (!step.contains("event_index")) return;
    const Json& index = step["event_index"];
    whole = whole && index.is_number_unsigned() && index.get<std::uint64_t>() < events.size();
    if (whole) step["event"] = events[index.get<std::size_t>()];
    step.erase("event_index");
  });
  if (!whole) return std::nullopt;
  // The argument first, where the recorder put it (bytes without a known form stay in the trace).
  Json out = {{"contract", frame["contract"]}, {"function", frame["function"]}};
  if (!frame.contains("argument_hex")) out["argument"] = argument;
  for (auto& [key, value] : frame.items())
    if (!out.contains(key)) out[key] = value;
  return out;
}

void print_trace(const Json& frame, const Abbreviator& names, std::ostream& out, int depth) {
  const std::string indent(2 * static_cast<std::size_t>(depth), ' ');
  // Bytes without a known form as 0x and their digits.
  auto value = [&](const std::string& key) {
    return frame.contains(key + "_hex") ? "0x" + frame[key + "_hex"].get<std::string>() : names.show(frame[key]);
  };
  out << indent << frame["contract"].get<std::string>() << "." << frame["function"].get<std::string>() << "("
      << value("argument") << ")  gas " << group_digits(frame["gas"].get<std::uint64_t>()) << " (own "
      << group_digits(frame["own_gas"].get<std::uint64_t>()) << ")  " << frame["outcome"].get<std::string>();
  if (frame.contains("result") || frame.contains("result_hex")) out << " -> " << value("result");
  if (frame.contains("message")) out << ": " << printable(out, frame["message"].get<std::string>());
  out << '\n';
  for (const Json& step : frame["steps"]) {
    const std::string service = step["service"];
    const std::string gas = "  [" + group_digits(step["gas"].get<std::uint64_t>()) + "]";
    if (service == "c" && step.contains("call")) {
      out << indent << "  c" << gas << '\n';
      print_trace(step["call"], names, out, depth + 2);
    } else if (service == "caller") {
      out << indent << "  caller -> " << names.show(step["caller"]) << gas << '\n';
    } else if (service == "callstack") {
      out << indent << "  callstack -> " << names.show(step["callstack"]) << gas << '\n';
    } else if (service == "emit") {
      out << indent << "  emit " << event_line(step["event"], names) << gas << '\n';
    } else {
      out << indent << "  " << service << gas << (step.contains("message") ? " " + step["message"].dump() : "") << '\n';
    }
  }
}

}  // namespace tarvik::tool
