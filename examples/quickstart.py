"""velkor quick start: neighbour lists and atom blocks of a periodic water box.

Run from anywhere after `pip install .`:  python examples/quickstart.py
"""

from __future__ import annotations

import pathlib
import statistics
import time

import numpy as np

from velkor._coordblocks import (
    format_poscar_positions_rs,
    format_xyz_block_rs,
    parse_poscar_positions_rs,
    parse_xyz_block_rs,
)
from velkor._framelines import read_atom_lines_rs, write_atoms_rs
from velkor._pairscan import (
    primitive_neighbor_list_dict_rs,
    primitive_neighbor_list_radii_rs,
    primitive_neighbor_list_rs,
)

DATA = pathlib.Path(__file__).parent / "data" / "water_box.poscar"


def read_poscar(path):
    """Header of a POSCAR file (Cartesian, scale 1) and its atom lines."""
    lines = path.read_text().splitlines()
    cell = np.array([[float(v) for v in line.split()] for line in lines[2:5]]) * float(lines[1])
    species = lines[5].split()
    counts = [int(v) for v in lines[6].split()]
    symbols = [s for s, c in zip(species, counts) for _ in range(c)]
    atom_lines = lines[8 : 8 + sum(counts)]
    positions, _ = parse_poscar_positions_rs(atom_lines, False)
    return cell, symbols, positions


def timed(fn, *args, repeat=50, **kwargs):
    """Result of fn(*args) and the median time per call in microseconds."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn(*args, **kwargs)
        times.append(time.perf_counter() - start)
    return result, statistics.median(times) * 1e6


def main():
    cell, symbols, positions = read_poscar(DATA)
    symbols = np.array(symbols)
    print(f"{DATA.name}: {len(positions)} atoms ({', '.join(f'{(symbols == s).sum()} {s}' for s in dict.fromkeys(symbols))}),"
          f" cubic box of {cell[0, 0]:.3f} A, periodic on all axes")

    pbc = (True, True, True)
    for cutoff in (1.2, 3.5):
        (i, j, d, D, S), micros = timed(primitive_neighbor_list_rs, pbc, cell, positions, cutoff)
        coordination = np.bincount(i, minlength=len(positions))
        print(f"\ncutoff {cutoff} A: {len(i)} ordered pairs in {micros:.1f} us per call")
        for s in dict.fromkeys(symbols):
            cn = coordination[symbols == s]
            print(f"  {s}: mean coordination {cn.mean():.2f} (min {cn.min()}, max {cn.max()})")
        nearest = d.min() if len(d) else float('nan')
        print(f"  shortest distance {nearest:.4f} A; pairs crossing the box: {(S != 0).any(axis=1).sum()}")

    # Element-pair cutoffs: O-H bonds below 1.2 A, hydrogen bonds O...O below 3.5 A.
    numbers = np.where(symbols == "O", 8, 1).astype(np.int64)
    (i, j, d, D, S), micros = timed(
        primitive_neighbor_list_dict_rs, pbc, cell, positions, numbers, [8, 8, 1], [1, 8, 1], [1.2, 3.5, 2.0]
    )
    pairs = {f"{a}-{b}": int(((symbols[i] == a) & (symbols[j] == b)).sum()) for a, b in [("O", "H"), ("O", "O"), ("H", "H")]}
    print(f"\nelement-pair cutoffs O-H 1.2, O-O 3.5, H-H 2.0 A: {len(i)} pairs ({pairs}) in {micros:.1f} us per call")

    # Per-atom radii: neighbours when closer than the sum of the two radii.
    radii = np.where(symbols == "O", 0.66, 0.31)  # covalent radii, A
    (i, j, d, D, S), micros = timed(primitive_neighbor_list_radii_rs, pbc, cell, positions, radii * 1.2)
    print(f"covalent radii x 1.2: {len(i) // 2} bonds in {micros:.1f} us per call"
          f" (every O has {np.bincount(i, minlength=len(symbols))[symbols == 'O'].min()} H)")


    # Atom blocks: write the positions as POSCAR and XYZ atom lines, read them back.
    text, micros = timed(format_poscar_positions_rs, positions)
    back, _ = parse_poscar_positions_rs(text.splitlines(), False)
    print(f"\nPOSCAR block: {len(text)} bytes written in {micros:.1f} us; read back"
          f" {'exactly' if np.array_equal(back, positions) else 'with differences'}")
    print("  first line: " + text.splitlines()[0])
    text, micros = timed(format_xyz_block_rs, list(symbols), positions)
    (names, back), read_micros = timed(parse_xyz_block_rs, text.splitlines())
    print(f"XYZ block: written in {micros:.1f} us, read in {read_micros:.1f} us;"
          f" symbols {'match' if names == list(symbols) else 'differ'},"
          f" largest position change {np.abs(back - positions).max():.1e} A (15 decimals)")
    print("  first line: " + text.splitlines()[0])

    # Extended XYZ, Properties=species:S:1:pos:R:3:molecule:I:1:oxygen:L:1 as the
    # layout "sfffib": a molecule index per atom (one O and the two H nearest
    # to it) and a boolean column, written and read back.
    (i, j, d, D, S) = primitive_neighbor_list_rs(pbc, cell, positions, 1.2)
    molecule = np.arange(len(symbols))
    from_oxygen = symbols[i] == "O"
    molecule[j[from_oxygen]] = i[from_oxygen]
    molecule = np.unique(molecule, return_inverse=True)[1].reshape(-1, 1).astype(np.int64)
    oxygen = (symbols == "O").reshape(-1, 1)
    codepoints = symbols.astype("U2").view(np.uint32).reshape(len(symbols), -1)
    layout = b"sfffib"
    text, micros = timed(write_atoms_rs, codepoints, 2, positions, molecule, oxygen.view(np.uint8), layout)
    columns, read_micros = timed(read_atom_lines_rs, text.splitlines(), layout)
    same = (
        columns["strs"] == [list(symbols)]
        and np.array_equal(columns["ints"], molecule)
        and np.array_equal(columns["bools"], oxygen)
    )
    print(f"extended-XYZ block: written in {micros:.1f} us, read in {read_micros:.1f} us;"
          f" {molecule.max() + 1} molecules, symbols and integer and boolean columns"
          f" {'match' if same else 'differ'}, largest position change"
          f" {np.abs(columns['floats'] - positions).max():.1e} A (8 decimals)")
    print("  first line: " + text.splitlines()[0])


if __name__ == "__main__":
    main()
