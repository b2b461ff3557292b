#!/usr/bin/env bash
# Installs the Debian packages the build needs, once. Quiet when everything is present.
set -euo pipefail

packages=(
  # contract module: wasm32 toolchain, pinned to clang 19 (gas figures depend on the compiler)
  clang-19 lld-19 libc++-19-dev-wasm32 libc++abi-19-dev-wasm32 libclang-rt-19-dev-wasm32 wasi-libc
  # the module's post-link optimiser, run as an explicit build step with pinned flags
  binaryen
  # native side: build tools, both engines (wabt's interpreter; wasm2c and gcc), libraries
  cmake make g++ gcc wabt libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  libcli11-dev nlohmann-json3-dev
  # the formatter the tree is checked with (pinned: other versions format differently)
  clang-format-19
  # libFuzzer's runtime for the argument fuzzer (only a Recommends of clang-19: named here)
  libclang-rt-19-dev
  # V8, the third engine of the engine differential fuzzer; the explorer's browser tests run on it too
  nodejs
  # tarvik serve: the HTTP library (found through pkg-config); its pages are tested in Chromium,
  # driven from Node over its DevTools protocol (tests/explorer/browser/cdp.mjs, no npm packages)
  libcpp-httplib-dev pkgconf chromium
  # tarvik coverage: DWARF line tables of the debug twin (llvm-dwarfdump) and lcov's genhtml
  llvm-19 lcov
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
