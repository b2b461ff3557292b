#!/usr/bin/env bash
# A readable session with the registry in the sandbox: deploy into a fresh state, run the
# pool's-life scenario showing each call's argument, result, events and gas, make a few calls
# by hand, give the pool its contract (examples/pool, which calls the registry through the
# client) and send external transactions through it, then read the state, the event log and the
# gas report back from the saved state.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=build/tarvik
[ -x "$tool" ] || { echo "demo: $tool is missing; run \`make build\` first" >&2; exit 1; }
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
export TARVIK_STATE="$workdir/sandbox.db"   # every command below uses this state

section() { printf '\n\033[1m== %s ==\033[0m\n$ %s\n' "$1" "$2"; }
alice="{\"external\": \"$(printf 'a1%.0s' $(seq 193))\"}"

section "a fresh state: the hub, the module and its init" "tarvik deploy"
"$tool" deploy

section "a pool's life, step by step" "tarvik run --verbose examples/scenarios/pool-life.json"
"$tool" run --verbose examples/scenarios/pool-life.json

section "one call by hand, saved to the state" "tarvik call set_sync_block_height 4200 --as entry"
"$tool" call set_sync_block_height 4200 --as entry

section "an external account is refused (exit status 1)" "tarvik call set_active_stake 1 --as external"
"$tool" call set_active_stake 1 --as external || echo "(exit status $?)"

section "the pool gets code of its own: the example pool (examples/pool), built with the registry's client" \
  "tarvik contract add pool=build/examples/pool/pool.wasm --init pool:init:\$(tarvik encode init '\"\$substrate\"')"
"$tool" contract add pool=build/examples/pool/pool.wasm --init "pool:init:$("$tool" encode init '"$substrate"')"

section "an external transaction reaches the registry through the pool" \
  "tarvik call report_active_stake --to pool --hex \$(tarvik encode set_active_stake 5000) --as external --trace"
"$tool" call report_active_stake --to pool --hex "$("$tool" encode set_active_stake 5000)" --as external --trace

bob="{\"external\": \"$(printf 'b0%.0s' $(seq 193))\"}"
bob_joins="{\"operator\": $bob, \"info\": {\"capacity\": {\"current\": 0, \"maximum\": 2000},
  \"performance_fee_rate\": {\"numerator\": 1, \"denominator\": 20}, \"sync_data\": {\"first\": 0, \"second\": 0},
  \"provisioners\": [\"$(printf 'b1%.0s' $(seq 193))\"], \"constraint\": 0}}"
section "bob joins through the pool with his first provisioner" \
  "tarvik call register_operator --to pool --hex \$(tarvik encode insert_operator '<bob and his record>') --as external"
"$tool" call register_operator --to pool --hex "$("$tool" encode insert_operator "$bob_joins")" --as external

carol_assignment="{\"operator\": {\"contract\": \"$(printf 'c0%.0s' $(seq 32))\"}, \"provisioner\": \"$(printf 'c1%.0s' $(seq 193))\"}"
section "the registry refuses an unknown operator: the pool gets the refusal as a value and says why (exit status 1)" \
  "tarvik call assign_provisioner --to pool --hex \$(tarvik encode insert_provisioner '<carol, who never joined>') --as external"
"$tool" call assign_provisioner --to pool --hex "$("$tool" encode insert_provisioner "$carol_assignment")" --as external \
  || echo "(exit status $?)"

section "the pool answers with the registry's answer, decoded from the interface file" \
  "tarvik decode capacity_of \$(tarvik query operator_capacity --to pool --hex \$(tarvik encode capacity_of '<bob>') --json | <result_hex>)"
answer=$("$tool" --json query operator_capacity --to pool --hex "$("$tool" encode capacity_of "$bob")" --as external |
  sed -n 's/.*"result_hex": "\([0-9a-f]*\)".*/\1/p')
echo "result_hex $answer"
"$tool" decode capacity_of "$answer"

section "a dry run: nothing is saved" "tarvik query operators_sorted"
"$tool" query operators_sorted

section "the registry now" "tarvik state"
"$tool" state

section "everything that happened to alice" "tarvik events --operator '<alice>'"
"$tool" events --operator "$alice"

section "gas per export over this session" "tarvik gas"
"$tool" gas
