#!/usr/bin/env bash
# A voice call between two kivo-call processes on the local room service:
# installs what is missing, builds, starts room-service on a loopback
# address, lets party A (speech) and party B (another voice) talk for a
# while, leaves, and prints what each party heard of the other: the
# mouth-to-ear delay by cross-correlation, the correlation peak, the level
# difference, the share of concealed audio beside the sound card's gaps and
# each party's CPU per second of call, counted from its enter to its leave
# (start-up and teardown are not the call's), also settled (from 5 s after
# the start on). The correlation is measured in short windows, each at its
# own delay (the receiver's buffer moves its delay while it fills and around
# losses), from the first to the last heard audio; the figure at one delay
# for the whole call is printed beside it. The sent and heard WAV files, the
# per-party logs, summary.json and call.png land in build/demo/ (or --out DIR).
#
#   bash scripts/demo.sh [--seconds N] [--loss PCT] [--jitter MS] [--seed N]
#                        [--address 127.0.0.N] [--room ID] [--out DIR] [--no-build]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
call_seconds=10
loss=0
jitter=0
seed=1
address=127.0.0.50
room=1234
out=""
do_build=1

usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-2}"
}
number() { [[ "$2" =~ ^[0-9]+$ ]] || { echo "demo: $1 needs a whole number" >&2; exit 2; }; }

while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) number "$1" "${2:-}"; call_seconds=$2; shift 2 ;;
    --loss) number "$1" "${2:-}"; loss=$2; shift 2 ;;
    --jitter) number "$1" "${2:-}"; jitter=$2; shift 2 ;;
    --seed) number "$1" "${2:-}"; seed=$2; shift 2 ;;
    --room) number "$1" "${2:-}"; room=$2; shift 2 ;;
    --address)
      [[ "${2:-}" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "demo: --address must lie in 127.0.0.0/8" >&2; exit 2; }
      address=$2; shift 2 ;;
    --out) [ -n "${2:-}" ] || usage; out=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) usage 0 ;;
    *) echo "demo: unknown option $1" >&2; usage ;;
  esac
done
[ "$call_seconds" -ge 3 ] || { echo "demo: --seconds must be at least 3" >&2; exit 2; }
[ "$loss" -le 100 ] || { echo "demo: --loss is a percentage (0..100)" >&2; exit 2; }
out=${out:-$build/demo}

if [ "$do_build" = 1 ]; then
  bash "$root/scripts/deps.sh"
  KIVO_BUILD_TARGETS="kivo-call room-service call-analyze" bash "$root/scripts/build.sh" >/dev/null
fi
kivo_call=$build/tools/kivo-call/kivo-call
room_service=$build/tools/room-service/room-service
analyze=$build/tools/call-analyze/call-analyze
for tool in "$kivo_call" "$room_service" "$analyze"; do
  [ -x "$tool" ] || { echo "demo: $tool is missing (run without --no-build)" >&2; exit 1; }
done
for tool in espeak-ng gnuplot; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

# Everything of this run is made anew: nothing a previous run left is read.
umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-demo.XXXXXX")
service_pid=""
call_pids=()
cleanup() {
  for pid in "${call_pids[@]}" $service_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${call_pids[@]}" $service_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$out"
rm -f "$out"/heard-by-alice.wav "$out"/heard-by-bob.wav "$out"/sent-by-alice.wav "$out"/sent-by-bob.wav "$out"/alice.jsonl "$out"/bob.jsonl \
      "$out"/alice.log "$out"/bob.log "$out"/room-service.log "$out"/summary.json "$out"/call.png

# Speech made now, long enough for the whole call.
text_a="The quick brown fox jumps over the lazy dog. A room call sends my voice to the other side, \
where it is repaired, decoded and played. Seven silver ships sailed across the quiet bay at dawn. \
Please count with me: one, two, three, four, five, six, seven, eight, nine, ten."
text_b="Good morning, this is the second party of the call. I hear you well and speak in a different \
voice. Bright yellow kites dance above the green hills on a windy afternoon. \
Numbers backwards now: ten, nine, eight, seven, six, five, four, three, two, one."
speech() {  # voice, pitch, text, file: repeats the text until it lasts the call
  local n=$(( call_seconds / 12 + 2 )) all="" i
  for (( i = 0; i < n; i++ )); do all="$all $3"; done
  espeak-ng -v "$1" -p "$2" -s 160 -w "$4" "$all"
}
speech en-us 40 "$text_a" "$out/sent-by-alice.wav" &
speech_pid=$!
speech en+f3 70 "$text_b" "$out/sent-by-bob.wav"
wait "$speech_pid"

# The room service, impairing the media it relays as asked.
impair=()
[ "$loss" -gt 0 ] && impair+=(--loss "$loss")
[ "$jitter" -gt 0 ] && impair+=(--jitter "$jitter")
impair+=(--seed "$seed")
"$room_service" --address "$address" --data-dir "$work/room-service" \
  --lifetime $(( call_seconds + 120 )) "${impair[@]}" >"$work/env.json" 2>"$out/room-service.log" &
service_pid=$!
for _ in $(seq 100); do
  grep -q '^{' "$work/env.json" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^{' "$work/env.json"; then
  echo "demo: room-service did not start on $address (see $out/room-service.log)" >&2
  exit 1
fi

# The two parties, started together.
party() {  # user, sent WAV
  "$kivo_call" --env "$work/env.json" --room "$room" --user "$1" --seconds "$call_seconds" \
    --mic "$2" --speaker "$out/heard-by-$1.wav" --stats --json >"$out/$1.jsonl" 2>"$out/$1.log"
}
party alice "$out/sent-by-alice.wav" &
call_pids+=($!)
party bob "$out/sent-by-bob.wav" &
call_pids+=($!)
status=0
for pid in "${call_pids[@]}"; do wait "$pid" || status=$?; done
call_pids=()
kill -TERM "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=""
if [ "$status" -ne 0 ]; then
  echo "demo: a party ended with exit code $status (see $out/alice.log and $out/bob.log)" >&2
  exit 1
fi

# field FILE PATTERN KEY: the value of KEY on the first JSON line matching PATTERN.
field() {
  local line
  line=$(grep -m1 -- "$2" "$1" || true)
  [ -n "$line" ] || { echo null; return; }
  sed -E 's/.*"'"$3"'":("[^"]*"|[^,}]*).*/\1/; t; s/.*/null/' <<<"$line"
}
# Each party's sound-card origins: when its microphone file's sample 0 was
# captured and its speaker file's sample 0 played. A direction's delay is
# measured from the speaking party's microphone origin to the hearing
# party's speaker origin. (The first block the host sees comes 30-420 ms
# after the card's first cycle, so it is only the fallback.)
origin() {  # user, key
  local v
  v=$(field "$out/$1.jsonl" '"event":"audio-started"' "$2")
  [ "$v" != null ] || v=$(field "$out/$1.jsonl" '"event":"audio-started"' unix_ms)
  echo "$v"
}
mic_alice=$(origin alice mic_start_unix_ms)
mic_bob=$(origin bob mic_start_unix_ms)
speaker_alice=$(origin alice speaker_start_unix_ms)
speaker_bob=$(origin bob speaker_start_unix_ms)

# direction FROM TO: measures what TO heard of FROM and writes the plot
# tables of that direction; prints one JSON object.
direction() {
  local from=$1 to=$2 start_from=$3 start_to=$4 offset=() figures conceal gaps
  [ "$start_from" != null ] && [ "$start_to" != null ] && offset=(--offset-ms $(( start_to - start_from )))
  : >"$work/$to-heard.dat"
  if ! figures=$("$analyze" pair --sent "$out/sent-by-$from.wav" --heard "$out/heard-by-$to.wav" "${offset[@]}" \
                 --plot-sent "$work/$from-sent.dat" --plot-heard "$work/$to-heard.dat" --json 2>"$work/$from-$to.err"); then
    if [ ! -s "$out/heard-by-$to.wav" ]; then
      figures="{\"error\":\"$to played nothing (its speaker file is empty)\"}"
    else
      figures="{\"error\":\"$(tr -d '"\\\n' <"$work/$from-$to.err")\"}"
    fi
  fi
  conceal=$(field "$out/$to.jsonl" '"type":"summary"' conceal_pct_mean)
  # The hearing party's sound card: the share of its cycles it dropped or
  # skipped (a starved process), heard as silence that no concealment
  # figure counts.
  gaps=$(field "$out/$to.jsonl" '"type":"summary"' device_gap_pct)
  # Whether the hearing party was told that the speaking one joined.
  local joined=false
  grep -q "\"event\":\"user-joined\",\"user\":\"$from\"" "$out/$to.jsonl" && joined=true
  echo "{\"from\":\"$from\",\"to\":\"$to\",\"joined\":$joined,\"figures\":$figures,\"conceal_pct\":$conceal,\
\"device_gap_pct\":$gaps}"
}
# The figures, and the tables of the picture: sent and heard waveforms per
# direction (the sent one placed on the hearing party's clock, so the gap is
# the delay) and the per-second figures of both parties.
ab=$(direction alice bob "$mic_alice" "$speaker_bob")
ba=$(direction bob alice "$mic_bob" "$speaker_alice")
party_json() {
  echo "{\"user\":\"$1\",\"cpu_per_call_s\":$(field "$out/$1.jsonl" '"type":"summary"' cpu_per_call_s),\
\"cpu_settled_per_call_s\":$(field "$out/$1.jsonl" '"type":"summary"' cpu_settled_per_call_s),\
\"device_late\":$(field "$out/$1.jsonl" '"type":"summary"' device_late),\
\"device_dropped\":$(field "$out/$1.jsonl" '"type":"summary"' device_dropped),\
\"device_skipped\":$(field "$out/$1.jsonl" '"type":"summary"' device_skipped),\
\"call_s\":$(field "$out/$1.jsonl" '"type":"summary"' call_s),\
\"entered_s\":$(field "$out/$1.jsonl" '"event":"entered"' t),\
\"cpu_before_enter_s\":$(field "$out/$1.jsonl" '"event":"entered"' cpu_s),\
\"log_errors\":$(field "$out/$1.jsonl" '"type":"summary"' log_errors)}"
}
cat >"$out/summary.json" <<EOF
{"seconds":$call_seconds,"loss_pct":$loss,"jitter_ms":$jitter,"seed":$seed,
 "directions":[$ab,
               $ba],
 "parties":[$(party_json alice),
            $(party_json bob)]}
EOF

"$analyze" stats "$out/alice.jsonl" "$work/alice.tsv" "$out/bob.jsonl" "$work/bob.tsv"
# series COLUMN TITLE: a plot clause per party, or a placeholder when no
# party reported that figure.
series() {
  local clauses="" user
  for user in alice bob; do
    if awk -v c="$1" '!/^#/ && $c != "?" { found = 1 } END { exit !found }' "$work/$user.tsv"; then
      clauses="$clauses${clauses:+, }'$work/$user.tsv' using 1:$1 with linespoints title '$user $2'"
    fi
  done
  echo "${clauses:-0 with lines lc rgb '#cccccc' title '$2: not reported'}"
}
wave_clause() {  # dat file, title, colour
  if [ -s "$1" ]; then
    echo "'$1' using 1:2:3 with filledcurves lc rgb '$3' title '$2'"
  else
    echo "0 with lines lc rgb '#cccccc' title '$2: nothing'"
  fi
}
gnuplot 2>"$work/gnuplot.err" <<EOF || { cat "$work/gnuplot.err" >&2; exit 1; }
set terminal pngcairo size 1200,1400 font ",10"
set output '$out/call.png'
set datafile missing '?'
set multiplot layout 5,1 title "kivo call: ${call_seconds} s, loss ${loss} %, jitter ${jitter} ms, seed ${seed}"
set xrange [0:$(( call_seconds + 4 ))]
set xlabel 'seconds on the hearing party''s audio clock'
set yrange [-1:1]
set title 'alice -> bob'
plot $(wave_clause "$work/alice-sent.dat" 'sent by alice' '#9ecae1'), $(wave_clause "$work/bob-heard.dat" 'heard by bob' '#de2d26')
set title 'bob -> alice'
plot $(wave_clause "$work/bob-sent.dat" 'sent by bob' '#a1d99b'), $(wave_clause "$work/alice-heard.dat" 'heard by alice' '#de2d26')
set autoscale y
set xlabel 'seconds since start'
set title 'delay'
set ylabel 'ms'
plot $(series 5 'jitter buffer'), $(series 2 'rtt')
set title 'loss after repair'
set ylabel '%'
plot $(series 4 'loss down'), $(series 8 'concealed')
set title 'bitrate'
set ylabel 'kbps'
plot $(series 6 'send'), $(series 7 'receive')
unset multiplot
EOF

# The summary.
say_direction() {  # direction JSON
  local j=$1 from to
  from=$(sed -E 's/.*"from":"([^"]*)".*/\1/' <<<"$j")
  to=$(sed -E 's/.*"to":"([^"]*)".*/\1/' <<<"$j")
  if grep -q '"error"' <<<"$j"; then
    echo "  $from -> $to: not measurable: $(sed -E 's/.*"error":"([^"]*)".*/\1/' <<<"$j")"
    return
  fi
  pick() { sed -E 's/.*"'"$1"'":("[^"]*"|[^,}]*).*/\1/' <<<"$j"; }
  local delay conceal gaps
  conceal=$(pick conceal_pct)
  [ "$conceal" = null ] && conceal="- (not reported)" || conceal="$conceal %"
  gaps=$(pick device_gap_pct)
  [ "$gaps" = null ] && gaps="- (not reported)" || gaps="$gaps %"
  delay=$(pick delay_ms)
  if [ "$delay" = null ]; then
    delay="- (audio start not reported; lag $(pick lag_ms) ms)"
  else
    delay="$delay ms ($(pick delay_min_ms)..$(pick delay_max_ms))"
  fi
  echo "  $from -> $to: $from sent $(pick sent_rms_dbfs) dBFS, $to heard $(pick heard_rms_dbfs) dBFS" \
       "(level difference $(pick level_diff_db) dB); mouth-to-ear delay $delay," \
       "correlation $(pick correlation) ($(pick correlation_one_delay) at one delay), concealed $conceal," \
       "sound-card gaps $gaps"
}
echo
echo "Call of ${call_seconds} s in room $room on $address (loss ${loss} %, jitter ${jitter} ms, seed ${seed}):"
say_direction "$ab"
say_direction "$ba"
for user in alice bob; do
  echo "  $user: CPU $(field "$out/$user.jsonl" '"type":"summary"' cpu_per_call_s) s per second of call, from the enter" \
       "($(field "$out/$user.jsonl" '"type":"summary"' cpu_settled_per_call_s) from 5 s on;" \
       "$(field "$out/$user.jsonl" '"event":"entered"' cpu_s) s before the enter," \
       "entered $(field "$out/$user.jsonl" '"event":"entered"' t) s after its start)," \
       "sound card late $(field "$out/$user.jsonl" '"type":"summary"' device_late)," \
       "dropped $(field "$out/$user.jsonl" '"type":"summary"' device_dropped)," \
       "skipped $(field "$out/$user.jsonl" '"type":"summary"' device_skipped) cycles," \
       "library error lines $(field "$out/$user.jsonl" '"type":"summary"' log_errors)"
done
# The same figures as a table: delay, dropout share and the hearing card's
# gaps per direction; CPU per party in ms per second of call, over the call
# (from the enter to the leave) and over the settled call (from 5 s on).
ms_per_s() { awk -v c="$1" 'BEGIN { if (c == "null" || c == "") print "-"; else printf "%.0f", c * 1000 }'; }
echo "Figures:"
printf '  %-14s %9s %13s %11s %15s\n' direction "delay ms" "range ms" "dropouts %" "device gaps %"
for j in "$ab" "$ba"; do
  pick() { sed -E 's/.*"'"$1"'":("[^"]*"|[^,}]*).*/\1/; t; s/.*/-/' <<<"$j"; }
  grep -q '"error"' <<<"$j" && continue
  printf '  %-14s %9s %13s %11s %15s\n' "$(pick from) -> $(pick to)" "$(pick delay_ms)" \
         "$(pick delay_min_ms)..$(pick delay_max_ms)" "$(pick conceal_pct)" "$(pick device_gap_pct)"
done | tr -d '"'
printf '  %-14s %13s %15s\n' party "call CPU ms/s" "settled ms/s"
for user in alice bob; do
  printf '  %-14s %13s %15s\n' "$user" "$(ms_per_s "$(field "$out/$user.jsonl" '"type":"summary"' cpu_per_call_s)")" \
         "$(ms_per_s "$(field "$out/$user.jsonl" '"type":"summary"' cpu_settled_per_call_s)")"
done
echo "Files:"
for f in sent-by-alice.wav sent-by-bob.wav heard-by-alice.wav heard-by-bob.wav call.png summary.json alice.jsonl bob.jsonl alice.log bob.log; do
  echo "  $out/$f"
done
