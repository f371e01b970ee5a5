"""Extended-XYZ atom blocks: velkor._framelines against the per-line Python loops and NumPy.

Reads and writes N atoms (N = 1e2 ... 1e6) under two column layouts,

- ``sfff``       species and positions,
- ``sffffffib``  species, positions, forces, an integer and a boolean column,

and prints one Markdown table per direction, per numeric field (reals,
integers and booleans), end to end from the Python call:

- read: ``read_atom_lines_rs`` against ``line.split()`` with one converter per
  column (``float``, ``int``, a boolean table) and the arrays built from the
  lists, against ``numpy.loadtxt`` of the real and integer columns of the
  same lines (the symbol and boolean columns left out, which only makes its
  task smaller), and against ``std::from_chars`` alone on the real and integer
  tokens of the same lines, found beforehand and converted out of one block of
  text (benchmarks/native_baseline.py; the symbol and boolean tokens cost it
  nothing, which only makes the ratio stricter);
- write: ``write_atoms_rs`` against ``"%-2s" + " %16.8f" * k + " %8d" + "  %s"``
  formatted per line and joined, against ``numpy.savetxt`` of the real columns
  (" %16.8f"), and against ``std::to_chars(fixed, 8)`` alone on the same real
  values (benchmarks/native_baseline.py; the integer and boolean fields are
  not in that yardstick, which only makes the ratio stricter).

Each target is marked met or missed: reading <= 40 ns per value and <= 1.25x
from_chars alone, writing <= 1.5x to_chars alone, >= 10x faster than the
Python loop and >= 5x faster than loadtxt / savetxt. Every native result is checked
against the Python one before it is timed. Times are medians of repeated
batches on the calling thread's CPU clock (``--clock wall`` for wall time).

    python benchmarks/bench_framelines.py            # N = 1e2 ... 1e6
    python benchmarks/bench_framelines.py --quick    # N = 1e2 ... 1e4
"""

from __future__ import annotations

import argparse
import io
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from native_baseline import NativeBaseline  # noqa: E402
from timing import median_time  # noqa: E402

from velkor import _framelines as fl  # noqa: E402

LAYOUTS = {"sfff": 3, "sffffffib": 6}
ELEMENTS = np.array(["H", "He", "C", "N", "O", "Fe", "Cl", "Na"])
BOOL_TOKENS = {"T": 1, "True": 1, "TRUE": 1, "true": 1, "F": 0, "False": 0, "FALSE": 0, "false": 0}

CLOCKS = {"wall": time.perf_counter, "cpu": time.thread_time}


READ_LIMIT_NS = 40.0
READ_FROM_CHARS_LIMIT = 1.25
WRITE_TO_CHARS_LIMIT = 1.5
PYTHON_FACTOR = 10.0
NUMPY_FACTOR = 5.0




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


def savetxt_text(floats):
    buffer = io.StringIO()
    np.savetxt(buffer, floats, fmt=" %16.8f", delimiter="")
    return buffer.getvalue()


def bench(layout, n, rng, baseline, repeats, clock_name):
    clock = CLOCKS[clock_name]
    slow = max(3, repeats // 2)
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
    numeric_columns = tuple(range(1, 1 + k + (1 if with_ib else 0)))

    fields = n * (k + (2 if with_ib else 0))
    per_field = 1e9 / fields
    yard = baseline.measure(floats, 8, clock_name) if baseline is not None else None
    # from_chars alone on the real and integer tokens, spread over all the fields
    converted = k + (1 if with_ib else 0)
    read_yard = (baseline.read_yardstick(lines, "-" + "f" * k + ("i-" if with_ib else ""), clock_name)
                 if baseline is not None else None)
    return {
        "layout": layout,
        "n": n,
        "read": median_time(lambda: fl.read_atom_lines_rs(lines, col_types), clock, repeats) * per_field,
        "read_python": median_time(lambda: python_read(lines, k, with_ib), clock, slow) * per_field,
        "loadtxt": median_time(lambda: np.loadtxt(lines, usecols=numeric_columns, ndmin=2), clock, slow) * per_field,
        "from_chars": None if read_yard is None else read_yard * converted * n / fields,
        "write": median_time(lambda: fl.write_atoms_rs(codepoints, 2, floats, ints, bools, col_types), clock,
                             repeats) * per_field,
        "write_python": median_time(lambda: python_write(symbols, floats, ints, bools, with_ib), clock,
                                    slow) * per_field,
        "savetxt": median_time(lambda: savetxt_text(floats), clock, slow) * per_field,
        # to_chars on the reals only, spread over all the fields of the block
        "to_chars": None if yard is None else yard["to_chars"] * floats.size / fields,
    }


def verdict(ok, figure):
    return f"{figure} {'met' if ok else 'MISSED'}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="N up to 1e4 only")
    parser.add_argument("--sizes", type=lambda s: [int(float(x)) for x in s.split(",")], help="comma-separated N")
    parser.add_argument("--repeats", type=int, default=7, help="batches per measurement (median)")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu", help="thread CPU time or wall time")
    args = parser.parse_args(argv)
    sizes = args.sizes or ([100, 1000, 10_000] if args.quick else [100, 1000, 10_000, 100_000, 1_000_000])

    rng = np.random.default_rng(20240611)
    baseline = NativeBaseline()
    if baseline.exe is None:
        print(f"(native yardstick unavailable: {baseline.error.strip()[:200]})", file=sys.stderr)
    rows = []
    try:
        for layout in LAYOUTS:
            for n in sizes:
                rows.append(bench(layout, n, rng, baseline if baseline.exe else None, args.repeats, args.clock))
                print(f"  {layout} N={n} done", file=sys.stderr)
    finally:
        baseline.close()

    print(f"Times: ns per numeric field, medians of {args.repeats} batches, {args.clock} clock.\n")
    print("Reading (targets: <= 40 ns, <= 1.25x std::from_chars alone on the same tokens, >= 10x the Python loop, "
          ">= 5x loadtxt)\n")
    print("| layout | N | velkor | Python loop | loadtxt | from_chars alone | <= 40 ns | <= 1.25x from_chars "
          "| x Python loop | x loadtxt |")
    print("|---|---:|---:|---:|---:|---:|---|---|---|---|")
    for r in rows:
        ours, python, numpy_, from_chars = r["read"], r["read_python"], r["loadtxt"], r["from_chars"]
        ratio = "-" if from_chars is None else verdict(ours / from_chars <= READ_FROM_CHARS_LIMIT,
                                                       f"{ours / from_chars:.2f}x")
        print(f"| {r['layout']} | {r['n']:.0e} | {ours:.1f} | {python:.1f} | {numpy_:.1f} "
              f"| {'-' if from_chars is None else f'{from_chars:.1f}'} "
              f"| {verdict(ours <= READ_LIMIT_NS, f'{ours:.1f}')} | {ratio} "
              f"| {verdict(python / ours >= PYTHON_FACTOR, f'{python / ours:.1f}x')} "
              f"| {verdict(numpy_ / ours >= NUMPY_FACTOR, f'{numpy_ / ours:.1f}x')} |")
    print("\nWriting (targets: <= 1.5x std::to_chars alone, >= 10x the Python loop, >= 5x savetxt)\n")
    print("| layout | N | velkor | Python loop | savetxt | to_chars alone | <= 1.5x to_chars | x Python loop "
          "| x savetxt |")
    print("|---|---:|---:|---:|---:|---:|---|---|---|")
    for r in rows:
        ours, python, numpy_, to_chars = r["write"], r["write_python"], r["savetxt"], r["to_chars"]
        ratio = "-" if to_chars is None else verdict(ours / to_chars <= WRITE_TO_CHARS_LIMIT, f"{ours / to_chars:.2f}x")
        print(f"| {r['layout']} | {r['n']:.0e} | {ours:.1f} | {python:.1f} | {numpy_:.1f} "
              f"| {'-' if to_chars is None else f'{to_chars:.1f}'} | {ratio} "
              f"| {verdict(python / ours >= PYTHON_FACTOR, f'{python / ours:.1f}x')} "
              f"| {verdict(numpy_ / ours >= NUMPY_FACTOR, f'{numpy_ / ours:.1f}x')} |")

if __name__ == "__main__":
    main()
