#!/usr/bin/env bash
# Builds and runs every benchmark program, then writes build/bench/report.md:
# one table per peer program (bench/peer_*.cc) with the project's figure, the
# peer library's figure from the same run on the same input, their ratio and
# quality columns, plus the machine and the commit. Peer programs run 5
# repetitions with their benchmarks interleaved, so machine noise falls on
# both sides; every other program runs once. Raw results:
# build/bench/results/<program>.json. Never part of the tests.
#   scripts/bench.sh            all programs
#   scripts/bench.sh peer_fft   the named programs only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" >/dev/null
results=$build/bench/results
mkdir -p "$results"
if [ $# -gt 0 ]; then
  programs=()
  for name in "$@"; do programs+=("$build/bench/bench_$name"); done
else
  programs=("$build"/bench/bench_*)
fi
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "bench: no program $program" >&2; exit 1; }
  name=${program##*/bench_}
  if [[ $name == peer_* ]]; then
    args=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
          --benchmark_min_time=0.1)
  else
    args=(--benchmark_repetitions=1 --benchmark_min_time=0.05)
  fi
  echo "bench: $name"
  if ! timeout 300 "$program" "${args[@]}" --benchmark_out="$results/$name.json" \
       --benchmark_out_format=json >"$results/$name.txt" 2>&1; then
    echo "bench: $name failed, see $results/$name.txt" >&2
  fi
done
python3 "$root/scripts/bench_report.py" "$results" "$build/bench/report.md" \
  "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "bench: report in $build/bench/report.md"
