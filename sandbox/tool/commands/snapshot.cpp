// tarvik snapshot save|restore|list|delete, and dump / load of a whole state.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/snapshot_operation.hpp"
#include "sandbox/tool/commands/state_file.hpp"
#include "sandbox/tool/progress.hpp"
#include "sandbox/tool/staged_state.hpp"

namespace tarvik::tool {
namespace {

// Stays at its defaults until the parser fills it, so an empty name means that none was given.
struct SnapshotArgs {
  std::string action;
  std::string name;
  bool names = false;
};

int snapshot(const GlobalOptions& options, const SnapshotArgs& args) {
  // The name is optional to the parser because list takes none, so a missing one is caught here,
  // before the state is opened.
  if (args.action != "list" && args.name.empty() && args.action != "")
    return bad_input("snapshot " + args.action + ": a name is needed");
  // The checks on the name and the work itself happen in snapshot_operation; what follows only
  // picks the form of the answer.
  SnapshotAnswer answer = snapshot_operation(options.state, args.action, args.name, options.wait_ms());
  if (answer.status != kDone) return report_error(answer.status, answer.message);
  // This comes before the test for --json, so when both are given the plain names win. With
  // another action the flag has no effect.
  if (args.names && args.action == "list") {
    for (const Json& row : answer.json) std::cout << row["name"].get<std::string>() << '\n';
  } else if (options.json) {
    print_json(answer.json);
  } else if (args.action == "list") {
    // The second list holds one flag for each column, true for the numeric ones.
    Table table({"snapshot", "created (UTC)", "last call", "pages", "own bytes"}, {false, false, true, true, true});
    for (const Json& row : answer.json)
      table.add({row["name"], row["created"], "#" + compact(row["last_call"]), group_digits(row["pages"]),
                 group_digits(row["own_bytes"])});
    table.print(std::cout);
    std::cout << answer.json.size() << " snapshot(s) in " << options.state << '\n';
  } else {
    std::cout << answer.message << " in " << options.state << '\n';
  }
  return kDone;
}

struct MoveArgs {
  std::string file;
  bool reset = false;
};

// Where `dump -` and `load -` keep the dump they send or receive: a folder of their own under the
// system's temporary directory, removed with this object.
class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the six X's in place, so it gets the string's own buffer, and the string
    // then holds the real path. On failure dir_ stays empty, which is what ok() reports.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Scratch() {
    // With an error_code a failed removal is dropped instead of thrown, since an exception must
    // not leave a destructor.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return !dir_.empty(); }
  std::string file() const { return dir_ + "/state.tarvik"; }

 private:
  // Empty when no folder was made. file() would then name a path in the root directory, so ok()
  // has to be checked before file() is used.
  std::string dir_;
};

// The whole state as one compact file at `file`, written beside and renamed into place: a dump
// that did not finish is never there.
int dump_to(Store& store, const std::string& file) {
  std::string error;
  auto staged = StagedState::begin(file, error);
  if (!staged) return broken(error);
  if (!store.copy_to(staged->path())) return broken(store.error());
  // The flag is the one load fills from --reset, and a dump passes false. A failure at this step
  // counts as bad input, while the failures before it count as broken.
  if (!staged->put_in_place(false, error)) return bad_input(error);
  return kDone;
}

int dump(const GlobalOptions& options, const MoveArgs& args) {
  const bool to_stdout = args.file == "-";
  std::error_code ignored;
  if (to_stdout && options.json) return bad_input("dump -: the dump itself goes to standard output; leave --json out");
  if (to_stdout && isatty(STDOUT_FILENO))
    return bad_input("dump -: standard output is a terminal; send it into a file or a pipe");
  // symlink_status does not follow links, so a dangling link with this name counts as existing
  // too.
  if (!to_stdout && std::filesystem::exists(std::filesystem::symlink_status(args.file, ignored)))
    return bad_input(args.file + ": exists already (remove it first)");
  std::string error;
  auto store = Store::open(options.state, Store::Mode::ReadOnly, error);
  if (!store) return cannot_open(options.state, error);
  // Made for a named file as well, but only `-` depends on it. It must live until the dump has
  // been copied out, because its destructor deletes the folder on every return below.
  Scratch scratch;
  if (to_stdout && !scratch.ok()) return broken("dump -: cannot make a temporary folder");
  // With `-` the dump is first finished in the scratch folder, so a copy that fails halfway sends
  // no bytes down the pipe.
  const std::string file = to_stdout ? scratch.file() : args.file;
  if (int status = dump_to(*store, file); status != kDone) return status;
  const auto bytes = std::filesystem::file_size(file);
  if (to_stdout) {
    std::ifstream dumped(file, std::ios::binary);
    // The flush forces the last buffered bytes out, so that a full disk or a closed pipe shows in
    // the stream's state before it is tested.
    std::cout << dumped.rdbuf() << std::flush;
    if (!std::cout) return broken("dump -: standard output could not be written");
    // Standard output carries the dump's bytes, so the message for people goes to standard error.
    std::cerr << "dumped " << options.state << " to standard output (" << group_digits(bytes) << " bytes)\n";
  } else if (options.json) {
    print_json({{"state", options.state}, {"file", args.file}, {"bytes", bytes}});
  } else {
    std::cout << "dumped " << options.state << " to " << args.file << " (" << group_digits(bytes) << " bytes)\n";
  }
  return kDone;
}

int load(const GlobalOptions& options, const MoveArgs& args) {
  const bool from_stdin = args.file == "-";
  const std::string shown = from_stdin ? "standard input" : args.file;
  if (std::string unusable = Store::unusable(options.state); !unusable.empty()) return bad_input(unusable);
  if (!from_stdin && !std::filesystem::exists(args.file)) return bad_input(args.file + ": no such file");
  std::error_code ignored;
  // Without --reset even a dangling link at the state's path is a refusal. With it, may_replace
  // still has to agree.
  if (std::filesystem::exists(std::filesystem::symlink_status(options.state, ignored)) && !args.reset)
    return bad_input("state file " + options.state + " already exists (pass --reset to replace it)");
  Problem problem;
  if (args.reset && !may_replace(options.state, "--reset", problem)) return bad_input(problem);
  Scratch scratch;
  std::string file = args.file;
  if (from_stdin) {
    if (!scratch.ok()) return broken("load -: cannot make a temporary folder");
    file = scratch.file();
    std::ofstream received(file, std::ios::binary);
    // Inserting no characters sets the stream's failbit, so empty standard input ends at the
    // return below.
    received << std::cin.rdbuf();
    if (!received.flush()) return broken("load -: cannot keep what standard input holds in " + file);
  }
  // The whole file must load as a state before the old one is replaced.
  std::string error;
  auto source = Session::open(file, false, error);
  if (!source) {
    // The error may name the scratch file, a path the user never gave, so each mention becomes
    // "standard input". The loop ends because the replacement does not contain the path.
    for (std::size_t at; from_stdin && (at = error.find(file)) != std::string::npos;)
      error.replace(at, file.size(), shown);
    // The source is put in front only when the error does not mention it already.
    return bad_input(error.find(shown) == std::string::npos ? shown + ": " + error : error);
  }
  // The copy is built at a staged path, so a failure while copying returns before put_in_place has
  // touched the old state.
  auto staged = StagedState::begin(options.state, error);
  if (!staged) return broken(error);
  {
    // The block ends the life of the progress object before the state is put in place and the
    // result is printed.
    Progress progress("loading " + shown + " into " + options.state);
    if (!source->store().copy_to(staged->path())) return broken(source->store().error());
  }
  if (!staged->put_in_place(args.reset, error)) return broken(error);
  if (options.json)
    print_json({{"state", options.state}, {"file", args.file}});
  else
    std::cout << "loaded " << shown << " into " << options.state << '\n';
  return kDone;
}

}  // namespace

Command snapshot_command(CLI::App& parent) {
  // The parser writes into this object after the function has returned and the callback reads it
  // later, so the lambda shares its ownership.
  auto args = std::make_shared<SnapshotArgs>();
  auto* cmd = parent.add_subcommand("snapshot", "save, restore, list or delete named copies of the state");
  cmd->add_option("action", args->action, "save, restore, list or delete")
      ->required()
      ->check(CLI::IsMember({"save", "restore", "list", "delete"}));
  cmd->add_option("name", args->name, "the snapshot's name");
  cmd->add_flag("--names", args->names, "list: only the names, one a line (for shell completion)");
  return {cmd, [args](const GlobalOptions& options) { return snapshot(options, *args); }, false};
}

Command dump_command(CLI::App& parent) {
  auto args = std::make_shared<MoveArgs>();
  auto* cmd = parent.add_subcommand("dump", "write the whole state (snapshots included) into one file");
  cmd->add_option("file", args->file, "the file to write (must not exist), or - for standard output")->required();
  return {cmd, [args](const GlobalOptions& options) { return dump(options, *args); }, false};
}

Command load_command(CLI::App& parent) {
  auto args = std::make_shared<MoveArgs>();
  auto* cmd = parent.add_subcommand("load", "make a dumped file the state (checked before anything is replaced)");
  cmd->add_option("file", args->file, "a file written by `tarvik dump`, or - for standard input")->required();
  cmd->add_flag("--reset", args->reset, "replace an existing state");
  return {cmd, [args](const GlobalOptions& options) { return load(options, *args); }, false};
}

}  // namespace tarvik::tool
