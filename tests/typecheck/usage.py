"""Typical calls of every function, checked with ``mypy --strict`` against the
installed stubs (see .ci/ecosystem). It also runs as a plain script."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import velkor
from velkor import _coordblocks, _framelines, _pairscan

Int64Vector = np.ndarray[tuple[int], np.dtype[np.int64]]
Float64Vector = np.ndarray[tuple[int], np.dtype[np.float64]]
Int64Matrix = np.ndarray[tuple[int, int], np.dtype[np.int64]]
Float64Matrix = np.ndarray[tuple[int, int], np.dtype[np.float64]]
BoolMatrix = np.ndarray[tuple[int, int], np.dtype[np.bool_]]


def neighbours() -> None:
    cell: npt.NDArray[np.float64] = np.eye(3) * 4.0
    positions: npt.NDArray[np.float64] = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.5, 0.0]])
    i, j, d, D, S = _pairscan.primitive_neighbor_list_rs([True, True, False], cell, positions, 2.0)
    assert_type(i, Int64Vector)
    assert_type(d, Float64Vector)
    assert_type(D, Float64Matrix)
    assert_type(S, Int64Matrix)
    assert len(i) == len(j) == len(d) == len(D) == len(S) > 0

    pbc = np.array([True, False, True])
    _pairscan.primitive_neighbor_list_rs(pbc, cell, positions, 3, self_interaction=np.True_, max_nbins=np.int64(10))
    radii = np.array([0.6, 0.5, 0.9])
    result = _pairscan.primitive_neighbor_list_radii_rs((True, True, True), cell, positions, radii)
    assert_type(result[0], Int64Vector)
    numbers = np.array([8, 1, 1], dtype=np.int64)
    _pairscan.primitive_neighbor_list_dict_rs(
        [True] * 3, cell, positions, numbers, [1, 8], np.array([8, 8]), [1.2, 1.5], use_scaled_positions=False
    )


def coordinate_blocks() -> None:
    lines = ["0.0 0.5 0.25 T F T", "0.1 0.2 0.3 F F F"]
    positions, flags = _coordblocks.parse_poscar_positions_rs(lines, True)
    assert_type(positions, Float64Matrix)
    assert_type(flags, BoolMatrix)
    no_flags = _coordblocks.parse_poscar_positions_rs(lines, False)[1]
    assert_type(no_flags, None)
    maybe = _coordblocks.parse_poscar_positions_rs(lines, bool(len(lines) % 2))[1]
    assert_type(maybe, BoolMatrix | None)
    text: str = _coordblocks.format_poscar_positions_rs(positions, flags)
    assert _coordblocks.format_poscar_positions_rs(positions) != text

    coords = _coordblocks.parse_xdatcar_coords_rs(("0.1 0.2 0.3",))
    assert_type(coords, Float64Matrix)
    frame = _coordblocks.format_xdatcar_config_rs(coords, index=1)
    assert frame.startswith("Direct configuration=")

    symbols, xyz = _coordblocks.parse_xyz_block_rs(["fe 0 0 0", "O 1 1 1"])
    assert_type(symbols, list[str])
    assert_type(xyz, Float64Matrix)
    assert _coordblocks.format_xyz_block_rs(symbols, xyz).count("\n") == 2


def extended_xyz() -> None:
    symbols = np.array(["O", "H", "H"])
    positions = np.zeros((3, 3))
    tags = np.array([[8], [1], [1]], dtype=np.int64)
    fixed = np.array([[True], [False], [False]])
    codepoints = symbols.astype("U2").view(np.uint32).reshape(3, -1)
    block = _framelines.write_atoms_rs(codepoints, 2, positions, tags, fixed.view(np.uint8), b"sfffib")
    assert_type(block, str)

    columns = _framelines.read_atom_lines_rs(block.splitlines(), list(b"sfffib"))
    assert_type(columns["floats"], Float64Matrix)
    assert_type(columns["ints"], Int64Matrix)
    assert_type(columns["bools"], np.ndarray[tuple[int, int], np.dtype[np.uint8]])
    assert_type(columns["strs"], list[list[str]])
    assert columns["strs"] == [["O", "H", "H"]]


def typed_result(lines: list[str]) -> _framelines.AtomColumns:
    return _framelines.read_atom_lines_rs(lines, bytearray(b"sf"))


if __name__ == "__main__":
    assert isinstance(velkor.__version__, str)
    neighbours()
    coordinate_blocks()
    extended_xyz()
    assert typed_result(["H 1.5"])["floats"][0, 0] == 1.5
    print("usage: all calls ran")
