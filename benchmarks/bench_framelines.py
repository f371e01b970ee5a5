"""Extended-XYZ atom blocks: velkor._framelines against the per-line Python loops.

Reads and writes N atoms (N = 1e2 ... 1e6) under two column layouts,

- ``sfff``       species and positions,
- ``sffffffib``  species, positions, forces, an integer and a boolean column,

and prints one Markdown table:

- read: ``read_atom_lines_rs`` against ``line.split()`` with one converter per
  column (``float``, ``int``, a boolean table) and the arrays built from the
  lists; "ns/field" is the native time per numeric field (reals, integers and
  booleans), end to end from the list of str to the result dict;
- write: ``write_atoms_rs`` against ``"%-2s" + " %16.8f" * k + " %8d" + "  %s"``
  formatted per line and joined; "÷ to_chars" is the native writing time over
  the time that ``std::to_chars(fixed, 8)`` alone takes for the same real
  values, measured by a small C++ program compiled on the fly (left out when no
  C++ compiler is found).

Every native result is checked against the Python one before it is timed.
Times are the best of repeated runs; ``--clock cpu`` takes the CPU time of the
calling thread instead of the wall time, for a machine shared with other work.

    python benchmarks/bench_framelines.py            # N = 1e2 ... 1e6
    python benchmarks/bench_framelines.py --quick    # N = 1e2 ... 1e4
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from velkor import _framelines as fl

LAYOUTS = {"sfff": 3, "sffffffib": 6}
ELEMENTS = np.array(["H", "He", "C", "N", "O", "Fe", "Cl", "Na"])
BOOL_TOKENS = {"T": 1, "True": 1, "TRUE": 1, "true": 1, "F": 0, "False": 0, "FALSE": 0, "false": 0}

TO_CHARS_SOURCE = r"""
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

static double now(bool cpu) {
    if (cpu) {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Formats every double of the file as std::to_chars(fixed, 8) and prints the
// best of several passes, in seconds: argv[2] is "cpu" or "wall".
int main(int argc, char** argv) {
    const bool cpu = argc > 2 && std::strcmp(argv[2], "cpu") == 0;
    std::FILE* f = std::fopen(argv[1], "rb");
    std::vector<double> values;
    double v;
    while (std::fread(&v, sizeof v, 1, f) == 1)
        values.push_back(v);
    std::fclose(f);
    const int passes = 5;
    char buf[400];
    std::size_t total = 0;
    double best = 1e300;
    for (int pass = 0; pass < passes; ++pass) {
        const double t0 = now(cpu);
        for (double x : values)
            total += std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 8).ptr - buf;
        const double s = now(cpu) - t0;
        if (s < best)
            best = s;
    }
    std::printf("%.9f %zu\n", best, total);
}
"""


CLOCKS = {"wall": time.perf_counter, "cpu": time.thread_time}


def best_time(fn, budget, clock):
    """Smallest time per call of fn() on `clock`, over batches of calls.

    A batch lasts at least a few milliseconds, so that short calls are timed
    warm and the clock's own cost does not count; batches are repeated for
    about `budget` seconds (at least three).
    """
    per_batch = 1
    while True:
        gc.disable()
        try:
            t0 = clock()
            for _ in range(per_batch):
                fn()
            elapsed = clock() - t0
        finally:
            gc.enable()
        if elapsed >= 0.005 or per_batch >= 1 << 20:
            break
        per_batch *= 4
    best = elapsed / per_batch
    spent = elapsed
    runs = 1
    while runs < 3 or spent < budget:
        gc.collect()
        gc.disable()
        try:
            t0 = clock()
            for _ in range(per_batch):
                fn()
            elapsed = clock() - t0
        finally:
            gc.enable()
        best = min(best, elapsed / per_batch)
        spent += elapsed
        runs += 1
        if elapsed > budget:
            break
    return best


def make_atoms(n, k, rng):
    symbols = ELEMENTS[rng.integers(0, len(ELEMENTS), n)]
    floats = rng.normal(scale=8.0, size=(n, k))
    ints = rng.integers(-1000, 100000, size=(n, 1))
    bools = rng.integers(0, 2, size=(n, 1)).astype(np.uint8)
    return symbols, floats, ints, bools


def python_write(symbols, floats, ints, bools, with_ib):
    k = floats.shape[1]
    if with_ib:
        fmt = "%-2s" + " %16.8f" * k + " %8d" + "  %s\n"
        return "".join(
            fmt % (s, *row, i, "T" if b else "F")
            for s, row, i, b in zip(symbols.tolist(), floats.tolist(), ints[:, 0].tolist(), bools[:, 0].tolist())
        )
    fmt = "%-2s" + " %16.8f" * k + "\n"
    return "".join(fmt % (s, *row) for s, row in zip(symbols.tolist(), floats.tolist()))


def python_read(lines, k, with_ib):
    symbols, floats, ints, bools = [], [], [], []
    for line in lines:
        tokens = line.split()
        symbols.append(tokens[0])
        floats.append([float(t) for t in tokens[1 : 1 + k]])
        if with_ib:
            ints.append([int(tokens[1 + k])])
            bools.append([BOOL_TOKENS[tokens[2 + k]]])
    n = len(lines)
    return {
        "floats": np.array(floats, dtype=np.float64).reshape(n, k),
        "ints": np.array(ints, dtype=np.int64).reshape(n, 1 if with_ib else 0),
        "bools": np.array(bools, dtype=np.uint8).reshape(n, 1 if with_ib else 0),
        "strs": [symbols],
    }


class ToCharsBaseline:
    """Times std::to_chars(fixed, 8) on given values with a compiled helper."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="velkor-bench-"))
        self.exe = None
        cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
        if cxx is None:
            return
        src = self.dir / "to_chars.cpp"
        src.write_text(TO_CHARS_SOURCE)
        exe = self.dir / "to_chars"
        proc = subprocess.run([cxx, "-O2", "-std=c++17", str(src), "-o", str(exe)], capture_output=True)
        if proc.returncode == 0:
            self.exe = exe

    def seconds(self, values, clock):
        if self.exe is None:
            return None
        data = self.dir / "values.bin"
        np.ascontiguousarray(values, dtype=np.float64).tofile(data)
        out = subprocess.run([str(self.exe), str(data), clock], capture_output=True, text=True, check=True).stdout
        return float(out.split()[0])

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def bench(layout, n, rng, baseline, budget, clock_name):
    clock = CLOCKS[clock_name]
    k = LAYOUTS[layout]
    with_ib = layout.endswith("ib")
    col_types = layout.encode()
    symbols, floats, ints, bools = make_atoms(n, k, rng)
    if not with_ib:
        ints = np.zeros((0, 0), dtype=np.int64)
        bools = np.zeros((0, 0), dtype=np.uint8)
    codepoints = symbols.astype("U2").view(np.uint32).reshape(n, -1)

    text = fl.write_atoms_rs(codepoints, 2, floats, ints, bools, col_types)
    if text != python_write(symbols, floats, ints, bools, with_ib):
        raise SystemExit(f"{layout} N={n}: write_atoms_rs differs from the Python loop")
    lines = text.splitlines(keepends=True)
    got, ref = fl.read_atom_lines_rs(lines, col_types), python_read(lines, k, with_ib)
    for key in ("floats", "ints", "bools"):
        if not np.array_equal(got[key], ref[key]):
            raise SystemExit(f"{layout} N={n}: read_atom_lines_rs {key} differ from the Python loop")
    if got["strs"] != ref["strs"]:
        raise SystemExit(f"{layout} N={n}: read_atom_lines_rs strs differ from the Python loop")
    del got, ref

    read_native = best_time(lambda: fl.read_atom_lines_rs(lines, col_types), budget, clock)
    read_python = best_time(lambda: python_read(lines, k, with_ib), budget, clock)
    write_native = best_time(lambda: fl.write_atoms_rs(codepoints, 2, floats, ints, bools, col_types), budget, clock)
    write_python = best_time(lambda: python_write(symbols, floats, ints, bools, with_ib), budget, clock)
    to_chars = baseline.seconds(floats, clock_name)
    numeric_fields = n * (k + (2 if with_ib else 0))
    return {
        "layout": layout,
        "n": n,
        "read_native": read_native,
        "read_python": read_python,
        "ns_per_field": read_native / numeric_fields * 1e9,
        "write_native": write_native,
        "write_python": write_python,
        "to_chars_ratio": None if to_chars is None else write_native / to_chars,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="N up to 1e4 only")
    parser.add_argument("--sizes", type=lambda s: [int(float(x)) for x in s.split(",")], help="comma-separated N")
    parser.add_argument("--budget", type=float, default=0.3, help="seconds of repeats per measurement")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall", help="wall time or thread CPU time")
    args = parser.parse_args(argv)
    sizes = args.sizes or ([100, 1000, 10_000] if args.quick else [100, 1000, 10_000, 100_000, 1_000_000])

    rng = np.random.default_rng(20240611)
    baseline = ToCharsBaseline()
    rows = []
    try:
        for layout in LAYOUTS:
            for n in sizes:
                rows.append(bench(layout, n, rng, baseline, args.budget, args.clock))
                print(f"  {layout} N={n} done", file=sys.stderr)
    finally:
        baseline.close()

    print(f"Times: best of repeated runs, {args.clock} clock.\n")
    print(
        "| layout | N | read native (ms) | read Python (ms) | read speed-up | read ns/field "
        "| write native (ms) | write Python (ms) | write speed-up | write ÷ to_chars |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        ratio = "n/a" if r["to_chars_ratio"] is None else f"{r['to_chars_ratio']:.2f}"
        print(
            f"| {r['layout']} | {r['n']:.0e} | {r['read_native'] * 1e3:.3f} | {r['read_python'] * 1e3:.2f} "
            f"| {r['read_python'] / r['read_native']:.1f}× | {r['ns_per_field']:.1f} "
            f"| {r['write_native'] * 1e3:.3f} | {r['write_python'] * 1e3:.2f} "
            f"| {r['write_python'] / r['write_native']:.1f}× | {ratio} |"
        )


if __name__ == "__main__":
    main()
