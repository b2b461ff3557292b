#!/usr/bin/env bash
# Rebuilds the contract module from a clean copy of the tree, in a temporary directory, and
# compares its SHA-256 with tarvik_substrate.wasm.sha256. With --update it writes that hash and
# the toolchain versions beside it (tarvik_substrate.wasm.toolchain) instead: commit both with
# any change of the module's bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
update=0
if [[ ${1:-} == --update ]]; then
  update=1
  scripts/toolchain-versions.sh >tarvik_substrate.wasm.toolchain
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-verify.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# The tree as it is now, committed or not, without build products or anything ignored.
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [[ -e $f ]] && printf '%s\0' "$f"
done | tar -c --null -T - -f - | tar -x -C "$tmp" --one-top-level=src

echo "verify: building the module from a clean copy in $tmp" >&2
cmake -S "$tmp/src" -B "$tmp/build" -DCMAKE_TOOLCHAIN_FILE="$tmp/src/cmake/wasm32.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DTARVIK_MODULE_OUT="$tmp/tarvik_substrate.wasm" >"$tmp/configure.log" 2>&1 \
  || { cat "$tmp/configure.log" >&2; echo "verify: configuring the module build failed" >&2; exit 1; }
cmake --build "$tmp/build" --parallel "$(nproc)" >"$tmp/build.log" 2>&1 \
  || { cat "$tmp/build.log" >&2; echo "verify: building the module failed" >&2; exit 1; }

built=$(sha256sum "$tmp/tarvik_substrate.wasm" | cut -d' ' -f1)
size=$(stat -c %s "$tmp/tarvik_substrate.wasm")
if ((update)); then
  echo "$built  tarvik_substrate.wasm" >tarvik_substrate.wasm.sha256
  echo "verify: wrote tarvik_substrate.wasm.sha256 ($built, $size bytes) and tarvik_substrate.wasm.toolchain"
  exit 0
fi

expected=$(cut -d' ' -f1 tarvik_substrate.wasm.sha256)
if [[ $built == "$expected" ]]; then
  echo "verify: ok, the module rebuilt from a clean tree is $built ($size bytes)"
  exit 0
fi
echo "verify: MISMATCH" >&2
echo "  rebuilt module:               $built ($size bytes)" >&2
echo "  tarvik_substrate.wasm.sha256: $expected" >&2
if ! diff <(scripts/toolchain-versions.sh) tarvik_substrate.wasm.toolchain >/dev/null; then
  echo "  the installed toolchain differs from tarvik_substrate.wasm.toolchain:" >&2
  diff <(scripts/toolchain-versions.sh) tarvik_substrate.wasm.toolchain | sed 's/^/    /' >&2 || true
else
  echo "  the toolchain is the recorded one: a source that reaches the module changed without its hash" >&2
  echo "  (run 'make hash' and commit tarvik_substrate.wasm.sha256 with the change if it is meant)" >&2
fi
exit 1
