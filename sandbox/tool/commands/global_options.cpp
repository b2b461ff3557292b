/*
 * Keeps the global options in one table from which the parser, the help footer and the scan for
 * option values are all served, so that they cannot disagree. Each row carries a function that
 * registers the option with CLI11 and binds it to a field of GlobalOptions. CLI11 keeps references
 * to those fields, so the GlobalOptions object has to outlive parsing.
 */
#include "sandbox/tool/commands/global_options.hpp"

#include <algorithm>

#include "sandbox/tool/commands/inputs.hpp"

namespace tarvik::tool {
namespace {

// Rows are filled by position, in the order of GlobalOption's fields. A null second entry marks a
// flag, and both usage and takes_value rely on that.
const GlobalOption kGlobalOptions[] = {
    {"--state", "PATH", nullptr, "state database (default .tarvik/sandbox.db)",
     "state database (default .tarvik/sandbox.db, or TARVIK_STATE)",
     [](CLI::App& app, const GlobalOption& option, GlobalOptions& options) {
       // CLI11 reads the environment variable only when the option is not on the command line.
       return app.add_option(option.name, options.state, option.help)->envname("TARVIK_STATE");
     }},
    {"--json", nullptr, nullptr, "machine-readable output", "machine-readable output",
     [](CLI::App& app, const GlobalOption& option, GlobalOptions& options) {
       return app.add_flag(option.name, options.json, option.help);
     }},
    {"--module", "PATH", nullptr, "the module to deploy or run scenarios with",
     "the module to deploy or run scenarios with",
     [](CLI::App& app, const GlobalOption& option, GlobalOptions& options) {
       return app.add_option(option.name, options.module, option.help);
     }},
    {"--engine", "E", "aot interp", "aot (compiled once, fast) or interp (the default)",
     "aot or interp (default interp, or TARVIK_ENGINE)",
     [](CLI::App& app, const GlobalOption& option, GlobalOptions& options) {
       // The accepted values stand here and in the row's choices for completion; change both
       // together.
       return app.add_option(option.name, options.engine, option.help)
           ->check(CLI::IsMember({"aot", "interp"}))
           ->envname("TARVIK_ENGINE");
     }},
    {"--wait", "SECONDS", nullptr, "seconds a writer waits for another writer (default 5)",
     "how long a writer waits for another writer (default 5)",
     [](CLI::App& app, const GlobalOption& option, GlobalOptions& options) {
       // Fractions such as 0.5 pass, as the check does not ask for a whole number.
       return app.add_option(option.name, options.wait_seconds, option.help)->check(number_check("seconds", 0, 3600));
     }},
    {"--max-memory", "MIB", nullptr,
     "each contract's linear memory limit in MiB (default 4096, all that wasm32 addresses)",
     "linear memory limit per contract in MiB (default 4096)",
     [](CLI::App& app, const GlobalOption& option, GlobalOptions& options) {
       // Whole numbers only, so 1.5 is refused. The upper bound of 4096 MiB is 2^32 bytes, the
       // full range of a 32-bit address.
       return app.add_option(option.name, options.max_memory_mib, option.help)
           ->check(number_check("MiB", 1, 4096, true));
     }},
};

std::string usage(const GlobalOption& option) {
  return option.value == nullptr ? option.name : std::string(option.name) + " " + option.value;
}

}  // namespace

std::span<const GlobalOption> global_options() { return kGlobalOptions; }

void add_global_options(CLI::App& app, GlobalOptions& options) {
  for (const GlobalOption& option : kGlobalOptions) option.add(app, option, options);
}

// Measures first, then pads each line to the widest usage plus two spaces. "--max-memory MIB" sets
// the width at 16, so "--json" with its 6 characters is followed by 12 spaces.
std::string global_options_footer() {
  std::size_t width = 0;
  for (const GlobalOption& option : kGlobalOptions) width = std::max(width, usage(option).size());
  std::string out = "Global options (before or after the command):";
  for (const GlobalOption& option : kGlobalOptions) {
    const std::string left = usage(option);
    out += "\n  " + left + std::string(width - left.size() + 2, ' ') + option.summary;
  }
  return out;
}

// Compares the whole word, so "--state=x.db", which carries its value itself, gives false.
bool takes_value(std::string_view word) {
  return std::any_of(std::begin(kGlobalOptions), std::end(kGlobalOptions),
                     [&](const GlobalOption& option) { return option.value != nullptr && word == option.name; });
}

}  // namespace tarvik::tool
