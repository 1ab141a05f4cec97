#!/usr/bin/env bash
# Builds and runs every benchmark program, then writes build/bench/report.md:
# one table per peer program (bench/peer_*.cc) with the project's figure, the
# peer library's figure from the same run on the same input, their CPU-time
# and real-time ratios, quality columns and notes, plus the machine, its load
# average and the commit, then every program's rows one by one. Peer programs
# (and programs whose rows sit beside a peer's, PAIRS in bench_report.py)
# run 5 repetitions with their benchmarks interleaved, every other program 3;
# each benchmark is warmed up first, except rows that time themselves or run
# a fixed iteration count (their names carry "manual_time" or
# "iterations:"): those run in a pass of their own without the harness's
# warm-up, which would run them until their reported times (often a small
# part of each iteration) add up to its minimum, and warm themselves where
# they need it; outside the peer programs that pass runs once. Each program runs
# with a TMPDIR of its own, removed after it however it ended (time-out,
# signal or failure included), so no run is left in the temporary folder.
# A pass's time-out stops a program that hangs; it is no budget for one
# that works: 300 s, or the program's own figure in pass_timeout below,
# times the machine's load over its cores when that is above 1 as the pass
# starts (a shared machine at load 40 on 8 cores runs everything about five
# times slower). Programs in own_passes run each self-timed row in a pass of
# its own, so one row's time-out costs that row alone.
# Raw results: build/bench/results/<program>.json. Never part of the tests.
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
# The machine's cores, counted before the line below (nproc takes
# OMP_NUM_THREADS for its answer).
cores=$(nproc)
# Peers that would spread over several threads are held to one, as ours is.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
results=$build/bench/results
mkdir -p "$results"
# Every program's temporary files live under one folder of this run.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kivo-bench-run-XXXXXX")
child=
cleanup() {
  if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; fi
  rm -rf "$run_tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Per-program pass plans (seconds per pass before the load factor). The
# two-party calls are real-time calls of 20 s to 5 minutes each, with a
# local room service, two party processes and the analysis of what each
# party heard; each runs once in a pass of its own. The video-delay rows
# are 30 s calls too (twelve loss rows alone take over six minutes), so
# they run one per pass as well.
declare -A pass_timeout=([call_two_party]=900)
declare -A own_passes=([call_two_party]=1 [video_delay]=1)
# The time-out of a pass of `base` seconds at the present load.
pass_seconds() {
  awk -v base="$1" -v load="$(cut -d' ' -f1 /proc/loadavg)" -v cores="$cores" \
    'BEGIN { f = load / cores; if (f < 1) f = 1; printf "%d", base * f + 0.5 }'
}
# Runs one pass of a program in the background (so a signal to this script
# reaches the trap at once) with its own TMPDIR and a time-out.
run_pass() {
  local program=$1 out=$2 log=$3 name
  shift 3
  name=${program##*/bench_}
  local tmp limit
  tmp="$run_tmp/$(basename "$out" .json)"
  limit=$(pass_seconds "${pass_timeout[$name]:-300}")
  mkdir -p "$tmp"
  TMPDIR=$tmp timeout -k 10 "$limit" "$program" "$@" --benchmark_out="$out" --benchmark_out_format=json >"$log" 2>&1 &
  child=$!
  local status=0 start=$SECONDS
  wait "$child" || status=$?
  child=
  rm -rf "$tmp"
  echo "bench:   pass $(basename "$out" .json) took $((SECONDS - start)) s of ${limit} s (status $status, load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  return "$status"
}
if [ $# -gt 0 ]; then
  programs=()
  for name in "$@"; do programs+=("$build/bench/bench_$name"); done
else
  # Programs only: the build also keeps generated sources in bench/bench_proto/.
  programs=()
  for program in "$build"/bench/bench_*; do
    [ -f "$program" ] && [ -x "$program" ] && programs+=("$program")
  done
fi
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for program in "${programs[@]}"; do
  [ -f "$program" ] && [ -x "$program" ] || { echo "bench: no program $program" >&2; exit 1; }
  name=${program##*/bench_}
  tests=$("$program" --benchmark_list_tests 2>/dev/null || true)
  # Programs with side-by-side rows ("<row>/kivo" beside "<row>/<peer>", or
  # a pair declared in bench_report.py's PAIRS) get the repetitions and
  # interleaving of the peer programs.
  if [[ $name == peer_* ]] || python3 "$root/scripts/bench_report.py" --paired "$name" ||
     grep -Eq '/kivo(/(process_time|real_time|manual_time|iterations:[0-9]+))*$' <<<"$tests"; then
    args=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1)
  else
    args=(--benchmark_repetitions=3 --benchmark_min_time=0.05)
  fi
  echo "bench: $name"
  rm -f "$results/$name.json" "$results/$name.warm.json" "$results/$name.fixed".*
  parts=()
  failed=()
  self_timed='iterations:|manual_time'
  if grep -Evq "$self_timed" <<<"$tests"; then
    if ! run_pass "$program" "$results/$name.warm.json" "$results/$name.txt" "${args[@]}" \
         --benchmark_min_warmup_time=0.05 --benchmark_filter="-($self_timed)"; then
      echo "bench: $name failed, see $results/$name.txt" >&2
      failed+=("$name.txt")
    fi
    parts+=("$results/$name.warm.json")
  fi
  if grep -Eq "$self_timed" <<<"$tests"; then
    fixed_args=("${args[@]}")
    [ "${args[0]}" = --benchmark_repetitions=5 ] || fixed_args=(--benchmark_repetitions=1 --benchmark_min_time=0.05)
    # One pass for them all, or one per row (its name as an anchored pattern).
    filters=("$self_timed")
    if [ -n "${own_passes[$name]:-}" ]; then
      mapfile -t filters < <(grep -E "$self_timed" <<<"$tests" | sed 's/[][\.*^$(){}?+|]/\\&/g; s/.*/^&$/')
    fi
    for i in "${!filters[@]}"; do
      pass=fixed
      [ ${#filters[@]} -eq 1 ] || pass=fixed.$i
      if ! run_pass "$program" "$results/$name.$pass.json" "$results/$name.$pass.txt" "${fixed_args[@]}" \
           --benchmark_filter="${filters[$i]}"; then
        echo "bench: $name failed, see $results/$name.$pass.txt" >&2
        failed+=("$name.$pass.txt")
      fi
      parts+=("$results/$name.$pass.json")
    done
  fi
  # One result file per program: the two passes' benchmarks together, and
  # the logs of passes that failed (a crash, a time-out), so that the report
  # names the program even when no pass left results.
  python3 - "$results/$name.json" "${failed[*]:-}" "${parts[@]}" <<'PY'
import json, os, sys
merged = None
for part in sys.argv[3:]:
    try:
        with open(part) as f:
            data = json.load(f)
    except (OSError, ValueError):
        continue
    finally:
        if os.path.exists(part):
            os.remove(part)
    if merged is None:
        merged = data
    else:
        merged.setdefault("benchmarks", []).extend(data.get("benchmarks", []))
if merged is None:
    merged = {"benchmarks": []}
if sys.argv[2]:
    merged["failed_passes"] = sys.argv[2].split()
with open(sys.argv[1], "w") as f:
    json.dump(merged, f)
PY
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
python3 "$root/scripts/bench_report.py" "$results" "$build/bench/report.md" \
  "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" "$load_start" "$load_end"
echo "bench: report in $build/bench/report.md"
