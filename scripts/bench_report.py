#!/usr/bin/env python3
"""Writes the side-by-side benchmark report from Google Benchmark JSON files.

Peer programs (peer_*.json) name each benchmark "<row>/<implementation>";
the project's implementation is "kivo". For every row and every other
implementation the table shows both CPU-time medians, their ratio (project /
peer: below 1 means the project is faster for time rows), the real-time
ratio beside it, the spread of the repetitions, the quality counters ("q_"
names, dB, larger is better) and the rows' notes (their labels: what differs
where the two sides do not do the same work). Any other program whose
benchmarks follow the same naming is tabled the same way. A program that
runs a peer under names of its own (its row and the peer library's row side
by side, such as BM_NV12ToI420 beside BM_SwscaleNV12ToI420) declares the pair
in PAIRS below and gets the same table. Every program's rows are also listed
one by one (median times, spread, counters, note).

  bench_report.py <results> <report.md> [commit] [load at start] [load at end]
  bench_report.py --paired <program>   exit status 0 when the program runs a
                                       peer (peer_* or a pair in PAIRS)
"""
import json
import os
import platform
import statistics
import sys

OWN = "kivo"
UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


# Programs whose peer rows carry names of their own: (project family,
# arguments the project's row must carry, peer family, arguments the peer's
# row must carry, peer name). The required arguments are dropped and the
# rest must match (a peer row left with none pairs with every project row).
# Declared pairs whose rows did not run are skipped.
PAIRS = {
    "nn_neon": [("BM_LstmStep", ("kernels:1",), "BM_LstmStepOneDnn", (), "oneDNN"),
                ("BM_Linear", ("kernels:1",), "BM_LinearSgemv", (), "OpenBLAS sgemv"),
                ("BM_Linear", ("kernels:1",), "BM_LinearOneDnn", (), "oneDNN")],
    "nn_layers": [("BM_LstmStep", (), "BM_LstmStepSgemv", (), "OpenBLAS sgemv"),
                  ("BM_Linear", (), "BM_LinearSgemv", (), "OpenBLAS sgemv"),
                  ("BM_RealFft512", (), "BM_FftwR2c512", (), "FFTW")],
    "nn_conv": [("BM_NeonConvolution", (), "BM_ConvOneDnn", (), "oneDNN"),
                ("BM_Neon1x1", ("0",), "BM_Cblas1x1", (), "OpenBLAS")],
    "pusher_util": [("BM_NV12ToI420", (), "BM_SwscaleNV12ToI420", (), "swscale"),
                    ("BM_BGRAToNV12", (), "BM_SwscaleBGRAToNV12", (), "swscale")],
    "report_records": [("BM_KeyPointBody16Streams", (), "BM_KeyPointBody16Streams_Libprotobuf", (), "libprotobuf"),
                       ("BM_StatusReport", (), "BM_StatusReport_Libprotobuf", (), "libprotobuf")],
    "dsp_resample": [("BM_Ulma", (), "BM_Speex", (), "speexdsp")],
    "audio_tracks": [("BM_SilkResampler", ("in_ch:1", "out_ch:1"), "BM_SpeexResampler", (), "speexdsp")],
    "audio_codecs": [("BM_OpusEncode48kMono", ("fec40ms:0",), "BM_LibopusEncode48kMono", (), "libopus")],
    "dsp_ns": [("BM_Ours", (), "BM_WebRtc", (), "webrtc")],
    "dsp_agc": [("BM_AgcEngine", (), "BM_WebRtcGainControl", (), "webrtc")],
    "dsp_aec": [("BM_BlockAec", (), "BM_WebRtc", ("aecm:1",), "webrtc AECM"),
                ("BM_AecFront", (), "BM_WebRtcFront", ("aecm:1",), "webrtc AECM")],
    "video_decode": [("BM_SWDecoder", ("0",), "BM_Libavcodec", (), "libavcodec"),
                     ("BM_Convert", (), "BM_ConvertSwscale", (), "swscale")],
    "video_encode": [("BM_StandInH264", (), "BM_BareX264", (), "x264")],
    "effects_voice": [("BM_SpeedEffector", (), "BM_SpeedBareSoundTouch", (), "SoundTouch")],
    "jitter_buffer": [("BM_LiveRead", ("mode:2",), "BM_SoundTouchAlone", (), "SoundTouch alone")],
    "music_decode": [("BM_SeekToFirstAudio", (), "BM_SeekToFirstAudioBare", (), "libavformat+libavcodec")],
}

# Run-name parts that are Google Benchmark's options, not arguments.
OPTION_PREFIXES = ("iterations:", "repeats:", "threads:", "min_time:", "min_warmup_time:")
OPTIONS = ("manual_time", "real_time", "process_time")


def split_run(name):
    """(family, argument parts) of a run name, options dropped."""
    parts = name.split("/")
    args = [p for p in parts[1:] if p not in OPTIONS and not p.startswith(OPTION_PREFIXES)]
    return parts[0], args


def matching_key(name, family, required):
    """The arguments left once `required` (all present) is dropped, or None."""
    fam, args = split_run(name)
    if fam != family or any(r not in args for r in required):
        return None
    return "/".join(a for a in args if a not in required)


def paired_rows(program, runs):
    """The declared pairs of a program as load_rows gives rows: order, rows."""
    order, rows = [], {}
    for own_family, own_args, peer_family, peer_args, peer in PAIRS.get(program, []):
        peers = {}
        for name, e in runs.items():
            key = matching_key(name, peer_family, peer_args)
            if key is not None and e["times"]:
                peers[key] = e
        for name, e in runs.items():
            key = matching_key(name, own_family, own_args)
            if key is None or not e["times"]:
                continue
            match = peers.get(key)
            if match is None and len(peers) == 1 and "" in peers:
                match = peers[""]
            if match is None:
                continue
            row = "/".join([own_family] + ([key] if key else []))
            if row not in rows:
                rows[row] = {}
                order.append(row)
            for impl, entry in ((OWN, e), (peer, match)):
                rows[row][impl] = {"times": entry["times"], "real": entry["real"], "note": entry["note"],
                                   "quality": {k[2:]: statistics.median(v) for k, v in entry["counters"].items()
                                               if k.startswith("q_")}}
    return order, rows


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def load_rows(path):
    """row -> impl -> {"times": [ns...], "quality": {name: value}}"""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    first = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        # Drop the options Google Benchmark appends ("iterations:30",
        # "manual_time", "real_time", "threads:4", ...).
        parts = [p for p in b.get("run_name", b["name"]).split("/")
                 if ":" not in p and p not in ("manual_time", "real_time", "process_time")]
        if len(parts) < 2:
            continue
        row, impl = "/".join(parts[:-1]), parts[-1]
        if row not in rows:
            rows[row] = {}
        # Interleaving shuffles the runs: rows keep their registration order.
        first[row] = min(first.get(row, 1 << 30), b.get("family_index", 0))
        entry = rows[row].setdefault(impl, {"times": [], "real": [], "quality": {}, "note": ""})
        if b.get("label"):
            entry["note"] = b["label"]
        scale = UNITS.get(b.get("time_unit", "ns"), 1.0)
        # Manual-time rows (latencies the program measures itself) have no
        # meaningful CPU time: their reported time is the figure.
        manual = "manual_time" in b.get("name", "")
        entry["times"].append((b["real_time"] if manual else b.get("cpu_time", b["real_time"])) * scale)
        entry["real"].append(b["real_time"] * scale)
        for key, value in b.items():
            if key.startswith("q_"):
                entry["quality"][key[2:]] = value
    order = sorted(rows, key=lambda r: first[r])
    return order, rows


def spread(times):
    if len(times) < 2:
        return "-"
    med = statistics.median(times)
    return "±%.0f%%" % (100.0 * (max(times) - min(times)) / 2.0 / med) if med > 0 else "-"


def note_of(own, peer):
    notes = [e["note"] for e in (own, peer) if e is not None and e.get("note")]
    return " / ".join(n.replace("|", "/") for n in notes) or "-"


STANDARD_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                 "repetitions", "repetition_index", "threads", "iterations", "real_time",
                 "cpu_time", "time_unit", "label", "error_occurred", "error_message",
                 "aggregate_name", "aggregate_unit"}


def load_all(path):
    """Every benchmark of a program: run name -> times, counters, note, error."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        entry = runs.setdefault(name, {"times": [], "real": [], "counters": {}, "note": "", "error": ""})
        if b.get("error_occurred"):
            entry["error"] = b.get("error_message", "error")
            continue
        scale = UNITS.get(b.get("time_unit", "ns"), 1.0)
        manual = "manual_time" in b.get("name", "")
        entry["times"].append((b["real_time"] if manual else b.get("cpu_time", b["real_time"])) * scale)
        entry["real"].append(b["real_time"] * scale)
        if b.get("label"):
            entry["note"] = b["label"]
        for key, value in b.items():
            if key not in STANDARD_KEYS and isinstance(value, (int, float)):
                entry["counters"].setdefault(key, []).append(value)
    return runs


def fmt_counter(values):
    v = statistics.median(values)
    return ("%.4g" % v) if isinstance(v, float) else str(v)


def all_rows(program, runs):
    out = ["### %s: every row" % program, ""]
    out.append("| benchmark | CPU (median) | real (median) | spread | runs | counters (median) | note |")
    out.append("|---|---|---|---|---|---|---|")
    for name, e in runs.items():
        if not e["times"]:
            out.append("| %s | - | - | - | 0 | - | %s |" % (name, ("error: " + e["error"]).replace("|", "/")))
            continue
        counters = "; ".join("%s %s" % (k, fmt_counter(v)) for k, v in sorted(e["counters"].items())) or "-"
        out.append("| %s | %s | %s | %s | %d | %s | %s |" % (
            name, fmt_time(statistics.median(e["times"])), fmt_time(statistics.median(e["real"])),
            spread(e["times"]), len(e["times"]), counters, e["note"].replace("|", "/") or "-"))
    out.append("")
    return out


def table(title, order, rows, paired_only=False):
    """paired_only: a program that is not a peer program also has rows of its
    own with no peer; those are left out of its table rather than shown as
    missing."""
    out = ["## %s" % title, ""]
    out.append("| row | peer | project CPU | peer CPU | CPU ratio | real-time ratio | spread (project / peer) | quality dB (project / peer) | note |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    count = 0
    for row in order:
        impls = rows[row]
        own = impls.get(OWN)
        for impl, peer in impls.items():
            if impl == OWN:
                continue
            if own is None:
                if paired_only:
                    continue
                out.append("| %s | %s | (missing) | %s | - | - | - | - | %s |" % (
                    row, impl, fmt_time(statistics.median(peer["times"])), note_of(None, peer)))
                continue
            a = statistics.median(own["times"])
            b = statistics.median(peer["times"])
            ra = statistics.median(own["real"])
            rb = statistics.median(peer["real"])
            names = sorted(set(own["quality"]) | set(peer["quality"]))
            quality = "; ".join(
                "%s %s / %s" % (n, ("%.1f" % own["quality"][n]) if n in own["quality"] else "-",
                                ("%.1f" % peer["quality"][n]) if n in peer["quality"] else "-")
                for n in names) or "-"
            out.append("| %s | %s | %s | %s | %.2f | %.2f | %s / %s | %s | %s |" % (
                row, impl, fmt_time(a), fmt_time(b), a / b if b > 0 else float("nan"),
                ra / rb if rb > 0 else float("nan"),
                spread(own["times"]), spread(peer["times"]), quality, note_of(own, peer)))
            count += 1
    out.append("")
    return out, count


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--paired":
        sys.exit(0 if sys.argv[2].startswith("peer_") or sys.argv[2] in PAIRS else 1)
    results, report, commit = sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "unknown"
    load_start = sys.argv[4] if len(sys.argv) > 4 else "unknown"
    load_end = sys.argv[5] if len(sys.argv) > 5 else "unknown"
    lines = ["# Benchmarks side by side", ""]
    lines.append("- machine: %s, %d cores" % (cpu_model(), os.cpu_count() or 0))
    lines.append("- load average (1, 5, 15 min): %s at the start, %s at the end" % (load_start, load_end))
    lines.append("- commit: %s" % commit)
    lines.append("- times are medians of the repetitions (CPU time of the measuring thread, or of the "
                 "whole process for rows named .../process_time; the "
                 "real-time ratio beside it); ratio = project / peer, below 1 is faster for the "
                 "project; spread = half the range of the CPU times of the repetitions")
    lines.append("")
    detail = ["# Every program, row by row", ""]
    failed = []
    for name in sorted(os.listdir(results)):
        if not name.endswith(".json"):
            continue
        program = name[:-5]
        try:
            order, rows = load_rows(os.path.join(results, name))
            runs = load_all(os.path.join(results, name))
            with open(os.path.join(results, name)) as f:
                failed_passes = json.load(f).get("failed_passes", [])
        except (OSError, ValueError) as e:
            lines += ["## %s" % program, "", "no results: %s" % e, ""]
            failed.append(program)
            continue
        if failed_passes:
            # A pass that crashed or timed out: its rows are missing or partial.
            failed.append("%s (see %s)" % (program, ", ".join(failed_passes)))
        elif not runs:
            failed.append(program)
        paired = any(OWN in rows[r] and len(rows[r]) > 1 for r in order)
        peer_program = program.startswith("peer_")
        if peer_program or paired:
            section, _ = table(program[5:] if peer_program else program, order, rows, paired_only=not peer_program)
            lines += section
        if program in PAIRS:
            pair_order, pair_rows = paired_rows(program, runs)
            if pair_order:
                section, _ = table("%s (rows beside their peer's)" % program, pair_order, pair_rows,
                                   paired_only=True)
                lines += section
            else:
                lines += ["## %s (rows beside their peer's)" % program, "",
                          "no pair ran (declared: %s)" % ", ".join(
                              "%s / %s" % (a, c) for a, _, c, _, _ in PAIRS[program]), ""]
        detail += all_rows(program, runs)
    if failed:
        lines.append("Programs without results or with a failed pass: " + ", ".join(failed))
        lines.append("")
    lines += detail
    with open(report, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
