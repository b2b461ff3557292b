#!/usr/bin/env bash
# The README's table of post-link passes: the linked module through each candidate wasm-opt
# pipeline (as the build runs it, then stripped of its names), its size in bytes and the
# module's own instructions of three exports (`module_gas_report`: empty registry, and
# `insert_provisioner` with 100 000 provisioners).
#
#   scripts/post-link-figures.sh [BUILD]     (default BUILD=build; `make build` first)
set -euo pipefail
BUILD=${1:-build}
linked=$BUILD/wasm/substrate/tarvik_substrate
report=$BUILD/tests/module/module_gas_report
for f in "$linked" "$report"; do
  [ -e "$f" ] || { echo "post-link-figures: $f is not built (make build)" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
features=(--enable-bulk-memory --enable-sign-ext --enable-mutable-globals)

# The figures of one module: bytes, then the three exports' instructions.
row() {
  local label=$1 module=$2 out
  out=$("$report" "$module" 2>/dev/null)
  cell() { printf '%s\n' "$out" | awk -F' *[|] *' -v e="\`$1\`" -v c="$2" '$2 == e { print $c; exit }'; }
  printf '| %s | %s | %s | %s | %s |\n' "$label" "$(stat -c %s "$module")" "$(cell active_stake 3)" \
    "$(cell set_active_stake 3)" "$(cell insert_provisioner 5)"
}

echo "| post-link pass | module bytes | \`active_stake\` | \`set_active_stake\` | \`insert_provisioner\` (100 000 provisioners) |"
echo "|---|---:|---:|---:|---:|"
wasm-strip "$linked" -o "$WORK/none.wasm"
row "none (what a machine without binaryen built)" "$WORK/none.wasm"
for pass in "-Os" "-Oz" "-Oz --converge"; do
  # shellcheck disable=SC2086
  wasm-opt --strip-producers --strip-target-features $pass "${features[@]}" "$linked" -o "$WORK/opt.wasm"
  wasm-strip "$WORK/opt.wasm"
  label="\`$pass\`"
  [ "$pass" = "-Oz --converge" ] && label="$label (chosen)"
  row "$label" "$WORK/opt.wasm"
done
