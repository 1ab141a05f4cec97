#!/usr/bin/env python3
"""Generates the 144-phase interpolation table of the fixed-point resampler.

The interpolator's six taps at phase t are row t (taps 0..2) followed by row
143 - t reversed (taps 3..5); read that way the table is the first half of a
symmetric 864-tap prototype h (h[144 j + 143 - t] = row t, column j), a
low-pass at 144 times the interpolator's input rate.

Only some rows are fixed (KNOWN_ROWS). The rest is the smoothest prototype
through them: minimise the energy of the third difference of h over the whole
symmetric prototype, subject to (a) every fixed row kept exactly and (b) the
six taps of each phase summing to TARGET_SUM, which makes every fractional
position pass DC with the same gain (no DC images). The result is rounded to
integers and each phase's sum is brought into SUM_RANGE by adjusting its
largest free tap.

Pure Python (no third-party modules); run from the repository root:
    python3 scripts/gen_resampler_table.py > src/dsp/resample/icm_resampler_frac_fir_144.cc
"""

import sys

PHASES = 144
COLUMNS = 3
HALF = PHASES * COLUMNS  # 432 values of the half prototype
FULL = 2 * HALF

KNOWN_ROWS = {
    0: (-647, 1884, 30078),
    1: (-625, 1736, 30044),
    2: (-603, 1591, 30005),
    36: (29, -2041, 26507),
    71: (346, -3283, 19430),
    72: (350, -3286, 19194),
    108: (315, -2523, 10247),
    142: (81, -901, 2409),
    143: (73, -851, 2207),
}
SUM_RANGE = (32744, 32751)
TARGET_SUM = 32747.5


def index(t, j):
    """Position in the half prototype of row t, column j."""
    return PHASES * j + (PHASES - 1 - t)


def solve(matrix, rhs):
    """Gaussian elimination with partial pivoting (dense, in place)."""
    n = len(rhs)
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(matrix[r][col]))
        if abs(matrix[pivot][col]) < 1e-12:
            raise ValueError("singular system")
        matrix[col], matrix[pivot] = matrix[pivot], matrix[col]
        rhs[col], rhs[pivot] = rhs[pivot], rhs[col]
        prow = matrix[col]
        inv = 1.0 / prow[col]
        for r in range(col + 1, n):
            row = matrix[r]
            f = row[col] * inv
            if f == 0.0:
                continue
            for c in range(col, n):
                row[c] -= f * prow[c]
            rhs[r] -= f * rhs[col]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        s = rhs[r] - sum(matrix[r][c] * x[c] for c in range(r + 1, n))
        x[r] = s / matrix[r][r]
    return x


def design():
    fixed = {}
    for t, row in KNOWN_ROWS.items():
        for j, v in enumerate(row):
            fixed[index(t, j)] = float(v)
    free = [i for i in range(HALF) if i not in fixed]
    pos = {i: k for k, i in enumerate(free)}
    nf = len(free)

    # Smoothness: the energy of the third difference along t within each
    # column (a column is one tap position over all fractional phases; the
    # columns need not join: each phase is its own six-tap filter).
    q = [[0.0] * HALF for _ in range(HALF)]
    stencil = (-1.0, 3.0, -3.0, 1.0)
    for j in range(COLUMNS):
        for t in range(PHASES - 3):
            terms = [(index(t + k, j), w) for k, w in enumerate(stencil)]
            for a, wa in terms:
                for b, wb in terms:
                    q[a][b] += wa * wb

    # Phase-sum constraints for each pair (t, 143 - t) not fully fixed.
    constraints = []
    for t in range(PHASES // 2):
        members = [index(t, j) for j in range(COLUMNS)] + [index(PHASES - 1 - t, j) for j in range(COLUMNS)]
        if all(m in fixed for m in members):
            continue
        constraints.append(members)

    size = nf + len(constraints)
    kkt = [[0.0] * size for _ in range(size)]
    rhs = [0.0] * size
    for a in free:
        ra = pos[a]
        row = kkt[ra]
        qa = q[a]
        for b in range(HALF):
            if qa[b] == 0.0:
                continue
            if b in pos:
                row[pos[b]] += 2.0 * qa[b]
            else:
                rhs[ra] -= 2.0 * qa[b] * fixed[b]
    for c, members in enumerate(constraints):
        r = nf + c
        target = TARGET_SUM
        for m in members:
            if m in pos:
                kkt[r][pos[m]] += 1.0
                kkt[pos[m]][r] += 1.0
            else:
                target -= fixed[m]
        rhs[r] = target
    x = solve(kkt, rhs)

    h = [0.0] * HALF
    for i, v in fixed.items():
        h[i] = v
    for i in free:
        h[i] = x[pos[i]]
    h = [int(round(v)) for v in h]

    # Integer phase sums into range: adjust the largest free tap of the pair.
    for members in constraints:
        s = sum(h[m] for m in members)
        if SUM_RANGE[0] <= s <= SUM_RANGE[1]:
            continue
        want = min(max(s, SUM_RANGE[0]), SUM_RANGE[1])
        candidates = [m for m in members if m in pos]
        m = max(candidates, key=lambda i: abs(h[i]))
        h[m] += want - s
    return h


def check(h):
    table = [[h[index(t, j)] for j in range(COLUMNS)] for t in range(PHASES)]
    for t, row in KNOWN_ROWS.items():
        assert tuple(table[t]) == row, (t, table[t], row)
    for t in range(PHASES):
        s = sum(table[t]) + sum(table[PHASES - 1 - t])
        assert SUM_RANGE[0] <= s <= SUM_RANGE[1], (t, s)
    for row in table:
        for v in row:
            assert -32768 <= v <= 32767
    return table


def main():
    table = check(design())
    out = sys.stdout
    out.write("// Generated by scripts/gen_resampler_table.py; do not edit by hand.\n")
    out.write("// Half of a symmetric 864-tap interpolation low-pass in Q15: the taps of\n")
    out.write("// phase t are row t followed by row 143 - t reversed; every phase sums to\n")
    out.write("// 32744 .. 32751.\n")
    out.write('#include "dsp/resample/icm_resampler.h"\n\n')
    out.write('extern "C" {\n\n')
    out.write("const int16_t MORVIK_Icm_resampler_frac_FIR_144[144][3] = {\n")
    for t, row in enumerate(table):
        out.write("    {%d, %d, %d},  // %d\n" % (row[0], row[1], row[2], t))
    out.write("};\n\n")
    out.write('}  // extern "C"\n')


if __name__ == "__main__":
    main()
