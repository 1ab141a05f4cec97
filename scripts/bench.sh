#!/usr/bin/env bash
# Builds and runs every benchmark program, then writes build/bench/report.md:
# one table per peer program (bench/peer_*.cc) with the project's figure, the
# peer library's figure from the same run on the same input, their CPU-time
# and real-time ratios and quality columns, plus the machine, its load
# average and the commit. Peer programs run 5 repetitions with their
# benchmarks interleaved and a warm-up before each, so machine noise falls on
# both sides; every other program runs once. Raw results:
# build/bench/results/<program>.json. Never part of the tests.
#   scripts/bench.sh            all programs
#   scripts/bench.sh peer_fft   the named programs only
# KIVO_BENCH_BUILD=0 runs the programs of the build as they are; otherwise
# the build is brought up to date first (and the script says so).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ "${KIVO_BENCH_BUILD:-1}" != 0 ]; then
  bash "$root/scripts/deps.sh"
  echo "bench: bringing $build up to date (scripts/build.sh; KIVO_BENCH_BUILD=0 skips this)"
  BUILD_DIR=$build bash "$root/scripts/build.sh" >/dev/null
else
  echo "bench: running the programs in $build as built"
fi
# Peers that would spread over several threads are held to one, as ours is.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
results=$build/bench/results
mkdir -p "$results"
if [ $# -gt 0 ]; then
  programs=()
  for name in "$@"; do programs+=("$build/bench/bench_$name"); done
else
  programs=("$build"/bench/bench_*)
fi
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "bench: no program $program" >&2; exit 1; }
  name=${program##*/bench_}
  # Programs with side-by-side rows ("<row>/kivo" beside "<row>/<peer>")
  # get the repetitions and interleaving of the peer programs.
  if [[ $name == peer_* ]] || "$program" --benchmark_list_tests 2>/dev/null | grep -Eq '/kivo(/(process_time|real_time|manual_time))*$'; then
    args=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
          --benchmark_min_time=0.1 --benchmark_min_warmup_time=0.05)
  else
    args=(--benchmark_repetitions=1 --benchmark_min_time=0.05)
  fi
  echo "bench: $name"
  if ! timeout 300 "$program" "${args[@]}" --benchmark_out="$results/$name.json" \
       --benchmark_out_format=json >"$results/$name.txt" 2>&1; then
    echo "bench: $name failed, see $results/$name.txt" >&2
  fi
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
python3 "$root/scripts/bench_report.py" "$results" "$build/bench/report.md" \
  "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" "$load_start" "$load_end"
echo "bench: report in $build/bench/report.md"
