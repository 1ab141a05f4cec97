# The signal-processing library gives the same numbers on every machine:
# no fused multiply-add contraction (and no -march=native / -ffast-math).
target_compile_options(${KIVO_TARGET} PRIVATE -ffp-contract=off)
