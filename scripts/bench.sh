#!/usr/bin/env bash
# Writes the figures into docs/performance.md, one section per source, each between its own
# markers so that the other sections stay as they are:
#   scripts/bench.sh [BUILD_DIR]        (make bench)
# The module section: gas per export at 0, 1 000 and 100 000 provisioners, the module's size
# by section and memory per provisioner. The engines section: calls per second of a query and
# a mutation on both engines at 1 MiB and 64 MiB of linear memory, and the one-time cost of
# compiling the module for the aot engine. The explorer section: every page of `tarvik serve` on
# states of 1 000, 10 000 and 100 000 provisioners, and the server's memory. The targets section:
# each speed target of the host, the tool and a registry of a million provisioners with its
# figure beside it (scripts/targets-bench.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
report=docs/performance.md
bench=$build/bench/engine_bench
[ -x "$bench" ] || { echo "bench: $bench is not built (make build)" >&2; exit 1; }

# Replaces the section named $1 (between <!-- $1 --> and <!-- /$1 -->) by standard input.
replace_section() {
  local name=$1 body tmp
  body=$(cat)
  tmp=$(mktemp)
  if [ -f "$report" ] && grep -q "<!-- $name -->" "$report"; then
    awk -v name="$name" -v body="$body" '
      $0 == "<!-- " name " -->" { print; print body; skip = 1; next }
      $0 == "<!-- /" name " -->" { skip = 0 }
      !skip { print }' "$report" >"$tmp"
  else
    { [ -f "$report" ] && cat "$report" || printf '# Performance\n\nWritten by `make bench`; each section by its own benchmark.\n'
      printf '\n<!-- %s -->\n%s\n<!-- /%s -->\n' "$name" "$body" "$name"; } >"$tmp"
  fi
  mv "$tmp" "$report"
}

echo "bench: module cost (sets up 100 000 provisioners, about two minutes)" >&2
module_report=$build/tests/module/module_gas_report
[ -x "$module_report" ] || { echo "bench: $module_report is not built (make build)" >&2; exit 1; }
"$module_report" "$build/tarvik_substrate.wasm" | replace_section module

echo "bench: engines (about two minutes; the compile step runs three times)" >&2
csv=$(mktemp)
once=$(mktemp)
cache=$(mktemp -d)
trap 'rm -rf "$csv" "$once" "$cache"' EXIT
# Each per-call figure is the median of five runs of half a second, the runs of all of them
# interleaved at random so that a slow stretch of the machine does not land on one benchmark;
# the median rows go into the CSV under the benchmarks' own names. The one-time costs run once.
TARVIK_AOT_CACHE=$cache "$bench" --benchmark_filter='^(Query|Mutation|AbortedMutation)/' \
  --benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$csv" --benchmark_out_format=csv >&2
TARVIK_AOT_CACHE=$cache "$bench" --benchmark_filter='^(CompileModule|DeployModule)' \
  --benchmark_min_time=1 --benchmark_out="$once" --benchmark_out_format=csv >&2
# (The per-call rows in the order the benchmarks are declared, whatever order they ran in.)
awk -F, 'FNR == 1 && NR > 1 { next } /^name,/ || !/^"?(Query|Mutation|AbortedMutation)\// { print; next }
  $1 ~ /_median"?$/ { sub(/_median/, "", $0); name = $1; gsub(/"/, "", name); row[name] = $0 }
  END {
    split("Query Mutation AbortedMutation", kinds, " ")
    for (k = 1; k <= 3; ++k) for (engine = 0; engine <= 1; ++engine) for (size = 1; size <= 64; size += 63)
      if ((kinds[k] "/" engine "/" size) in row) print row[kinds[k] "/" engine "/" size]
  }' "$csv" "$once" >"$csv.all"
mv "$csv.all" "$csv"

# CSV columns: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,...
table=$(awk -F, '
  /^"?(Query|Mutation)\// {
    gsub(/"/, "");
    split($1, part, "/"); kind = part[1]; engine = part[2] == 0 ? "interp" : "aot"; size = part[3] " MiB";
    printf "| %s | %s | %s | %.2f | %\047d |\n", kind == "Query" ? "query `active_stake`" : "mutation `set_active_stake`", engine, size, $3, $7
  }
  /^"?CompileModule/ { gsub(/"/, ""); compile = sprintf("%.1f s", $3 / 1000) }
  /^"?DeployModule\/0/ { gsub(/"/, ""); interp_deploy = sprintf("%.1f ms", $3) }
  /^"?DeployModule\/1/ { gsub(/"/, ""); aot_deploy = sprintf("%.1f ms", $3) }
  END {
    print ""
    print "| one-time cost | time |"
    print "|---|---|"
    print "| aot: translate (wasm2c) and compile (gcc -O2), empty cache | " compile " |"
    print "| aot: deploy with the module in the cache (dlopen) | " aot_deploy " |"
    print "| interp: deploy (meter, load, instantiate) | " interp_deploy " |"
  }' "$csv")

{
  echo "## Engines"
  echo
  echo "\`build/bench/engine_bench\` on $(nproc) cores, $(date -u +%Y-%m-%d): the registry module after"
  echo "\`init\`, its memory grown to the size shown; one call per iteration through \`Sandbox::call\`"
  echo "(metering, write tracking and commit included); each figure the median of five interleaved runs."
  echo
  echo "| call | engine | memory | µs per call | calls/s |"
  echo "|---|---|---|---|---|"
  echo "$table"
} | replace_section engines
echo "bench: targets (per call, per step, per command, a million provisioners: about five minutes)" >&2
./scripts/targets-bench.sh "$build" "$csv" | replace_section targets

echo "bench: explorer (builds its states the first time, about six minutes; kept in $build/explorer-bench)" >&2
BUILD=$build ./scripts/explorer-bench.sh 1000 10000 100000 | replace_section explorer

echo "bench: wrote $report" >&2
