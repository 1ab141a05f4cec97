# The default 3A processor's per-block path counts heap allocations with the
# benchmarks' malloc counter (not under sanitizers, which own malloc).
if(NOT KIVO_SANITIZE)
  target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support/alloc_counter.cc)
  target_include_directories(${exe} AFTER PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_compile_definitions(${exe} PRIVATE KIVO_COUNT_ALLOCATIONS=1)
endif()
# The model-file tests pack small "vrqe" network models into their archives.
target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/dsp/neural/vrqe_writer.cc)
