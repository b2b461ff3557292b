# Every tool and library the build runs is found explicitly, by its exact name, so that what
# else is installed cannot change the output; a missing one stops the configure step naming
# the Debian package that brings it (scripts/bootstrap.sh installs them all).
function(tarvik_require_program variable name package)
  find_program(${variable} ${name} NO_CACHE)
  if(NOT ${variable})
    message(FATAL_ERROR "${name} not found: install the Debian package ${package} (make bootstrap does)")
  endif()
  set(${variable} ${${variable}} PARENT_SCOPE)
endfunction()

macro(tarvik_require_package name package)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found: install the Debian package ${package} (make bootstrap does)")
  endif()
endmacro()
