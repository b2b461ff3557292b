# Small wasm modules written as text: tarvik_wat_modules(TARGET DIR [DEBUG_NAMES] FILES...)
# turns each NAME.wat into DIR/NAME.wasm at build time, under one custom target; with
# DEBUG_NAMES the modules keep their functions' names in a name section.
function(tarvik_wat_modules target dir)
  cmake_parse_arguments(PARSE_ARGV 2 WAT "DEBUG_NAMES" "" "")
  tarvik_require_program(WAT2WASM wat2wasm wabt)
  set(flags)
  if(WAT_DEBUG_NAMES)
    set(flags --debug-names)
  endif()
  set(outputs)
  foreach(wat ${WAT_UNPARSED_ARGUMENTS})
    get_filename_component(name ${wat} NAME_WE)
    set(wasm ${dir}/${name}.wasm)
    add_custom_command(
      OUTPUT ${wasm}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${WAT2WASM} ${flags} ${wat} -o ${wasm}
      DEPENDS ${wat}
      COMMENT "wat2wasm ${name}.wat")
    list(APPEND outputs ${wasm})
  endforeach()
  add_custom_target(${target} DEPENDS ${outputs})
endfunction()
