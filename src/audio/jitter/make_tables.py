#!/usr/bin/env python3
"""Prints the fixed tables of the jitter buffer's DSP that are designed here
rather than given: the 44.1 -> 32 kHz polyphase taps, the parabola-fit rows
and the random excitation table. Run once; the output is pasted into the
sources and must never change silently (golden vectors depend on it)."""
import math
import random


def kaiser(x, half, beta=5.0):
    def i0(v):
        s, t, k = 1.0, 1.0, 1
        while t > 1e-12:
            t *= (v / (2 * k)) ** 2
            s += t
            k += 1
        return s
    r = x / half
    if abs(r) > 1:
        return 0.0
    return i0(beta * math.sqrt(1 - r * r)) / i0(beta)


def lowpass_row(centre, fc=0.35, taps=9, fixed=None):
    """Nine taps of a windowed sinc centred at `centre` (tap units), Q15,
    summing to 32768; `fixed` maps tap index -> given value."""
    fixed = fixed or {}
    h = []
    for j in range(taps):
        x = j - centre
        s = 2 * fc * (math.sin(2 * math.pi * fc * x) / (2 * math.pi * fc * x) if x else 1.0)
        h.append(s * kaiser(x, 5.0))
    free = [j for j in range(taps) if j not in fixed]
    total = sum(h)
    row = [0] * taps
    for j in range(taps):
        row[j] = fixed[j] if j in fixed else round(h[j] / total * 32768)
    # Spread the rounding error over the free taps, largest first.
    err = 32768 - sum(row)
    free.sort(key=lambda j: -abs(h[j]))
    i = 0
    while err != 0:
        step = 1 if err > 0 else -1
        row[free[i % len(free)]] += step
        err -= step
        i += 1
    return row


def coefficients_44_to_32():
    # Output k of 8 sits 3 + 11k/8 input samples into the block.
    row1 = lowpass_row(4.375, fixed={0: 117, 1: -669, 2: 2245, 3: -6183, 4: 26267, 5: 13529})
    row2 = lowpass_row(4.75)   # output 2 from in[1], output 6 mirrored from in[16]
    row3 = lowpass_row(4.125)  # output 3 from in[3], output 5 mirrored from in[14]
    row4 = lowpass_row(3.5, fixed={3: 18603, 4: 21691})  # output 4 from in[5]
    return row1, row2, row3, row4


def parabola_rows():
    xs = [120, 140, 150, 160, 180, 200, 210, 220, 240, 260, 270, 280, 300, 320, 330, 340, 360]
    return [(x, int(x * x / 450 + 0.5), int(8 * x / 15 + 0.5)) for x in xs]


def random_table():
    head = [2680, 5532, 441, 5520, 16170, -5146]
    tail = [4761, 3205, -12259, -8579]
    rng = random.Random(777)
    mid = [rng.gauss(0.0, 8165.0) for _ in range(256 - len(head) - len(tail))]
    fixed_sum = sum(head) + sum(tail)
    fixed_sq = sum(v * v for v in head + tail)
    n = len(mid)
    mean = sum(mid) / n
    mid = [v - mean - fixed_sum / n for v in mid]  # total sum 0
    target_sq = 256 * 8165.0 ** 2 - fixed_sq
    m2 = -fixed_sum / n
    dev = [v - m2 for v in mid]
    scale = math.sqrt((target_sq - n * m2 * m2) / sum(d * d for d in dev))
    mid = [m2 + d * scale for d in dev]
    ints = [max(-32768, min(32767, round(v))) for v in mid]
    err = -(fixed_sum + sum(ints))
    i = 0
    while err != 0:
        step = 1 if err > 0 else -1
        ints[i] += step
        err -= step
        i += 1
    return head + ints + tail


if __name__ == "__main__":
    print("kCoefficients44To32:", coefficients_44_to_32())
    print("kParabolaCoefficients:", parabola_rows())
    t = random_table()
    mean = sum(t) / 256
    std = math.sqrt(sum((v - mean) ** 2 for v in t) / 256)
    print("kRandomTable (mean %.3f std %.1f):" % (mean, std))
    for i in range(0, 256, 16):
        print("    " + ", ".join(str(v) for v in t[i:i + 16]) + ",")
