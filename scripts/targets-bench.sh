#!/usr/bin/env bash
# The speed targets, each with its measured figure beside it, as markdown on standard output:
# the host per call (from engine_bench's CSV), the tool per step (`tarvik batch` and `tarvik
# run`), the tool per command, and a registry of a million provisioners. Times are medians where
# a figure is timed more than once; nothing here asserts a time, it reports.
#
#   scripts/targets-bench.sh BUILD_DIR ENGINE_BENCH_CSV [PROVISIONERS]    (make bench)
#
# PROVISIONERS (default 1000000) sizes the large registry; a smaller one makes a quick trial.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
csv=$2
large=${3:-1000000}
tarvik=$(realpath "$build/tarvik")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The compiled objects and rewritten modules in a cache of this run's own, made once up front.
export TARVIK_AOT_CACHE=$work/cache
progress() { echo "bench: targets: $*" >&2; }

# Milliseconds (one decimal) that one run of a command takes, its output thrown away. The clock
# is bash's own: reading it by starting `date` put the start of a process into every figure
# (/bin/true took 4.4 ms that way on a busy machine, 1.3 ms this way).
run_ms() {
  local start end
  start=${EPOCHREALTIME/[.,]/}
  "$@" >/dev/null
  end=${EPOCHREALTIME/[.,]/}
  echo $(((end - start) / 100)) | awk '{ printf "%.1f\n", $1 / 10 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# "met" when $1 <= $2 (or >= with a third argument "at least").
verdict() {
  awk -v v="$1" -v t="$2" -v way="${3:-at most}" \
    'BEGIN { ok = way == "at least" ? v >= t : v <= t; print ok ? "met" : "**not met**" }'
}
# A figure of engine_bench's CSV: the real time (µs) of benchmark $1 ("Query/1/64" ...).
bench_us() { awk -F, -v name="$1" '{ gsub(/"/, "") } $1 == name { printf "%.3f\n", $3 }' "$csv"; }
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$(verdict "$2" "$4" "${5:-at most}")"; }

operator='{"contract": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}'
# insert_provisioner requests $1..$2-1: keys of 386 hex digits whose first eight are the index
# times an odd number (a bijection, so all differ and scatter like real keys), the rest random.
inserts() {
  awk -v from="$1" -v to="$2" -v op="$operator" -v tail="$(head -c 189 /dev/urandom | od -An -v -tx1 | tr -d ' \n')" '
    BEGIN {
      for (i = from; i < to; i++) {
        key = sprintf("%08x", (i * 2654435761) % 4294967296)
        printf "{\"call\": \"insert_provisioner\", \"argument\": {\"operator\": %s, \"provisioner\": \"%s%s\"}}\n", op, key, substr(tail, 1, 378)
      }
    }'
}
with_operator() {
  printf '{"call": "insert_operator", "argument": {"operator": %s, "info": {"capacity": {"current": 0, "maximum": 4000000}, "performance_fee_rate": {"numerator": 0, "denominator": 1}, "sync_data": {"first": 0, "second": 0}, "provisioners": [], "constraint": 0}}}\n' "$operator"
}

progress "compiling the module for the aot engine once"
"$tarvik" --engine aot --state "$work/warm.db" deploy >/dev/null

# --- host, per call -------------------------------------------------------------------------
host_rows=""
for engine in 1 0; do
  name=$([ $engine = 1 ] && echo aot || echo interp)
  query_target=$([ $engine = 1 ] && echo 0.10 || echo 1.0)
  mutation_target=$([ $engine = 1 ] && echo 0.6 || echo 5)
  for size in 1 64; do
    q=$(bench_us "Query/$engine/$size")
    m=$(bench_us "Mutation/$engine/$size")
    a=$(bench_us "AbortedMutation/$engine/$size")
    host_rows+=$(row "$name, $size MiB: query \`active_stake\` (µs)" "$q" "≤ $query_target" "$query_target")$'\n'
    host_rows+=$(row "$name, $size MiB: mutation \`set_active_stake\` (µs)" "$m" "≤ $mutation_target" "$mutation_target")$'\n'
    ratio=$(awk -v a="$a" -v m="$m" 'BEGIN { printf "%.2f", a / m }')
    host_rows+=$(row "$name, $size MiB: aborted mutation / committed one ($a µs)" "$ratio" "≤ 1.5" 1.5)$'\n'
  done
  for kind in Query Mutation; do
    flat=$(awk -v a="$(bench_us "$kind/$engine/64")" -v b="$(bench_us "$kind/$engine/1")" 'BEGIN { printf "%.2f", a / b }')
    host_rows+=$(row "$name: ${kind,,} at 64 MiB / at 1 MiB" "$flat" "≤ 1.2 (flat)" 1.2)$'\n'
  done
done

# --- tool, per step -------------------------------------------------------------------------
queries=100000
mutations=20000
for ((i = 0; i < queries; i++)); do echo '{"query": "active_stake"}'; done >"$work/queries.jsonl"
for ((i = 1; i <= mutations; i++)); do echo "{\"call\": \"set_active_stake\", \"argument\": $i}"; done >"$work/mutations.jsonl"
printf '{"steps": [{"call": "active_stake", "repeat": %d}]}\n' "$queries" >"$work/queries.json"
printf '{"steps": [{"call": "set_active_stake", "argument": 7, "repeat": %d}]}\n' "$mutations" >"$work/mutations.json"
# Requests per second of $2 requests of a command taking $1 ms.
per_second() { awk -v ms="$1" -v n="$2" 'BEGIN { printf "%d", n / (ms / 1000) }'; }
# One run is a fraction of a second, so a lone one follows whatever else the machine does: each
# figure is the median of five, `batch` each time on a freshly deployed state (so no run pays
# for the log the one before it left).
step_runs=5
batch_ms() {
  local engine=$1 input=$2 k
  for ((k = 1; k <= step_runs; k++)); do
    rm -f "$work/steps.db"*
    "$tarvik" --engine $engine --state "$work/steps.db" deploy >/dev/null
    run_ms "$tarvik" --engine $engine --state "$work/steps.db" batch <"$input"
  done | median
}
run_steps_ms() {
  local engine=$1 scenario=$2 k
  for ((k = 1; k <= step_runs; k++)); do
    run_ms "$tarvik" --engine $engine run --quiet "$scenario"
  done | median
}
step_rows=""
for engine in aot interp; do
  progress "per step, $engine"
  query_target=$([ $engine = aot ] && echo 300000 || echo 150000)
  mutation_target=$([ $engine = aot ] && echo 100000 || echo 50000)
  rate=$(per_second "$(batch_ms $engine "$work/queries.jsonl")" $queries)
  step_rows+=$(row "$engine: \`batch\`, $queries queries (per s)" "$rate" "≥ $query_target" $query_target "at least")$'\n'
  rate=$(per_second "$(batch_ms $engine "$work/mutations.jsonl")" $mutations)
  step_rows+=$(row "$engine: \`batch\`, $mutations mutations saved (per s)" "$rate" "≥ $mutation_target" $mutation_target "at least")$'\n'
  rate=$(per_second "$(run_steps_ms $engine "$work/queries.json")" $queries)
  step_rows+=$(row "$engine: \`run\`, $queries query steps (per s)" "$rate" "≥ $query_target" $query_target "at least")$'\n'
  rate=$(per_second "$(run_steps_ms $engine "$work/mutations.json")" $mutations)
  step_rows+=$(row "$engine: \`run\`, $mutations mutation steps (per s)" "$rate" "≥ $mutation_target" $mutation_target "at least")$'\n'
done

# --- tool, per command ----------------------------------------------------------------------
command_rows=""
for engine in aot interp; do
  progress "per command, $engine"
  state=$work/command-$engine.db
  "$tarvik" --engine $engine --state "$state" deploy >/dev/null
  "$tarvik" --engine $engine --state "$state" query active_stake >/dev/null # warm
  q=$(for k in $(seq 20); do run_ms "$tarvik" --engine $engine --state "$state" query active_stake; done | median)
  c=$(for k in $(seq 20); do run_ms "$tarvik" --engine $engine --state "$state" call set_active_stake "$k"; done | median)
  command_rows+=$(row "$engine: warm \`query active_stake\` (ms)" "$q" "≤ 5" 5)$'\n'
  command_rows+=$(row "$engine: warm \`call set_active_stake\` (ms)" "$c" "≤ 8" 8)$'\n'
done
cmake --install "$build" --strip --prefix "$work/installed" >/dev/null
installed=$work/installed/bin/tarvik
debug_sections=$(readelf -S "$installed" | grep -c '\.debug' || true)
read -r text data bss _ < <(size "$installed" | tail -1)
libraries=$(ldd "$installed" | grep -c '=>' || true)
installed_q=$(for k in $(seq 20); do run_ms "$installed" --engine aot --state "$work/command-aot.db" query active_stake; done | median)

# --- a million provisioners -----------------------------------------------------------------
progress "$large provisioners through batch on the aot engine (about a minute)"
{ with_operator; inserts 0 "$large"; } >"$work/large.jsonl"
"$tarvik" --engine aot --state "$work/large.db" deploy >/dev/null
start=$(date +%s%N)
# Answers that are ok, less the operator's.
inserted=$(($("$tarvik" --engine aot --state "$work/large.db" batch <"$work/large.jsonl" | grep -c '"outcome":"ok"' || true) - 1))
build_s=$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
rm "$work/large.jsonl"
{ with_operator; inserts 0 1000; } >"$work/small.jsonl"
"$tarvik" --engine aot --state "$work/small.db" deploy >/dev/null
"$tarvik" --engine aot --state "$work/small.db" batch <"$work/small.jsonl" >/dev/null
# One command-line call each (a new provisioner every time), state loading included.
call_at() {
  local state=$1 k
  for k in $(seq 10); do
    run_ms "$tarvik" --engine aot --state "$state" call insert_provisioner \
      "$(inserts $((large + k)) $((large + k + 1)) | sed 's/^{"call": "insert_provisioner", "argument": //; s/}$//')"
  done | median
}
small_ms=$(call_at "$work/small.db")
large_ms=$(call_at "$work/large.db")
scale=$(awk -v a="$large_ms" -v b="$small_ms" 'BEGIN { printf "%.2f", a / b }')
snapshot_ms=$(run_ms "$tarvik" --engine aot --state "$work/large.db" snapshot save after-one-call)
"$tarvik" --engine aot --state "$work/large.db" call set_active_stake 1 >/dev/null
snapshot2_ms=$(run_ms "$tarvik" --engine aot --state "$work/large.db" snapshot save after-another-call)
snapshot_ms=$(printf '%s\n%s\n' "$snapshot_ms" "$snapshot2_ms" | sort -g | tail -1)
"$tarvik" --engine aot --state "$work/large.db" query active_stake >/dev/null # the log beside the database is counted with it
db=$(($(stat -c %s "$work/large.db") + $(stat -c %s "$work/large.db-wal" 2>/dev/null || echo 0)))
image=$(stat -c %s "$work/large.db-image" 2>/dev/null || echo 0)
per_db=$(awk -v b=$db -v n="$large" 'BEGIN { printf "%d", b / n }')
per_all=$(awk -v b=$((db + image)) -v n="$large" 'BEGIN { printf "%d", b / n }')

cat <<EOF
## Targets

Written by \`make bench\` (\`scripts/targets-bench.sh\`) on $(nproc) cores, $(date -u +%Y-%m-%d); each
figure beside its target. Host figures are engine_bench's (section Engines); the others time
whole \`build/tarvik\` processes (\`--engine aot\` or \`interp\`) on states in a temporary folder.

### Host, per call

| figure | measured | target | |
|---|---:|---|---|
${host_rows}
### Tool, per step

\`tarvik batch\` reads every request from a file on standard input (so calls arrive together and
are saved in groups, each group committed before its answers are written); \`tarvik run\` runs a
scenario of one step repeated, on a throw-away state. Process start and state loading included;
medians of five runs, \`batch\` each time on a freshly deployed state.

| figure | measured | target | |
|---|---:|---|---|
${step_rows}
### Tool, per command

Medians of 20 runs on a state of one deployment, after one warming run.

| figure | measured | target | |
|---|---:|---|---|
${command_rows}
The installed tool (\`cmake --install build --strip\`): $(stat -c %s "$installed") bytes ($text text, $data
data, $bss bss; $debug_sections debug sections; $libraries shared libraries) against
$(stat -c %s "$tarvik") bytes in the build tree; a warm \`query active_stake\` with it: $installed_q ms.

### A million provisioners

One operator; provisioner keys of 386 hex digits, scattered. The default memory limit (wasm32's
bound) holds them.

| figure | measured | target | |
|---|---:|---|---|
$(row "provisioners inserted through \`batch\` (of $large)" "$inserted" "all" "$large" "at least")
$(row "aot: $large provisioners through \`batch\` (s)" "$build_s" "≤ 60" 60)
$(row "aot: \`call insert_provisioner\` at $large / at 1 000 ($large_ms / $small_ms ms)" "$scale" "≤ 1.2" 1.2)
$(row "\`snapshot save\` after one call (ms, the slower of two)" "$snapshot_ms" "≤ 1 000" 1000)
$(row "state on disk per provisioner, database and memory image (bytes)" "$per_all" "≤ 1 200" 1200)

The database alone: $per_db bytes per provisioner ($db bytes); the memory image beside it:
$image bytes.
EOF
