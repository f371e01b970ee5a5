#!/usr/bin/env python3
"""Benchmark the six _coordblocks readers and writers against their peers.

Every function is timed end to end from the Python call, per numeric value
(3 values per line), next to

- the pure-Python loop it replaces (str.split + float, or %-formatting and
  "".join), as written in each function's docstring;
- numpy.loadtxt on the same list of lines (readers), numpy.savetxt into a
  StringIO with the same field format (writers; the XYZ symbol column is left
  out, which only makes savetxt's task smaller);
- std::to_chars(fixed, P) alone on the same values (writers), and
  std::from_chars alone on the very tokens of the lines read, found
  beforehand and converted out of one block of text (readers), measured by
  the small native program benchmarks/native/bench_textrules.cpp, compiled on
  the fly.

The Markdown table marks each target as met or missed: reading <= 40 ns per
value and <= 1.25x from_chars alone, writing <= 1.5x to_chars alone, >= 10x
faster than the Python loop, >= 5x faster than loadtxt / savetxt.

Times are medians of repeated runs on the calling thread's CPU clock (the
machine is shared; --clock wall for wall time). Every result is checked
against the Python loop before it is timed.

    python benchmarks/bench_text.py                       # N = 1e3, 1e5 lines
    python benchmarks/bench_text.py --sizes 1000 100000 1000000 --json out.json
"""

from __future__ import annotations

import argparse
import io
import json
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from native_baseline import NativeBaseline  # noqa: E402
from timing import median_time  # noqa: E402

from velkor import _coordblocks as cb  # noqa: E402

CLOCKS = {"cpu": time.thread_time, "wall": time.perf_counter}

READ_LIMIT_NS = 40.0
READ_FROM_CHARS_LIMIT = 1.25
WRITE_TO_CHARS_LIMIT = 1.5
PYTHON_FACTOR = 10.0
NUMPY_FACTOR = 5.0




# --- readers -------------------------------------------------------------------

def python_floats(lines, first=0):
    return np.array([[float(t) for t in line.split()[first:first + 3]] for line in lines], dtype=float).reshape(-1, 3)


def python_xyz(lines):
    symbols, positions = [], np.zeros((len(lines), 3))
    for i, line in enumerate(lines):
        tokens = line.split()
        s = tokens[0].lower()
        symbols.append(s[:1].upper() + s[1:])
        positions[i] = [float(t) for t in tokens[1:4]]
    return symbols, positions


def mixed_lines(values, rng):
    scale = 10.0 ** rng.integers(-12, 12, size=values.shape)
    values = values * scale
    forms = ["%.15e", "%.10E", "%r", "%.17g"]
    return [" ".join(forms[(i + k) % 4] % v for k, v in enumerate(row)) + "\n"
            for i, row in enumerate(values.tolist())], values


READERS = {
    # name: (line format, reader, Python loop, loadtxt columns, tokens of a line: "f" a number, "-" another)
    "parse_poscar_positions_rs": (" %19.16f %19.16f %19.16f\n",
                                  lambda lines: cb.parse_poscar_positions_rs(lines, False)[0],
                                  python_floats, (0, 1, 2), "fff"),
    "parse_xdatcar_coords_rs": ("  %11.8f %11.8f %11.8f\n", cb.parse_xdatcar_coords_rs, python_floats, (0, 1, 2),
                                "fff"),
    "parse_xyz_block_rs": ("Fe %22.15f %22.15f %22.15f\n", lambda lines: cb.parse_xyz_block_rs(lines)[1],
                           lambda lines: python_xyz(lines)[1], (1, 2, 3), "-fff"),
    "parse_xdatcar_coords_rs (mixed exponents)": (None, cb.parse_xdatcar_coords_rs, python_floats, (0, 1, 2), "fff"),
}


# --- writers -------------------------------------------------------------------

def python_poscar(coord):
    return "".join("".join(" %19.16f" % x for x in row[:3]) + "\n" for row in coord.tolist())


def python_xdatcar(coord):
    out = ["Direct configuration=%6d\n" % 1]
    for row in coord.tolist():
        out.append("  %11.8f %11.8f %11.8f\n" % tuple(row[:3]))
    return "".join(out)


def python_xyz_text(symbols, coord):
    return "".join("%-2s %22.15f %22.15f %22.15f\n" % (s, x, y, z) for s, (x, y, z) in zip(symbols, coord.tolist()))


def savetxt_text(coord, fmt):
    buffer = io.StringIO()
    np.savetxt(buffer, coord, fmt=fmt, delimiter="")
    return buffer.getvalue()


WRITERS = {
    # name: (writer, Python loop, savetxt format, width, precision)
    "format_poscar_positions_rs": (lambda c, s: cb.format_poscar_positions_rs(c), lambda c, s: python_poscar(c),
                                   " %19.16f", 19, 16),
    "format_xdatcar_config_rs": (lambda c, s: cb.format_xdatcar_config_rs(c, 1), lambda c, s: python_xdatcar(c),
                                 " %11.8f", 11, 8),
    "format_xyz_block_rs": (lambda c, s: cb.format_xyz_block_rs(s, c), lambda c, s: python_xyz_text(s, c),
                            " %22.15f", 22, 15),
}


def verdict(ok: bool, figure: str) -> str:
    return f"{figure} {'met' if ok else 'MISSED'}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 100000], help="lines per call")
    parser.add_argument("--repeats", type=int, default=7, help="runs per measurement (median)")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu")
    parser.add_argument("--json", type=Path, help="write the results here as JSON")
    args = parser.parse_args()
    clock = CLOCKS[args.clock]
    rng = np.random.default_rng(2024)
    native = NativeBaseline()
    if native.exe is None:
        print(f"(native yardstick unavailable: {native.error.strip()[:200]})", file=sys.stderr)
    slow_repeats = max(3, args.repeats // 2)
    results = {"read": [], "write": []}

    print(f"Reading: ns per value (median of {args.repeats} runs, {args.clock} clock); targets: "
          f"<= {READ_LIMIT_NS:.0f} ns, <= {READ_FROM_CHARS_LIMIT}x std::from_chars alone on the same tokens, "
          f">= {PYTHON_FACTOR:.0f}x the Python loop, >= {NUMPY_FACTOR:.0f}x loadtxt\n")
    print("| function | lines | velkor | Python loop | loadtxt | from_chars alone | <= 40 ns | <= 1.25x from_chars "
          "| x Python loop | x loadtxt |")
    print("|---|---:|---:|---:|---:|---:|---|---|---|---|")
    try:
        for n in args.sizes:
            for name, (line_format, reader, python_loop, columns, layout) in READERS.items():
                values = rng.uniform(-20.0, 20.0, size=(n, 3))
                if line_format is None:
                    lines, values = mixed_lines(values, rng)
                else:
                    lines = [line_format % tuple(row) for row in values.tolist()]
                ours = reader(lines)
                assert np.array_equal(ours, python_loop(lines)), name
                count = 3 * n
                t_ours = median_time(lambda: reader(lines), clock, args.repeats) / count * 1e9
                t_py = median_time(lambda: python_loop(lines), clock, slow_repeats) / count * 1e9
                t_np = median_time(lambda: np.loadtxt(lines, usecols=columns, ndmin=2), clock, slow_repeats) / count * 1e9
                yard = native.read_yardstick(lines, layout, args.clock)
                from_chars = "-" if yard is None else f"{yard:.1f}"
                ratio = "-" if yard is None else verdict(t_ours / yard <= READ_FROM_CHARS_LIMIT, f"{t_ours / yard:.2f}x")
                row = {"function": name, "lines": n, "velkor": t_ours, "python": t_py, "loadtxt": t_np,
                       "from_chars": yard}
                results["read"].append(row)
                print(f"| {name} | {n} | {t_ours:.1f} | {t_py:.1f} | {t_np:.1f} | {from_chars} "
                      f"| {verdict(t_ours <= READ_LIMIT_NS, f'{t_ours:.1f}')} | {ratio} "
                      f"| {verdict(t_py / t_ours >= PYTHON_FACTOR, f'{t_py / t_ours:.1f}x')} "
                      f"| {verdict(t_np / t_ours >= NUMPY_FACTOR, f'{t_np / t_ours:.1f}x')} |", flush=True)

        print(f"\nWriting: ns per value (median of {args.repeats} runs, {args.clock} clock); targets: "
              f"<= {WRITE_TO_CHARS_LIMIT}x std::to_chars alone, >= {PYTHON_FACTOR:.0f}x the Python loop, "
              f">= {NUMPY_FACTOR:.0f}x savetxt\n")
        print("| function | rows | velkor | Python loop | savetxt | to_chars alone | <= 1.5x to_chars "
              "| x Python loop | x savetxt |")
        print("|---|---:|---:|---:|---:|---:|---|---|---|")
        for n in args.sizes:
            coord = rng.uniform(-20.0, 20.0, size=(n, 3))
            symbols = rng.choice(["H", "O", "Fe", "C"], size=n).tolist()
            for name, (writer, python_loop, fmt, width, precision) in WRITERS.items():
                assert writer(coord, symbols) == python_loop(coord, symbols), name
                count = 3 * n
                t_ours = median_time(lambda: writer(coord, symbols), clock, args.repeats) / count * 1e9
                t_py = median_time(lambda: python_loop(coord, symbols), clock, slow_repeats) / count * 1e9
                t_np = median_time(lambda: savetxt_text(coord, fmt), clock, slow_repeats) / count * 1e9
                yard = native.measure(coord, precision, args.clock)
                to_chars = yard["to_chars"] if yard else None
                ratio = t_ours / to_chars if to_chars else None
                row = {"function": name, "rows": n, "velkor": t_ours, "python": t_py, "savetxt": t_np,
                       "to_chars": to_chars, "write_fixed_native": yard and yard["write_fixed"]}
                results["write"].append(row)
                ratio_text = "-" if ratio is None else verdict(ratio <= WRITE_TO_CHARS_LIMIT, f"{ratio:.2f}x")
                print(f"| {name} | {n} | {t_ours:.1f} | {t_py:.1f} | {t_np:.1f} "
                      f"| {'-' if to_chars is None else f'{to_chars:.1f}'} | {ratio_text} "
                      f"| {verdict(t_py / t_ours >= PYTHON_FACTOR, f'{t_py / t_ours:.1f}x')} "
                      f"| {verdict(t_np / t_ours >= NUMPY_FACTOR, f'{t_np / t_ours:.1f}x')} |", flush=True)

        if native.exe is not None:
            print("\nNative text rules alone (the largest size's values), ns per value\n")
            print("| field | std::to_chars | write_fixed | std::from_chars | next_float |")
            print("|---|---:|---:|---:|---:|")
            values = rng.uniform(-20.0, 20.0, size=3 * args.sizes[-1])
            for label, precision in [("(19, 16)", 16), ("(11, 8)", 8), ("(22, 15)", 15)]:
                r = native.measure(values, precision, args.clock)
                print(f"| {label} | {r['to_chars']:.1f} | {r['write_fixed']:.1f} | {r['from_chars']:.1f} "
                      f"| {r['next_float']:.1f} |")
    finally:
        native.close()
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
