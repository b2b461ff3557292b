// The persistent state of a session, in one SQLite database:
//   contracts   each deployed contract: name, kind, module bytes, memory size, mutable globals
//   pages       the 4 KiB chunks of each wasm contract's linear memory (absent chunks are zero):
//               each names its row of page_blobs (its bytes with runs of zeros packed, their
//               size and a checksum; rewritten in place, or shared with the snapshots that hold
//               the same bytes); the contract row counts them, so that a missing or altered
//               page reads as a damaged state
//   hub_names   the names registered at the hub
//   calls       every call made through a writing session, aborted ones included, with the
//               contract it called (an argument of the registry as the module's archived bytes
//               when they decode back to the same JSON text) and its call tree as it ran
//               (`TraceRecorder::packed`)
//   events      the events of the successful calls (payloads packed against the call's
//               archived argument, whose bytes they mostly repeat; in version 4 packed like
//               pages; source and topic as numbers from `words`)
//   words       each contract id and topic that events name, once
//   traces      the call trees of calls saved in version 4 (absent from states written before it)
//   meta        schema version, a generation counter and the key of the memory image
// A successful call is one transaction (its pages, globals, events and call-log entry); an
// aborted one writes only its call-log entry. The generation counter goes up with every
// transaction, so a writer notices when another process committed under it. Any change of pages
// or contracts (by triggers, also through other SQL) drops the image key; a commit gives a new one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/contract_id.hpp"
#include "sandbox/tool/contracts.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvik::tool {
class Statement;
}

namespace tarvik::tool {

using Id = std::vector<std::uint8_t>;  // 32 bytes

inline constexpr std::int64_t kPageBytes = 4096;  // the chunks memory is saved in

struct ContractRow {
  Id id;
  std::string name;
  std::string kind;  // "wasm" or "native"
  Bytes module;      // wasm only
  std::uint32_t memory_bytes = 0;
  std::vector<std::uint64_t> globals;
};

// The call-log entries of a change of a hub name and of a contract added to the state: no
// export is called so.
inline constexpr char kHubChange[] = "(hub)";
inline constexpr char kContractAdded[] = "(contract)";
inline bool is_tool_entry(const std::string& export_name) { return export_name.starts_with("("); }

struct CallRow {
  std::int64_t seq = 0;
  std::string caller;  // the --as choice
  std::string export_name;
  std::string argument;  // JSON text
  // To save: the argument's archived bytes, when they decode to exactly `argument`.
  std::optional<Bytes> archived;
  std::string outcome;  // "ok", "panic", "out_of_gas", "does_not_exist"
  std::string result;   // JSON text of the result, or the abort message
  std::uint64_t gas = 0;
  std::string contract = kRegistryName;  // the called contract's name
};

struct EventRow {
  std::int64_t seq = 0;
  std::int64_t call = 0;
  Id source;
  std::string topic;
  Bytes payload;
};

// A check of a memory page's bytes (64-bit FNV-1a over 8-byte words).
std::int64_t checksum(const std::uint8_t* data, std::size_t size);

class Store {
 public:
  enum class Mode { ReadOnly, ReadWrite, Create };
  // Opens (or with Create, creates an empty) database; ":memory:" gives a throw-away one.
  // Null with `error` set when the file is missing, unreadable or not a state database.
  // A writer waits up to `wait_ms` for another writer's transaction to end.
  static std::unique_ptr<Store> open(const std::string& path, Mode mode, std::string& error, int wait_ms = 5000);
  ~Store();
  // Removes a database file with its side files (SQLite's journal and shared memory, the image).
  static void remove_files(const std::string& path);
  // Where the memory image of the state at `path` is kept.
  static std::string image_path(const std::string& path);
  // Whether `path` is a regular file holding a state database (of any schema version).
  static bool is_state_file(const std::string& path);
  // Why the files of the state at `path` cannot be used, or "": the state and each file kept
  // beside it must be a regular file or absent. A FIFO would hang whoever opens it, a link
  // would have a writer overwrite what it points to. `open` refuses such a state.
  static std::string unusable(const std::string& path);

  const std::string& error() const { return error_; }

  // The key of the memory as it is in the database ("" when a change dropped it and no commit
  // gave a new one yet); `image_key` is the one the last commit gave.
  std::optional<std::string> read_image_key();
  const std::string& image_key() const { return image_key_; }
  // A read transaction, so that what is read together is of one commit.
  bool begin_read();
  void end_read();

  // One transaction; `commit` fails (and rolls back) if another writer committed since
  // `begin` or since this store's previous commit.
  bool begin();
  bool commit();
  void rollback();
  // Whether another writer committed since this store was opened or last marked read
  // (nullopt when that cannot be read); `mark_read` takes the current state as read.
  std::optional<bool> changed_since_read();
  bool mark_read();

  bool put_contract(const ContractRow& row);
  bool set_memory(const Id& id, std::uint32_t memory_bytes, const std::vector<std::uint64_t>& globals);
  bool put_page(const Id& id, std::uint32_t index, const std::uint8_t* bytes, std::size_t size);
  bool put_hub_name(const std::string& name, const std::optional<Id>& id);  // nullopt removes
  // A call-log entry, with the call's trace (`TraceRecorder::packed`; empty: none): its number.
  // Inside a transaction the row may go in with later ones (by `commit` at the latest), so that
  // a row the database refuses may fail a later add_call or add_event, or the commit.
  std::optional<std::int64_t> add_call(const CallRow& row, std::span<const std::uint8_t> trace = {});
  // An event of call `call`, stored from where it lies; `argument` is the call's argument as the
  // call log keeps its archived bytes (`CallRow::archived`; empty when it keeps JSON text). It
  // goes in as add_call's rows do.
  bool add_event(std::int64_t call, const ContractId& source, const std::string& topic, const Bytes& payload,
                 std::span<const std::uint8_t> argument = {});

  bool contracts(std::vector<ContractRow>& out);
  bool contract_names(std::map<Id, std::string>& out);  // id -> name, without the modules
  // Every saved page of a contract's memory; false (the state is damaged) when one is missing,
  // altered or lies past the memory's end.
  bool pages(const Id& id, const std::function<void(std::uint32_t index, const std::uint8_t*, std::size_t)>& each);
  bool hub_names(std::map<std::string, Id>& out);
  // The calls (events) numbered `first` to `last`, both included; 0 leaves that end open.
  bool calls(std::vector<CallRow>& out, std::int64_t first = 0, std::int64_t last = 0);
  bool events(std::vector<EventRow>& out, std::int64_t first = 0, std::int64_t last = 0);
  bool call_events(std::int64_t call, std::vector<EventRow>& out);  // the events of one call
  std::optional<std::int64_t> call_count();
  std::optional<std::int64_t> event_count();

  // A call's trace as `add_call` saved it (or, in states written before that, the MessagePack of
  // its JSON); nullopt when none was saved (an aborted read sets `error`).
  std::optional<Bytes> trace(std::int64_t call);

  // A compact copy of the whole database (snapshots included) in a new file.
  bool copy_to(const std::string& path);
  // Moves what the write-ahead log holds into the database file and ends the log, so that the
  // file alone is the state (one that is renamed into place once built). The next writer that
  // opens it starts a log again.
  bool to_single_file();

 private:
  friend class Snapshots;  // works in the same database and transactions
  Store() = default;
  bool exec(const char* sql);
  // Takes a state of version 4 or 5 to the current one, in one transaction: each page's bytes in
  // a row of its own, and the column its calls' traces go in.
  bool take_forward();
  bool read_events(const char* where, std::int64_t a, std::int64_t b, std::vector<EventRow>& out);
  // `sql` (a literal: statements are kept by its address) prepared once, for use again and again.
  Statement cached(const char* sql);
  sqlite3_stmt* prepared(const char* sql);  // the same statement itself, or nullptr when it does not prepare
  bool failed(const char* what);
  // Whether the last statement gave up waiting for another writer, and what to say then.
  bool busy() const;
  std::string busy_message() const;
  // Whether it failed writing the files (a full disk, an I/O error), and what to say then.
  bool unwritable() const;
  std::string unwritable_message() const;
  std::optional<std::int64_t> generation();
  // Where the pages' bytes are: in the page rows (version 4), in `page_blobs` by their SHA-256
  // (version 5), in rows of `page_blobs` the page rows name (version 6).
  enum class PageForm { Inline, ByHash, ById };
  PageForm page_form();
  // Whether the call log holds the calls' traces (as version 4 states do not).
  bool calls_hold_traces();

  sqlite3* db_ = nullptr;
  std::string path_;
  int wait_ms_ = 0;
  std::string error_;
  std::int64_t generation_ = 0;
  bool traces_cleared_ = false;                             // of calls past the log's end, in the open transaction
  std::map<Id, std::int64_t> new_pages_;                    // pages added in the open transaction, per contract
  std::map<std::string, std::int64_t, std::less<>> words_;  // numbers of `words` known to this store
  // The last two words looked up (an event's source and topic, mostly the last event's), found
  // without a search of `words_`.
  std::array<std::optional<std::pair<std::string, std::int64_t>>, 2> recent_words_;
  std::size_t next_recent_ = 0;
  std::unordered_map<const char*, sqlite3_stmt*> kept_;  // prepared statements, by their text's address
  // The call log's rows, for every call and event, wait here and go in kLogRowsPerInsert at a
  // time, each insert of many rows binding once what they share (a call's contract, caller,
  // export and outcome; an event's source and topic): before the transaction commits, before
  // the log is read, and when what they share changes. The numbers `add_call` gives are those
  // SQLite gives the rows, which is checked as they go in. 5,000 mutations through batch on aot
  // (callgrind): 165.6 M instructions with an insert a row and the shared values bound again
  // only when they changed, 153.7 M in inserts of 32.
  struct PendingCall {
    bool archived = false;  // `argument` holds the packed archived bytes rather than JSON text
    std::string argument;
    std::string result;
    std::int64_t gas = 0;
    bool traced = false;
    Bytes trace;
  };
  struct PendingEvent {
    std::int64_t call = 0;
    std::int64_t size = 0;
    Bytes payload;
  };
  // The rows of `pending_calls_` (and of `pending_events_`) in use; the others keep their buffers.
  std::vector<PendingCall> pending_calls_;
  std::size_t calls_waiting_ = 0;
  std::array<std::string, 4> call_shared_;  // contract, caller, export, outcome of the waiting calls
  std::vector<PendingEvent> pending_events_;
  std::size_t events_waiting_ = 0;
  std::array<std::int64_t, 2> event_shared_{};  // source, topic of the waiting events
  std::int64_t next_call_ = 0;                  // the number of the next call; 0: not read yet
  // The inserts of 1 to kLogRowsPerInsert rows, prepared when first used.
  std::vector<sqlite3_stmt*> call_inserts_, event_inserts_;
  // The insert of `rows` rows into the table `head` names, kept in `kept` (see insert_of_rows
  // for `row`, `shared` and `own`), its bindings left to the caller, who binds them all.
  Statement rows_insert(std::vector<sqlite3_stmt*>& kept, std::size_t rows, const char* head, const char* row,
                        int shared, int own);
  // Writes the waiting rows; false (with `error_`) when they could not be.
  bool write_log();
  bool write_calls();
  bool write_events();
  void drop_waiting_log();
  std::string image_key_;
  int log_frames_ = 0;                   // pages in the write-ahead log after this store's last commit
  PageForm page_form_ = PageForm::ById;  // an older state is read as it is
  std::optional<std::int64_t> word(const std::uint8_t* bytes, std::size_t size);
};

}  // namespace tarvik::tool
