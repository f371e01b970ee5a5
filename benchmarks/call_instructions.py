"""Instructions per call of every function, counted by callgrind, for one or more
interpreters side by side (each with its own velkor installed):

    python benchmarks/call_instructions.py PYTHON [PYTHON ...] [--calls N]

For example a virtual environment of this branch against one of the main branch
(is any function's call dearer?), or a free-threaded interpreter against one
with the interpreter lock built from the same sources. Each interpreter runs
every case of CASES under `valgrind --tool=callgrind` in one process: the
first call of a case is made unmeasured (it binds NumPy's API and makes the
result owner type), then N calls are counted; callgrind writes its counters
out whenever os.getppid() is called, which marks where the N calls begin and
end. A row's count includes the Python loop and the call itself (about the
same few hundred instructions on every interpreter of one version; the
"empty call" row shows it); instruction counts are steady from run to run,
so that small differences are real. Needs valgrind on PATH.
"""

from __future__ import annotations

import argparse
import pathlib
import re
import subprocess
import sys
import tempfile

CHILD = r"""
import gc, os, sys
import numpy as np
from velkor import _coordblocks as cb, _framelines as fl, _pairscan as ps

rng = np.random.default_rng(5)

def block(n):
    return rng.uniform(-10.0, 10.0, (n, 3))

def cases(n):
    cell = np.diag([8.0, 9.0, 10.0]) * (1.0 if n == 1 else 3.0)
    pos = rng.uniform(0.0, 8.0, (n, 3)) * (1.0 if n == 1 else 3.0)
    radii = np.full(n, 1.2)
    numbers = rng.integers(1, 3, n).astype(np.int64)
    coord = block(n)
    flags = rng.integers(0, 2, (n, 3)).astype(bool)
    lines = [f"{x:.9f} {y:.9f} {z:.9f} T F T" for x, y, z in coord]
    xyz = [f"Fe {x:.9f} {y:.9f} {z:.9f}" for x, y, z in coord]
    symbols = ["Fe"] * n
    codes = np.array(["Fe"] * n).view(np.uint32).reshape(n, -1)
    ints = rng.integers(-1000, 1000, (n, 1))
    bools = rng.integers(0, 2, (n, 1)).astype(np.uint8)
    ext = [f"Fe {x:.8f} {y:.8f} {z:.8f} {k} T" for (x, y, z), k in zip(coord, ints[:, 0])]
    return [
        (f"primitive_neighbor_list_rs, {n} atoms", lambda: ps.primitive_neighbor_list_rs([True] * 3, cell, pos, 3.0)),
        (f"primitive_neighbor_list_radii_rs, {n} atoms",
         lambda: ps.primitive_neighbor_list_radii_rs([True] * 3, cell, pos, radii)),
        (f"primitive_neighbor_list_dict_rs, {n} atoms", lambda: ps.primitive_neighbor_list_dict_rs(
            [True] * 3, cell, pos, numbers, [1, 1, 2], [1, 2, 2], [3.0, 2.5, 2.0])),
        (f"parse_poscar_positions_rs, {n} lines", lambda: cb.parse_poscar_positions_rs(lines, True)),
        (f"format_poscar_positions_rs, {n} rows", lambda: cb.format_poscar_positions_rs(coord, flags)),
        (f"parse_xdatcar_coords_rs, {n} lines", lambda: cb.parse_xdatcar_coords_rs(lines)),
        (f"format_xdatcar_config_rs, {n} rows", lambda: cb.format_xdatcar_config_rs(coord, 7)),
        (f"parse_xyz_block_rs, {n} lines", lambda: cb.parse_xyz_block_rs(xyz)),
        (f"format_xyz_block_rs, {n} rows", lambda: cb.format_xyz_block_rs(symbols, coord)),
        (f"write_atoms_rs, {n} atoms", lambda: fl.write_atoms_rs(codes, 2, coord, ints, bools, b"sfffib")),
        (f"read_atom_lines_rs, {n} lines", lambda: fl.read_atom_lines_rs(ext, b"sfffib")),
    ]

def empty():
    return None

calls = int(sys.argv[1])
gc.disable()
for name, fn in [("empty call", empty), *cases(1), *cases(1000)]:
    fn()
    os.getppid()
    for _ in range(calls):
        fn()
    os.getppid()
    print(name, flush=True)
"""


def instructions_per_call(python: str, calls: int) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as work:
        out = pathlib.Path(work) / "cg.out"
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", "--dump-before=os_getppid", f"--callgrind-out-file={out}", python, "-c",
             CHILD, str(calls)],
            capture_output=True, text=True, env={"PYTHONHASHSEED": "0", "PATH": "/usr/bin:/bin"})
        if proc.returncode != 0:
            raise SystemExit(f"{python} failed under callgrind:\n{proc.stderr[-3000:]}")
        names = proc.stdout.split("\n")[:-1]
        dumps = sorted(pathlib.Path(work).glob("cg.out.*"), key=lambda p: int(p.suffix[1:]))
        totals = [int(re.search(r"^(?:totals|summary): (\d+)", p.read_text(), re.M).group(1)) for p in dumps]
        # Dumps come in pairs per case: up to the first mark (setup and the
        # unmeasured call), then the counted calls up to the second.
        counted = totals[1::2]
        assert len(counted) == len(names), (len(counted), names)
        return {name: n / calls for name, n in zip(names, counted)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pythons", nargs="+", help="interpreters, each with velkor installed")
    parser.add_argument("--calls", type=int, default=50, help="counted calls per case (default 50)")
    args = parser.parse_args()
    columns = [instructions_per_call(p, args.calls) for p in args.pythons]
    others = len(args.pythons) - 1
    print("| case | " + " | ".join(args.pythons) + "".join(f" | {k + 2} / 1" for k in range(others)) + " |")
    print("|---|" + "---:|" * (len(args.pythons) + others))
    for name in columns[0]:
        values = [c[name] for c in columns]
        cells = [f"{v:,.0f}" for v in values] + [f"{v / values[0]:.3f}" for v in values[1:]]
        print(f"| {name} | " + " | ".join(cells) + " |")

if __name__ == "__main__":
    sys.exit(main())
