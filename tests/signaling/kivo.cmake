# A libFuzzer target over every signaling record decoder, built only when the
# compiler is clang (configure with CXX=clang++). It compiles the records and
# the codec itself so that they carry the fuzzer's coverage instrumentation.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  file(GLOB fuzz_srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/signaling/records/*.cc ${CMAKE_SOURCE_DIR}/src/base/pb/*.cc)
  add_executable(fuzz_signaling_records ${CMAKE_CURRENT_LIST_DIR}/records_fuzz.cpp ${fuzz_srcs})
  target_include_directories(fuzz_signaling_records PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(fuzz_signaling_records PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_signaling_records PRIVATE -fsanitize=fuzzer,address,undefined)
  kivo_project_flags(fuzz_signaling_records)
endif()
