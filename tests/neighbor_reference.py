"""Independent references for the neighbour search.

`brute_force` enumerates lattice images with NumPy and knows nothing about bins;
`cell_list_in_python` walks the cell-list steps one by one in plain Python
(slow, for small systems) and so fixes the order of the records.
Both evaluate every floating-point expression in the grouping the native code
uses, so results compare bit for bit.
"""

from __future__ import annotations

import itertools
import math

import numpy as np


def _cross(u, w):
    return (u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0])


def _norm(w):
    return math.sqrt((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2])


def _inverse(a):
    det = (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) + a[0][1] * (a[1][2] * a[2][0] - a[1][0] * a[2][2])) + a[
        0
    ][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0])
    r = 1.0 / det
    inv = [[0.0] * 3 for _ in range(3)]
    inv[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) * r
    inv[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) * r
    inv[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) * r
    inv[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) * r
    inv[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) * r
    inv[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) * r
    inv[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) * r
    inv[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) * r
    inv[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) * r
    return det, inv


def cartesian(cell, positions, scaled):
    """Cartesian positions as the search computes them."""
    a = np.asarray(cell, dtype=float)[:3, :3]
    x = np.asarray(positions, dtype=float)[:, :3]
    if not scaled:
        return x.copy()
    return ((0.0 + x[:, 0:1] * a[0]) + x[:, 1:2] * a[1]) + x[:, 2:3] * a[2]


def fractional(cell, positions, scaled):
    a = [[float(v) for v in row[:3]] for row in np.asarray(cell)[:3]]
    x = np.asarray(positions, dtype=float)[:, :3]
    if scaled:
        return x.copy()
    _, inv = _inverse(a)
    inv = np.array(inv)
    return (x[:, 0:1] * inv[0] + x[:, 1:2] * inv[1]) + x[:, 2:3] * inv[2]


def brute_force(pbc, cell, positions, cutoff, self_interaction=False, scaled=False):
    """All (i, j, S) within the cutoff, as a dict keyed by (i, j, S) holding (d, D)."""
    a = np.asarray(cell, dtype=float)[:3, :3]
    p = cartesian(cell, positions, scaled)
    n = len(p)
    out = {}
    if n == 0 or not cutoff > 0:
        return out
    s = fractional(cell, positions, scaled)
    volume = abs(float(np.linalg.det(a)))
    ranges = []
    for k in range(3):
        if not pbc[k]:
            ranges.append(range(0, 1))
            continue
        face = volume / _norm(_cross(a[(k + 1) % 3], a[(k + 2) % 3]))
        span = float(np.nanmax(s[:, k]) - np.nanmin(s[:, k])) if n else 0.0
        reach = math.ceil(cutoff / face + span) + 1
        ranges.append(range(-reach, reach + 1))
    cut2 = cutoff * cutoff
    images = np.array(list(itertools.product(*ranges)), dtype=np.int64)
    base = p[None, :, :] - p[:, None, :]
    # Images in chunks of a few megabytes: a thin cell with a long cutoff has
    # tens of thousands of them, too many for a loop in Python.
    chunk = max(1, (1 << 19) // (n * n))
    for start in range(0, len(images), chunk):
        block = images[start : start + chunk]
        shifts = (block[:, 0:1] * a[0] + block[:, 1:2] * a[1]) + block[:, 2:3] * a[2]
        D = base[None, :, :, :] + shifts[:, None, None, :]
        d2 = (D[..., 0] * D[..., 0] + D[..., 1] * D[..., 1]) + D[..., 2] * D[..., 2]
        m, i, j = np.nonzero(d2 < cut2)
        if not self_interaction:
            keep = (i != j) | (block[m] != 0).any(axis=1)
            m, i, j = m[keep], i[keep], j[keep]
        records = zip(i.tolist(), j.tolist(), map(tuple, block[m].tolist()))
        values = zip(np.sqrt(d2[m, i, j]).tolist(), map(tuple, D[m, i, j].tolist()))
        out.update(zip(records, values))
    return out


def as_records(result):
    """The native result as a dict keyed by (i, j, S), checking uniqueness."""
    i, j, d, D, S = result
    records = {}
    for k in range(len(i)):
        key = (int(i[k]), int(j[k]), tuple(int(v) for v in S[k]))
        assert key not in records, f"duplicate record {key}"
        records[key] = (float(d[k]), tuple(float(v) for v in D[k]))
    return records


def _to_unsigned(x):
    if not x > 0:
        return 0
    if x >= 2.0**64:
        return 2**64 - 1
    return int(x)


def _to_signed(x):
    if math.isnan(x):
        return 0
    if x >= 2.0**63:
        return 2**63 - 1
    if x < -(2.0**63):
        return -(2**63)
    return int(x)


def cell_list_in_python(pbc, cell, positions, cutoff, self_interaction=False, scaled=False, max_nbins=1000000):
    """The cell-list search step by step, for checking the order of records."""
    a = [[float(v) for v in row[:3]] for row in np.asarray(cell)[:3]]
    x = [[float(v) for v in row[:3]] for row in np.asarray(positions)]
    n = len(x)
    if n == 0:
        return []
    X = _cross(a[1], a[2])
    det = (a[0][0] * X[0] + a[0][1] * X[1]) + a[0][2] * X[2]
    volume = abs(det)
    with np.errstate(all="ignore"):
        face = [
            float(np.float64(volume) / np.float64(_norm(_cross(a[1], a[2])))),
            float(np.float64(volume) / np.float64(_norm(_cross(a[2], a[0])))),
            float(np.float64(volume) / np.float64(_norm(_cross(a[0], a[1])))),
        ]
    B = max(cutoff, 3.0) if not math.isnan(cutoff) else 3.0
    nb = [max(_to_unsigned(face[k] / B), 1) for k in range(3)]
    while nb[0] * nb[1] * nb[2] > max_nbins:
        nb = [max(v // 2, 1) for v in nb]
    ns = []
    for k in range(3):
        with np.errstate(all="ignore"):
            v = float(np.ceil(np.float64(nb[k] * B) / np.float64(face[k])))
        ns.append(0 if (not pbc[k] and nb[k] == 1) else _to_unsigned(v))
    if scaled:
        s = x
        p = [[((0.0 + r[0] * a[0][k]) + r[1] * a[1][k]) + r[2] * a[2][k] for k in range(3)] for r in x]
    else:
        _, inv = _inverse(a)
        p = x
        s = [[(r[0] * inv[0][k] + r[1] * inv[1][k]) + r[2] * inv[2][k] for k in range(3)] for r in x]
    c = [[0, 0, 0] for _ in range(n)]
    lin = []
    for i in range(n):
        b = [0, 0, 0]
        for k in range(3):
            raw = _to_signed(math.floor(nb[k] * s[i][k]) if math.isfinite(nb[k] * s[i][k]) else nb[k] * s[i][k])
            if pbc[k]:
                c[i][k] = raw // nb[k]
                b[k] = raw - c[i][k] * nb[k]
            else:
                b[k] = min(max(raw, 0), nb[k] - 1)
        lin.append(b[0] + nb[0] * (b[1] + nb[1] * b[2]))
    bins = {}
    for i in sorted(range(n), key=lambda t: lin[t]):
        bins.setdefault(lin[i], []).append(i)
    records = []
    cut2 = cutoff * cutoff
    for bz in range(nb[2]):
        for by in range(nb[1]):
            for bx in range(nb[0]):
                home = bins.get(bx + nb[0] * (by + nb[1] * bz), [])
                if not home:
                    continue
                for oz in range(-ns[2], ns[2] + 1):
                    for oy in range(-ns[1], ns[1] + 1):
                        for ox in range(-ns[0], ns[0] + 1):
                            t = (bx + ox, by + oy, bz + oz)
                            q = [t[k] // nb[k] for k in range(3)]
                            r = [t[k] - q[k] * nb[k] for k in range(3)]
                            other = bins.get(r[0] + nb[0] * (r[1] + nb[1] * r[2]), [])
                            for i in home:
                                for j in other:
                                    e = [c[i][k] + q[k] for k in range(3)]
                                    if any(not pbc[k] and e[k] != c[j][k] for k in range(3)):
                                        continue
                                    if i == j and not self_interaction and e == c[j]:
                                        continue
                                    S = [e[k] - c[j][k] for k in range(3)]
                                    D = [
                                        (p[j][k] - p[i][k]) + ((S[0] * a[0][k] + S[1] * a[1][k]) + S[2] * a[2][k])
                                        for k in range(3)
                                    ]
                                    d2 = (D[0] * D[0] + D[1] * D[1]) + D[2] * D[2]
                                    if d2 < cut2:
                                        records.append((i, j, math.sqrt(d2), tuple(D), tuple(S)))
    records.sort(key=lambda rec: rec[0])
    return records
