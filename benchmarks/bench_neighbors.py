"""Neighbour-list benchmark: velkor against vesin and a NumPy brute force.

    pip install ".[bench]"
    python benchmarks/bench_neighbors.py            # full set, about 15 minutes
    python benchmarks/bench_neighbors.py --quick    # smaller systems, a few minutes

Writes the Markdown table to docs/benchmarks.md and the plot to
docs/neighbors.png (--out and --plot choose other files, --no-write writes
neither).

Every peer is asked for all five quantities (i, j, d, D, S), single thread;
vesin both unsorted and with sorted=True. Each peer is timed in batches of at
least a millisecond on the thread's CPU clock; the batches of the peers are
interleaved round by round, so that a change in the machine's load affects all
of them alike, and the median batch is reported. Before timing, the pair set
(i, j, S) of every peer is checked against ours. On systems of 1000 atoms and
more, vesin is also timed on every core of the machine (its default), against
ours in wall-clock time, interleaved likewise.

Two more tables: the same fcc lattices in lattice order and shuffled, timed
interleaved (the search's cost should not depend on the order of the atoms),
and the peak memory of one call on the large systems, measured in a fresh
process (the growth of the peak resident set over the call, divided by the
72 bytes per pair of the result).

The floor is the time to write the result once, 72 bytes per pair, at this
machine's single-core write bandwidth into fresh memory (measured in the same
run by filling a new 256 MiB NumPy array).

The element-pair and radii variants are timed against our scalar search at
their largest cutoff and against vesin at that cutoff followed by a NumPy mask.
"""

from __future__ import annotations

import os

# Single-threaded peers: no BLAS or OpenMP worker threads.
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import re  # noqa: E402
import resource  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import systems as sys_  # noqa: E402
from velkor._pairscan import (  # noqa: E402
    primitive_neighbor_list_dict_rs,
    primitive_neighbor_list_radii_rs,
    primitive_neighbor_list_rs,
)

try:
    import vesin
except ImportError:  # pragma: no cover - vesin is optional
    vesin = None

ROOT = pathlib.Path(__file__).resolve().parent.parent
BYTES_PER_PAIR = 72  # i, j, d, D (3), S (3): nine 8-byte values


# ---------------------------------------------------------------------------
# Peers
# ---------------------------------------------------------------------------


def ours(system, cutoff):
    return primitive_neighbor_list_rs(system.pbc, system.cell, system.positions, cutoff)


def usable_cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not on Linux
        return os.cpu_count() or 1


def vesin_peer(sorted_, n_threads=1):
    """vesin on `n_threads` threads, given explicitly: its default (every
    core) follows OMP_NUM_THREADS, which this script sets to 1."""
    calculators = {}

    def run(system, cutoff):
        if cutoff not in calculators:
            calculators[cutoff] = vesin.NeighborList(cutoff=cutoff, full_list=True, sorted=sorted_,
                                                     n_threads=n_threads)
        i, j, S, D, d = calculators[cutoff].compute(system.positions, system.cell, list(system.pbc), quantities="ijSDd")
        return i, j, d, D, S

    return run


def brute_force(system, cutoff):
    """All lattice translations that can hold a pair, vectorised over atom pairs."""
    a, p = system.cell, system.positions
    s = p @ np.linalg.inv(a)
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


def dict_variant(system, cutoffs):
    keys = list(cutoffs)
    return primitive_neighbor_list_dict_rs(
        system.pbc, system.cell, system.positions, system.numbers,
        [k[0] for k in keys], [k[1] for k in keys], [cutoffs[k] for k in keys],
    )


def dict_mask(system, cutoffs, result):
    """NumPy filter of a scalar list at the largest cutoff by element-pair cutoffs."""
    i, j, d = result[0], result[1], result[2]
    table = np.full((119, 119), np.nan)
    for (zi, zj), c in cutoffs.items():
        table[zi, zj] = table[zj, zi] = c
    keep = table[system.numbers[i], system.numbers[j]] > d
    return tuple(x[keep] for x in result)


def radii_variant(system, _):
    return primitive_neighbor_list_radii_rs(system.pbc, system.cell, system.positions, system.radii)


def radii_mask(system, result):
    i, j, d = result[0], result[1], result[2]
    keep = system.radii[i] + system.radii[j] > d
    return tuple(x[keep] for x in result)


# ---------------------------------------------------------------------------
# Measurement
# ---------------------------------------------------------------------------


def pair_set(result):
    """The records (i, j, S) as a sorted array, one row per pair."""
    i, j, _, _, S = result
    keys = np.column_stack([np.asarray(i), np.asarray(j), np.asarray(S)]).astype(np.int64)
    return keys[np.lexsort(keys.T[::-1])]


def same_pairs(a, b):
    return a.shape == b.shape and bool((a == b).all())


def measure(peers, budget, clock=time.thread_time):
    """Median seconds per call of each peer (name -> zero-argument callable) on
    `clock`: the calling thread's CPU time by default, wall-clock time
    (time.perf_counter) for peers that use several threads."""
    batch = {}
    for name, fn in peers.items():
        fn()  # warm-up
        t0 = clock()
        fn()
        once = clock() - t0
        batch[name] = max(1, int(1e-3 / max(once, 1e-7)))
    times = {name: [] for name in peers}
    start = time.perf_counter()
    rounds = 0
    while rounds < 3 or (time.perf_counter() - start < budget and rounds < 60):
        for name, fn in peers.items():
            n = batch[name]
            t0 = clock()
            for _ in range(n):
                fn()
            times[name].append((clock() - t0) / n)
        rounds += 1
    return {name: statistics.median(t) for name, t in times.items()}


def faults_per_call(fn, calls=3):
    """Minor page faults per call (first touch of fresh output pages)."""
    fn()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        fn()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls


def write_bandwidth():
    """Single-core write bandwidth into fresh memory, bytes/s: a new 256 MiB
    array filled once (page faults included), best of three."""
    best = 0.0
    for _ in range(3):
        t0 = time.thread_time()
        block = np.empty(32 * 1024 * 1024)
        block.fill(1.0)
        best = max(best, block.nbytes / (time.thread_time() - t0))
        del block
    return best


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


# ---------------------------------------------------------------------------
# Cases and targets
# ---------------------------------------------------------------------------


@dataclasses.dataclass
class Case:
    group: str  # "small", "mid", "large", "extra", "variant"
    system: sys_.System
    cutoff: float
    variant: str = ""  # "", "dict" or "radii"
    factory: str = ""  # how systems.py makes the system, for the peak-memory process


def cases(quick):
    out = [Case("small", s, c) for s in sys_.small_cells() for c in (3.0, 6.0, 12.0)]
    mid = [100, 1000, 5000] if not quick else [100, 1000]
    for natoms in mid:
        n = {100: 3, 1000: 6, 5000: 11}[natoms]  # fcc: 108, 864, 5324 atoms
        out += [Case("mid", sys_.fcc(n), 5.0), Case("mid", sys_.liquid(natoms), 5.0),
                Case("mid", sys_.cluster(natoms), 5.0), Case("mid", sys_.slab(natoms), 5.0)]
    out += [Case("mid", sys_.fcc(6), 3.0), Case("mid", sys_.liquid(1000), 3.0)]
    large = [30000, 100000] if not quick else [30000]
    for natoms in large:
        n = {30000: 20, 100000: 29}[natoms]  # fcc: 32000, 97556 atoms
        out += [Case("large", sys_.fcc(n), 5.0, factory=f"fcc({n})"), Case("large", sys_.fcc(n), 3.0, factory=f"fcc({n})"),
                Case("large", sys_.liquid(natoms), 5.0, factory=f"liquid({natoms})"),
                Case("large", sys_.liquid(natoms), 3.0, factory=f"liquid({natoms})"),
                Case("large", sys_.cluster(natoms), 5.0, factory=f"cluster({natoms})"),
                Case("large", sys_.slab(natoms), 5.0, factory=f"slab({natoms})")]
    extra = [1000, 30000] if not quick else [1000]
    for natoms in extra:
        out += [Case("extra", sys_.fcc(6 if natoms == 1000 else 20, shuffle=True), 5.0),
                Case("extra", sys_.skewed(natoms), 5.0), Case("extra", sys_.unwrapped(natoms), 5.0),
                Case("extra", sys_.liquid(natoms), 2.5), Case("extra", sys_.fcc(6 if natoms == 1000 else 20), 2.6)]
    for nmol in ([333, 10000] if not quick else [333]):
        out.append(Case("variant", sys_.water(nmol), max(sys_.WATER_CUTOFFS.values()), "dict"))
    for n in ([6, 20] if not quick else [6]):
        system = sys_.fcc_radii(n)
        out.append(Case("variant", system, float(2 * system.radii.max()), "radii"))
    return out


def targets_of(case, t, npairs, floor):
    """The targets that apply to one row: (name, measured text, met)."""
    out = []
    mine = t["velkor"]
    natoms = case.system.natoms
    if case.variant:
        ratio = mine / t["velkor scalar"]
        out.append(("variant <= 1.15x scalar search", f"{ratio:.2f}x", ratio <= 1.15))
        return out
    if "vesin" in t:
        v, vs = t["vesin"] / mine, t["vesin sorted"] / mine
        out.append((">= 3x vesin on one thread", f"{v:.1f}x", v >= 3))
        if natoms <= 32:
            out.append((">= 5x vesin (<= 32 atoms)", f"{v:.1f}x", v >= 5))
        elif 100 <= natoms <= 5500 and case.group == "mid":
            out.append((">= 5x vesin sorted (100-5000 atoms)", f"{vs:.1f}x", vs >= 5))
    if "vesin all cores" in t:
        va = t["vesin all cores"] / t["velkor wall"]
        out.append((">= 2x vesin on every core (>= 1000 atoms)", f"{va:.1f}x", va >= 2))
        v2 = t["vesin 2 threads"] / t["velkor wall"]
        out.append((">= 2x vesin on 2 threads (>= 1000 atoms)", f"{v2:.1f}x", v2 >= 2))
    if natoms <= 32:
        out.append(("<= 4 us per call (<= 32 atoms)", f"{mine * 1e6:.1f} us", mine <= 4e-6))
    if natoms >= 30000 and npairs:
        ratio = mine / floor
        if case.cutoff >= 5:
            out.append(("<= 2.0x the write floor (>= 30000 atoms, 5 A)", f"{ratio:.2f}x", ratio <= 2.0))
        elif case.cutoff >= 3:
            out.append(("<= 3.0x the write floor (>= 30000 atoms, 3 A)", f"{ratio:.2f}x", ratio <= 3.0))
    return out


def order_cases(quick):
    """fcc lattices in lattice order and shuffled, at 3 and 5 A."""
    sizes = [20] if quick else [20, 29]  # 32000 and 97556 atoms
    return [(sys_.fcc(n), sys_.fcc(n, shuffle=True), cutoff) for n in sizes for cutoff in (3.0, 5.0)]


def order_row(lattice, shuffled, cutoff, budget):
    """Time per call of the same lattice in both orders, interleaved."""
    a, b = ours(lattice, cutoff), ours(shuffled, cutoff)
    assert len(a[0]) == len(b[0]), "the orders give different numbers of pairs"
    t = measure({"lattice": lambda: ours(lattice, cutoff), "shuffled": lambda: ours(shuffled, cutoff)}, budget)
    return t, len(a[0])


PEAK_SCRIPT = """
import sys
sys.path.insert(0, {bench!r})
import systems as sys_
from velkor._pairscan import primitive_neighbor_list_rs as search
system = sys_.{factory}
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
open("/proc/self/clear_refs", "w").write("5")  # the peak resident set starts here
before = status("VmRSS:")
result = search(system.pbc, system.cell, system.positions, {cutoff!r})
print(status("VmHWM:") - before, sum(x.nbytes for x in result))
"""


def peak_ratio(factory, cutoff):
    """Growth of the peak resident set over one call, divided by the result's
    size, in a fresh process (Linux only; None elsewhere)."""
    import subprocess

    if not pathlib.Path("/proc/self/clear_refs").exists():
        return None
    script = PEAK_SCRIPT.format(bench=str(ROOT / "benchmarks"), factory=factory, cutoff=cutoff)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    grown, result = (int(x) for x in run.stdout.split())
    return grown / result if result else None


# ---------------------------------------------------------------------------
# Run
# ---------------------------------------------------------------------------


def run_case(case, budget, bandwidth):
    system, cutoff = case.system, case.cutoff
    if case.variant == "dict":
        cut = sys_.WATER_CUTOFFS
        mine = lambda: dict_variant(system, cut)  # noqa: E731
        reference = mine()
        peers = {"velkor": mine, "velkor scalar": lambda: ours(system, cutoff)}
        if vesin is not None:
            v = vesin_peer(False)
            peers["vesin + mask"] = lambda: dict_mask(system, cut, v(system, cutoff))
    elif case.variant == "radii":
        mine = lambda: radii_variant(system, None)  # noqa: E731
        reference = mine()
        peers = {"velkor": mine, "velkor scalar": lambda: ours(system, cutoff)}
        if vesin is not None:
            v = vesin_peer(False)
            peers["vesin + mask"] = lambda: radii_mask(system, v(system, cutoff))
    else:
        reference = ours(system, cutoff)
        peers = {"velkor": lambda: ours(system, cutoff)}
        if vesin is not None:
            for name, sorted_ in (("vesin", False), ("vesin sorted", True)):
                fn = vesin_peer(sorted_)
                peers[name] = lambda fn=fn: fn(system, cutoff)
        if system.natoms <= 200:
            peers["brute force"] = lambda: brute_force(system, cutoff)
    want = pair_set(reference)
    for name, fn in peers.items():
        if name not in ("velkor", "velkor scalar") and not same_pairs(pair_set(fn()), want):
            raise SystemExit(f"pair sets differ: {name} on {system.name} at cutoff {cutoff}")
    t = measure(peers, budget)
    if not case.variant and vesin is not None and system.natoms >= 1000:
        # vesin on every core and on two (the cores of the project's CI
        # machine), against ours in wall-clock time.
        everyone, two = vesin_peer(False, n_threads=usable_cores()), vesin_peer(False, n_threads=2)
        wall = measure({"velkor wall": peers["velkor"], "vesin all cores": lambda: everyone(system, cutoff),
                        "vesin 2 threads": lambda: two(system, cutoff)}, budget, clock=time.perf_counter)
        t.update(wall)
    npairs = len(reference[0])
    floor = npairs * BYTES_PER_PAIR / bandwidth
    faults = faults_per_call(peers["velkor"])
    return t, npairs, floor, faults


def fmt_ratio(t, name):
    return f"{t[name] / t['velkor']:.2f}" if name in t else "-"


def worst_entry(target, entries):
    """The row farthest from a target: the lowest value of a ">=" target, the highest of a "<=" one."""
    def value(entry):
        return float(re.match(r"[0-9.]+", entry[1]).group())
    return min(entries, key=value) if target.startswith(">=") else max(entries, key=value)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller systems and shorter runs")
    parser.add_argument("--budget", type=float, default=None, help="seconds of timing per case")
    parser.add_argument("--out", default=str(ROOT / "docs" / "benchmarks.md"), help="Markdown table")
    parser.add_argument("--plot", default=str(ROOT / "docs" / "neighbors.png"), help="PNG plot")
    parser.add_argument("--no-write", action="store_true", help="print only")
    args = parser.parse_args(argv)
    budget = args.budget if args.budget is not None else (0.3 if args.quick else 1.0)

    bandwidth = write_bandwidth()
    intro = [
        "# Neighbour-list benchmark",
        "",
        f"`python benchmarks/bench_neighbors.py{' --quick' if args.quick else ''}` on {cpu_name()}, "
        f"Python {platform.python_version()}, NumPy {np.__version__}, "
        f"vesin {getattr(vesin, '__version__', 'absent') if vesin else 'absent'}; single thread.",
        "",
        "Times are medians of interleaved batches on the thread CPU clock; the peers' columns are their time "
        "divided by ours (above 1: we are faster). All five quantities (i, j, d, D, S) are computed by every "
        "peer, and every peer's pair set (i, j, S) was checked against ours before timing. "
        f"Floor: 72 bytes per pair written once at {bandwidth / 1e9:.1f} GB/s, this machine's single-core "
        "write bandwidth into fresh memory, measured in the same run. Faults: minor page faults per call "
        "(first touch of the result arrays). vesin all cores, 2 threads: vesin on every core of the machine "
        f"({usable_cores()} here) and on two, against ours, all in wall-clock time. Peak: the growth of the "
        "peak resident set over one call in a fresh process, divided by the result's size (72 bytes per pair).",
        "",
        "![time per pair and speed-up](neighbors.png)",
        "",
    ]
    header = [
        "| system | atoms | cutoff | pairs | velkor us | ns/pair | x floor | faults | peak / result | vesin x "
        "| vesin all cores x | vesin 2 threads x | vesin sorted x | brute force x |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    oheader = [
        "| system | cutoff | pairs | lattice order us | shuffled us | shuffled / lattice |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    vheader = [
        "| variant | atoms | largest cutoff | pairs kept | velkor us | scalar search us | velkor / scalar | vesin + mask x |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    print("\n".join(intro[2:3] + [f"write bandwidth {bandwidth / 1e9:.1f} GB/s"] + header), flush=True)
    rows, vrows, targets, series = [], [], [], []
    for case in cases(args.quick):
        t, npairs, floor, faults = run_case(case, budget, bandwidth)
        mine = t["velkor"]
        name = case.system.name + (f" ({case.group})" if case.group == "extra" else "")
        if case.variant:
            row = (f"| {case.system.name} ({case.variant}) | {case.system.natoms} | {case.cutoff:g} | {npairs} | "
                   f"{mine * 1e6:.1f} | {t['velkor scalar'] * 1e6:.1f} | {mine / t['velkor scalar']:.2f} | "
                   f"{fmt_ratio(t, 'vesin + mask')} |")
            vrows.append(row)
        else:
            peak = peak_ratio(case.factory, case.cutoff) if case.factory else None
            if peak is not None and case.system.natoms >= 100000:
                targets.append(("peak memory <= 1.05x the result (100000 atoms)",
                                f"{case.system.name} @ {case.cutoff:g}", f"{peak:.3f}x", peak <= 1.05))
            everyone = f"{t['vesin all cores'] / t['velkor wall']:.2f}" if "vesin all cores" in t else "-"
            two = f"{t['vesin 2 threads'] / t['velkor wall']:.2f}" if "vesin 2 threads" in t else "-"
            row = (f"| {name} | {case.system.natoms} | {case.cutoff:g} | {npairs} | {mine * 1e6:.1f} | "
                   f"{mine * 1e9 / max(npairs, 1):.2f} | {mine / floor if npairs else float('nan'):.2f} | "
                   f"{faults:.0f} | {'-' if peak is None else f'{peak:.3f}'} | {fmt_ratio(t, 'vesin')} | "
                   f"{everyone} | {two} | {fmt_ratio(t, 'vesin sorted')} | {fmt_ratio(t, 'brute force')} |")
            rows.append(row)
            series.append((case, t, npairs))
        print(row, flush=True)
        for target, measured, met in targets_of(case, t, npairs, floor):
            targets.append((target, f"{case.system.name} @ {case.cutoff:g}", measured, met))
    print("\n".join(oheader), flush=True)
    orows = []
    for lattice, shuffled, cutoff in order_cases(args.quick):
        t, npairs = order_row(lattice, shuffled, cutoff, budget)
        ratio = t["shuffled"] / t["lattice"]
        orows.append(f"| {lattice.name} | {cutoff:g} | {npairs} | {t['lattice'] * 1e6:.1f} | "
                     f"{t['shuffled'] * 1e6:.1f} | {ratio:.2f} |")
        print(orows[-1], flush=True)
        targets.append(("shuffled <= 1.10x lattice order", f"{lattice.name} @ {cutoff:g}", f"{ratio:.2f}x",
                        ratio <= 1.10))

    summary = ["| target | rows met | worst row | worst value |", "|---|---:|---|---:|"]
    by_target = {}
    for target, where, measured, met in targets:
        by_target.setdefault(target, []).append((where, measured, met))
    for target, entries in by_target.items():
        met = sum(m for _, _, m in entries)
        worst = worst_entry(target, entries)
        summary.append(f"| {target} | {met} / {len(entries)} {'met' if met == len(entries) else 'MISSED'} | "
                       f"{worst[0]} | {worst[1]} |")
    detail = ["| target | row | measured | |", "|---|---|---:|---|"]
    detail += [f"| {tg} | {where} | {measured} | {'met' if met else '**missed**'} |"
               for tg, where, measured, met in targets]
    text = "\n".join(
        intro + ["## Scalar cutoff", ""] + header + rows
        + ["", "## Order of the atoms", "",
           "The same fcc lattice with its atoms in lattice order and shuffled, timed interleaved.", ""]
        + oheader + orows
        + ["", "## Element-pair and radii variants", "",
           "Ours against our own scalar search at the variant's largest cutoff, and vesin at that cutoff "
           "followed by a NumPy mask.", ""] + vheader + vrows
        + ["", "## Targets", ""] + summary + ["", "<details><summary>Every row</summary>", ""] + detail
        + ["", "</details>", ""])
    print("\n" + "\n".join(summary))
    if not args.no_write:
        pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
        pathlib.Path(args.out).write_text(text)
        plot(series, bandwidth, args.plot)
    return 0


def plot(series, bandwidth, path):
    """Time per pair and speed-up against system size, one line per peer and family."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    families = {}
    for case, t, npairs in series:
        if not npairs or case.group == "extra":
            continue
        family = case.system.name.rsplit(" ", 1)[0] if case.group != "small" else "small cells"
        families.setdefault((family, case.cutoff), []).append((case.system.natoms, t, npairs))
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(13, 5.2))
    colours = {"velkor": "C0", "vesin": "C1", "vesin sorted": "C2", "brute force": "C3"}
    markers = ["o", "s", "^", "D", "v", "P", "X", "*"]
    chosen = [k for k in families if k[0] != "small cells" and len(families[k]) >= 2]
    for m, key in enumerate(sorted(chosen)):
        points = sorted(families[key], key=lambda p: p[0])
        label = f"{key[0]} @ {key[1]:g} A"
        for peer, colour in colours.items():
            xs = [n for n, t, _ in points if peer in t]
            if not xs:
                continue
            ys = [t[peer] * 1e9 / p for n, t, p in points if peer in t]
            ax1.plot(xs, ys, marker=markers[m % len(markers)], color=colour, alpha=0.8,
                     label=f"{peer}" if m == 0 else None)
            if peer != "velkor":
                ax2.plot(xs, [t[peer] / t["velkor"] for n, t, _ in points if peer in t],
                         marker=markers[m % len(markers)], color=colour, alpha=0.8)
        ax2.plot([], [], marker=markers[m % len(markers)], color="grey", linestyle="", label=label)
    small = families.get(("small cells", 12.0), []) + families.get(("small cells", 6.0), []) + \
        families.get(("small cells", 3.0), [])
    for n, t, p in small:
        for peer in ("vesin", "vesin sorted"):
            if peer in t:
                ax2.scatter([n], [t[peer] / t["velkor"]], color=colours[peer], marker="x", alpha=0.6)
    ax2.scatter([], [], color="grey", marker="x", label="small cells (3-12 A)")
    ax1.axhline(BYTES_PER_PAIR / bandwidth * 1e9, color="k", linestyle=":", label="write floor (72 B/pair)")
    for ax in (ax1, ax2):
        ax.set_xscale("log")
        ax.set_xlabel("atoms")
        ax.grid(True, which="both", alpha=0.3)
    ax1.set_yscale("log")
    ax1.set_ylabel("ns per pair (CPU time, median)")
    ax1.set_title("Time per pair (colour: peer, marker: system family)")
    ax1.legend(fontsize=8)
    ax2.set_yscale("log")
    ax2.axhline(1.0, color="k", linewidth=0.8)
    ax2.set_ylabel("peer time / velkor time")
    ax2.set_title("Speed-up of velkor over each peer")
    ax2.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
