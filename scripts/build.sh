#!/usr/bin/env bash
# Configures and builds with Ninja (ccache when present) into ${BUILD_DIR:-build}.
# Extra CMake arguments pass through: scripts/build.sh -DKIVO_SANITIZE=address,undefined
# KIVO_BUILD_TARGETS="a b" builds only those targets; KIVO_JOBS=N limits parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
args=(-G Ninja -S "$root" -B "$build")
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ -n "${CI:-}" ]; then
  args+=(-DKIVO_WERROR=ON)
fi
cmake "${args[@]}" "$@"
targets=()
for t in ${KIVO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "${KIVO_JOBS:-$(nproc)}" "${targets[@]}"
