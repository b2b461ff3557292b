# Small wasm modules written as text: tarvik_wat_modules(TARGET DIR FILES...) turns each
# NAME.wat into DIR/NAME.wasm at build time, under one custom target.
function(tarvik_wat_modules target dir)
  tarvik_require_program(WAT2WASM wat2wasm wabt)
  set(outputs)
  foreach(wat ${ARGN})
    get_filename_component(name ${wat} NAME_WE)
    set(wasm ${dir}/${name}.wasm)
    add_custom_command(
      OUTPUT ${wasm}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${WAT2WASM} ${wat} -o ${wasm}
      DEPENDS ${wat}
      COMMENT "wat2wasm ${name}.wat")
    list(APPEND outputs ${wasm})
  endforeach()
  add_custom_target(${target} DEPENDS ${outputs})
endfunction()
