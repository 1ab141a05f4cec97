#!/usr/bin/env bash
# Runs the room, transport, signaling, api and end-to-end suites (and the
# room service's) under the sanitizers:
#   scripts/sanitize.sh [asan|tsan|all] [ctest -R regex]
# asan: address and undefined-behaviour sanitizers, in ${ASAN_BUILD_DIR:-build-asan};
# tsan: thread sanitizer, in ${TSAN_BUILD_DIR:-build-tsan}. Each is a full
# build of those test programs (KIVO_JOBS parallel jobs, default all cores;
# about an hour of CPU each), so this is not part of CI. A sanitizer report
# aborts the program at once (abort_on_error / halt_on_error), also when it
# comes while the process exits, so it fails its test instead of hanging it
# until the time-out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
regex=${2:-}
suites=(room transport signaling api e2e room_service)
targets=()
for s in "${suites[@]}"; do targets+=("kivo_${s}_tests"); done
labels=$(IFS='|'; echo "^(${suites[*]})\$")

run() {  # run <build dir> <sanitizers>
  local build=$1 sanitizers=$2
  BUILD_DIR=$build KIVO_BUILD_TARGETS="${targets[*]}" bash "$root/scripts/build.sh" \
    -DKIVO_SANITIZE="$sanitizers" -DKIVO_BUILD_BENCH=OFF
  local args=(--test-dir "$build" -L "$labels" --output-on-failure -j "${KIVO_TEST_JOBS:-2}" --timeout 600)
  if [ -n "$regex" ]; then args+=(-R "$regex"); fi
  # Left out under the thread sanitizer, which runs the library several
  # times slower: the remote-render test judges the drawing rate and lag of
  # a 15 fps stream by the clock, and the video-loss tests ask a 30 fps
  # camera for four distinct pictures a second (an instrumented sender
  # captures about four). Their decode, jitter-buffer, repair and render
  # threads run in the other video tests. Tests that only need a pace a
  # smaller configuration keeps (the crowded room, the encoder's
  # acknowledged references) take that configuration there instead.
  if [ "$sanitizers" = thread ]; then args+=(-E "^(RemoteVideoRenderE2ETest|Loss/VideoLossE2ETest)\\."); fi
  ctest "${args[@]}"
}

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:detect_stack_use_after_return=0:allocator_may_return_null=1
export UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1
# Reports inside libraries we cannot change are listed, each with its reason,
# in tsan.supp.
export TSAN_OPTIONS=abort_on_error=1:halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp

case "$which" in
  asan) run "${ASAN_BUILD_DIR:-$root/build-asan}" address,undefined ;;
  tsan) run "${TSAN_BUILD_DIR:-$root/build-tsan}" thread ;;
  all)
    run "${ASAN_BUILD_DIR:-$root/build-asan}" address,undefined
    run "${TSAN_BUILD_DIR:-$root/build-tsan}" thread
    ;;
  *) echo "usage: scripts/sanitize.sh [asan|tsan|all] [ctest -R regex]" >&2; exit 2 ;;
esac
