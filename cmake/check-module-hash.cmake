# The built module against its checked-in hash (cmake -P, from the module_hash test).
file(SHA256 ${MODULE} built)
file(READ ${EXPECTED} line)
string(SUBSTRING "${line}" 0 64 expected)
if(NOT built STREQUAL expected)
  message(FATAL_ERROR "the module's bytes differ from the checked-in hash:\n"
                      "  built:    ${built}\n  expected: ${expected} (tarvik_substrate.wasm.sha256)\n"
                      "If the change is meant, run 'make hash' and commit tarvik_substrate.wasm.sha256 with it; "
                      "if not, compare the toolchain with tarvik_substrate.wasm.toolchain.")
endif()
