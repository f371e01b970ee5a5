"""velkor in parallel Python: single calls under two interpreters, and the
trajectory pipeline on threads.

    # Each of the eleven functions, one call at a time, under interpreter A and
    # interpreter B (each with velkor installed), in alternating rounds:
    # medians per call and the ratio B / A.
    python benchmarks/bench_threads.py calls PYTHON_A PYTHON_B [--rounds 3]

    # The trajectory pipeline of examples/trajectory_dask.py under this
    # interpreter: the plain loop against pools of 1, 2, ... threads
    # (alternating rounds, best of each), every result checked equal to the
    # loop's.
    python benchmarks/bench_threads.py trajectory [--threads 1 2] [--frames 400]

The call times are medians on the calling thread's CPU clock (time.thread_time,
which other jobs on the machine disturb less than the wall clock); the
trajectory times are wall-clock, since threads are what they measure. Typical
use: A = CPython with the interpreter lock, B = the free-threaded build of the
same version (python3.13t), to see what running without the lock costs a
single call.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE.parent / "examples" / "trajectory_dask.py"


# ---- single calls ----------------------------------------------------------------------


def call_cases():
    """(label, function, args) for every function, each at a small and a
    larger size, on fixed inputs."""
    import numpy as np

    from velkor import _coordblocks as cb
    from velkor import _framelines as fl
    from velkor import _pairscan as ps

    sys.path.insert(0, str(HERE))
    from systems import fcc, liquid

    rng = np.random.default_rng(11)
    cases = []
    for system, cutoff in ((fcc(3), 3.0), (liquid(1000), 5.0)):
        n = system.natoms
        pbc, cell, positions = list(system.pbc), system.cell, system.positions
        radii = rng.uniform(1.0, 2.5, n)
        numbers = rng.integers(1, 3, n).astype(np.int64)
        tag = f"{n} atoms"
        cases += [
            (f"primitive_neighbor_list_rs, {tag}, {cutoff:g} A", ps.primitive_neighbor_list_rs,
             (pbc, cell, positions, cutoff)),
            (f"primitive_neighbor_list_radii_rs, {tag}", ps.primitive_neighbor_list_radii_rs,
             (pbc, cell, positions, radii)),
            (f"primitive_neighbor_list_dict_rs, {tag}", ps.primitive_neighbor_list_dict_rs,
             (pbc, cell, positions, numbers, [1, 1, 2], [1, 2, 2], [cutoff - 1.0, cutoff, cutoff - 0.5])),
        ]
    symbols = np.array(["H", "O", "Fe", "Cu"])
    for n in (10, 1000):
        coord = rng.uniform(-20.0, 20.0, (n, 3))
        flags = rng.integers(0, 2, (n, 3)).astype(bool)
        names = list(symbols[rng.integers(0, 4, n)])
        poscar = cb.format_poscar_positions_rs(coord, flags).splitlines()
        xdatcar = cb.format_xdatcar_config_rs(coord, 1).splitlines()[1:]
        xyz = cb.format_xyz_block_rs(names, coord).splitlines()
        codepoints = np.array(names).view(np.uint32).reshape(n, -1)
        ints = rng.integers(-1000, 1000, (n, 1))
        bools = rng.integers(0, 2, (n, 1)).astype(np.uint8)
        extxyz = fl.write_atoms_rs(codepoints, 2, coord, ints, bools, b"sfffib").splitlines()
        tag = f"{n} lines"
        cases += [
            (f"parse_poscar_positions_rs, {tag}", cb.parse_poscar_positions_rs, (poscar, True)),
            (f"format_poscar_positions_rs, {tag}", cb.format_poscar_positions_rs, (coord, flags)),
            (f"parse_xdatcar_coords_rs, {tag}", cb.parse_xdatcar_coords_rs, (xdatcar,)),
            (f"format_xdatcar_config_rs, {tag}", cb.format_xdatcar_config_rs, (coord, 1)),
            (f"parse_xyz_block_rs, {tag}", cb.parse_xyz_block_rs, (xyz,)),
            (f"format_xyz_block_rs, {tag}", cb.format_xyz_block_rs, (names, coord)),
            (f"write_atoms_rs, {tag}", fl.write_atoms_rs, (codepoints, 2, coord, ints, bools, b"sfffib")),
            (f"read_atom_lines_rs, {tag}", fl.read_atom_lines_rs, (extxyz, b"sfffib")),
        ]
    return cases


def time_calls(repeats: int) -> dict[str, float]:
    """Median seconds per call of every case, in this interpreter."""
    from timing import median_time

    return {label: median_time(lambda f=fn, a=args: f(*a), time.thread_time, repeats)
            for label, fn, args in call_cases()}


def interpreter_name(python: str) -> str:
    code = ("import sys; f = getattr(sys, '_is_gil_enabled', None); "
            "print(sys.version.split()[0] + ('' if f is None or f() else ' free-threaded'))")
    return subprocess.run([python, "-c", code], check=True, capture_output=True, text=True).stdout.strip()


def compare_calls(args) -> None:
    pythons = {"A": args.python_a, "B": args.python_b}
    names = {key: interpreter_name(python) for key, python in pythons.items()}
    samples: dict[str, dict[str, list[float]]] = {key: {} for key in pythons}
    for _ in range(args.rounds):
        for key, python in pythons.items():  # alternating: A B A B ...
            out = subprocess.run([python, __file__, "--child-calls", str(args.repeats)],
                                 check=True, capture_output=True, text=True).stdout
            for label, seconds in json.loads(out).items():
                samples[key].setdefault(label, []).append(seconds)
    print(f"A: {names['A']} ({args.python_a})\nB: {names['B']} ({args.python_b})")
    print(f"medians of {args.rounds} alternating rounds, each a median of {args.repeats} batches\n")
    print("| call | A | B | B / A |\n|---|---:|---:|---:|")
    ratios = []
    for label in samples["A"]:
        a, b = (statistics.median(samples[key][label]) for key in ("A", "B"))
        ratios.append(b / a)
        print(f"| {label} | {format_time(a)} | {format_time(b)} | {b / a:.2f} |")
    print(f"\nB / A: median {statistics.median(ratios):.2f}, range {min(ratios):.2f}-{max(ratios):.2f}")


def format_time(seconds: float) -> str:
    return f"{seconds * 1e6:.2f} us" if seconds < 1e-3 else f"{seconds * 1e3:.3f} ms"


# ---- the trajectory pipeline -----------------------------------------------------------


def load_example():
    module_spec = importlib.util.spec_from_file_location("trajectory_dask", EXAMPLE)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = module  # dataclasses look the module up by name
    module_spec.loader.exec_module(module)
    return module


def trajectory(args) -> None:
    pipeline = load_example()
    with tempfile.TemporaryDirectory() as scratch:
        path = pipeline.write_trajectory(pathlib.Path(scratch) / "XDATCAR", frames=args.frames, cells=args.cells)
        data = path.read_bytes()
    header = pipeline.read_header(data)
    analysis = pipeline.Analysis(header.cell, header.natoms, args.r_max)
    batches = pipeline.cut_frames(data, header, args.batch)
    runs = {"serial loop": lambda: pipeline.run_serial(batches, analysis)}
    for n in args.threads:
        runs[f"{n} thread{'s' if n > 1 else ''}"] = lambda n=n: pipeline.run_threads(batches, analysis, n)
    reference = runs["serial loop"]()
    times: dict[str, list[float]] = {label: [] for label in runs}
    for _ in range(args.rounds):
        for label, run in runs.items():
            start = time.perf_counter()
            result = run()
            times[label].append(time.perf_counter() - start)
            if result != reference:
                raise SystemExit(f"{label}: the histograms differ from the serial loop's")
    lock = "with the interpreter lock" if pipeline.interpreter_lock_enabled() else "free-threaded, lock off"
    print(f"Python {sys.version.split()[0]} ({lock}); {args.frames} frames of {header.natoms} atoms, "
          f"r_max {args.r_max:g} A, batches of {args.batch}; best of {args.rounds} alternating rounds, "
          f"every result equal to the serial loop's\n")
    print("| run | wall time | per frame | against the loop | range of the rounds |\n|---|---:|---:|---:|---:|")
    serial = min(times["serial loop"])
    for label, samples in times.items():
        best = min(samples)
        print(f"| {label} | {best:.2f} s | {best / args.frames * 1e3:.2f} ms | {serial / best:.2f}x | "
              f"{min(samples):.2f}-{max(samples):.2f} s |")


def main(argv=None) -> None:
    if argv is None and len(sys.argv) == 3 and sys.argv[1] == "--child-calls":
        sys.path.insert(0, str(HERE))
        print(json.dumps(time_calls(int(sys.argv[2]))))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    calls = commands.add_parser("calls", help="single calls under two interpreters")
    calls.add_argument("python_a")
    calls.add_argument("python_b")
    calls.add_argument("--rounds", type=int, default=3)
    calls.add_argument("--repeats", type=int, default=15)
    traj = commands.add_parser("trajectory", help="the trajectory pipeline on threads of this interpreter")
    traj.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    traj.add_argument("--frames", type=int, default=400)
    traj.add_argument("--cells", type=int, default=6, help="fcc cells per axis (6: 864 atoms)")
    traj.add_argument("--r-max", type=float, default=8.0)
    traj.add_argument("--batch", type=int, default=20)
    traj.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    (compare_calls if args.command == "calls" else trajectory)(args)


if __name__ == "__main__":
    main()
