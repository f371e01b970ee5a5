"""Cell-list neighbour lists of periodic configurations.

Every function returns the tuple ``(i, j, d, D, S)`` of a full neighbour list:
``i``, ``j`` int64 (M,), ``d`` float64 (M,), ``D`` float64 (M, 3) and ``S``
int64 (M, 3), ordered by ``i``. Arrays are read in place and must have exactly
the dtype and number of dimensions given; nothing is converted.
"""

from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = ["primitive_neighbor_list_rs", "primitive_neighbor_list_radii_rs", "primitive_neighbor_list_dict_rs"]

_Bool: TypeAlias = bool | np.bool_
_Pbc: TypeAlias = Sequence[_Bool] | npt.NDArray[np.bool_]
_Float: TypeAlias = SupportsFloat | SupportsIndex
_Float64Array: TypeAlias = npt.NDArray[np.float64]
_IntSequence: TypeAlias = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
_FloatSequence: TypeAlias = Sequence[_Float] | npt.NDArray[np.floating[Any] | np.integer[Any]]
_Int64Vector: TypeAlias = np.ndarray[tuple[int], np.dtype[np.int64]]
_Float64Vector: TypeAlias = np.ndarray[tuple[int], np.dtype[np.float64]]
_Int64Matrix: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.int64]]
_Float64Matrix: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.float64]]

#: ``(i, j, d, D, S)``: centre atoms, neighbour atoms, distances, vectors from
#: atom i to the image of atom j, and the lattice shifts of those images.
_NeighborList: TypeAlias = tuple[_Int64Vector, _Int64Vector, _Float64Vector, _Float64Matrix, _Int64Matrix]

def primitive_neighbor_list_rs(
    pbc: _Pbc,
    cell: _Float64Array,
    positions: _Float64Array,
    cutoff: _Float,
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList:
    """Every pair of atoms closer than ``cutoff``, with the lattice shift of the image.

    ``pbc``: three periodic flags; ``cell``: (3, 3) float64, lattice vectors as
    rows; ``positions``: (N, 3) float64, Cartesian unless
    ``use_scaled_positions``; ``max_nbins``: cap on the number of spatial bins.
    Raises ValueError for a singular cell with Cartesian positions, a negative
    cutoff, ``max_nbins`` 0 or a cutoff too large for the cell.
    """

def primitive_neighbor_list_radii_rs(
    pbc: _Pbc,
    cell: _Float64Array,
    positions: _Float64Array,
    radii: _Float64Array,
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList:
    """The pairs with ``d < radii[i] + radii[j]``, ``radii`` a (N,) float64 array.

    The records of :func:`primitive_neighbor_list_rs` at ``2 * max(radii)``
    that qualify, in the same order.
    """

def primitive_neighbor_list_dict_rs(
    pbc: _Pbc,
    cell: _Float64Array,
    positions: _Float64Array,
    numbers: npt.NDArray[np.int64],
    zi_keys: _IntSequence,
    zj_keys: _IntSequence,
    cutoff_vals: _FloatSequence,
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList:
    """The pairs closer than the cutoff of their element pair.

    Entry k of the parallel sequences says that atomic numbers ``zi_keys[k]``
    and ``zj_keys[k]``, in either order, are neighbours below
    ``cutoff_vals[k]``; ``numbers`` is the (N,) int64 atomic number of each
    atom. Element pairs without an entry are never neighbours.
    """
