"""Cell-list neighbour lists of periodic configurations."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

_Bool = bool | np.bool_
_Pbc = Sequence[_Bool] | npt.NDArray[np.bool_]
_Float64Array = npt.NDArray[np.float64]
_Int64Array = npt.NDArray[np.int64]
_NeighborList = tuple[_Int64Array, _Int64Array, _Float64Array, _Float64Array, _Int64Array]

__all__ = ["primitive_neighbor_list_rs"]

def primitive_neighbor_list_rs(
    pbc: _Pbc,
    cell: _Float64Array,
    positions: _Float64Array,
    cutoff: SupportsFloat | SupportsIndex,
    self_interaction: _Bool = False,
    use_scaled_positions: _Bool = False,
    max_nbins: SupportsIndex = 1000000,
) -> _NeighborList: ...
