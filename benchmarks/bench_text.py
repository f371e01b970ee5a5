#!/usr/bin/env python3
"""Benchmark the _coordblocks readers and writers.

Parsing N atom lines (16 decimals, 8 decimals, mixed exponent forms) is timed
against the pure-Python loop it replaces (str.split + float) and numpy.loadtxt
on the same list of lines; formatting N rows against the %-format loop +
"".join and numpy.savetxt into a StringIO. A small native helper
(benchmarks/native/bench_textrules.cpp, compiled here with the system C++
compiler) times std::to_chars and std::from_chars alone next to the text rules
that wrap them.

Every figure is nanoseconds per value (3 values per line), best of several runs.

    python benchmarks/bench_text.py                  # N = 1e2 .. 1e6
    python benchmarks/bench_text.py --sizes 1000 100000 --json out.json
"""

from __future__ import annotations

import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from velkor import _coordblocks as cb

ROOT = Path(__file__).resolve().parent.parent


def best_time(fn, budget: float = 1.0, max_repeats: int = 7) -> float:
    """Best wall time of fn() over repeats that fit in about `budget` seconds."""
    t0 = time.perf_counter()
    fn()
    best = time.perf_counter() - t0
    repeats = 1
    while repeats < max_repeats and (repeats + 1) * best < budget:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        repeats += 1
    return best


def make_lines(n: int, kind: str, rng: np.random.Generator) -> list[str]:
    values = rng.uniform(-20.0, 20.0, size=(n, 3))
    if kind == "16 decimals":
        return [" %19.16f %19.16f %19.16f\n" % tuple(row) for row in values.tolist()]
    if kind == "8 decimals":
        return ["  %11.8f %11.8f %11.8f\n" % tuple(row) for row in values.tolist()]
    # Mixed exponent forms: plain, e-notation with either case and sign, and
    # repr-style shortest digits.
    scale = 10.0 ** rng.integers(-12, 12, size=(n, 3))
    values = values * scale
    forms = ["%.15e", "%.10E", "%r", "%.17g"]
    out = []
    for i, row in enumerate(values.tolist()):
        out.append(" ".join((forms[(i + k) % 4] % v) for k, v in enumerate(row)) + "\n")
    return out


def python_parse(lines):
    return np.array([[float(t) for t in line.split()[:3]] for line in lines], dtype=float).reshape(-1, 3)


def loadtxt_parse(lines):
    return np.loadtxt(lines, usecols=(0, 1, 2), ndmin=2)


FORMATS = {
    "POSCAR (19,16)": (lambda c: cb.format_poscar_positions_rs(c), " %19.16f %19.16f %19.16f\n", " %19.16f"),
    "XDATCAR (11,8)": (lambda c: cb.format_xdatcar_config_rs(c, 1), "  %11.8f %11.8f %11.8f\n", " %11.8f"),
    "XYZ (22,15)": (None, "X  %22.15f %22.15f %22.15f\n", " %22.15f"),
}


def run_native() -> dict | None:
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        exe = Path(tmp) / "bench_textrules"
        cmd = [compiler, "-std=c++20", "-O2", "-ffp-contract=off", f"-I{ROOT}",
               str(ROOT / "benchmarks/native/bench_textrules.cpp"), str(ROOT / "textrules/textrules.cpp"),
               str(ROOT / "frame/routine.cpp"), "-o", str(exe)]
        try:
            subprocess.run(cmd, check=True, capture_output=True)
            return json.loads(subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout)
        except (subprocess.CalledProcessError, json.JSONDecodeError) as error:
            print(f"native helper failed: {error}", file=sys.stderr)
            return None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 10000, 100000, 1000000])
    parser.add_argument("--budget", type=float, default=1.0, help="seconds per measurement (approx.)")
    parser.add_argument("--json", type=Path, help="write the results here as JSON")
    args = parser.parse_args()
    rng = np.random.default_rng(2024)
    results = {"parse": [], "format": [], "native": None}

    print("Parsing, ns per value")
    print(f"| {'lines':>7} | {'numbers':<12} | {'velkor':>7} | {'Python loop':>11} | {'loadtxt':>8} | "
          f"{'x loop':>6} | {'x loadtxt':>9} |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for n in args.sizes:
        for kind in ["16 decimals", "8 decimals", "mixed exponents"]:
            lines = make_lines(n, kind, rng)
            ours = cb.parse_poscar_positions_rs(lines, False)[0]
            assert np.array_equal(ours, python_parse(lines))
            values = 3 * n
            t_ours = best_time(lambda: cb.parse_poscar_positions_rs(lines, False), args.budget) / values * 1e9
            t_py = best_time(lambda: python_parse(lines), args.budget, 3) / values * 1e9
            t_np = best_time(lambda: loadtxt_parse(lines), args.budget, 3) / values * 1e9
            results["parse"].append({"lines": n, "numbers": kind, "velkor": t_ours, "python": t_py, "loadtxt": t_np})
            print(f"| {n:>7} | {kind:<12} | {t_ours:7.1f} | {t_py:11.1f} | {t_np:8.1f} | "
                  f"{t_py / t_ours:6.1f} | {t_np / t_ours:9.1f} |", flush=True)

    print("\nFormatting, ns per value")
    print(f"| {'rows':>7} | {'field':<14} | {'velkor':>7} | {'Python loop':>11} | {'savetxt':>8} | "
          f"{'x loop':>6} | {'x savetxt':>9} |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for n in args.sizes:
        coords = rng.uniform(-20.0, 20.0, size=(n, 3))
        symbols = ["X"] * n
        for name, (ours_fn, line_format, column_format) in FORMATS.items():
            if ours_fn is None:
                ours_fn = lambda c: cb.format_xyz_block_rs(symbols, c)  # noqa: E731

            def python_format(c=coords, fmt=line_format):
                if fmt.startswith("X"):
                    return "".join(fmt % tuple(row) for row in c.tolist())
                return "".join(fmt % tuple(row) for row in c.tolist())

            def savetxt_format(c=coords, fmt=column_format):
                buffer = io.StringIO()
                np.savetxt(buffer, c, fmt=fmt, delimiter="")
                return buffer.getvalue()

            values = 3 * n
            t_ours = best_time(lambda: ours_fn(coords), args.budget) / values * 1e9
            t_py = best_time(python_format, args.budget, 3) / values * 1e9
            t_np = best_time(savetxt_format, args.budget, 3) / values * 1e9
            results["format"].append({"rows": n, "field": name, "velkor": t_ours, "python": t_py, "savetxt": t_np})
            print(f"| {n:>7} | {name:<14} | {t_ours:7.1f} | {t_py:11.1f} | {t_np:8.1f} | "
                  f"{t_py / t_ours:6.1f} | {t_np / t_ours:9.1f} |", flush=True)

    native = run_native()
    results["native"] = native
    if native:
        print("\nNative text rules alone (300000 values), ns per value")
        print("| field | std::to_chars | write_fixed | ratio | std::from_chars | parse_float_token | ratio |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for field, r in native.items():
            print(f"| {field} | {r['to_chars']:.1f} | {r['write_fixed']:.1f} | "
                  f"{r['write_fixed'] / r['to_chars']:.2f} | {r['from_chars']:.1f} | "
                  f"{r['parse_float_token']:.1f} | {r['parse_float_token'] / r['from_chars']:.2f} |")
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
