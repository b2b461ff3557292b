// A session: the sandbox with the registry module, the hub and the contracts deployed beside
// them, loaded from a state database and written back to it call by call.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/events.hpp"
#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/memory_image.hpp"
#include "sandbox/tool/store.hpp"
#include "sandbox/tool/trace.hpp"

namespace tarvik::tool {

std::string_view outcome_label(sandbox::Outcome outcome);  // "ok", "panic", "out_of_gas", ...

// The gas limit of a call that names none. The heaviest real calls need well under 1,000,000;
// a module stuck in a loop stops within three seconds on the interpreter.
inline constexpr std::uint64_t kDefaultGasLimit = sandbox::kDefaultGasLimit;  // the library's own

inline constexpr int kDefaultWaitMs = 5000;

// What a call that ran out of gas advises, after naming the limit: the command line's way to
// raise it; a scenario and a batch request say theirs (`Session::advise_on_gas`).
inline constexpr char kGasLimitAdvice[] = "raise it with --gas-limit";
// Bytes that have no known JSON form, as an argument or result holds them: {"hex": "<digits>"}.
Json hex_form(std::span<const std::uint8_t> bytes);
// The digits of a value in that form, or null.
const std::string* hex_of(const Json& value);
// Sets `key` of `out` to `value`, or `key`_hex to the digits of a value in hex form
// ("argument_hex", "result_hex"): how records and the call log show arguments and results.
void put_value(Json& out, const std::string& key, const Json& value);

// One call: an export of the registry with its JSON forms, or any export of any contract of
// the state with its argument as bytes.
struct CallRequest {
  std::string contract = kRegistryName;
  std::string export_name;
  const ExportEntry* entry = nullptr;  // the registry's export: its result is decoded
  Json argument;                       // as given, for the call log; in hex form when given as bytes
  Bytes argument_bytes;
  std::uint64_t gas_limit = 0;
};

// An event as a contract emitted it, with the name of that contract.
struct RecordedEvent {
  std::string source;
  bool from_registry = false;  // decoded when it is the registry's
  std::string topic;
  Bytes payload;
  Json json() const { return source_event(source, from_registry, topic, payload); }
};

struct CallRecord {
  std::int64_t seq = 0;  // its call-log entry; 0 in a read-only session
  std::string contract = kRegistryName;
  std::string caller;
  std::string export_name;
  Json argument;
  sandbox::Outcome outcome = sandbox::Outcome::Ok;
  Json result;          // the decoded result (ok); in hex form from a contract without JSON forms
  Bytes result_bytes;   // the result as the contract answered it (ok)
  std::string message;  // the abort message (panic), or which limit ran out (out_of_gas)
  std::uint64_t gas = 0;
  // As emitted: decoded only where asked for (a batch writes their text straight from the bytes).
  std::vector<RecordedEvent> events;
  std::vector<Json> events_json() const;  // decoded, each with its "source"
  // compact(argument) and compact(result) as the call log saved them (empty in a session that
  // saves nothing), for whoever writes them out again.
  std::string argument_text, result_text;
  bool ok() const { return outcome == sandbox::Outcome::Ok; }
};

// A contract of the state, as loaded: the registry, the hub and those deployed beside them.
struct ContractInfo {
  std::string name;
  ContractId id{};
  bool wasm = false;
  Bytes module;  // wasm only
};

struct DeployOptions {
  std::optional<ContractId> init;            // the hub id handed to `init`; nullopt skips it
  std::string init_caller = "pool";          // also the caller of the set-up exports
  std::vector<ContractFile> contracts;       // deployed after the registry's init
  std::vector<SetupCall> setups;             // run in order after every contract is deployed
  std::uint64_t init_gas_limit = 0;          // of the registry's init; 0: the default
  bool replace = false;                      // a state already at the path is replaced (once the new one is whole)
  std::string gas_advice = kGasLimitAdvice;  // for an init running out of gas
};

// Why a deployment did not happen.
enum class DeployFailure {
  None,
  Refused,  // the input: a module that does not deploy, a name or id taken, an unknown contract, the path
  Aborted,  // a set-up export (or the registry's init) did not end ok
  Broken,   // the state could not be written
};

class Session {
 public:
  // A new state at `path` (":memory:" for a throw-away one): the hub with "pool" registered,
  // the module, and its `init`, all in one transaction. It is built beside `path` and renamed
  // into place only once it is whole, so a failed or interrupted creation leaves what was at
  // `path` as it was; unless `options.replace`, nothing may be there yet. The user's contracts
  // and their set-up exports are part of the same transaction: if any of them fails, there is
  // no state.
  static std::unique_ptr<Session> create(const std::string& path, const Bytes& module, const DeployOptions& options,
                                         std::string& error, DeployFailure* failure = nullptr);
  // A saved state. A read-only session never writes: its calls change only this process.
  // A writer waits up to `wait_ms` for another writer's transaction, then applies its calls on
  // top of what that writer committed.
  static std::unique_ptr<Session> open(const std::string& path, bool writable, std::string& error,
                                       int wait_ms = kDefaultWaitMs);

  // Calls one export of a contract. In a writing session the call is committed with its
  // events (or, when it aborts, only its call-log entry). False when the state could not be
  // written (then nothing of the call was saved) or the contract is not in the state.
  bool call(const Caller& caller, const CallRequest& request, CallRecord& record, std::string& error);

  // Calls made between these two are saved together, in one transaction, when the group ends
  // (or when set_hub_name needs the state written first); the write lock is held meanwhile.
  // end_group false: nothing of the group was saved. A read-only session has nothing to group.
  bool begin_group(std::string& error);
  bool end_group(std::string& error);
  bool grouped() const { return grouped_; }

  // Calls one export and discards every change, even of a call that succeeds: nothing is
  // saved and the loaded state stays as it was (a dry run).
  bool query(const Caller& caller, const CallRequest& request, CallRecord& record, std::string& error);
  // The same for an export of the registry.
  bool call(const Caller& caller, const ExportEntry& entry, const Json& argument, const Bytes& argument_bytes,
            std::uint64_t gas_limit, CallRecord& record, std::string& error);
  bool query(const Caller& caller, const ExportEntry& entry, const Json& argument, const Bytes& argument_bytes,
             std::uint64_t gas_limit, CallRecord& record, std::string& error);

  // Deploys a wasm contract beside the others and runs its set-up exports, all in one
  // transaction with a call-log entry: when anything fails, the state is as before.
  bool add_contract(const ContractFile& contract_file, const std::vector<SetupCall>& setups, const Caller& caller,
                    std::string& error, DeployFailure& failure);

  const std::vector<ContractInfo>& contracts() const { return contracts_; }
  // The registry module's bytes as deployed in this state.
  const Bytes& module() const { return find_contract(kRegistryName)->module; }
  const ContractInfo* find_contract(std::string_view name) const;
  // The name of the contract under `id` in this state, else `contract_label`.
  std::string label(const ContractId& id) const;
  // Why `name` names no contract of this state, for messages.
  std::string no_such_contract(std::string_view name) const;

  // Registers (or with nullopt removes) a name at the hub.
  bool set_hub_name(const std::string& name, const std::optional<ContractId>& id, std::string& error);
  const std::map<std::string, ContractId>& hub_names() const { return hub_names_; }

  // How the message of a call that runs out of gas says to raise the limit ("" says nothing).
  void advise_on_gas(std::string advice) { gas_advice_ = std::move(advice); }

  // Reports the calls that follow to `tracer` (null: to nobody). A writing session on a file
  // also keeps the trace of every call it saves, with the call (`Store::trace`).
  void trace(sandbox::CallTracer* tracer) { tracer_ = tracer; }
  bool profile(sandbox::GasProfiler* profiler) { return sandbox_->profile(profiler); }

  Store& store() { return *store_; }
  bool writable() const { return writable_; }
  // A state in memory only, gone with the process (a scenario's, a gas report's).
  bool throwaway() const { return path_ == ":memory:"; }
  // The contracts as they run (memory, globals), for inspection.
  const sandbox::Sandbox& sandbox() const { return *sandbox_; }
  // Every event of every successful call from now on in sandbox().event_log() (off by default).
  void keep_event_log() { sandbox_->keep_event_log(true); }

  // The engine the sessions of this process run the module on (the tool's --engine); set it
  // before creating or opening one.
  static void use_engine(sandbox::EngineKind engine) { engine_ = engine; }
  // Each contract's linear memory limit from now on (4096 MiB: wasm32's bound, the default).
  static void use_max_memory(std::uint32_t mib) { limits_.max_memory_pages = std::min<std::uint32_t>(mib * 16, 65535); }
  // For an abort that ran out of memory at that limit, what to say about it; empty otherwise.
  std::string memory_limit_note(const CallRecord& record) const;
  // Coverage probes in the module of the sessions made from now on, counted by `recorder`
  // (null: none).
  static void cover_with(sandbox::CoverageRecorder* recorder) { coverage_ = recorder; }

 private:
  Session() = default;
  static std::unique_ptr<Session> create_in(const std::string& path, const Bytes& module, const DeployOptions& options,
                                            std::string& error, DeployFailure& failure);
  // Inside the open transaction: deploys one contract and saves it; its set-ups run apart.
  bool deploy_contract(const ContractFile& contract_file, std::string& error, DeployFailure& failure);
  bool run_setup(const SetupCall& setup, const Caller& caller, std::string& error, DeployFailure& failure);
  // (Re)loads everything from the store into a new sandbox; memory from the image when it is
  // valid, else from the pages (and then a writer writes the image anew). `in_transaction`: the
  // caller holds a transaction, otherwise a read transaction is taken for the load.
  bool load(std::string& error, bool in_transaction = false);
  bool load_contracts(std::string& error);
  // Deploys the saved contracts and restores their memory and globals into a new sandbox.
  bool deploy_saved(std::string& error);
  // The commit observer: the chunks the calls changed, kept until they are saved.
  void note_changes(const std::vector<sandbox::MemoryDelta>& deltas);
  // Writes the unsaved memory into the open transaction; false (rolled back) when it cannot.
  bool flush(std::string& error);
  // flush, then commit, then the image.
  bool save(std::string& error);
  // After a commit: brings the image to the store's new key (only the unsaved pages when it
  // held the key this session had).
  void update_image();
  std::vector<ImageContract> image_contracts() const;
  static std::string compile_note();  // what loading involves on the engine in use
  // In a writing session: takes the write lock (waiting for other writers as long as the
  // store allows) and reloads when another process committed since this one loaded.
  bool begin_write(std::string& error);
  std::string install_hub();  // (re)deploys the hub with `hub_names_`
  bool snapshot_memory(const ContractId& id);
  bool execute(const Caller& caller, const CallRequest& request, CallRecord& record, std::string& error,
               bool dry_run = false);

  static inline sandbox::EngineKind engine_ = sandbox::EngineKind::Interp;
  static inline sandbox::Limits limits_{};
  static inline sandbox::CoverageRecorder* coverage_ = nullptr;
  sandbox::CallTracer* tracer_ = nullptr;
  // The trace of the call under way, saved with it (kept to reuse its buffers).
  TraceRecorder saved_trace_{[this](const ContractId& id) { return label(id); }};
  std::unique_ptr<Store> store_;
  // The image, kept open (and with it its shared lock) while the compiled engine maps it as the
  // contracts' memory: no other process writes it in place meanwhile.
  ImageReader image_;
  std::unique_ptr<sandbox::Sandbox> sandbox_;
  std::map<std::string, ContractId> hub_names_;
  // Memory changed by calls and not saved yet: each wasm contract's 4 KiB chunks (in any order,
  // some maybe twice), also when only its globals changed.
  std::map<ContractId, std::vector<std::uint32_t>> unsaved_;
  bool grouped_ = false;
  sandbox::CallResult result_;  // the last call's, its buffers reused
  bool writable_ = false;
  std::string path_;
  std::vector<ContractInfo> contracts_;
  std::vector<ContractId> wasm_;  // the wasm contracts, in the order of the image
  std::string image_key_;         // the key of the memory as this session holds it
  std::string gas_advice_ = kGasLimitAdvice;
};

}  // namespace tarvik::tool
