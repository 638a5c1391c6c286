# Helpers shared by every folder's targets.

# Warnings for one of the project's own targets; vendored code (GoogleTest for Windows) keeps
# its own flags.
function(zem_enable_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /utf-8 $<$<BOOL:${ZEM_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -finput-charset=UTF-8
      $<$<BOOL:${ZEM_WERROR}>:-Werror>)
    if(NOT WIN32)
      # Windows' own COM interfaces have no virtual destructor by design.
      target_compile_options(${target} PRIVATE -Wnon-virtual-dtor)
    endif()
  endif()
endfunction()

# An internal static library of one folder, position-independent so that it links into the
# shared library, the peers and the tests alike. Includes are qualified by folder
# ("records/catalogue.h"), from the source root.
function(zem_internal_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX;WINDOWS;LIBRARIES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(WIN32)
    target_sources(${name} PRIVATE ${ARG_WINDOWS})
  else()
    target_sources(${name} PRIVATE ${ARG_POSIX})
  endif()
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${name} PUBLIC zem_tree ${ARG_LIBRARIES})
  zem_enable_warnings(${name})
endfunction()

# The installed run path of one target, as folders relative to the target's own ("." for its
# own folder), so that it serves the build tree and the installation alike. It is built in
# from the start: editing it at installation would pad the build tree's with empty entries,
# which the loader takes for the working folder. Windows has no run path.
function(zem_run_path target)
  if(WIN32)
    return()
  endif()
  set(rpath)
  foreach(folder ${ARGN})
    if(folder STREQUAL ".")
      list(APPEND rpath "$ORIGIN")
    else()
      list(APPEND rpath "$ORIGIN/${folder}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}" BUILD_WITH_INSTALL_RPATH ON)
endfunction()
