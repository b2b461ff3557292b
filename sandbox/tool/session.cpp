/*
 * Keeps a sandbox of contracts in step with a state file: it deploys modules into a new state,
 * loads a saved one, runs calls and writes down what they did. A call goes through `execute`,
 * which fills the record and logs it in the open transaction, while the sandbox's commit observer
 * gathers changed memory chunks in `unsaved_`. `flush` writes those chunks, `save` commits, and
 * `update_image` then brings the memory image beside the state up to the new commit. Writers start
 * with `begin_write`, which may replace the sandbox by what the file holds now. Calls in a group
 * share one transaction.
 */
#include "sandbox/tool/session.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "sandbox/src/natives.hpp"
#include "sandbox/tool/events.hpp"
#include "sandbox/tool/progress.hpp"
#include "sandbox/tool/sha256.hpp"
#include "sandbox/tool/staged_state.hpp"
#include "sandbox/tool/text.hpp"
#include "sandbox/tool/trace.hpp"

namespace tarvik::tool {
namespace {

// Contract memory is saved in pieces of this many bytes: byte 10000 lies in chunk 2, at offset
// 1808. Saving, loading and the chunk numbers in the sandbox's deltas must agree on it, or saved
// pages land at wrong addresses.
constexpr std::uint32_t kChunk = 4096;

Id id_bytes(const ContractId& id) { return Id(id.begin(), id.end()); }

// Stored ids are byte strings of free length, so a value of another length than 32 gives nullopt
// and the reader decides whether that is an error.
std::optional<ContractId> id_from(const Id& bytes) {
  if (bytes.size() != 32) return std::nullopt;
  ContractId id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Hands every report to the trace a writing session saves and to the tracer its user set.
class SavedAndUserTrace : public sandbox::CallTracer {
 public:
  // Owns neither tracer: both must outlive it. `saved` is required, `user` may be null. `execute`
  // makes one on its stack for each call.
  SavedAndUserTrace(TraceRecorder& saved, sandbox::CallTracer* user) : saved_(saved), user_(user) {}
  void enter(const ContractId& target, std::string_view function, const sandbox::Bytes& argument,
             std::uint64_t gas_limit) override {
    saved_.enter(target, function, argument, gas_limit);
    if (user_ != nullptr) user_->enter(target, function, argument, gas_limit);
  }
  void host(const sandbox::HostCall& call) override {
    saved_.host(call);
    if (user_ != nullptr) user_->host(call);
  }
  void leave(sandbox::Outcome outcome, const sandbox::Bytes& data, std::uint64_t gas_used) override {
    saved_.leave(outcome, data, gas_used);
    if (user_ != nullptr) user_->leave(outcome, data, gas_used);
  }

 private:
  TraceRecorder& saved_;
  sandbox::CallTracer* user_;
};

// The argument of the log row that `add_contract` writes. It gives the module's hash rather than
// its bytes, which are kept in the contract's own row.
Json contract_added(const ContractFile& contract_file) {
  return {{"name", contract_file.name},
          {"id", sandbox::to_hex(contract_file.id)},
          {"sha256", sha256_hex(contract_file.module.data(), contract_file.module.size())}};
}

}  // namespace

Json hex_form(std::span<const std::uint8_t> bytes) { return {{"hex", to_hex(bytes.data(), bytes.size())}}; }

// The returned pointer leads into `value` and is good only as long as that is. An object with a
// second key beside "hex" is ordinary JSON here and gives null.
const std::string* hex_of(const Json& value) {
  if (!value.is_object() || value.size() != 1 || !value.contains("hex") || !value["hex"].is_string()) return nullptr;
  return &value["hex"].get_ref<const std::string&>();
}

// Flattens the hex form into the key: under "result", {"hex": "0500"} is written as "result_hex":
// "0500", and any other value stays under "result".
void put_value(Json& out, const std::string& key, const Json& value) {
  if (const std::string* hex = hex_of(value))
    out[key + "_hex"] = *hex;
  else
    out[key] = value;
}

// These words are also saved as the outcome of each logged call, so renaming one would make new
// rows differ from those in existing states.
std::string_view outcome_label(sandbox::Outcome outcome) {
  switch (outcome) {
    case sandbox::Outcome::Ok:
      return "ok";
    case sandbox::Outcome::Panic:
      return "panic";
    case sandbox::Outcome::OutOfGas:
      return "out_of_gas";
    case sandbox::Outcome::DoesNotExist:
      return "does_not_exist";
  }
  return "unknown";
}

// The state is built at a staged path, made a single file, put in place and only then opened under
// its own name, so a module that fails to deploy or an init that aborts does not replace an
// existing state.
std::unique_ptr<Session> Session::create(const std::string& path, const Bytes& module, const DeployOptions& options,
                                         std::string& error, DeployFailure* failure) {
  DeployFailure ignored;
  DeployFailure& why = failure != nullptr ? *failure : ignored;
  // Preset so that a return before `create_in` has a finer reason, such as no staged file to begin
  // with, reports Broken.
  why = DeployFailure::Broken;
  // A memory state has no file to stage or reopen, so the session that was built is itself the
  // result.
  if (path == ":memory:") {
    std::unique_ptr<Session> session = create_in(path, module, options, error, why);
    if (session) why = DeployFailure::None;
    return session;
  }
  std::error_code unknown;
  // `symlink_status` looks at the link and not at its target, so even a link that leads nowhere
  // counts as an existing state file.
  if (std::string problem = Store::unusable(path);
      !problem.empty() ||
      (!options.replace && std::filesystem::exists(std::filesystem::symlink_status(path, unknown)))) {
    error = problem.empty() ? "state file " + path + " already exists (pass --reset to start over)" : problem;
    why = DeployFailure::Refused;
    return nullptr;
  }
  auto staged = StagedState::begin(path, error);
  if (!staged) return nullptr;
  {
    // This session lives only inside the block: it works on the staged path and must be gone
    // before that file is put in place.
    std::unique_ptr<Session> built = create_in(staged->path(), module, options, error, why);
    if (!built) return nullptr;
    if (!built->store_->to_single_file()) {
      error = built->store_->error();
      return nullptr;
    }
  }
  if (!staged->put_in_place(options.replace, error)) {
    // Another process may have made the file since the check above. Only the words of the error
    // tell this case apart, so the text from `put_in_place` and this search have to change
    // together.
    why = error.find("already exists") != std::string::npos ? DeployFailure::Refused : DeployFailure::Broken;
    return nullptr;
  }
  std::unique_ptr<Session> session = open(path, true, error);
  if (session) why = DeployFailure::None;
  return session;
}

// Builds the whole state in one transaction: hub and registry first, then init, the extra
// contracts and the setup calls. A failing step rolls back everything, and the half-built session
// is dropped with its sandbox.
std::unique_ptr<Session> Session::create_in(const std::string& path, const Bytes& module, const DeployOptions& options,
                                            std::string& error, DeployFailure& failure) {
  Progress progress("deploying the module" + compile_note());
  std::unique_ptr<Session> session(new Session());
  session->writable_ = true;
  session->path_ = path;
  session->wasm_ = {substrate_id()};
  session->gas_advice_ = options.gas_advice;
  session->store_ = Store::open(path, Store::Mode::Create, error);
  if (!session->store_) return nullptr;
  session->sandbox_ = std::make_unique<sandbox::Sandbox>(sandbox::GasSchedule{}, limits_, engine_);
  session->sandbox_->default_gas_limit = kDefaultGasLimit;
  session->sandbox_->cover(coverage_);
  // The observer keeps a plain pointer to the session. That holds because the session owns the
  // sandbox, and handing on the unique_ptr does not move the session itself.
  session->sandbox_->on_commit([s = session.get()](const std::vector<sandbox::MemoryDelta>& deltas,
                                                   const std::vector<sandbox::Event>&) { s->note_changes(deltas); });

  // Must come before `install_hub`, which copies the names into the hub it deploys.
  session->hub_names_["pool"] = pool_id();
  if (std::string reason = session->install_hub(); !reason.empty()) {
    error = "the hub does not deploy: " + reason;
    return nullptr;
  }
  if (std::string reason = session->sandbox_->deploy_wasm(substrate_id(), module); !reason.empty()) {
    error = "the module does not deploy: " + reason;
    failure = DeployFailure::Refused;
    return nullptr;
  }
  session->contracts_ = {ContractInfo{"hub", hub_id(), false, {}},
                         ContractInfo{kRegistryName, substrate_id(), true, module}};

  session->unsaved_.clear();  // the whole memory is saved below
  Store& store = *session->store_;
  // Opens the transaction that stays open until the commit at the end. The size goes into the
  // contract's row because it can't be told from the pages: chunks that are all zero are not
  // stored.
  bool saved = store.begin() && store.put_contract(ContractRow{id_bytes(hub_id()), "hub", "native", {}, 0, {}}) &&
               store.put_contract(ContractRow{id_bytes(substrate_id()), "substrate", "wasm", module,
                                              session->sandbox_->memory_size(substrate_id()),
                                              session->sandbox_->globals(substrate_id())}) &&
               session->snapshot_memory(substrate_id()) && store.put_hub_name("pool", id_bytes(pool_id()));
  if (!saved) {
    error = store.error();
    store.rollback();
    return nullptr;
  }
  // Checked even when there is no init, since the setup calls below use the same caller.
  auto caller = parse_caller(options.init_caller);
  if (!caller) {
    error = "unknown caller \"" + options.init_caller + "\" of init";
    store.rollback();
    failure = DeployFailure::Refused;
    return nullptr;
  }
  if (options.init) {
    CallRequest init;
    init.export_name = "init";
    init.entry = find_export("init");
    // The hex text is what the call log shows; the module gets the archived bytes made from the
    // same id just below.
    init.argument = sandbox::to_hex(*options.init);
    const ContractId& hub = *options.init;
    if (init.entry == nullptr || !archive_value(hub, init.argument_bytes)) {
      error = "cannot prepare the init call";
      store.rollback();
      return nullptr;
    }
    CallRecord record;
    init.gas_limit = options.init_gas_limit;
    // False means that the call could not be run or recorded. An init that aborts returns true and
    // is told by `record.ok()` below.
    if (!session->execute(*caller, init, record, error)) {
      store.rollback();
      return nullptr;
    }
    if (!record.ok()) {
      error = "init aborted: " + record.message +
              (record.outcome == sandbox::Outcome::DoesNotExist ? " (deploy it with --no-init)" : "");
      store.rollback();
      failure = DeployFailure::Aborted;
      return nullptr;
    }
  }
  for (const ContractFile& contract_file : options.contracts) {
    if (!session->deploy_contract(contract_file, error, failure)) {
      store.rollback();
      return nullptr;
    }
  }
  for (const SetupCall& setup : options.setups) {
    if (!session->run_setup(setup, *caller, error, failure)) {
      store.rollback();
      return nullptr;
    }
  }
  // Writes the memory that init and the setup calls changed. There is no rollback here because
  // `flush` does it itself when it fails.
  if (!session->flush(error)) return nullptr;
  session->unsaved_.clear();
  if (!store.commit()) {
    error = store.error();
    return nullptr;
  }
  if (path != ":memory:")
    write_image(Store::image_path(path), "", store.image_key(), session->image_contracts(), std::nullopt);
  session->image_key_ = store.image_key();
  return session;
}

std::string Session::compile_note() {
  return engine_ == sandbox::EngineKind::Aot ? " (and compiling the module for --engine aot, once)" : "";
}

// A session opened for reading only can still run calls; what they change stays in its sandbox and
// is not saved.
std::unique_ptr<Session> Session::open(const std::string& path, bool writable, std::string& error, int wait_ms) {
  Progress progress("loading " + path + compile_note());
  std::unique_ptr<Session> session(new Session());
  session->writable_ = writable;
  session->path_ = path;
  session->store_ = Store::open(path, writable ? Store::Mode::ReadWrite : Store::Mode::ReadOnly, error, wait_ms);
  if (!session->store_ || !session->load(error)) return nullptr;
  return session;
}

// Pass `in_transaction` when a write transaction is open already, as `begin_write` does. Otherwise
// a read transaction spans the whole load, so that the image key, names, contracts and pages
// belong to one state.
bool Session::load(std::string& error, bool in_transaction) {
  if (in_transaction) return load_contracts(error);
  if (!store_->begin_read()) {
    error = store_->error();
    return false;
  }
  const bool loaded = load_contracts(error);
  store_->end_read();
  return loaded;
}

// The observer has to be set again on each load, because `deploy_saved` replaces the sandbox and
// the old observer goes with it.
bool Session::load_contracts(std::string& error) {
  const bool loaded = deploy_saved(error);
  // Changes are noted from here on only: what was loaded is saved already, and a deployment with
  // an observer has its whole fresh memory compared with zeros for a report that would be
  // dropped (110 of a warm aot query's 535 page faults).
  unsaved_.clear();
  sandbox_->on_commit([this](const std::vector<sandbox::MemoryDelta>& deltas, const std::vector<sandbox::Event>&) {
    note_changes(deltas);
  });
  return loaded;
}

// Goes over the contract rows twice: first to list the wasm contracts the image should hold, then
// to deploy each with its memory from the image or, failing that, from the pages. It replaces the
// sandbox at once, so a false return leaves the session partly loaded.
bool Session::deploy_saved(std::string& error) {
  sandbox_ = std::make_unique<sandbox::Sandbox>(sandbox::GasSchedule{}, limits_, engine_);
  sandbox_->default_gas_limit = kDefaultGasLimit;
  sandbox_->cover(coverage_);
  hub_names_.clear();
  std::map<std::string, Id> names;
  std::vector<ContractRow> contracts;
  const std::optional<std::string> key = store_->read_image_key();
  if (!key || !store_->hub_names(names) || !store_->contracts(contracts)) {
    error = store_->error();
    return false;
  }
  // A name whose bytes are no id is left out of the hub, while a contract row with such an id
  // fails the load below.
  for (const auto& [name, bytes] : names)
    if (auto id = id_from(bytes)) hub_names_[name] = *id;

  std::vector<ImageContract> expected;
  wasm_.clear();
  contracts_.clear();
  for (const ContractRow& row : contracts) {
    auto id = id_from(row.id);
    if (!id) {
      error = "the state names a contract with a malformed id";
      return false;
    }
    contracts_.push_back(ContractInfo{row.name, *id, row.kind != "native", row.module});
    if (row.kind != "native") {
      // No memory pointer here: the entry only says which id and size the image should have.
      // `image_contracts` fills the pointer when an image is written.
      expected.push_back(ImageContract{row.id, row.memory_bytes, nullptr});
      // `wasm_` and `expected` grow together, so a position means the same contract in both.
      // `update_image` relies on that order for its lists of changed chunks.
      wasm_.push_back(*id);
    }
  }
  // When no image opens for this key and these contracts, `mapped` is false and the slower way
  // through the pages is taken for every contract.
  const bool mapped = path_ != ":memory:" && image_.open(Store::image_path(path_), *key, expected, writable_);
  bool engine_maps = false;  // whether an engine maps the image as its memory (then it stays open)
  std::size_t wasm_index = 0;
  for (const ContractRow& row : contracts) {
    // Needs no check before it is used: the loop above went over the same rows and returned on a
    // malformed id.
    auto id = id_from(row.id);
    if (row.kind == "native") {
      if (*id != hub_id()) {
        error = "the state names an unknown native contract " + row.name;
        return false;
      }
      // The hub gets its names from `hub_names_`, which therefore had to be filled before this
      // loop.
      if (std::string failure = install_hub(); !failure.empty()) {
        error = "the hub does not deploy: " + failure;
        return false;
      }
      continue;
    }
    // Declared outside the branch because `source` may point into it until `deploy_saved` returns.
    // It goes at the end of the round, so the pointer must not be kept longer.
    Bytes memory;
    sandbox::MemorySource source;
    if (mapped) {
      // Counts wasm rows only, as `expected` does; a native row between them must not advance it.
      source = image_.source(wasm_index++);
    } else {
      // Zeros first, because `snapshot_memory` stores no page for a chunk that is all zero.
      memory.assign(row.memory_bytes, 0);
      bool read = store_->pages(row.id, [&](std::uint32_t index, const std::uint8_t* bytes, std::size_t size) {
        // Computed in 64 bits, as chunk 1048576 would already start at 4 GiB. With a memory of
        // 65536 bytes, chunk 16 starts just at the end and is skipped, and a page that reaches
        // over the end is cut.
        std::uint64_t at = std::uint64_t{index} * kChunk;
        if (at >= memory.size()) return;
        std::memcpy(memory.data() + at, bytes, std::min<std::uint64_t>(size, memory.size() - at));
      });
      if (!read) {
        error = store_->error();
        return false;
      }
      source = sandbox::MemorySource{memory.data(), memory.size()};
    }
    bool in_place = false, memory_refused = false;
    if (std::string failure = sandbox_->deploy_saved(*id, row.module, source, row.globals, &in_place, &memory_refused);
        !failure.empty()) {
      error = memory_refused ? "cannot restore the memory of " + row.name + ": " + failure
                             : "the saved module of " + row.name + " does not deploy: " + failure;
      return false;
    }
    // One contract that uses the image in place is enough to keep it open for the whole session.
    engine_maps = engine_maps || in_place;
  }
  if (!sandbox_->has_contract(substrate_id())) {
    error = "the state has no registry module deployed";
    return false;
  }
  if (!engine_maps) image_.close();
  image_key_ = *key;
  // Loaded from the pages: a writer writes the image anew, so that the next session maps it (a
  // read-only session never writes).
  if (!mapped && writable_ && path_ != ":memory:")
    write_image(Store::image_path(path_), "", image_key_, image_contracts(), std::nullopt);
  return true;
}

// The entries point into the sandbox's live memory, so use them at once, before another call or
// load can move or replace it.
std::vector<ImageContract> Session::image_contracts() const {
  std::vector<ImageContract> out;
  for (const ContractId& id : wasm_)
    out.push_back(ImageContract{id_bytes(id), sandbox_->memory_size(id), sandbox_->memory_data(id)});
  return out;
}

void Session::note_changes(const std::vector<sandbox::MemoryDelta>& deltas) {
  for (const sandbox::MemoryDelta& delta : deltas) {
    std::vector<std::uint32_t>& chunks = unsaved_[delta.contract];
    // Calls in a row mostly change the chunks the call before them changed (the stack's, the
    // same records'): one among the last few noted is not noted again, so that a group of
    // thousands of calls sorts a short list when it is saved, not one of several per call.
    constexpr std::size_t kRecent = 16;
    for (std::uint32_t chunk : delta.changed_chunks) {
      // Worked out anew for each chunk, since `push_back` can invalidate iterators. With 40 chunks
      // noted the search starts at index 24, with 3 at the first. An older duplicate can still get
      // in; `flush` removes it.
      const auto recent = chunks.end() - static_cast<std::ptrdiff_t>(std::min(chunks.size(), kRecent));
      if (std::find(recent, chunks.end(), chunk) == chunks.end()) chunks.push_back(chunk);
    }
  }
}

// Call it after the commit, which gives the store its new key, and before `unsaved_` is cleared,
// since the chunks in it are the difference between the two keys. An unchanged key means the image
// is current.
void Session::update_image() {
  const std::string& key = store_->image_key();
  if (path_ == ":memory:" || key == image_key_) return;
  std::vector<std::vector<std::uint32_t>> changed(wasm_.size());
  for (const auto& [contract, chunks] : unsaved_) {
    auto at = std::find(wasm_.begin(), wasm_.end(), contract);
    // The lists follow the order of `wasm_`, which is also that of `image_contracts()`. Contracts
    // outside `wasm_`, such as the native hub, are passed over.
    if (at != wasm_.end()) changed[static_cast<std::size_t>(at - wasm_.begin())] = chunks;
  }
  write_image(Store::image_path(path_), image_key_, key, image_contracts(), std::move(changed), &image_);
  image_key_ = key;
}

// Every chunk that is not all zero: what a freshly instantiated module holds.
bool Session::snapshot_memory(const ContractId& id) {
  const std::uint8_t* memory = sandbox_->memory_data(id);
  const std::uint32_t size = sandbox_->memory_size(id);
  // Wasm memory comes in whole 64 KiB pages, so the largest size that fits 32 bits is 4294901760,
  // and `at` reaches it without wrapping round to zero.
  for (std::uint32_t at = 0; at < size; at += kChunk) {
    const std::uint32_t length = std::min(kChunk, size - at);
    if (std::all_of(memory + at, memory + at + length, [](std::uint8_t b) { return b == 0; })) continue;
    if (!store_->put_page(id_bytes(id), at / kChunk, memory + at, length)) return false;
  }
  return true;
}

std::vector<Json> CallRecord::events_json() const {
  std::vector<Json> decoded;
  decoded.reserve(events.size());
  for (const RecordedEvent& event : events) decoded.push_back(event.json());
  return decoded;
}

// Returns false only when the call could not be run or saved; a contract that aborts is a true
// return with its outcome in `record`. Outside a group each call of a writing session is a
// transaction of its own. Inside one, nothing is committed before the group ends.
bool Session::call(const Caller& caller, const CallRequest& request, CallRecord& record, std::string& error) {
  if (!writable_) {
    record = {};
    return execute(caller, request, record, error);
  }
  if (!grouped_ && !begin_write(error)) return false;
  if (!execute(caller, request, record, error)) {
    // The calls of a group share the transaction, so this takes back the earlier ones too and the
    // group is over.
    store_->rollback();
    grouped_ = false;
    unsaved_.clear();
    return false;
  }
  return grouped_ || save(error);
}

// Groups do not nest: a second begin joins the open group, and the first `end_group` ends it for
// both. In a read-only session this does nothing.
bool Session::begin_group(std::string& error) {
  if (!writable_ || grouped_) return true;
  if (!begin_write(error)) return false;
  grouped_ = true;
  return true;
}

bool Session::end_group(std::string& error) {
  if (!grouped_) return true;
  // Dropped before saving, so that a failed save does not leave a group marked open without its
  // transaction.
  grouped_ = false;
  return save(error);
}

// Writes into the open transaction without committing. On success `unsaved_` is kept, because
// `update_image` still needs it; on failure the transaction is rolled back here, so callers must
// not go on with it.
bool Session::flush(std::string& error) {
  Store& store = *store_;
  bool saved = true;
  for (auto& [contract, chunks] : unsaved_) {
    // Chunks noted as 5, 2, 5 become 2, 5 and are written from bytes 8192 and 20480.
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    const Id id = id_bytes(contract);
    const std::uint8_t* memory = sandbox_->memory_data(contract);
    const std::uint32_t size = sandbox_->memory_size(contract);
    for (std::uint32_t chunk : chunks) {
      const std::uint64_t at = std::uint64_t{chunk} * kChunk;
      if (at >= size) continue;
      // A chunk that has become all zero is written as well, unlike in `snapshot_memory`:
      // otherwise its older page would come back on the next load. After a first failure nothing
      // more is written, so the error is that of the failed step.
      saved = saved && store.put_page(id, chunk, memory + at, std::min<std::uint64_t>(kChunk, size - at));
    }
    // Size and globals go with the pages, as a call may have grown the memory or moved a global
    // such as the stack pointer.
    saved = saved && store.set_memory(id, size, sandbox_->globals(contract));
  }
  if (saved) return true;
  error = store.error();
  store.rollback();
  unsaved_.clear();
  return false;
}

bool Session::save(std::string& error) {
  if (!flush(error)) return false;
  if (!store_->commit()) {
    error = store_->error();
    unsaved_.clear();
    return false;
  }
  // Only after the commit, so that the image is not ahead of the state it belongs to. The chunk
  // lists are cleared last because this step reads them.
  update_image();
  unsaved_.clear();
  return true;
}

// Runs as a dry run even in a writing session: no log row, no saved trace and no transaction.
bool Session::query(const Caller& caller, const CallRequest& request, CallRecord& record, std::string& error) {
  return execute(caller, request, record, error, true);
}

namespace {

CallRequest registry_request(const ExportEntry& entry, const Json& argument, const Bytes& argument_bytes,
                             std::uint64_t gas_limit) {
  return CallRequest{kRegistryName, std::string(entry.name), &entry, argument, argument_bytes, gas_limit};
}

}  // namespace

bool Session::call(const Caller& caller, const ExportEntry& entry, const Json& argument, const Bytes& argument_bytes,
                   std::uint64_t gas_limit, CallRecord& record, std::string& error) {
  return call(caller, registry_request(entry, argument, argument_bytes, gas_limit), record, error);
}

bool Session::query(const Caller& caller, const ExportEntry& entry, const Json& argument, const Bytes& argument_bytes,
                    std::uint64_t gas_limit, CallRecord& record, std::string& error) {
  return query(caller, registry_request(entry, argument, argument_bytes, gas_limit), record, error);
}

// Empty unless the contract panicked over a failed allocation and has no room for one more page.
// With 1024 pages allowed, the limit is 67108864 bytes, shown as 64 MiB: a memory of 1023 pages
// gets no note, one of 1024 does.
std::string Session::memory_limit_note(const CallRecord& record) const {
  const ContractInfo* contract = find_contract(record.contract);
  if (record.outcome != sandbox::Outcome::Panic || contract == nullptr || !contract->wasm ||
      record.message.find("memory allocation failed") == std::string::npos)
    return {};
  constexpr std::uint64_t kPage = 65536;
  const std::uint64_t limit = std::uint64_t{limits_.max_memory_pages} * kPage;
  if (sandbox_->memory_size(contract->id) + kPage <= limit) return {};
  return record.contract + "'s linear memory is at the limit of " + std::to_string(limit >> 20) + " MiB" +
         (limits_.max_memory_pages < 65535
              ? " (--max-memory raises it, up to 4096)"
              : " (all that wasm32 addresses): the call needs more than a module can have");
}

// The pointer leads into `contracts_`, so adding a contract or reloading the state, which
// `begin_write` may do, makes it invalid.
const ContractInfo* Session::find_contract(std::string_view name) const {
  for (const ContractInfo& contract : contracts_)
    if (contract.name == name) return &contract;
  return nullptr;
}

// Ids without a deployed contract also occur, such as that of a pool that only calls; they get the
// general label.
std::string Session::label(const ContractId& id) const {
  for (const ContractInfo& contract : contracts_)
    if (contract.id == id) return contract.name;
  return contract_label(id);
}

std::string Session::no_such_contract(std::string_view name) const {
  std::vector<std::string> names;
  for (const ContractInfo& contract : contracts_) names.push_back(contract.name);
  std::string known;
  for (const std::string& each : names) known += (known.empty() ? "" : ", ") + each;
  if (name == "pool")
    return "the pool has no code in this state, it only calls (deploy one with `tarvik contract add pool=FILE.wasm`)";
  return "no contract \"" + std::string(name) + "\" in this state" + did_you_mean(name, names) + " (it has " + known +
         ")";
}

// Runs the call and, in a writing session, records it inside the open transaction (the memory
// it changed is written when the transaction is saved).
bool Session::execute(const Caller& caller, const CallRequest& request, CallRecord& record, std::string& error,
                      bool dry_run) {
  // A false return comes from an unknown contract or a failing store. What the contract itself
  // does, a panic or running out of gas included, ends up in `record` with a true return.
  const ContractInfo* target = find_contract(request.contract);
  if (target == nullptr) {
    error = no_such_contract(request.contract);
    return false;
  }
  const bool registry = target->id == substrate_id();
  // Export entries describe the registry's exports only. Another contract may use the same export
  // name with other bytes, so its result stays in hex form.
  const ExportEntry* entry = registry ? request.entry : nullptr;
  const bool saved_call = writable_ && !dry_run;
  // A throw-away state (a scenario's, a gas report's) keeps no traces: nobody could read them.
  const bool keep_trace = saved_call && path_ != ":memory:";
  // The argument of a registry's export given as JSON is in the call log as given.
  if (keep_trace) saved_trace_.start(true, entry != nullptr && hex_of(request.argument) == nullptr);
  SavedAndUserTrace both(saved_trace_, tracer_);
  sandbox_->trace(keep_trace ? &both : tracer_);
  sandbox::CallResult& result = result_;
  if (dry_run) {
    sandbox_->query(caller.origin, target->id, request.export_name, request.argument_bytes, request.gas_limit, result);
  } else {
    sandbox_->call(caller.origin, target->id, request.export_name, request.argument_bytes, request.gas_limit, result);
  }
  // `both` is local to this call, so the sandbox must let go of it before the function returns.
  sandbox_->trace(nullptr);
  record = {};
  record.contract = target->name;
  record.caller = caller.given;
  record.export_name = request.export_name;
  record.argument = request.argument;
  record.outcome = result.outcome;
  record.gas = result.gas_used;
  if (result.outcome == sandbox::Outcome::Ok) {
    // A result takes one of three forms: the decoded JSON, {"undecoded": hex} when a registry
    // export's bytes do not decode, or {"hex": ..} where no entry describes them.
    auto decoded = entry != nullptr ? entry->decode_result(result.data) : std::nullopt;
    if (decoded)
      record.result = *decoded;
    else if (entry != nullptr)
      record.result = Json{{"undecoded", to_hex(result.data.data(), result.data.size())}};
    else
      record.result = hex_form(result.data);
    // Moved only after the decoding above, which still reads these bytes.
    record.result_bytes = std::move(result.data);
    record.events.reserve(result.events.size());
    for (const sandbox::Event& event : result.events)
      record.events.push_back({label(event.source), event.source == substrate_id(), event.topic, event.payload});
  } else if (result.outcome == sandbox::Outcome::OutOfGas) {
    // A request limit of 0 stands for the default. The sandbox was given the same constant as its
    // own default, so the message names the limit that applied.
    const std::uint64_t limit = request.gas_limit == 0 ? kDefaultGasLimit : request.gas_limit;
    record.message = "the gas limit of " + group_digits(limit) + (request.gas_limit == 0 ? " (the default)" : "") +
                     " ran out" + (gas_advice_.empty() ? "" : "; " + gas_advice_);
  } else if (result.outcome == sandbox::Outcome::DoesNotExist && result.data.empty()) {
    // The outcome came without a text, so one is made here. When data came with it, the branch
    // below takes that as the message.
    record.message = (record.contract == kRegistryName ? "the module" : "contract " + record.contract) +
                     " has no export \"" + record.export_name + "\"";
  } else {
    record.message.assign(result.data.begin(), result.data.end());
  }
  // Dry runs and read-only sessions stop here, so their records have no `seq`, `argument_text` or
  // `result_text` from the log.
  if (!saved_call) return true;

  Store& store = *store_;
  // The record's names are lent to the row while it is saved rather than copied, and the texts
  // made for the row are kept by the record.
  CallRow row{0,
              std::move(record.caller),
              std::move(record.export_name),
              compact(record.argument),
              std::nullopt,
              std::string(outcome_label(record.outcome)),
              record.ok() ? compact(record.result) : record.message,
              record.gas,
              std::move(record.contract)};
  // The archived bytes where they are shorter and say exactly the same.
  if (entry != nullptr && request.argument_bytes.size() < row.argument.size()) {
    // The bytes stand in for the text only if decoding them gives that very text again. An id in
    // quotes takes 66 characters against 32 bytes, so it gains; the number 5 is one character and
    // stays as text.
    auto decoded = entry->decode_argument(request.argument_bytes);
    if (decoded && compact(*decoded) == row.argument) row.archived = request.argument_bytes;
  }
  auto seq = store.add_call(row, keep_trace ? saved_trace_.packed() : std::span<const std::uint8_t>());
  bool saved = seq.has_value();
  // Given back before the result of `add_call` is acted on, so the record is whole even when
  // saving failed.
  record.caller = std::move(row.caller);
  record.export_name = std::move(row.export_name);
  record.contract = std::move(row.contract);
  record.argument_text = std::move(row.argument);
  if (record.ok()) record.result_text = std::move(row.result);
  // Events are saved for successful calls only, under the number their call got, so the call's row
  // has to come first.
  if (saved && record.ok()) {
    for (const sandbox::Event& event : result.events)
      saved = saved && store.add_event(*seq, event.source, event.topic, event.payload,
                                       row.archived ? std::span<const std::uint8_t>(*row.archived)
                                                    : std::span<const std::uint8_t>());
  }
  if (!saved) {
    error = store.error();
    return false;
  }
  record.seq = *seq;
  return true;
}

// Needs an open transaction and leaves commit or rollback to its caller. A refusal means the name,
// the id or the module is at fault; Broken means the store failed. After that the sandbox and the
// lists already hold the contract, so the caller must drop or reload the session.
bool Session::deploy_contract(const ContractFile& contract_file, std::string& error, DeployFailure& failure) {
  failure = DeployFailure::Refused;
  for (const ContractInfo& known : contracts_) {
    if (known.name == contract_file.name) {
      error = contract_file.name + ": a contract of that name is deployed already";
      return false;
    }
    if (known.id == contract_file.id) {
      error = contract_file.name + ": its id " + sandbox::to_hex(contract_file.id) + " is " + known.name + "'s";
      return false;
    }
  }
  if (std::string reason = sandbox_->deploy_wasm(contract_file.id, contract_file.module); !reason.empty()) {
    error = contract_file.path + ": " + contract_file.name + " does not deploy: " + reason;
    return false;
  }
  contracts_.push_back(ContractInfo{contract_file.name, contract_file.id, true, contract_file.module});
  // Keeps the new contract last in `wasm_`, the list from which image entries and changed chunks
  // get their positions.
  wasm_.push_back(contract_file.id);
  failure = DeployFailure::Broken;
  if (!store_->put_contract(ContractRow{id_bytes(contract_file.id), contract_file.name, "wasm", contract_file.module,
                                        sandbox_->memory_size(contract_file.id),
                                        sandbox_->globals(contract_file.id)}) ||
      !snapshot_memory(contract_file.id)) {
    error = store_->error();
    return false;
  }
  failure = DeployFailure::None;
  return true;
}

// Anything but success fails the whole deployment, as both callers then roll back. The argument is
// logged in hex form, since it is given as bytes.
bool Session::run_setup(const SetupCall& setup, const Caller& caller, std::string& error, DeployFailure& failure) {
  CallRequest request;
  request.contract = setup.contract;
  request.export_name = setup.export_name;
  request.argument = hex_form(setup.argument);
  request.argument_bytes = setup.argument;
  // `execute` would also find the contract missing, but checking here lets the error quote the
  // option as given and count as a refusal instead of a broken state.
  if (find_contract(setup.contract) == nullptr) {
    error = "--init " + setup.given + ": " + no_such_contract(setup.contract);
    failure = DeployFailure::Refused;
    return false;
  }
  CallRecord record;
  if (!execute(caller, request, record, error)) {
    failure = DeployFailure::Broken;
    return false;
  }
  if (!record.ok()) {
    error = "--init " + setup.given + " did not succeed (" + std::string(outcome_label(record.outcome)) +
            (record.message.empty() ? "" : ": " + record.message) + "); nothing was deployed";
    failure = DeployFailure::Aborted;
    return false;
  }
  return true;
}

// The contract, its log row and its setup calls are one transaction: either all of them are in the
// state or none is.
bool Session::add_contract(const ContractFile& contract_file, const std::vector<SetupCall>& setups,
                           const Caller& caller, std::string& error, DeployFailure& failure) {
  failure = DeployFailure::Broken;
  if (!writable_) {
    error = "the state is open for reading only";
    return false;
  }
  // An open group is saved first, so that a rollback below cannot take its calls along.
  if (!end_group(error) || !begin_write(error)) return false;
  // What failed leaves the sandbox with the contract in it: load the state as it stays.
  auto undo = [&] {
    // Rolled back before the load, which would otherwise read the rows being given up. The
    // reload's own error is dropped to keep the one that explains the failure.
    store_->rollback();
    unsaved_.clear();
    std::string ignored;
    load(ignored);
  };
  if (!deploy_contract(contract_file, error, failure)) {
    undo();
    return false;
  }
  // Logged ahead of the setup calls, so that the log has the addition before the first calls that
  // depend on it.
  if (!store_->add_call(CallRow{0, "-", kContractAdded, compact(contract_added(contract_file)), std::nullopt, "ok",
                                "null", 0, contract_file.name})) {
    error = store_->error();
    failure = DeployFailure::Broken;
    undo();
    return false;
  }
  for (const SetupCall& setup : setups) {
    if (!run_setup(setup, caller, error, failure)) {
      undo();
      return false;
    }
  }
  if (!flush(error) || !store_->commit()) {
    if (error.empty()) error = store_->error();
    failure = DeployFailure::Broken;
    unsaved_.clear();
    std::string ignored;
    load(ignored);
    return false;
  }
  failure = DeployFailure::None;
  update_image();
  unsaved_.clear();
  return true;
}

// Without an id the name is removed. An open group is saved first; a read-only session changes the
// name in its own sandbox only.
bool Session::set_hub_name(const std::string& name, const std::optional<ContractId>& id, std::string& error) {
  if (!end_group(error)) return false;
  if (writable_) {
    const Json change = {{"name", name}, {"id", id ? Json(sandbox::to_hex(*id)) : Json()}};
    if (!begin_write(error)) return false;
    if (!store_->put_hub_name(name, id ? std::optional<Id>(id_bytes(*id)) : std::nullopt) ||
        !store_->add_call(CallRow{0, "-", kHubChange, compact(change), std::nullopt, "ok", "null", 0, "hub"}) ||
        !store_->commit()) {
      error = store_->error();
      store_->rollback();
      return false;
    }
  }
  // Changed only after the commit: a failed write then leaves the name alone, and the reload that
  // `begin_write` may do, which fills `hub_names_` from the file, cannot undo the change.
  if (id)
    hub_names_[name] = *id;
  else
    hub_names_.erase(name);
  if (std::string failure = install_hub(); !failure.empty()) {
    error = "the hub does not deploy: " + failure;
    return false;
  }
  return true;
}

// On true a write transaction is open, on false none is left. Since a reload replaces the sandbox,
// `contracts_` and `hub_names_`, take no pointers into them across this call.
bool Session::begin_write(std::string& error) {
  if (!store_->begin()) {
    error = store_->error();
    return false;
  }
  // Asked only once the transaction is open: before that, another process could still write
  // between the check and the first change. No value means that the check itself failed.
  auto changed = store_->changed_since_read();
  if (!changed) {
    error = store_->error();
    store_->rollback();
    return false;
  }
  // The load runs inside the transaction just opened. An empty error after a failure here means
  // that `mark_read` failed, whose reason is in the store.
  if (*changed && (!load(error, true) || !store_->mark_read())) {
    if (error.empty()) error = store_->error();
    store_->rollback();
    return false;
  }
  return true;
}

// Builds a whole new hub from `hub_names_` rather than changing the deployed one, so update the
// names first. The returned text is empty on success.
std::string Session::install_hub() {
  auto hub = std::make_shared<sandbox::HubContract>();
  for (const auto& [name, id] : hub_names_) hub->register_name(name, id);
  return sandbox_->deploy_native(hub_id(), std::move(hub));
}

}  // namespace tarvik::tool
