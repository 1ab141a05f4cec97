# Fuzz targets over the parsers of outside input.
#
# Every target is one entry function (KIVO_FUZZ_TARGET in
# tests/fuzz/fuzz_target.h) that is built two ways:
#  - always, into the replay test kivo_fuzz_replay, which runs the target's
#    committed corpus tests/fuzz/corpus/<target>/ through the entry in the
#    normal build (one CTest per target, label "fuzz");
#  - with KIVO_FUZZ=ON and clang, into its own libFuzzer program
#    fuzz_<target> (scripts/fuzz.sh runs them).
# With KIVO_FUZZ=ON the whole build carries the fuzzer's coverage
# instrumentation and the address and undefined-behaviour sanitizers.
option(KIVO_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(KIVO_FUZZ_ENABLED OFF)
if(KIVO_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(KIVO_FUZZ_ENABLED ON)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  else()
    message(WARNING "KIVO_FUZZ needs clang (CC=clang CXX=clang++); building the corpus replays only")
  endif()
endif()

# kivo_fuzz_target(<name> [SOURCE <file.cc>] FOLDERS <src folder>... [EXTRA <file.cc>...])
# declares one target (its entry in <name>_fuzz.cc unless SOURCE says
# otherwise); FOLDERS are the folder libraries its parser needs, EXTRA test
# helpers (writers) the entry calls.
function(kivo_fuzz_target name)
  cmake_parse_arguments(arg "" "SOURCE" "FOLDERS;EXTRA" ${ARGN})
  if(NOT arg_SOURCE)
    set(arg_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cc)
  endif()
  list(APPEND arg_SOURCE ${arg_EXTRA})
  set_property(GLOBAL APPEND PROPERTY KIVO_FUZZ_NAMES ${name})
  set_property(GLOBAL APPEND PROPERTY KIVO_FUZZ_SOURCES ${arg_SOURCE})
  set_property(GLOBAL APPEND PROPERTY KIVO_FUZZ_FOLDERS ${arg_FOLDERS})
  if(KIVO_FUZZ_ENABLED)
    set(libs "")
    foreach(folder ${arg_FOLDERS})
      list(APPEND libs kivo_${folder})
    endforeach()
    add_executable(fuzz_${name} ${arg_SOURCE} ${KIVO_FUZZ_SUPPORT_SOURCES})
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(fuzz_${name} PRIVATE KIVO_FUZZ_LIBFUZZER=1)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE "$<LINK_GROUP:RESCAN,${libs}>")
    kivo_project_flags(fuzz_${name})
  endif()
endfunction()

# Makes the replay test of every declared target; call once after the last
# kivo_fuzz_target. It links only the folder libraries the targets name, so
# that a sanitizer build of the replays stays small.
function(kivo_fuzz_replay corpus_dir)
  get_property(sources GLOBAL PROPERTY KIVO_FUZZ_SOURCES)
  list(REMOVE_DUPLICATES sources)
  get_property(folders GLOBAL PROPERTY KIVO_FUZZ_FOLDERS)
  list(REMOVE_DUPLICATES folders)
  set(libs "")
  foreach(folder ${folders})
    list(APPEND libs kivo_${folder})
  endforeach()
  add_executable(kivo_fuzz_replay ${sources} ${KIVO_FUZZ_SUPPORT_SOURCES} ${ARGN})
  target_include_directories(kivo_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(kivo_fuzz_replay PRIVATE KIVO_FUZZ_CORPUS_DIR="${corpus_dir}")
  target_link_libraries(kivo_fuzz_replay PRIVATE "$<LINK_GROUP:RESCAN,${libs}>" GTest::gtest)
  kivo_project_flags(kivo_fuzz_replay)
  gtest_discover_tests(kivo_fuzz_replay
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
