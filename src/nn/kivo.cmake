# The inference runtime gives the same numbers on every machine: no fused
# multiply-add contraction (and no -march=native / -ffast-math); the only
# fused operations are explicit fma calls.
target_compile_options(${KIVO_TARGET} PRIVATE -ffp-contract=off)

# Revision text of the library version: the short hash of the checked-out
# source, or "local" outside a git checkout. Only the one file that prints it
# gets the definition, so a new commit does not rebuild the whole runtime.
find_package(Git QUIET)
set(KIVO_NN_REVISION "local")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE kivo_nn_rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE kivo_nn_rev_result ERROR_QUIET)
  if(kivo_nn_rev_result EQUAL 0 AND kivo_nn_rev MATCHES "^[0-9a-f]+$")
    set(KIVO_NN_REVISION "${kivo_nn_rev}")
  endif()
endif()
set_source_files_properties(${KIVO_SRC_DIR}/nn/runtime/obracommon.cc
  PROPERTIES COMPILE_DEFINITIONS "MORVIK_OBRA_VERSION_COMMIT=\"${KIVO_NN_REVISION}\"")

# Model descriptions and quantisation tables are JSON read with JsonCpp.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_NN_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_NN_JSONCPP)

# The vectorised layers' kernels are built twice from one source: the scalar
# twin with the folder's flags, and this unit for SSE4.1 + FMA (x86-64 only;
# the start-up check of the processor decides whether it runs). 128-bit
# vectors only, so the unit never holds wider code than the check covers.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(${KIVO_SRC_DIR}/nn/neon/obra_neon_kernels_vector.cc
    PROPERTIES COMPILE_OPTIONS "-msse4.1;-mfma;-mprefer-vector-width=128")
  set_source_files_properties(${KIVO_SRC_DIR}/nn/neon/obraconv_neon_kernels_vector.cc
    PROPERTIES COMPILE_OPTIONS "-msse4.1;-mfma;-mprefer-vector-width=128")
  # The same for the element-wise, pooling, bilinear and spectrogram kernels.
  set_source_files_properties(${KIVO_SRC_DIR}/nn/neon/obra_neon_plane_kernels_vector.cc
    PROPERTIES COMPILE_OPTIONS "-msse4.1;-mfma;-mprefer-vector-width=128")
endif()

# The 8-bit quantisation kernels follow the same two-build rule.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(${KIVO_SRC_DIR}/nn/int8/obraquantize_kernels_vector.cc
    PROPERTIES COMPILE_OPTIONS "-msse4.1;-mfma;-mprefer-vector-width=128")
endif()

# The 8-bit LSTM and fully connected kernels follow the same two-build rule.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(${KIVO_SRC_DIR}/nn/int8/obra_int8_kernels_vector.cc
    PROPERTIES COMPILE_OPTIONS "-msse4.1;-mfma;-mprefer-vector-width=128")
endif()
