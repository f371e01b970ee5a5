"""Extended-XYZ atom lines under a column layout of one-letter type codes.

A layout holds one code per token of an atom line: ``f`` (102) real, ``i``
(105) integer, ``b`` (98) boolean, ``s`` (115) string; any other value is a
column without a type.
"""

from collections.abc import Sequence
from typing import Any, SupportsIndex, TypeAlias, TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

__all__ = ["write_atoms_rs", "read_atom_lines_rs"]

#: A column layout: bytes such as ``b"sfff"``, or any sequence of ints 0..255
#: (a ``str`` is refused).
_ColumnTypes: TypeAlias = bytes | bytearray | Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]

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

def write_atoms_rs(
    sym_codepoints: npt.NDArray[np.uint32],
    sym_width: SupportsIndex,
    float_mat: npt.NDArray[np.float64],
    int_mat: npt.NDArray[np.int64],
    bool_mat: npt.NDArray[np.uint8],
    col_types: _ColumnTypes,
) -> str:
    """Build the natoms atom lines of one frame, each ended by a line feed.

    ``sym_codepoints`` is the symbols array viewed as uint32 and reshaped to
    (natoms, -1); ``sym_width`` (0..65535) is the width symbols are
    left-justified to. Under ``col_types``, "s" writes the symbol (after one
    space unless it opens the line), "f" the next column of ``float_mat`` as
    ``" %16.8f"`` (NaN as "NaN"), "i" the next column of ``int_mat`` as
    ``" %8d"``, "b" the next column of ``bool_mat`` as ``"  T"`` or ``"  F"``.
    A matrix too small for the layout raises the module's internal error (a
    BaseException).
    """

def read_atom_lines_rs(lines: Sequence[str], col_types: _ColumnTypes) -> AtomColumns:
    """Parse one atom line per atom into typed columns.

    Raises ValueError, naming the 0-based row, for a line with too few tokens
    or a token that is not of its column's type.
    """
