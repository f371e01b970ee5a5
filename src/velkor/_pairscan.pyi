"""Cell-list neighbour lists of periodic configurations.

Every function returns the tuple ``(i, j, d, D, S)`` of a full neighbour list:
``i``, ``j`` int64 (M,), ``d`` float64 (M,), ``D`` float64 (M, 3) and ``S``
int64 (M, 3), ordered by ``i``. Arrays are read in place and must have exactly
the dtype and number of dimensions given; nothing is converted.
"""

from typing import TypeAlias

import numpy as np

_Int64Vector: TypeAlias = np.ndarray[tuple[int], np.dtype[np.int64]]
_Float64Vector: TypeAlias = np.ndarray[tuple[int], np.dtype[np.float64]]
_Int64Matrix: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.int64]]
_Float64Matrix: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.float64]]

#: ``(i, j, d, D, S)``: centre atoms, neighbour atoms, distances, vectors from
#: atom i to the image of atom j, and the lattice shifts of those images.
_NeighborList: TypeAlias = tuple[_Int64Vector, _Int64Vector, _Float64Vector, _Float64Matrix, _Int64Matrix]

# Generated from the declarations of the module source by tools/stubs.py: do not edit below.
from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

_Bool: TypeAlias = bool | np.bool_
_Float: TypeAlias = SupportsFloat | SupportsIndex
_BoolTriple: TypeAlias = Sequence[_Bool] | npt.NDArray[np.bool_]
_IntList: TypeAlias = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
_FloatList: TypeAlias = Sequence[_Float] | npt.NDArray[np.floating[Any] | np.integer[Any]]

__all__ = ["primitive_neighbor_list_rs", "primitive_neighbor_list_radii_rs", "primitive_neighbor_list_dict_rs"]

def primitive_neighbor_list_rs(
    pbc: _BoolTriple,
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    cutoff: _Float,
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList:
    """Compute the neighbour list of an atomic configuration (fast path)."""

def primitive_neighbor_list_radii_rs(
    pbc: _BoolTriple,
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    radii: npt.NDArray[np.float64],
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList:
    """Neighbor list with per-atom radii cutoffs."""

def primitive_neighbor_list_dict_rs(
    pbc: _BoolTriple,
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    numbers: npt.NDArray[np.int64],
    zi_keys: _IntList,
    zj_keys: _IntList,
    cutoff_vals: _FloatList,
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList:
    """Neighbor list with element-pair (dict-style) cutoffs."""
