"""What several test files share: the real data files, the table of the
eleven functions (module, text signature, opening of the docstring), from
which the names, `__all__` and the modules are derived, and the checks of an
exact exception and of a module's internal error."""

from __future__ import annotations

import importlib
import pathlib

import pytest

DATA = pathlib.Path(__file__).parent / "data" / "real"

PAIRSCAN_TAIL = "self_interaction=False, use_scaled_positions=False, max_nbins=1000000)"

# (module, text signature, the docstring's first lines after "--" and the
# empty line), in registration order.
FUNCTIONS = [
    (
        "_pairscan",
        "primitive_neighbor_list_rs(pbc, cell, positions, cutoff, " + PAIRSCAN_TAIL,
        ["Compute the neighbour list of an atomic configuration (fast path)."],
    ),
    (
        "_pairscan",
        "primitive_neighbor_list_radii_rs(pbc, cell, positions, radii, " + PAIRSCAN_TAIL,
        [
            "Neighbor list with per-atom radii cutoffs.",
            "",
            "Equivalent to the toolkit's neighbour-list routine when its cutoff is a 1-D array of per-atom radii.",
            "Atoms i,j are neighbors when d < radii[i] + radii[j].",
            "",
            "Uses the scalar fast path with max_cutoff = 2*max(radii) and post-filters.",
        ],
    ),
    (
        "_pairscan",
        "primitive_neighbor_list_dict_rs(pbc, cell, positions, numbers, zi_keys, zj_keys, cutoff_vals, "
        + PAIRSCAN_TAIL,
        [
            "Neighbor list with element-pair (dict-style) cutoffs.",
            "",
            "Equivalent to the toolkit's neighbour-list routine when its cutoff is a mapping",
            "from `(Z_i, Z_j)` atomic-number pairs to cutoff distances.",
            "",
            "Arguments",
            "---------",
            "numbers  : (N,) int64 \u2014 atomic numbers per atom",
            "zi_keys  : cutoff dict keys (first element atomic number)",
            "zj_keys  : cutoff dict keys (second element atomic number)",
            "cutoff_vals : corresponding cutoff distances",
            "",
            "The lookup is symmetric: (Z_i, Z_j) and (Z_j, Z_i) are treated equally.",
        ],
    ),
    (
        "_coordblocks",
        "parse_poscar_positions_rs(lines, selective)",
        ["Parse the N-atom position block from a POSCAR/CONTCAR file."],
    ),
    (
        "_coordblocks",
        "format_poscar_positions_rs(coord, flags=None)",
        ["Format the N-atom position block for a POSCAR/CONTCAR file."],
    ),
    ("_coordblocks", "parse_xdatcar_coords_rs(lines)", ["Parse the coordinate block for one XDATCAR frame."]),
    (
        "_coordblocks",
        "format_xdatcar_config_rs(scaled_positions, index)",
        ["Format one complete XDATCAR configuration block."],
    ),
    ("_coordblocks", "parse_xyz_block_rs(lines)", ["Parse N atom lines from a simple XYZ file."]),
    ("_coordblocks", "format_xyz_block_rs(symbols, positions)", ["Format N atoms as simple XYZ atom lines."]),
    (
        "_framelines",
        "write_atoms_rs(sym_codepoints, sym_width, float_mat, int_mat, bool_mat, col_types)",
        ["Build the complete extended-XYZ atom block (all natoms lines) as one str,"],
    ),
    ("_framelines", "read_atom_lines_rs(lines, col_types)", ["Parse natoms extended-XYZ atom lines into typed columns."]),
]

MODULES = list(dict.fromkeys(module for module, _, _ in FUNCTIONS))


def name_of(signature: str) -> str:
    return signature.split("(")[0]


def names_in(module: str) -> list[str]:
    """The names of the functions of `module`, in registration order."""
    return [name_of(signature) for m, signature, _ in FUNCTIONS if m == module]


def function_of(module: str, signature: str):
    return getattr(importlib.import_module(f"velkor.{module}"), name_of(signature))


def raises_exactly(exc_type, message, fn, *args, **kwargs):
    """fn(*args, **kwargs) raises exactly `exc_type` (not a subclass) with
    exactly `message`; returns the exception."""
    with pytest.raises(exc_type) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    return info.value


def raises_internal_error(fn, *args, **kwargs):
    """fn(*args, **kwargs) raises the internal error of its own module, a
    class derived from BaseException only; returns the exception."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    cls = type(info.value)
    assert cls.__bases__ == (BaseException,), info.value
    assert cls.__qualname__ == "InternalError" and cls.__module__ == fn.__module__
    return info.value
