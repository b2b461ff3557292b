#!/usr/bin/env bash
# Runs every fuzz target: the argument fuzzer once per argument shape of the export table (each
# with its own corpus, seeded with valid arguments, and dictionary), then the module-level
# target and the engine differential target (both engines and V8 on generated modules).
# Corpora persist under build/fuzz/, so later runs start where earlier ones stopped.
#   scripts/fuzz.sh [SECONDS] [RUNS] [JOBS] [MODULE_RUNS] [TARGETS]
# TARGETS (default all) picks some: "engine_diff", "module", "arguments", or several.
# Each target runs SECONDS (default 60), or RUNS inputs when RUNS is given (the module target
# MODULE_RUNS, if given: its inputs cost far more); JOBS targets at a time (default 4). Ends with a table of executions and coverage; exits 1 if a target failed
# (its crash input and log stay in build/fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${2:-}
jobs=${3:-4}
module_runs=${4:-$runs}
targets=${5:-all}
bin=build/tests/fuzz
out=build/fuzz
wanted() { [[ $targets == all || " $targets " == *" $1 "* ]]; }
for f in argument_fuzz module_fuzz engine_diff_fuzz; do
  [[ -x $bin/$f ]] || { echo "fuzz: $bin/$f is missing (make build first)" >&2; exit 1; }
done
mkdir -p "$out/seeds" "$out/corpus" "$out/logs"
TARVIK_FUZZ_SEEDS="$out/seeds" "$bin/argument_fuzz"
shapes=()
if wanted arguments; then mapfile -t shapes < <(TARVIK_FUZZ_LIST=1 "$bin/argument_fuzz"); fi
others=()
wanted module && others+=(module)
wanted engine_diff && others+=(engine_diff)

limit() {  # the inputs or the time one target gets
  if [[ -n $1 ]]; then echo "-runs=$1"; else echo "-max_total_time=$seconds"; fi
}
echo "fuzz: ${#shapes[@]} argument shapes and ${others[*]:-no other target}, ${runs:-$seconds s} ${runs:+inputs }each" \
  "${module_runs:+(the module $module_runs)}, $jobs at a time; logs in $out/logs" >&2

run_one() {  # name, limit, then the command
  local name=$1 bound=$2
  shift 2
  mkdir -p "$out/corpus/$name"
  if "$@" "$bound" -print_final_stats=1 -artifact_prefix="$out/$name-" "$out/corpus/$name" \
    >"$out/logs/$name.log" 2>&1; then
    echo "fuzz: $name done" >&2
  else
    echo "fuzz: $name FAILED, see $out/logs/$name.log" >&2
  fi
}

for shape in "${shapes[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  if [[ -z $(ls -A "$out/corpus/$shape" 2>/dev/null) ]]; then
    mkdir -p "$out/corpus/$shape"
    cp "$out/seeds/$shape"/* "$out/corpus/$shape/"
  fi
  run_one "$shape" "$(limit "$runs")" env TARVIK_FUZZ_SHAPE="$shape" "$bin/argument_fuzz" -dict="$out/seeds/$shape.dict" -max_len=65536 &
done
while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
if wanted module; then run_one module "$(limit "$module_runs")" "$bin/module_fuzz" -max_len=4096 & fi
if wanted engine_diff; then
  # Compiled modules under the build tree; V8 through node; the calls compared at the end.
  run_one engine_diff "$(limit "$module_runs")" env TARVIK_AOT_CACHE="$PWD/build/aot-cache" \
    TARVIK_FUZZ_V8="$(command -v node)" TARVIK_FUZZ_REPORT=1 "$bin/engine_diff_fuzz" -max_len=1024 &
fi
wait

failed=0
printf '%-30s %14s %9s %9s %11s  %s\n' target executions "cov from" "cov to" "new inputs" result
for name in "${shapes[@]}" "${others[@]}"; do
  log=$out/logs/$name.log
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  from=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$log" | head -1)
  to=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
  result=ok
  if grep -q -E '^==[0-9]+== ?ERROR|deadly signal|Test unit written' "$log"; then
    result="FAILED ($log)"
    failed=1
  fi
  printf '%-30s %14s %9s %9s %11s  %s\n' "$name" "${executed:-?}" "${from:-?}" "${to:-?}" "${added:-?}" "$result"
  compared=$(sed -n 's/^engine_diff_fuzz: \([0-9]*\) calls compared.*/\1/p' "$log" | tail -1)
  [[ -n $compared ]] && echo "  $name: $compared calls compared on both engines and V8"
done
exit $failed
