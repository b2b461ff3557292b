#!/usr/bin/env bash
# A readable session with the registry in the sandbox: deploy into a fresh state, run the
# pool's-life scenario showing each call's argument, result, events and gas, make a few calls
# by hand, give the pool a wasm contract that calls the registry, then read the state, the event
# log and the gas report back from the saved state.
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

section "the pool gets code of its own: a wasm contract beside the registry" \
  "tarvik contract add pool=build/examples/pool.wasm"
"$tool" contract add pool=build/examples/pool.wasm

section "an external transaction reaches the pool, which calls the registry" \
  "tarvik call forward --to pool --hex 0500000000000000 --as external --trace"
"$tool" call forward --to pool --hex 0500000000000000 --as external --trace

section "a dry run: nothing is saved" "tarvik query operators_sorted"
"$tool" query operators_sorted

section "the registry now" "tarvik state"
"$tool" state

section "everything that happened to alice" "tarvik events --operator '<alice>'"
"$tool" events --operator "$alice"

section "gas per export over this session" "tarvik gas"
"$tool" gas
