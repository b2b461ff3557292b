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

echo "bench: engines (about a minute; the compile step runs three times)" >&2
csv=$(mktemp)
cache=$(mktemp -d)
trap 'rm -rf "$csv" "$cache"' EXIT
TARVIK_AOT_CACHE=$cache "$bench" --benchmark_min_time=1 --benchmark_out="$csv" --benchmark_out_format=csv >&2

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
  echo "(metering, write tracking and commit included)."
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
