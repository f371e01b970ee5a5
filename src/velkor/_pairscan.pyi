"""Cell-list neighbour lists of periodic configurations."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

_Bool = bool | np.bool_
_Pbc = Sequence[_Bool] | npt.NDArray[np.bool_]
_Float64Array = npt.NDArray[np.float64]
_Int64Array = npt.NDArray[np.int64]
_IntSequence = Sequence[SupportsIndex] | npt.NDArray[np.integer]
_FloatSequence = Sequence[SupportsFloat | SupportsIndex] | npt.NDArray[np.floating | np.integer]
_NeighborList = tuple[_Int64Array, _Int64Array, _Float64Array, _Float64Array, _Int64Array]

__all__ = ["primitive_neighbor_list_rs", "primitive_neighbor_list_radii_rs", "primitive_neighbor_list_dict_rs"]

def primitive_neighbor_list_rs(
    pbc: _Pbc,
    cell: _Float64Array,
    positions: _Float64Array,
    cutoff: SupportsFloat | SupportsIndex,
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList: ...
def primitive_neighbor_list_radii_rs(
    pbc: _Pbc,
    cell: _Float64Array,
    positions: _Float64Array,
    radii: _Float64Array,
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList: ...
def primitive_neighbor_list_dict_rs(
    pbc: _Pbc,
    cell: _Float64Array,
    positions: _Float64Array,
    numbers: _Int64Array,
    zi_keys: _IntSequence,
    zj_keys: _IntSequence,
    cutoff_vals: _FloatSequence,
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList: ...
