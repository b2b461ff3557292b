#!/usr/bin/env bash
# Prints the installed version of every Debian package the module's bytes depend on, one
# "package version" line each (the format of tarvik_substrate.wasm.toolchain).
set -euo pipefail
for p in clang-19 lld-19 libc++-19-dev-wasm32 libc++abi-19-dev-wasm32 libclang-rt-19-dev-wasm32 wasi-libc binaryen wabt; do
  v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
  echo "$p ${v:-missing}"
done
