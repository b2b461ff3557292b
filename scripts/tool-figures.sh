#!/usr/bin/env bash
# Figures of the `tarvik` tool on states of growing size: the time of one command-line call
# at 100 and at N provisioners, the peak memory of an N-step scenario, and the bytes of
# database per provisioner (and of the memory image beside it). Times are the median of ten runs,
# which other work on the machine moves less than a mean.
#
#   scripts/tool-figures.sh [N] [TARVIK]     (default N=5000, TARVIK=build/tarvik)
set -euo pipefail
N=${1:-5000}
TARVIK=${2:-build/tarvik}
TARVIK=$(realpath "$TARVIK")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

operator='{"contract": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}'
# Provisioner keys as random as real ones (so that nothing compresses better than it would):
# 386 digits of a random pool, starting at the index (so all differ).
head -c 10000 /dev/urandom | od -An -v -tx1 | tr -d ' \n' >"$WORK/pool.hex"
POOL=$(cat "$WORK/pool.hex")
provisioner() { printf '%s' "${POOL:$(($1 % (${#POOL} - 386))):386}"; }

# A scenario of one operator and provisioners FROM..TO-1 inserted one per step.
scenario() {
  local from=$1 to=$2 with_operator=$3 i
  {
    printf '{"steps": [\n'
    if [ "$with_operator" = 1 ]; then
      printf '{"call": "insert_operator", "argument": {"operator": %s, "info": {"capacity": {"current": 0, "maximum": 1000000}, "performance_fee_rate": {"numerator": 0, "denominator": 1}, "sync_data": {"first": 0, "second": 0}, "provisioners": [], "constraint": 0}}}' "$operator"
      [ "$from" -lt "$to" ] && printf ',\n'
    fi
    for ((i = from; i < to; i++)); do
      printf '{"call": "insert_provisioner", "argument": {"operator": %s, "provisioner": "%s"}}' "$operator" "$(provisioner "$i")"
      [ $((i + 1)) -lt "$to" ] && printf ',\n'
    done
    printf ']}\n'
  }
}

# Wall time in ms (one decimal) of one run of a command.
run_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 100000))
}

# The median of the numbers on standard input, in ms with one decimal.
median() { sort -n | awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; printf "%d.%d\n", m / 10, m % 10 }'; }

# Times ten calls that save (a new provisioner each time) and ten queries, on STATE.
per_call() {
  local state=$1 next=$2 k call_ms query_ms
  call_ms=$(for ((k = 0; k < 10; k++)); do
    run_ms "$TARVIK" --state "$state" call insert_provisioner \
      "{\"operator\": $operator, \"provisioner\": \"$(provisioner $((next + k)))\"}"
  done | median)
  query_ms=$(for ((k = 0; k < 10; k++)); do run_ms "$TARVIK" --state "$state" query active_stake; done | median)
  echo "$call_ms $query_ms"
}

scenario 0 100 1 >"$WORK/first.json"
scenario 100 "$N" 0 >"$WORK/rest.json"
"$TARVIK" --state "$WORK/state.db" run --fresh --quiet "$WORK/first.json" >/dev/null
read -r call_100 query_100 < <(per_call "$WORK/state.db" 19000)
"$TARVIK" --state "$WORK/state.db" run --quiet "$WORK/rest.json" >/dev/null
read -r call_n query_n < <(per_call "$WORK/state.db" 19100)

# Peak memory of one process running N steps on a throw-away state: N growing steps, and
# one step repeated N times (the state stays the same size).
scenario 0 "$N" 1 >"$WORK/all.json"
peak_kb=$(/usr/bin/time -f %M "$TARVIK" run --quiet "$WORK/all.json" 2>&1 >/dev/null | tail -1)
printf '{"steps": [{"call": "increase_active_stake", "argument": 1, "repeat": %d}]}\n' "$N" >"$WORK/repeat.json"
repeat_kb=$(/usr/bin/time -f %M "$TARVIK" run --quiet "$WORK/repeat.json" 2>&1 >/dev/null | tail -1)
printf '{"steps": [{"call": "increase_active_stake", "argument": 1}]}\n' >"$WORK/one.json"
one_kb=$(/usr/bin/time -f %M "$TARVIK" run --quiet "$WORK/one.json" 2>&1 >/dev/null | tail -1)

# Bytes per provisioner: a state of N provisioners made in one run, checkpointed.
"$TARVIK" --state "$WORK/size.db" deploy >/dev/null
"$TARVIK" --state "$WORK/size.db" run --quiet "$WORK/all.json" >/dev/null
"$TARVIK" --state "$WORK/size.db" query active_stake >/dev/null # the log beside the database is counted with it
bytes=$(($(stat -c %s "$WORK/size.db") + $(stat -c %s "$WORK/size.db-wal" 2>/dev/null || echo 0)))
image=$(stat -c %s "$WORK/size.db-image" 2>/dev/null || echo 0)

printf '%-44s %10s\n' "figure" "value"
printf '%-44s %10s\n' "call insert_provisioner at 100 (ms)" "$call_100"
printf '%-44s %10s\n' "call insert_provisioner at $N (ms)" "$call_n"
printf '%-44s %10s\n' "query active_stake at 100 (ms)" "$query_100"
printf '%-44s %10s\n' "query active_stake at $N (ms)" "$query_n"
printf '%-44s %10s\n' "peak memory of a 1-step run (KB)" "$one_kb"
printf '%-44s %10s\n' "peak memory of $N repeated steps (KB)" "$repeat_kb"
printf '%-44s %10s\n' "peak memory of $N inserting steps (KB)" "$peak_kb"
printf '%-44s %10s\n' "database bytes per provisioner (at $N)" "$((bytes / N))"
printf '%-44s %10s\n' "memory image bytes per provisioner (at $N)" "$((image / N))"
