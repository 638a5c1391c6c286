# zem_fuzz_target(NAME SOURCES src... [LIBRARIES lib...] [INCLUDES dir...])
#
# A fuzz target fuzz_NAME: SOURCES define LLVMFuzzerTestOneInput. Its corpus is
# fuzz/corpus/NAME (seeds and every input that ever failed), replayed as the test fuzz_NAME
# in every build. With ZEM_FUZZ=ON (clang) the target is a libFuzzer binary instead, built
# by the target zem_fuzzers; the test then replays the corpus through libFuzzer itself.
set(ZEM_FUZZ_CORPUS_DIR ${CMAKE_CURRENT_LIST_DIR}/../fuzz/corpus)
get_filename_component(ZEM_FUZZ_CORPUS_DIR ${ZEM_FUZZ_CORPUS_DIR} ABSOLUTE)
set(ZEM_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../fuzz/replay.cpp)
if(ZEM_FUZZ AND NOT TARGET zem_fuzzers)
  add_custom_target(zem_fuzzers)
endif()

function(zem_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  set(target fuzz_${name})
  set(corpus ${ZEM_FUZZ_CORPUS_DIR}/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no corpus folder ${corpus}")
  endif()
  if(ZEM_FUZZ)
    add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(zem_fuzzers ${target})
    add_test(NAME ${target} COMMAND ${target} -runs=0 ${corpus})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT
      "ASAN_OPTIONS=fast_unwind_on_malloc=0:malloc_context_size=255;LSAN_OPTIONS=suppressions=${ZEM_FUZZ_CORPUS_DIR}/../lsan.supp")
  else()
    add_executable(${target} ${ARG_SOURCES} ${ZEM_FUZZ_REPLAY_MAIN})
    # Wine sees this machine's files under Z:.
    if(WIN32 AND CMAKE_CROSSCOMPILING)
      set(corpus Z:${corpus})
    endif()
    add_test(NAME ${target} COMMAND ${target} ${corpus})
    set_tests_properties(${target} PROPERTIES TIMEOUT 300)
    if(ZEM_SANITIZE MATCHES "address")
      # Stacks through Qt, for fuzz/lsan.supp.
      set_tests_properties(${target} PROPERTIES ENVIRONMENT
        "ASAN_OPTIONS=fast_unwind_on_malloc=0:malloc_context_size=255;LSAN_OPTIONS=suppressions=${ZEM_FUZZ_CORPUS_DIR}/../lsan.supp")
    endif()
  endif()
  target_link_libraries(${target} PRIVATE zem_tree Qt5::Core ${ARG_LIBRARIES})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  zem_enable_warnings(${target})
endfunction()
