"""Extended-XYZ atom lines under a column layout of one-letter type codes.

A layout holds one code per token of an atom line: ``f`` (102) real, ``i``
(105) integer, ``b`` (98) boolean, ``s`` (115) string; any other value is a
column without a type.
"""

from typing import TypedDict, type_check_only

import numpy as np

@type_check_only
class AtomColumns(TypedDict):
    """The columns read from natoms atom lines (a plain dict at run time), keys in this order."""

    floats: np.ndarray[tuple[int, int], np.dtype[np.float64]]
    """(natoms, number of "f" codes) float64, row-major."""
    ints: np.ndarray[tuple[int, int], np.dtype[np.int64]]
    """(natoms, number of "i" codes) int64."""
    bools: np.ndarray[tuple[int, int], np.dtype[np.uint8]]
    """(natoms, number of "b" codes) uint8, each 0 or 1."""
    strs: list[list[str]]
    """One list of natoms str per "s" code, in layout order."""

# Generated from the declarations of the module source by tools/stubs.py: do not edit below.
from collections.abc import Sequence
from typing import Any, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

_ByteList: TypeAlias = bytes | bytearray | Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]

__all__ = ["write_atoms_rs", "read_atom_lines_rs"]

def write_atoms_rs(
    sym_codepoints: npt.NDArray[np.uint32],
    sym_width: SupportsIndex,
    float_mat: npt.NDArray[np.float64],
    int_mat: npt.NDArray[np.int64],
    bool_mat: npt.NDArray[np.uint8],
    col_types: _ByteList,
) -> str:
    """Build the complete extended-XYZ atom block (all natoms lines) as one str, in place of a per-line Python
    formatting loop."""

def read_atom_lines_rs(lines: Sequence[str], col_types: _ByteList) -> AtomColumns:
    """Parse natoms extended-XYZ atom lines into typed columns."""
