# Builds the contract module in its own wasm32 build tree (cmake -P, from the `module` target).
# A tree without its cache or its build files (partly deleted) is configured again from scratch.
if(GENERATOR STREQUAL "Ninja")
  set(build_file build.ninja)
else()
  set(build_file Makefile)
endif()
if(NOT EXISTS ${BINARY_DIR}/CMakeCache.txt OR NOT EXISTS ${BINARY_DIR}/${build_file})
  file(REMOVE_RECURSE ${BINARY_DIR})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR}
            -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/wasm32.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
            -DTARVIK_MODULE_OUT=${MODULE_OUT}
    OUTPUT_QUIET
    RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring the module build in ${BINARY_DIR} failed")
  endif()
endif()
# The parent make offers no jobserver to a custom command: run the nested build with its own -j.
set(ENV{MAKEFLAGS} "")
set(ENV{MFLAGS} "")
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel ${cores} RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the module failed")
endif()
