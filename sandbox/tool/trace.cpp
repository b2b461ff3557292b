/*
 * Records contract calls as compact bytes while they run, and turns those bytes back into JSON and
 * printed lines. `TraceRecorder` must be driven in order: `start`, then for each frame `enter`,
 * its host calls and nested frames, and `leave`; `open_` is the stack of frames still running.
 * Emitted events wait in a side buffer until the outermost frame ends, as only then is it known
 * which were rolled back. `Unpacker` reads the fields in the order they were written, so a change
 * to what `enter`, `host` or `leave` writes needs its counterpart there. `take` unpacks everything
 * recorded, `unpack_trace` one stored call with the help of its log entry.
 */
#include "sandbox/tool/trace.hpp"

#include "sandbox/src/natives.hpp"
#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/events.hpp"
#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/session.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

// The packed form: a format byte, then one top-level frame and its events.
//   frame    header, [name function] (unless left to the call log), [argument] (same),
//            gas_limit, step..., kEnd, outcome, answer, gas
//   header   the TraceKind | kNamed | kArgument
//   step     kCaller price (0 | 1 name)   kCallstack price count name...   kC price
//            kCall frame (the callee of the `c` just before)   kEmit price   kPanic price bytes
//            kOther price service
//   answer   ok: kBytes bytes | kNone | kNamedAnswer name;  panic: bytes (the message);  else nothing
//   events   count, then per emit in order: 0 (the call's n-th event in the event log) |
//            1 topic payload
// Numbers are LEB128, names and bytes a LEB128 length and their bytes. Own gas is not kept: it
// is the frame's gas less its steps' prices and its callees' gas.
constexpr std::uint8_t kFormat = 1;  // MessagePack of the JSON (the older form) begins with 0x80 or more
// The kind fills the low two bits of the header byte, so there is room for one more value at most.
// The numbers are stored, so existing ones must not change.
enum TraceKind : std::uint8_t { kRegistry, kHub, kOtherContract };
// Flags above the kind's two bits: a nested hub call has the header 1 | 4 | 8 = 13.
constexpr std::uint8_t kNamed = 4, kArgument = 8;
// Stored in traces as well: renumbering would change the meaning of those already written.
enum StepCode : std::uint8_t { kEnd, kCaller, kCallstack, kC, kCall, kEmit, kPanic, kOther };
enum AnswerCode : std::uint8_t { kBytes, kNone, kNamedAnswer };

// Seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02. The loop runs at least once, so 0 still takes one byte.
void put_number(Bytes& out, std::uint64_t n) {
  do {
    out.push_back(static_cast<std::uint8_t>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    n >>= 7;
  } while (n != 0);
}

void put_bytes(Bytes& out, const std::uint8_t* data, std::size_t size) {
  put_number(out, size);
  out.insert(out.end(), data, data + size);
}
void put_text(Bytes& out, std::string_view text) {
  put_bytes(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A cursor that does not read past its end. After a failure it stands at the end and later reads
// fail too, so a caller can read several fields and test `ok` once. It does not own the bytes, and
// the spans it returns point into them.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == end_; }
  std::uint8_t byte() {
    if (at_ == end_) return fail(), 0;
    return *at_++;
  }
  std::uint64_t number() {
    std::uint64_t n = 0;
    // Allows ten bytes, with shifts 0 to 63, which is enough for any 64-bit number; a tenth byte
    // that still announces another is a failure.
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      n |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return n;
    }
    return fail(), 0;
  }
  std::span<const std::uint8_t> bytes() {
    const std::uint64_t size = number();
    // Compares with the bytes left instead of advancing first, so a huge size cannot carry the
    // pointer past the end.
    if (size > static_cast<std::uint64_t>(end_ - at_)) return fail(), std::span<const std::uint8_t>();
    std::span<const std::uint8_t> out(at_, static_cast<std::size_t>(size));
    at_ += size;
    return out;
  }
  std::string text() {
    auto b = bytes();
    return std::string(b.begin(), b.end());
  }
  // `done` is true after a failure as well, so it means success only together with `ok`.
  void fail() {
    ok_ = false;
    at_ = end_;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

TraceKind kind_of(const sandbox::ContractId& id) {
  return id == substrate_id() ? kRegistry : id == hub_id() ? kHub : kOtherContract;
}

Json decode_argument(TraceKind kind, std::string_view function, std::span<const std::uint8_t> argument) {
  // An unknown function or a refused decoding falls through to the hex form, so the argument's
  // bytes still show up in the trace.
  if (kind == kRegistry)
    if (const ExportEntry* entry = find_export(function))
      if (auto decoded = entry->decode_argument(argument)) return *decoded;
  if (kind == kHub && function == "contract")
    if (auto name = sandbox::decode_archived_string(Bytes(argument.begin(), argument.end()))) return *name;
  return hex_form(argument);
}

Json decode_result(TraceKind kind, std::string_view function, std::span<const std::uint8_t> data) {
  if (kind == kRegistry)
    if (const ExportEntry* entry = find_export(function))
      if (auto decoded = entry->decode_result(data)) return *decoded;
  return hex_form(data);
}

std::string outcome_text(std::uint8_t code, bool& known) {
  // The byte is matched against this list instead of being cast, so a damaged trace cannot yield
  // an outcome that does not exist. An outcome left out here makes its traces unreadable. `known`
  // is only ever cleared, so the caller sets it to true first.
  constexpr sandbox::Outcome kOutcomes[] = {sandbox::Outcome::Ok, sandbox::Outcome::Panic, sandbox::Outcome::OutOfGas,
                                            sandbox::Outcome::DoesNotExist};
  for (sandbox::Outcome outcome : kOutcomes)
    if (static_cast<std::uint8_t>(outcome) == code) return std::string(outcome_label(outcome));
  known = false;
  return {};
}

}  // namespace

TraceRecorder::TraceRecorder(Labels labels) : labels_(std::move(labels)) {}

std::string TraceRecorder::label(const sandbox::ContractId& id) const {
  // Without a `Labels` function the default labels apply.
  return labels_ ? labels_(id) : contract_label(id);
}

// `saved` means that the first top-level call also has an entry in the call log, which supplies
// its contract and function, and its argument too if `argument_logged` is set. Frames still open
// are dropped, and a late `leave` for them does nothing.
void TraceRecorder::start(bool saved, bool argument_logged) {
  saved_ = saved;
  argument_logged_ = argument_logged;
  out_.clear();
  // Zero stands for "no top-level frame has finished": `enter` recognises the first one by it, and
  // `packed` is empty until it changes.
  first_end_ = 0;
  open_.clear();
  emits_.clear();
  emitted_.clear();
}

void TraceRecorder::enter(const sandbox::ContractId& target, std::string_view function, const sandbox::Bytes& argument,
                          std::uint64_t gas_limit) {
  const TraceKind kind = kind_of(target);
  bool top_of_saved = false;
  if (!open_.empty()) {
    Open& caller = open_.back();
    // A callee belongs to the `c` its caller just made (one without a `c` gets one of no price).
    if (!caller.open_c) {
      out_.push_back(kC);
      put_number(out_, 0);
    }
    // Used up by this callee, because the reader accepts one call per `c` step; another callee
    // without its own `c` gets a fresh one of no price.
    caller.open_c = false;
    out_.push_back(kCall);
  } else {
    // Written once, ahead of the first frame; later top-level frames follow directly.
    if (out_.empty()) out_.push_back(kFormat);
    top_of_saved = saved_ && first_end_ == 0;
  }
  // Only the first top-level frame can lean on the call log. All others carry their names and
  // argument, and the reader refuses them otherwise.
  const bool named = !top_of_saved, with_argument = !top_of_saved || !argument_logged_;
  out_.push_back(static_cast<std::uint8_t>(kind | (named ? kNamed : 0) | (with_argument ? kArgument : 0)));
  if (named) {
    put_text(out_, label(target));
    put_text(out_, function);
  }
  if (with_argument) put_bytes(out_, argument.data(), argument.size());
  put_number(out_, gas_limit);
  // The last field is the index of the first emit made by this frame or its callees. `leave` uses
  // it to find all those that a failure rolls back.
  open_.push_back(Open{kind, kind == kHub && function == "contract", false, emits_.size()});
}

void TraceRecorder::host(const sandbox::HostCall& call) {
  // Host calls outside any frame are not recorded.
  if (open_.empty()) return;
  Open& frame = open_.back();
  // Any other service ends the wait for a callee: the reader attaches a call to the last step,
  // which has to be a `c`.
  frame.open_c = false;
  const std::string_view service = call.service;
  if (service == "caller") {
    out_.push_back(kCaller);
    put_number(out_, call.price);
    // Says whether a name follows, as there may be no caller.
    out_.push_back(call.ids.empty() ? 0 : 1);
    if (!call.ids.empty()) put_text(out_, label(call.ids.front()));
  } else if (service == "callstack") {
    out_.push_back(kCallstack);
    put_number(out_, call.price);
    put_number(out_, call.ids.size());
    for (const sandbox::ContractId& id : call.ids) put_text(out_, label(id));
  } else if (service == "c") {
    out_.push_back(kC);
    put_number(out_, call.price);
    frame.open_c = true;
  } else if (service == "emit") {
    out_.push_back(kEmit);
    put_number(out_, call.price);
    // The position is taken before the topic is appended, so it marks where this event's bytes
    // begin. In a saved trace the event counts as logged until a failing frame clears that; in any
    // other trace it is stored whole. `out_` itself gets only the price, and the event is matched
    // to its step by order.
    emits_.push_back(Emit{emitted_.size(), saved_});
    put_text(emitted_, call.topic);
    put_bytes(emitted_, call.data.data(), call.data.size());
  } else if (service == "panic") {
    out_.push_back(kPanic);
    put_number(out_, call.price);
    put_bytes(out_, call.data.data(), call.data.size());
  } else {
    // A service without its own code keeps its name and price, so it can be recorded without a new
    // step code.
    out_.push_back(kOther);
    put_number(out_, call.price);
    put_text(out_, service);
  }
}

void TraceRecorder::leave(sandbox::Outcome outcome, const sandbox::Bytes& data, std::uint64_t gas_used) {
  if (open_.empty()) return;
  // A copy, since the next line removes the element.
  const Open finished = open_.back();
  open_.pop_back();
  out_.push_back(kEnd);
  out_.push_back(static_cast<std::uint8_t>(outcome));
  if (outcome == sandbox::Outcome::Ok) {
    // An answer of 33 bytes to the hub's "contract" is a tag and an id: tag 0 means there is none,
    // and any other tag is followed by the 32 bytes of the id. Any other length is kept as plain
    // bytes.
    if (finished.names_contract && data.size() == 33 && data[0] == 0) {
      out_.push_back(kNone);
    } else if (finished.names_contract && data.size() == 33) {
      sandbox::ContractId id;
      std::copy(data.begin() + 1, data.end(), id.begin());
      out_.push_back(kNamedAnswer);
      put_text(out_, label(id));
    } else {
      out_.push_back(kBytes);
      put_bytes(out_, data.data(), data.size());
    }
  } else if (outcome == sandbox::Outcome::Panic) {
    put_bytes(out_, data.data(), data.size());
  }
  put_number(out_, gas_used);
  // What a frame that did not succeed emitted was rolled back: the event log does not have it.
  if (outcome != sandbox::Outcome::Ok)
    for (std::size_t i = finished.first_emit; i < emits_.size(); ++i) emits_[i].logged = false;
  // Events are written by the outermost frame only, because until then an enclosing frame may
  // still fail and roll them back.
  if (!open_.empty()) return;
  put_number(out_, emits_.size());
  for (std::size_t i = 0; i < emits_.size(); ++i) {
    // A 0 has no data after it: the reader takes the next event of the call log, so the logged
    // emits must be in the log's order.
    out_.push_back(emits_[i].logged ? 0 : 1);
    if (emits_[i].logged) continue;
    // An event's bytes end where the next one's begin, so topic and payload are copied with the
    // lengths they already have.
    const std::size_t end = i + 1 < emits_.size() ? emits_[i + 1].at : emitted_.size();
    out_.insert(out_.end(), emitted_.begin() + static_cast<std::ptrdiff_t>(emits_[i].at),
                emitted_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  emits_.clear();
  emitted_.clear();
  // Set once: `packed` covers the first top-level call, and later ones are reached only through
  // `take`.
  if (first_end_ == 0) first_end_ = out_.size();
}

// Points into the recorder's own buffer, so it must be used or copied before anything more is
// recorded.
std::span<const std::uint8_t> TraceRecorder::packed() const {
  return std::span<const std::uint8_t>(out_.data(), first_end_);
}

namespace {

// Reads the packed form back into the JSON the recorder describes.
class Unpacker {
 public:
  // `bytes` begins after the format byte. `call` may be null, and otherwise must stay alive as
  // long as the unpacker is reading.
  Unpacker(std::span<const std::uint8_t> bytes, const TracedCall* call) : in_(bytes), call_(call) {}

  // The next top-level frame with its events; nullopt at the end or when the bytes are not one.
  std::optional<Json> frame() {
    if (in_.done()) return std::nullopt;
    std::vector<std::pair<std::string, TraceKind>> sources;  // each emit's frame, in order
    Json out = read_frame(call_, sources);
    // Each emit's event, in the order they were emitted (the order a walk of the tree visits
    // them in).
    const std::uint64_t count = in_.number();
    // The count must match the emit steps just read, which also bounds the loop below. A mismatch
    // leaves `ok` true, so callers have to test for a missing frame as well.
    if (!in_.ok() || count != sources.size()) return std::nullopt;
    std::vector<Json> events;
    std::size_t logged = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (in_.byte() == 0) {
        // A mark of 0 makes sense only with a log that still has an event to give.
        if (call_ == nullptr || logged >= call_->events.size()) return std::nullopt;
        events.push_back(call_->events[logged++]);
        continue;
      }
      const std::string topic = in_.text();
      const auto payload = in_.bytes();
      events.push_back(source_event(sources[i].first, sources[i].second == kRegistry, topic, payload));
    }
    if (!in_.ok()) return std::nullopt;
    std::size_t next = 0;
    // The events come after all steps in the bytes, so a second walk puts them in place.
    fill_events(out, events, next);
    call_ = nullptr;  // only the first frame is the logged call's
    return out;
  }
  bool ok() const { return in_.ok(); }
  bool done() const { return in_.done(); }

 private:
  Json read_frame(const TracedCall* call, std::vector<std::pair<std::string, TraceKind>>& sources) {
    const std::uint8_t header = in_.byte();
    const auto kind = static_cast<TraceKind>(header & 3);
    // Refuses kind 3, which does not exist, and a header that relies on the call log where there
    // is none.
    if (kind > kOtherContract || ((header & kNamed) == 0 && call == nullptr) ||
        ((header & kArgument) == 0 && call == nullptr))
      return in_.fail(), Json();
    Json frame = Json::object();
    std::string contract = call != nullptr ? call->contract : std::string();
    std::string function = call != nullptr ? call->function : std::string();
    if ((header & kNamed) != 0) {
      contract = in_.text();
      function = in_.text();
    }
    frame["contract"] = contract;
    frame["function"] = function;
    if ((header & kArgument) != 0)
      put_value(frame, "argument", decode_argument(kind, function, in_.bytes()));
    else
      frame["argument"] = call->argument;
    frame["gas_limit"] = in_.number();
    Json steps = Json::array();
    std::uint64_t charged = 0;
    // After a failure `byte` gives 0, the value of `kEnd`, so the loop stops; `frame` then rejects
    // the result by `ok`.
    for (std::uint8_t code = in_.byte(); in_.ok() && code != kEnd; code = in_.byte()) {
      if (code == kCall) {
        // A callee must come right after a `c` that has none yet.
        if (steps.empty() || steps.back()["service"] != "c" || steps.back().contains("call")) return in_.fail(), Json();
        // Null, because the call log describes only the outermost frame.
        Json callee = read_frame(nullptr, sources);
        charged += callee.value("gas", std::uint64_t{0});
        steps.back()["call"] = std::move(callee);
        continue;
      }
      const std::uint64_t price = in_.number();
      charged += price;
      Json step;
      switch (code) {
        case kCaller:
          step = {{"service", "caller"}, {"gas", price}};
          step["caller"] = in_.byte() == 0 ? Json() : Json(in_.text());
          break;
        case kCallstack: {
          step = {{"service", "callstack"}, {"gas", price}};
          Json stack = Json::array();
          // The test of `ok` ends the loop when the count promises more names than there are
          // bytes.
          for (std::uint64_t n = in_.number(); in_.ok() && n > 0; --n) stack.push_back(in_.text());
          step["callstack"] = std::move(stack);
          break;
        }
        case kC:
          step = {{"service", "c"}, {"gas", price}};
          break;
        case kEmit:
          // The event stays null until `fill_events` runs.
          step = {{"service", "emit"}, {"gas", price}, {"event", nullptr}};
          // The contract and kind are kept because an event stored whole needs them to be decoded.
          sources.emplace_back(contract, kind);
          break;
        case kPanic: {
          step = {{"service", "panic"}, {"gas", price}};
          const auto message = in_.bytes();
          step["message"] = std::string(message.begin(), message.end());
          break;
        }
        case kOther:
          step = {{"service", in_.text()}, {"gas", price}};
          break;
        // An unknown code cannot be skipped, since the length of its fields is unknown too.
        default:
          return in_.fail(), Json();
      }
      steps.push_back(std::move(step));
    }
    frame["steps"] = std::move(steps);
    const std::uint8_t outcome = in_.byte();
    bool known = true;
    frame["outcome"] = outcome_text(outcome, known);
    if (!known) return in_.fail(), Json();
    if (outcome == static_cast<std::uint8_t>(sandbox::Outcome::Ok)) {
      const std::uint8_t answer = in_.byte();
      if (answer == kBytes)
        put_value(frame, "result", decode_result(kind, function, in_.bytes()));
      else if (answer == kNone)
        frame["result"] = nullptr;
      else if (answer == kNamedAnswer)
        frame["result"] = in_.text();
      else
        return in_.fail(), Json();
    } else if (outcome == static_cast<std::uint8_t>(sandbox::Outcome::Panic)) {
      const auto message = in_.bytes();
      frame["message"] = std::string(message.begin(), message.end());
    }
    const std::uint64_t gas = in_.number();
    frame["gas"] = gas;
    // With 1000 gas in all, a `c` of 100, its callee's 600 and an emit of 50, the frame's own gas
    // is 250. Charges above the total give 0 instead of wrapping around.
    frame["own_gas"] = gas > charged ? gas - charged : 0;
    return frame;
  }

  // `next` is shared through the whole recursion, so the walk hands out the events in one
  // sequence, a callee's between those its caller emitted before and after the call.
  static void fill_events(Json& frame, std::vector<Json>& events, std::size_t& next) {
    for (Json& step : frame["steps"]) {
      if (step["service"] == "emit" && next < events.size()) step["event"] = std::move(events[next++]);
      if (step.contains("call")) fill_events(step["call"], events, next);
    }
  }

  Reader in_;
  const TracedCall* call_;
};

// Visits every emit step of a frame tree in the order the events were emitted.
template <class Visit>
void each_emit(Json& frame, Visit&& visit) {
  for (Json& step : frame["steps"]) {
    if (step["service"] == "emit") visit(step);
    if (step.contains("call")) each_emit(step["call"], visit);
  }
}

// The form of states written before the packed one: MessagePack of the frame without its
// argument and, in a call that succeeded, each event replaced by its number among the call's.
std::optional<Json> unpack_json_trace(std::span<const std::uint8_t> packed, const TracedCall& call) {
  // Strict and without exceptions: trailing bytes or broken input give a discarded value, which
  // the next line turns into nullopt.
  Json frame = Json::from_msgpack(packed.begin(), packed.end(), true, false);
  if (frame.is_discarded() || !frame.is_object() || !frame.contains("steps")) return std::nullopt;
  bool whole = true;
  each_emit(frame, [&](Json& step) {
    // A step without an index already holds its event, as in a call that failed.
    if (!step.contains("event_index")) return;
    const Json& index = step["event_index"];
    // Once false, `whole` stays false, and it guards the lookup, so an index outside the log is
    // never used.
    whole = whole && index.is_number_unsigned() && index.get<std::uint64_t>() < call.events.size();
    if (whole) step["event"] = call.events[index.get<std::size_t>()];
    // `index` refers into this step, so it may be erased only after its last use.
    step.erase("event_index");
  });
  if (!whole) return std::nullopt;
  // The argument first, where the recorder put it (bytes without a known form stay in the trace).
  Json out = {{"contract", frame["contract"]}, {"function", frame["function"]}};
  if (!frame.contains("argument_hex")) out["argument"] = call.argument;
  for (auto& [key, value] : frame.items())
    if (!out.contains(key)) out[key] = value;
  return out;
}

}  // namespace

// Reads without a call log, so it needs a recording started with `saved` false, where all frames
// carry names and argument and all events are stored whole.
Json TraceRecorder::take() {
  Json out = Json::array();
  // Skips the format byte; an empty recording has none, and stepping over it would go past the
  // end.
  Unpacker unpacker(std::span<const std::uint8_t>(out_).subspan(out_.empty() ? 0 : 1), nullptr);
  while (auto frame = unpacker.frame()) out.push_back(std::move(*frame));
  // Empties the recorder but keeps its settings, so recording can go on.
  start(saved_, argument_logged_);
  return out;
}

std::optional<Json> unpack_trace(std::span<const std::uint8_t> packed, const TracedCall& call) {
  if (packed.empty()) return std::nullopt;
  // The first byte alone tells the two forms apart.
  if (packed[0] != kFormat) return unpack_json_trace(packed, call);
  Unpacker unpacker(packed.subspan(1), &call);
  std::optional<Json> frame = unpacker.frame();
  // Bytes left over after the one frame make the whole trace invalid, as does any failed read.
  if (!frame || !unpacker.ok() || !unpacker.done()) return std::nullopt;
  return frame;
}

void print_trace(const Json& frame, const Abbreviator& names, std::ostream& out, int depth) {
  const std::string indent(2 * static_cast<std::size_t>(depth), ' ');
  // Bytes without a known form as 0x and their digits.
  auto value = [&](const std::string& key) {
    // Undecoded bytes are printed whole; decoded values go through the names and are shortened.
    return frame.contains(key + "_hex") ? "0x" + frame[key + "_hex"].get<std::string>() : names.show(frame[key]);
  };
  out << indent << frame["contract"].get<std::string>() << "." << frame["function"].get<std::string>() << "("
      << value("argument") << ")  gas " << group_digits(frame["gas"].get<std::uint64_t>()) << " (own "
      << group_digits(frame["own_gas"].get<std::uint64_t>()) << ")  " << frame["outcome"].get<std::string>();
  // Tests whether the key is there, not its value, so a null result is still printed.
  if (frame.contains("result") || frame.contains("result_hex")) out << " -> " << value("result");
  // The message is free text, so on a terminal a newline in it is escaped and cannot break the
  // line.
  if (frame.contains("message")) out << ": " << printable(out, frame["message"].get<std::string>());
  out << '\n';
  for (const Json& step : frame["steps"]) {
    const std::string service = step["service"];
    const std::string gas = "  [" + group_digits(step["gas"].get<std::uint64_t>()) + "]";
    // A `c` without a callee falls through to the last branch and prints like any other service.
    if (service == "c" && step.contains("call")) {
      out << indent << "  c" << gas << '\n';
      // Two levels deeper, because the `c` line itself already stands one level in from this
      // frame: at depth 0 the callee starts at column 4.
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
