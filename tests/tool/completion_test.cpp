// Bash completion, run in a real bash: each row is the words typed so far and what the
// script offers for the last one. And `--version` names the module's SHA-256.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sandbox/tool/sha256.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

// Generates shell scripts, runs them in bash and compares the printed text with expected answers,
// then checks the version report and the digest function against known values. Both completion
// tests go through run_bash, which gives back stdout and stderr as one string. The table of offers
// needs its state file prepared first, because some rows expect snapshot and contract names taken
// from it. The version and digest tests do not use run_bash.
std::string run_bash(const std::string& script) {
  TempDir dir;
  const std::string path = dir.path("script.sh");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before bash opens it.
  std::ofstream(path) << script;
  std::string out;
  // Folding stderr into the pipe puts a shell error into the compared text, so it shows up in the
  // failure message.
  FILE* pipe = popen((std::string(TARVIK_BASH) + " " + path + " 2>&1").c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(Completion, OffersCommandsExportsCallersOptionsAndSnapshotNames) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_TRUE(fresh_session(state));
  // The save order matters: the row that completes "b" expects before-fees ahead of baseline,
  // which is this order and not the alphabetical one.
  ASSERT_EQ(run_tool({"--state", state, "snapshot", "save", "before-fees"}).status, 0);
  ASSERT_EQ(run_tool({"--state", state, "snapshot", "save", "baseline"}).status, 0);
  ToolRun script = run_tool({"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.err;

  struct Case {
    std::string words;  // as typed; the last word is being completed
    // Every candidate in order, joined by single spaces; empty when nothing is offered.
    std::string offered;
  };
  // Each row ends up inside single quotes in the script and is split there on whitespace, so it
  // can hold no single quote, and the state path no space. A trailing space means that a new,
  // still empty word is being completed.
  const Case cases[] = {
      {"tarvik sn", "snapshot"},
      {"tarvik ba", "batch"},
      {"tarvik call set_act", "set_active_stake"},
      {"tarvik query active_", "active_stake"},
      {"tarvik call set_active_stake 5 --as e", "entry external"},
      {"tarvik log --outcome a", "aborted"},
      {"tarvik log --ta", "--tail"},
      {"tarvik events --topic operator_", "operator_update operator_lifecycle"},
      {"tarvik snapshot re", "restore"},
      {"tarvik --state " + state + " snapshot restore b", "before-fees baseline"},
      {"tarvik --state " + state + " snapshot delete bas", "baseline"},
      {"tarvik --vers", "--version"},
      {"tarvik --engine aot --wait 2 sn", "snapshot"},  // global options skipped with their values
      {"tarvik call --wa", "--wait"},                   // and offered after a command
      {"tarvik contract l", "list"},
      {"tarvik --state " + state + " call forward --to su", "substrate"},  // the state's contracts
      {"tarvik --state " + state + " events --source h", "hub"},
      {"tarvik call forward --to pool --hex 00 --as e", "entry external"},  // --to and --hex skipped with their values
      {"tarvik --engine ", "aot interp"},
      {"tarvik call --engine i", "interp"},
      {"tarvik --wait ", ""},  // a number: nothing to offer
      {"tarvik --max-memory ", ""},
      {"tarvik run --",
       "--fresh --verbose --quiet --trace --revert --gas-report --state --json --module --engine "
       "--wait --max-memory --help"},
      {"tarvik deploy --gas-limit 5 --re", "--reset"},  // options of its own skipped with their values too
      {"tarvik profile --gas-limit 9 set_act", "set_active_stake"},
  };
  // offer rebuilds the variables bash sets for a completion function. "tarvik sn" gives two words
  // and COMP_CWORD 1; "tarvik --wait " also gets an empty last word, so three words and COMP_CWORD
  // 2. COMPREPLY is cleared so that one row's candidates cannot leak into the next, and echo
  // prints a line even when there are none.
  std::string test_script =
      script.out + "PATH=" + std::string(TARVIK_TOOL_DIR) + ":$PATH\n" +
      "offer() { COMP_WORDS=($1); [[ $1 == *' ' ]] && COMP_WORDS+=(''); "
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _tarvik; echo \"${COMPREPLY[*]}\"; }\n";
  // One call per row in table order, so output line N answers row N.
  for (const Case& c : cases) test_script += "offer '" + c.words + "'\n";
  std::string out = run_bash(test_script);
  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string line;
    std::getline(lines, line);
    // One stray line of output shifts all the rows after it, hence the whole output in the
    // message.
    EXPECT_EQ(line, c.offered) << c.words << "\n" << out;
  }
}

// The script completes the command by the path it was made with, as well as by its name.
TEST(Completion, IsRegisteredForThePathItWasMadeWith) {
  const std::string dir = TARVIK_TOOL_DIR;
  // Splits at the last slash: "/build/tools" gives parent "/build" and folder "tools". The
  // directory must not end in a slash, or the folder would be empty.
  const std::string parent = dir.substr(0, dir.rfind('/')), folder = dir.substr(dir.rfind('/') + 1);
  // Sourcing keeps the registrations in the same shell that asks for them. `complete -p` succeeds
  // only for a name that has a completion, so each of the four spellings prints its own yes or no.
  // If the cd or the source fails, the loop never runs and the comparison fails.
  std::string out =
      run_bash("cd '" + parent + "' && source <(" + folder + "/tarvik completion bash) && for name in tarvik " +
               folder + "/tarvik ./" + folder + "/tarvik " + TARVIK_TOOL_PATH +
               "; do complete -p \"$name\" >/dev/null && echo \"$name yes\" || echo \"$name no\"; done");
  EXPECT_EQ(out, "tarvik yes\n" + folder + "/tarvik yes\n./" + folder + "/tarvik yes\n" + TARVIK_TOOL_PATH + " yes\n");
}

TEST(Version, NamesTheModulesHash) {
  std::ifstream recorded(TARVIK_MODULE_HASH_FILE);
  std::string hash;
  // Extraction stops at whitespace, so anything after the digest in the file is ignored.
  recorded >> hash;
  // 32 bytes are 64 hex digits. A file that cannot be read leaves the string empty and stops the
  // test here; the text search below would otherwise accept any line with the bare label.
  ASSERT_EQ(hash.size(), 64u);
  ToolRun run = run_tool({"--version", "--json", "--module", TARVIK_MODULE_PATH});
  ASSERT_EQ(run.status, 0) << run.err;
  Json version = Json::parse(run.out);
  EXPECT_EQ(version["sha256"], hash);
  EXPECT_EQ(version["bytes"], module_bytes().size());
  // Without --module the tool must still report the same hash.
  ToolRun text = run_tool({"--version"});
  EXPECT_NE(text.out.find("sha256  " + hash), std::string::npos) << text.out;
}

TEST(Sha256, KnownDigests) {
  struct Digest {
    std::string input;
    const char* hex;
  };
  // Padding takes at least 9 bytes: 3 + 9 fit one 64-byte block, 56 + 9 = 65 do not. A million
  // bytes are exactly 15625 blocks, so there the padding is a block of its own.
  const Digest cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: a second padding block
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Digest& c : cases)
    EXPECT_EQ(sha256_hex(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()), c.hex)
        << c.input.size();
}

}  // namespace
}  // namespace tarvik::tool::testing
