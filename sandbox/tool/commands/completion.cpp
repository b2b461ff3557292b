// tarvik completion bash: a completion script generated from the parser itself, so that it
// knows every subcommand and option; exports and callers are built in, snapshot and contract
// names are asked from the state being completed for. And `tarvik --version`.
#include <filesystem>
#include <iostream>
#include <set>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/global_options.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/sha256.hpp"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION "0"
#endif

namespace tarvik::tool {
namespace {

// The long names of a command's options, --help apart (the script offers it once); `valued`
// gathers those followed by a value, which the script skips with it.
std::string options_of(const CLI::App& app, std::set<std::string>& valued) {
  std::string out;
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) continue;
    for (const std::string& name : option->get_lnames()) {
      if (name == "help") continue;
      out += " --" + name;
      if (option->get_items_expected_max() > 0) valued.insert("--" + name);
    }
  }
  return out;
}

std::string joined(const std::set<std::string>& words, const char* separator) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : separator) + word;
  return out;
}

// The script's own words for the command it completes: the name, and the path it was asked for
// with (`build/tarvik completion bash` completes `build/tarvik` and `./build/tarvik` too).
std::string command_names(const std::string& invoked) {
  std::set<std::string> names = {"tarvik"};
  if (invoked.find('/') != std::string::npos) {
    names.insert(invoked);
    if (!invoked.starts_with("/") && !invoked.starts_with("./")) names.insert("./" + invoked);
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(invoked, ignored);
    if (!ignored) names.insert(absolute.lexically_normal().string());
  }
  return joined(names, " ");
}

std::string bash_script(const CLI::App& root, const std::string& invoked) {
  std::string commands, cases;
  std::set<std::string> valued;
  for (const CLI::App* sub : root.get_subcommands({})) {
    commands += " " + sub->get_name();
    cases += "    " + sub->get_name() + ") opts=\"" + options_of(*sub, valued) + "\" ;;\n";
  }
  // Global options: all of them after a command, those followed by a value skipped with it
  // (--state kept, to ask that state for snapshot names); their values: paths as files, and
  // the choices of those that have them.
  std::string globals, path_globals, choices;
  for (const GlobalOption& option : global_options()) {
    globals += (globals.empty() ? "" : " ") + std::string(option.name);
    if (option.value != nullptr) valued.insert(option.name);
    if (option.value != nullptr && std::string_view(option.value) == "PATH")
      path_globals += std::string(option.name) + "|";
    if (option.choices != nullptr)
      choices += "    " + std::string(option.name) + ") COMPREPLY=($(compgen -W \"" + option.choices +
                 "\" -- \"$cur\")); return ;;\n";
  }
  valued.erase("--state");
  std::string exports_list;
  for (const ExportEntry& entry : exports()) exports_list += " " + std::string(entry.name);
  std::string topics;
  for (const char* name : topic::all) topics += " " + std::string(name);
  return R"sh(# bash completion for tarvik: source it, or put it in /etc/bash_completion.d/tarvik
_tarvik() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands=")sh" +
         commands.substr(1) +
         R"sh("
  local exports=")sh" +
         exports_list.substr(1) +
         R"sh("
  local callers="pool entry external none hub substrate"
  local cmd="" state=() positional=0 i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --state) state=(--state "${COMP_WORDS[i+1]}"); ((i++)) ;;
      )sh" +
         joined(valued, "|") +
         R"sh() ((i++)) ;;
      -*) ;;
      *) if [[ -z $cmd ]]; then cmd=${COMP_WORDS[i]}; else ((positional++)); fi ;;
    esac
  done
  case $prev in
    --as) COMPREPLY=($(compgen -W "$callers" -- "$cur")); return ;;
    --export) COMPREPLY=($(compgen -W "$exports" -- "$cur")); return ;;
    --outcome) COMPREPLY=($(compgen -W "ok panic out_of_gas does_not_exist aborted" -- "$cur")); return ;;
    --topic) COMPREPLY=($(compgen -W ")sh" +
         topics.substr(1) + R"sh(" -- "$cur")); return ;;
    --to|--source) COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" "${state[@]}" contract list --names 2>/dev/null)" -- "$cur")); return ;;
)sh" + choices +
         "    " + path_globals +
         R"sh(--snapshot|--check|--out|--names|--scenario|--diff) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    )sh" +
         joined(valued, "|") +
         R"sh() return ;;  # a value of its own: nothing to offer
  esac
  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "$commands )sh" +
         globals + R"sh( --version --help" -- "$cur"))
    return
  fi
  local opts=""
  case $cmd in
)sh" + cases +
         R"sh(  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts )sh" +
         globals + R"sh( --help" -- "$cur"))
    return
  fi
  case $cmd in
    call|query|exports|profile) [[ $positional -eq 0 ]] && COMPREPLY=($(compgen -W "$exports" -- "$cur")) ;;
    snapshot)
      if [[ $positional -eq 0 ]]; then
        COMPREPLY=($(compgen -W "save restore list delete" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" "${state[@]}" snapshot list --names 2>/dev/null)" -- "$cur"))
      fi ;;
    contract) [[ $positional -eq 0 ]] && COMPREPLY=($(compgen -W "add list" -- "$cur")) ;;
    completion) COMPREPLY=($(compgen -W "bash" -- "$cur")) ;;
    *) COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
}
complete -o filenames -F _tarvik )sh" +
         command_names(invoked) + "\n";
}

}  // namespace

Command completion_command(CLI::App& parent) {
  auto shell = std::make_shared<std::string>();
  auto* cmd = parent.add_subcommand("completion", "print a shell completion script (bash)");
  cmd->add_option("shell", *shell, "the shell")->required()->check(CLI::IsMember({"bash"}));
  return {cmd,
          [cmd, shell](const GlobalOptions& options) {
            std::cout << bash_script(*cmd->get_parent(), options.invoked_as);
            return kDone;
          },
          false};
}

int print_version(const GlobalOptions& options) {
  Bytes module;
  Problem problem;
  if (!read_module_bytes(options.module, module, problem)) return bad_input(problem);
  const std::string hash = sha256_hex(module.data(), module.size());
  if (options.json) {
    print_json({{"tarvik", TARVIK_VERSION}, {"module", options.module}, {"sha256", hash}, {"bytes", module.size()}});
  } else {
    std::cout << "tarvik " << TARVIK_VERSION << '\n'
              << "module  " << options.module << '\n'
              << "sha256  " << hash << '\n'
              << "bytes   " << group_digits(module.size()) << '\n';
  }
  return kDone;
}

}  // namespace tarvik::tool
