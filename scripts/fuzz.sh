#!/usr/bin/env bash
# Runs the libFuzzer targets: scripts/fuzz.sh [TARGET|all] [SECONDS]
# (default: all, 60 s each, one after the other).
# scripts/fuzz.sh replay: builds only the parsers and the corpus replay test
# with g++ under the address and undefined-behaviour sanitizers into
# ${REPLAY_BUILD_DIR:-build-replay-asan} (REPLAY_BUILD_JOBS parallel jobs,
# default all cores) and runs every corpus through it (CI).
# Builds them with clang, KIVO_FUZZ=ON (address and undefined-behaviour
# sanitizers) into ${FUZZ_BUILD_DIR:-build-fuzz}. Each target starts from its
# committed corpus tests/fuzz/corpus/<target>/ and grows a working copy under
# the build folder; a finding is written to <build>/fuzz-findings/<target>/
# and the script fails. Copy a finding into the committed corpus once it is
# fixed. Extra libFuzzer options pass through FUZZ_ARGS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
target=${1:-all}
seconds=${2:-60}
jobs=${FUZZ_BUILD_JOBS:-2}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

if [ "$target" = replay ]; then
  replay_build=${REPLAY_BUILD_DIR:-$root/build-replay-asan}
  # Unoptimised: the replays run for well under a second, and the compile
  # is the cost.
  args=(-G Ninja -S "$root" -B "$replay_build" -DKIVO_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
        -DKIVO_BUILD_BENCH=OFF -DKIVO_BUILD_TOOLS=OFF "${launcher[@]}")
  if [ -n "${CI:-}" ]; then
    args+=(-DKIVO_WERROR=ON)
  fi
  cmake "${args[@]}" >/dev/null
  cmake --build "$replay_build" -j "${REPLAY_BUILD_JOBS:-$(nproc)}" --target kivo_fuzz_replay
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$replay_build/tests/fuzz/kivo_fuzz_replay"
  exit 0
fi

mapfile -t all_targets < <(sed -n 's/^kivo_fuzz_target(\([a-z0-9_]*\).*/\1/p' "$root/tests/fuzz/CMakeLists.txt")
if [ "$target" = all ]; then
  targets=("${all_targets[@]}")
else
  if ! printf '%s\n' "${all_targets[@]}" | grep -qx "$target"; then
    echo "unknown target '$target'; known: ${all_targets[*]}" >&2
    exit 2
  fi
  targets=("$target")
fi

args=(-G Ninja -S "$root" -B "$build" -DKIVO_FUZZ=ON -DKIVO_BUILD_BENCH=OFF -DKIVO_BUILD_TOOLS=OFF
      "${launcher[@]}")
CC=clang CXX=clang++ cmake "${args[@]}" >/dev/null
nice cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
summary=()
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  findings="$build/fuzz-findings/$t"
  mkdir -p "$work" "$findings"
  log="$build/fuzz-findings/$t.log"
  echo "== $t: ${seconds}s"
  # shellcheck disable=SC2086
  if nice "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -max_len=6144 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" ${FUZZ_ARGS:-} \
      "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    status=clean
  else
    status=FINDING
    failed+=("$t")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  summary+=("$(printf '%-22s %-8s %10s runs %8s exec/s' "$t" "$status" "${runs:-?}" "${rate:-?}")")
  tail -n 3 "$log"
done
echo "== summary (${seconds}s each)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (see $build/fuzz-findings/)" >&2
  exit 1
fi
