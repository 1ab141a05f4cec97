# The signal-processing library gives the same numbers on every machine:
# no fused multiply-add contraction (and no -march=native / -ffast-math).
target_compile_options(${KIVO_TARGET} PRIVATE -ffp-contract=off)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
target_link_libraries(${KIVO_TARGET} PUBLIC PkgConfig::SPEEXDSP)
