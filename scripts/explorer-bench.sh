#!/usr/bin/env bash
# Figures of `tarvik serve` on states of growing size: how long each page's answers take
# (the median of 21 requests after one that warms up, as curl times them) and the server's
# memory, for states of N provisioners spread over OPERATORS operators, each provisioner put
# in by a call of its own (so the logs hold N calls and N events more). Prints a Markdown section.
#
#   scripts/explorer-bench.sh [N...] (default 1000 10000 100000; BUILD=build, TARVIK=$BUILD/tarvik, OPERATORS=200)
# The states are kept under $BUILD/explorer-bench/ (building 100 000 takes a few minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
TARVIK=$(realpath "${TARVIK:-${BUILD:-build}/tarvik}")
OPERATORS=${OPERATORS:-200}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)
work=${BUILD:-build}/explorer-bench
mkdir -p "$work"

# A state of $1 provisioners: operators first, then the provisioners round the operators.
make_state() {
  local n=$1 state=$work/state-$1.db i
  [ -f "$state" ] && { echo "$state"; return; }
  echo "explorer-bench: building a state of $n provisioners" >&2
  # Keys as random as real ones: 386 digits of a random pool, starting at the index.
  local pool
  pool=$(head -c $((n / 2 + 400)) /dev/urandom | od -An -v -tx1 | tr -d ' \n')
  {
    printf '{"steps": [\n'
    for ((i = 0; i < OPERATORS; i++)); do
      printf '{"call": "insert_operator", "argument": {"operator": {"contract": "%064x"}, "info": {"capacity": {"current": %d, "maximum": 1000000}, "performance_fee_rate": {"numerator": %d, "denominator": 1000}, "sync_data": {"first": 0, "second": 0}, "provisioners": [], "constraint": 0}}},\n' \
        $((i + 1)) $((i * 4999 % 1000000)) $((i % 50))
    done
    for ((i = 0; i < n; i++)); do
      printf '{"call": "insert_provisioner", "argument": {"operator": {"contract": "%064x"}, "provisioner": "%s"}}' \
        $((i % OPERATORS + 1)) "${pool:i:386}"
      [ $((i + 1)) -lt "$n" ] && printf ',\n'
    done
    printf ']}\n'
  } >"$work/scenario-$n.json"
  rm -f "$state"*
  "$TARVIK" --state "$state.tmp" --engine aot deploy >/dev/null
  "$TARVIK" --state "$state.tmp" --engine aot run --quiet "$work/scenario-$n.json" >/dev/null
  for suffix in "" -wal -shm -image; do [ -e "$state.tmp$suffix" ] && mv "$state.tmp$suffix" "$state$suffix"; done
  rm -f "$work/scenario-$n.json"
  echo "$state"
}

# The median of curl's total time of 21 requests of a URL, in ms with one decimal.
median_ms() {
  curl -s --noproxy '*' -o /dev/null "$1"
  for _ in $(seq 21); do curl -s --noproxy '*' -o /dev/null -w '%{time_total}\n' "$1"; done |
    sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[11] * 1000 }'
}

declare -A figures
pages=(pool operators operator provisioners events "events, filtered" calls "calls, filtered" call gas "flame graph")
for n in "${sizes[@]}"; do
  state=$(make_state "$n")
  started=$(date +%s%N)
  "$TARVIK" --state "$state" serve --port 0 >"$work/serve.out" 2>&1 &
  server=$!
  trap 'kill $server 2>/dev/null || true' EXIT
  until grep -q http "$work/serve.out" 2>/dev/null; do sleep 0.05; done
  figures[$n,start]=$((($(date +%s%N) - started) / 1000000))
  url=$(grep -oE 'http://[0-9.]+:[0-9]+/' "$work/serve.out")
  op=$(printf '{"contract":"%064x"}' 7)
  op_q=$(printf '%%7B%%22contract%%22%%3A%%22%064x%%22%%7D' 7)
  mid=$((n / OPERATORS / 2))
  calls=$(curl -s --noproxy '*' "${url}api/version" | grep -oE '"calls":[0-9]+' | cut -d: -f2)
  declare -A urls=(
    [pool]="${url}api/overview"
    [operators]="${url}api/operators?sort=used&order=desc"
    [operator]="${url}api/operator/provisioners?account=$op_q&offset=$mid"
    [provisioners]="${url}api/provisioners?prefix=ab"
    [events]="${url}api/events"
    ["events, filtered"]="${url}api/events?operator=$op_q&attribute=provisioners&offset=$mid"
    [calls]="${url}api/log?offset=$((calls / 2))"
    ["calls, filtered"]="${url}api/log?export=insert_provisioner&outcome=ok&offset=$((n / 2))"
    [call]="${url}api/call?call=$((calls / 2))"
    [gas]="${url}api/gas"
    ["flame graph"]="${url}api/profile?export=insert_provisioner&as=pool&argument=%7B%22operator%22%3A$op_q%2C%22provisioner%22%3A%22$(printf 'f%.0s' $(seq 386))%22%7D"
  )
  for page in "${pages[@]}"; do figures[$n,$page]=$(median_ms "${urls[$page]}"); done
  # The operator page asks for three answers; its record is quick beside the list.
  figures[$n,rss]=$(awk '/VmRSS/ { print $2 }' /proc/$server/status)
  figures[$n,hwm]=$(awk '/VmHWM/ { print $2 }' /proc/$server/status)
  figures[$n,linear]=$(curl -s --noproxy '*' "${url}api/overview" | grep -oE '"memory_bytes":[0-9]+' | cut -d: -f2)
  kill $server
  wait $server 2>/dev/null || true
done

header="| page (its main answer) |"
rule="|---|"
for n in "${sizes[@]}"; do header+=" $(printf "%'d" "$n") |"; rule+="---:|"; done
echo "## Explorer"
echo
echo "\`scripts/explorer-bench.sh ${sizes[*]}\` on $(nproc) cores, $(date -u +%Y-%m-%d): \`tarvik serve\` on states of"
echo "N provisioners over $OPERATORS operators, each put in by a call of its own; the median of 21 requests"
echo "in ms (curl's total time, after one request that warms up)."
echo
echo "$header"
echo "$rule"
for page in "${pages[@]}"; do
  line="| $page |"
  for n in "${sizes[@]}"; do line+=" ${figures[$n,$page]} |"; done
  echo "$line"
done
line="| start, indexing the logs included (ms) |"
for n in "${sizes[@]}"; do line+=" ${figures[$n,start]} |"; done
echo "$line"
mb() { awk -v bytes="$1" 'BEGIN { printf "%.1f", bytes / 1048576 }'; }
row() {
  local label=$1 line
  shift
  line="| $label |"
  for n in "${sizes[@]}"; do line+=" $(mb "$("$@" "$n")") |"; done
  echo "$line"
}
rss() { echo $((figures[$1,rss] * 1024)); }
hwm() { echo $((figures[$1,hwm] * 1024)); }
linear() { echo "${figures[$1,linear]}"; }
rest() { echo $((figures[$1,rss] * 1024 - figures[$1,linear])); }
row "server's memory after the pages (MB, resident)" rss
row "of it, the module's linear memory (MB)" linear
row "the rest (MB)" rest
row "peak while starting (MB; the memory image is read as the module's memory is filled)" hwm
