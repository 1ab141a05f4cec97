#!/usr/bin/env python3
"""Writes the side-by-side benchmark report from Google Benchmark JSON files.

Peer programs (peer_*.json) name each benchmark "<row>/<implementation>";
the project's implementation is "kivo". For every row and every other
implementation the table shows both CPU-time medians, their ratio (project /
peer: below 1 means the project is faster for time rows), the real-time
ratio beside it, the spread of the repetitions, the quality counters ("q_"
names, dB, larger is better) and the rows' notes (their labels: what differs
where the two sides do not do the same work). Any other program whose
benchmarks follow the same naming is tabled the same way. Every program's
rows are also listed one by one (median times, spread, counters, note), so a
program that runs a peer under names of its own is in the report too.
"""
import json
import os
import platform
import statistics
import sys

OWN = "kivo"
UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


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
        detail += all_rows(program, runs)
    if failed:
        lines.append("Programs without results or with a failed pass: " + ", ".join(failed))
        lines.append("")
    lines += detail
    with open(report, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
