"""POSCAR, XDATCAR and simple XYZ atom blocks.

Readers take the atom lines of one block (the caller reads the header);
writers return the atom lines as one str (the caller writes the header).
``lines`` and ``symbols`` may be any sequence of str except a str itself.
"""

from collections.abc import Sequence
from typing import Literal, TypeAlias, overload

import numpy as np

_Bool: TypeAlias = bool | np.bool_
_Coordinates: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.float64]]
_Flags: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.bool_]]

# Parse the N-atom position block from a POSCAR/CONTCAR file: the (N, 3) float64
# positions and the (N, 3) bool selective-dynamics flags (True where the file
# says "F"), or None when `selective` is false.
@overload
def parse_poscar_positions_rs(lines: Sequence[str], selective: Literal[True]) -> tuple[_Coordinates, _Flags]: ...
@overload
def parse_poscar_positions_rs(lines: Sequence[str], selective: Literal[False]) -> tuple[_Coordinates, None]: ...
@overload
def parse_poscar_positions_rs(lines: Sequence[str], selective: _Bool) -> tuple[_Coordinates, _Flags | None]: ...

# Generated from the declarations of the module source by tools/stubs.py: do not edit below.
from collections.abc import Sequence
from typing import SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = [
    "parse_poscar_positions_rs",
    "format_poscar_positions_rs",
    "parse_xdatcar_coords_rs",
    "format_xdatcar_config_rs",
    "parse_xyz_block_rs",
    "format_xyz_block_rs",
]

def format_poscar_positions_rs(coord: npt.NDArray[np.float64], flags: npt.NDArray[np.bool_] | None = None) -> str:
    """Format the N-atom position block for a POSCAR/CONTCAR file."""

def parse_xdatcar_coords_rs(lines: Sequence[str]) -> _Coordinates:
    """Parse the coordinate block for one XDATCAR frame."""

def format_xdatcar_config_rs(scaled_positions: npt.NDArray[np.float64], index: SupportsIndex) -> str:
    """Format one complete XDATCAR configuration block."""

def parse_xyz_block_rs(lines: Sequence[str]) -> tuple[list[str], _Coordinates]:
    """Parse N atom lines from a simple XYZ file."""

def format_xyz_block_rs(symbols: Sequence[str], positions: npt.NDArray[np.float64]) -> str:
    """Format N atoms as simple XYZ atom lines."""
