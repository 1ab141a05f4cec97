# The signal-processing library gives the same numbers on every machine:
# no fused multiply-add contraction (and no -march=native / -ffast-math).
target_compile_options(${KIVO_TARGET} PRIVATE -ffp-contract=off)
# The library's loops run at -O3: -O2 vectorises only loops whose trip count
# is a known multiple of the vector width and that need no overlap check,
# which leaves the per-bin and per-sample loops of the 3A chain scalar. With
# contraction off and without -ffast-math the vectoriser changes no result
# (element-wise float operations are exact lane by lane; sums are never
# re-associated), so the output stays the same to the bit.
# -fno-trapping-math lets the vectoriser turn per-bin selects (a < b ? a : b)
# into masked operations: it drops only the assumption that a comparison or
# division could trap, never changes a value (rounding stays the default).
target_compile_options(${KIVO_TARGET} PRIVATE -O3 -fno-trapping-math)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::SPEEXDSP)
# Time stretch and pitch shift of the voice changer's pitch stage (Debian
# builds SoundTouch for float samples; 16-bit PCM is converted at the edge).
pkg_check_modules(KIVO_DSP_SOUNDTOUCH REQUIRED IMPORTED_TARGET soundtouch)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::KIVO_DSP_SOUNDTOUCH)
# The four-lane FFT routes unroll their stage loops at -O3.
set_source_files_properties(${KIVO_SRC_DIR}/dsp/fft/ne10_fft_c2c_simd.cc
  ${KIVO_SRC_DIR}/dsp/fft/ne10_fft_r2c_simd.cc PROPERTIES COMPILE_OPTIONS "-O3")
