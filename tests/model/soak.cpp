// Long runs of seeded sequences against the reference model, with a progress line:
//   model_soak [--sequences N] [--steps M] [--seed S] [--module FILE] [--engine aot|interp]
// Exits 1 with the seed and a shrunk failing sequence on the first disagreement.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "tests/model/sequence.hpp"

namespace {

// A leading minus is refused up front because strtoull would accept "-1" and wrap it to a huge
// value. Trailing characters fail the last test: "12x" returns false, though `out` then already
// holds 12.
bool number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  out = std::strtoull(text, &end, 10);
  return *end == '\0';
}

// Returns 2 so that scripts can tell a bad command line from a disagreement, which exits with 1.
int usage(const char* problem) {
  std::fprintf(stderr,
               "model_soak: %s\nusage: model_soak [--sequences N] [--steps M] [--seed S] [--module FILE] [--engine "
               "aot|interp]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sequences = 1000, steps = 200, seed = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--engine") == 0) {
      auto kind = tarvik::sandbox::parse_engine(i + 1 < argc ? argv[i + 1] : "");
      if (!kind) return usage("--engine needs aot or interp");
      // Takes effect at once, since the engine must be chosen before the deployment check and the
      // first sequence below.
      tarvik::model::use_engine(*kind);
      ++i;
      continue;
    }
    if (std::strcmp(argv[i], "--module") == 0) {
      if (i + 1 >= argc) return usage("--module needs a file");
      tarvik::model::use_module(argv[++i]);
      continue;
    }
    std::uint64_t* target = std::strcmp(argv[i], "--sequences") == 0 ? &sequences
                            : std::strcmp(argv[i], "--steps") == 0   ? &steps
                            : std::strcmp(argv[i], "--seed") == 0    ? &seed
                                                                     : nullptr;
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // while usage prints it.
    if (target == nullptr) return usage((std::string("unknown option ") + argv[i]).c_str());
    if (!number(i + 1 < argc ? argv[i + 1] : nullptr, *target))
      return usage((std::string(argv[i]) + " needs a whole number").c_str());
    ++i;
  }
  // Trying the deployment first reports an unusable module as a setup problem with exit code 2,
  // not as a failing sequence.
  if (std::string problem = tarvik::model::deployment_problem(); !problem.empty()) {
    std::fprintf(stderr, "model_soak: %s\n", problem.c_str());
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  bool tty = isatty(fileno(stderr));
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  tarvik::model::RunStats totals;
  std::string report = tarvik::model::soak(
      seed, sequences, steps,
      [&](std::size_t done, const auto& stats) {
        // When stderr is not a terminal, only each hundredth sequence and the last one get a line,
        // which keeps logs short.
        if (!tty && done % 100 != 0 && done != sequences) return;
        double elapsed = seconds();
        // Assumes the remaining sequences take the average time so far: 200 of 1000 done in 10 s
        // leaves about 40 s. `done` starts at 1, so the division is sound.
        double eta = elapsed / static_cast<double>(done) * static_cast<double>(sequences - done);
        // On a terminal the carriage return redraws the same line, and the trailing spaces cover
        // leftovers of a slightly longer one.
        std::fprintf(stderr, "%s%zu/%llu sequences, %llu calls (%llu ok, %llu aborted), %.0f s, about %.0f s left%s",
                     tty ? "\r" : "", done, static_cast<unsigned long long>(sequences),
                     static_cast<unsigned long long>(stats.calls), static_cast<unsigned long long>(stats.succeeded),
                     static_cast<unsigned long long>(stats.aborted), elapsed, eta, tty ? "   " : "\n");
      },
      &totals);
  if (tty) std::fputc('\n', stderr);
  if (!report.empty()) {
    // The report goes to stdout while progress goes to stderr, so the two can be redirected
    // separately.
    std::fputs(report.c_str(), stdout);
    return 1;
  }
  std::printf("%10s  abort message (up to its colon)\n", "count");
  for (const auto& [message, count] : totals.aborts)
    std::printf("%10llu  %s\n", static_cast<unsigned long long>(count), message.c_str());
  // The last seed is inclusive: seed 1 with 1000 sequences prints 1 to 1000.
  std::printf("%llu sequences of %llu steps (seeds %llu to %llu) agree with the model (%.0f s)\n",
              static_cast<unsigned long long>(sequences), static_cast<unsigned long long>(steps),
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed + sequences - 1), seconds());
  return 0;
}
