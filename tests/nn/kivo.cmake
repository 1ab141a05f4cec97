# The SSE4.1+FMA twin of the vector-header probes (x86-64 only).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/nn/obra_simd_probe_vector.cc
    PROPERTIES COMPILE_OPTIONS "-msse4.1;-mfma;-mprefer-vector-width=128;-ffp-contract=off")
endif()
# The SGEMM convolution path is checked against OpenBLAS's cblas_sgemm.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_NN_TEST_OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(${exe} PRIVATE PkgConfig::KIVO_NN_TEST_OPENBLAS)
