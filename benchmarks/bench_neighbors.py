"""Neighbour-list benchmark: velkor against vesin and a NumPy brute force.

    pip install ".[bench]" && python benchmarks/bench_neighbors.py [--quick] [--out FILE.md]

Every peer is asked for all five quantities (i, j, d, D, S), single thread;
vesin both unsorted and with sorted=True. Times are medians of interleaved
runs; the pair sets of the peers are checked against ours.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time

import numpy as np

import systems as sys_
from velkor._pairscan import primitive_neighbor_list_rs

try:
    import vesin
except ImportError:  # pragma: no cover - vesin is optional
    vesin = None


def ours(system, cutoff):
    return primitive_neighbor_list_rs(system.pbc, system.cell, system.positions, cutoff)


def vesin_peer(sorted_):
    calculator = {}

    def run(system, cutoff):
        key = cutoff
        if key not in calculator:
            calculator[key] = vesin.NeighborList(cutoff=cutoff, full_list=True, sorted=sorted_, n_threads=1)
        i, j, S, D, d = calculator[key].compute(system.positions, system.cell, list(system.pbc), quantities="ijSDd")
        return i, j, d, D, S

    return run


def brute_force(system, cutoff):
    """All images within reach of every atom pair, vectorised over pairs."""
    a, p = system.cell, system.positions
    inv = np.linalg.inv(a)
    s = p @ inv
    volume = abs(np.linalg.det(a))
    ranges = []
    for k in range(3):
        if system.pbc[k]:
            face = volume / np.linalg.norm(np.cross(a[(k + 1) % 3], a[(k + 2) % 3]))
            reach = int(np.ceil(cutoff / face + np.ptp(s[:, k]))) + 1
            ranges.append(np.arange(-reach, reach + 1))
        else:
            ranges.append(np.array([0]))
    out = ([], [], [], [], [])
    for S in np.stack(np.meshgrid(*ranges, indexing="ij"), -1).reshape(-1, 3):
        D = p[None, :, :] - p[:, None, :] + S @ a
        d2 = np.einsum("ijk,ijk->ij", D, D)
        mask = d2 < cutoff * cutoff
        if not S.any():
            np.fill_diagonal(mask, False)
        i, j = np.nonzero(mask)
        out[0].append(i)
        out[1].append(j)
        out[2].append(np.sqrt(d2[i, j]))
        out[3].append(D[i, j])
        out[4].append(np.broadcast_to(S, (len(i), 3)))
    return tuple(np.concatenate(x) for x in out)


def pair_set(result):
    i, j, _, _, S = result
    return set(zip(i.tolist(), j.tolist(), map(tuple, np.asarray(S).tolist())))


def measure(peers, system, cutoff, budget):
    """Median seconds per call of each peer. Calls are timed in batches of at
    least a millisecond (so that the clock's resolution does not matter), and
    the batches of the peers are interleaved so that a change in the machine's
    load affects all of them alike."""
    batch = {}
    for name, fn in peers.items():
        t0 = time.perf_counter()
        fn(system, cutoff)
        once = time.perf_counter() - t0
        batch[name] = max(1, int(1e-3 / max(once, 1e-9)))
    times = {name: [] for name in peers}
    start = time.perf_counter()
    rounds = 0
    while rounds < 5 or (time.perf_counter() - start < budget and rounds < 100):
        for name, fn in peers.items():
            n = batch[name]
            t0 = time.perf_counter()
            for _ in range(n):
                fn(system, cutoff)
            times[name].append((time.perf_counter() - t0) / n)
        rounds += 1
    return {name: statistics.median(t) for name, t in times.items()}


def write_bandwidth():
    """Single-core write bandwidth in bytes/s (filling a fresh 256 MiB block)."""
    best = 0.0
    for _ in range(3):
        block = np.empty(32 * 1024 * 1024)
        t0 = time.perf_counter()
        block.fill(1.0)
        best = max(best, block.nbytes / (time.perf_counter() - t0))
        del block
    return best


def cases(quick):
    small = [(s, c) for s in sys_.small_cells() for c in (3.0, 6.0, 12.0)]
    sizes = [2, 3, 5, 7, 10] if quick else [2, 3, 5, 7, 10, 14, 20, 29]
    big = []
    for n in sizes:
        for c in (3.0, 5.0, 6.0):
            big.append((sys_.fcc(n), c))
    for natoms in ([100, 1000, 5000] if quick else [100, 1000, 5000, 30000, 100000]):
        big += [(sys_.liquid(natoms), 5.0), (sys_.cluster(natoms), 5.0), (sys_.slab(natoms), 5.0)]
        big += [(sys_.skewed(natoms), 5.0), (sys_.unwrapped(natoms), 5.0), (sys_.liquid(natoms), 2.5)]
    big.append((sys_.fcc(10, shuffle=True), 5.0))
    return small + big


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller systems and shorter runs")
    parser.add_argument("--budget", type=float, default=None, help="seconds of timing per case")
    parser.add_argument("--out", help="also write the Markdown table to this file")
    args = parser.parse_args(argv)
    budget = args.budget if args.budget is not None else (0.3 if args.quick else 1.0)

    bandwidth = write_bandwidth()
    header = [
        f"single-core write bandwidth: {bandwidth / 1e9:.1f} GB/s (floor: 72 bytes per pair written once)",
        "",
        "| system | atoms | cutoff | pairs | velkor us | ns/pair | vs floor | vesin x | vesin sorted x | brute force x |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    print("\n".join(header))
    rows = list(header)
    for system, cutoff in cases(args.quick):
        peers = {"velkor": ours}
        if vesin is not None:
            peers["vesin"] = vesin_peer(False)
            peers["vesin sorted"] = vesin_peer(True)
        if system.natoms <= 2000:
            peers["brute force"] = brute_force
        reference = ours(system, cutoff)
        npairs = len(reference[0])
        want = pair_set(reference)
        for name, fn in peers.items():
            if name != "velkor" and pair_set(fn(system, cutoff)) != want:
                print(f"pair sets differ: {name} on {system.name} at {cutoff}", file=sys.stderr)
                return 1
        t = measure(peers, system, cutoff, budget)
        mine = t["velkor"]
        floor = npairs * 72 / bandwidth

        def ratio(name):
            return f"{t[name] / mine:.2f}" if name in t else "-"

        row = (
            f"| {system.name} | {system.natoms} | {cutoff:g} | {npairs} | {mine * 1e6:.1f} | "
            f"{mine * 1e9 / max(npairs, 1):.2f} | {mine / floor if npairs else float('nan'):.2f} | "
            f"{ratio('vesin')} | {ratio('vesin sorted')} | {ratio('brute force')} |"
        )
        print(row, flush=True)
        rows.append(row)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(rows) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
