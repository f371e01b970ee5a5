"""Two builds of the neighbour search side by side: this one and another.

    python benchmarks/compare_builds.py OTHER_SITE_PACKAGES [--quick] [--budget S] [--rows TEXT]

Loads `velkor._pairscan` from the installed package and from the `velkor`
package under OTHER_SITE_PACKAGES (e.g. a virtualenv with the main branch
installed), times both on every scalar-cutoff row of bench_neighbors.py,
interleaved round by round, and prints the ratio other / this (above 1: this
build is faster). Both must return the same five arrays, bit for bit.
"""

from __future__ import annotations

import argparse
import importlib.util
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_neighbors as bench  # noqa: E402
from velkor import _pairscan as this  # noqa: E402


def load_other(site_packages: pathlib.Path):
    (path,) = [p for p in (site_packages / "velkor").glob("_pairscan.*") if p.suffix in (".so", ".pyd")]
    module_spec = importlib.util.spec_from_file_location("other_velkor._pairscan", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("other", type=pathlib.Path, help="site-packages directory holding the other build")
    parser.add_argument("--quick", action="store_true", help="the smaller set of systems")
    parser.add_argument("--budget", type=float, default=1.0, help="seconds of timing per row (default 1)")
    parser.add_argument("--rows", default="", help="only the rows whose system name contains this text")
    args = parser.parse_args()
    other = load_other(args.other)
    print("| system | atoms | cutoff | pairs | this us | other us | other / this |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for case in bench.cases(args.quick):
        if case.variant or args.rows not in case.system.name:
            continue
        s, cutoff = case.system, case.cutoff
        runs = {name: (lambda m=m: m.primitive_neighbor_list_rs(s.pbc, s.cell, s.positions, cutoff))
                for name, m in (("this", this), ("other", other))}
        a, b = runs["this"](), runs["other"]()
        assert all(x.dtype == y.dtype and np.array_equal(x.view(np.uint64), y.view(np.uint64)) for x, y in zip(a, b)), \
            f"{s.name} at {cutoff}: the builds differ"
        t = bench.measure(runs, args.budget)
        extra = " (extra)" if case.group == "extra" else ""
        print(f"| {s.name}{extra} | {s.natoms} | {cutoff:g} | {len(a[0])} | {t['this'] * 1e6:.1f} | "
              f"{t['other'] * 1e6:.1f} | {t['other'] / t['this']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
