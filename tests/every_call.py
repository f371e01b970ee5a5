"""Every function of the three modules on shared inputs, each with a result and
a failure of each kind it has, and comparable pictures of what a call did: the
table that the tests of calls from several threads run
(test_call_isolation.py, test_concurrent_calls.py)."""

from __future__ import annotations

import threading

import numpy as np

from velkor import _coordblocks as cb
from velkor import _framelines as fl
from velkor import _pairscan as ps

rng = np.random.default_rng(7)
CELL = np.diag([6.0, 7.0, 8.0]) + rng.uniform(-0.5, 0.5, (3, 3))
POSITIONS = rng.uniform(0.0, 6.0, (40, 3))
NUMBERS = rng.integers(1, 4, 40).astype(np.int64)
RADII = rng.uniform(0.5, 1.5, 40)
COORD = rng.uniform(-10.0, 10.0, (30, 4))[:, ::-1]  # strided, read in place
FLAGS = rng.integers(0, 2, (30, 4)).astype(bool)[:, ::-1]
LINES = [" ".join(f"{x:.9f}" for x in row) + " T F T" for row in COORD[:, :3]]
XYZ_LINES = [f"{s} {x:.6f} {y:.6f} {z:.6f}" for s, (x, y, z) in zip(["h", "FE", "\u03a3\u03a3"] * 10, COORD[:, :3])]
SYMBOLS = np.array(["H", "Fe", "\u00c5"] * 10).view(np.uint32).reshape(30, -1)
FLOATS = COORD.copy()
INTS = rng.integers(-(2**40), 2**40, (30, 2))
BOOLS = rng.integers(0, 2, (30, 1)).astype(np.uint8)
EXT_LINES = [f"{s} {a} {b} {c}" for s, a, b, c in zip(["H", "Fe", "\u00c5"] * 10, FLOATS[:, 0], INTS[:, 0], ["T", "F"] * 15)]

# Every function, each with a result and a failure of each kind it has.
CALLS = [
    (ps.primitive_neighbor_list_rs, ([True, True, False], CELL, POSITIONS, 3.5), {}),
    (ps.primitive_neighbor_list_rs, ([True] * 3, CELL, POSITIONS / 6.0, 2.0), {"use_scaled_positions": True,
                                                                               "max_nbins": 8}),
    (ps.primitive_neighbor_list_rs, ([True] * 3, np.zeros((3, 3)), POSITIONS, 2.0), {}),
    (ps.primitive_neighbor_list_rs, ([True] * 3, np.eye(2), POSITIONS, 2.0), {}),
    (ps.primitive_neighbor_list_radii_rs, ([False, True, True], CELL, POSITIONS, RADII), {"self_interaction": True}),
    (ps.primitive_neighbor_list_radii_rs, ([True] * 3, CELL, POSITIONS, RADII[:3]), {}),
    (ps.primitive_neighbor_list_dict_rs, ([True] * 3, CELL, POSITIONS, NUMBERS, [1, 1, 2], [1, 2, 3],
                                          [2.0, 2.5, 3.0]), {}),
    (ps.primitive_neighbor_list_dict_rs, ([True] * 3, CELL, POSITIONS, NUMBERS, [1, 2], [1], [2.0]), {}),
    (cb.parse_poscar_positions_rs, (LINES, True), {}),
    (cb.parse_poscar_positions_rs, (LINES + ["0 0 0 T X"], True), {}),
    (cb.format_poscar_positions_rs, (COORD, FLAGS), {}),
    (cb.format_poscar_positions_rs, (COORD[:, :2],), {}),
    (cb.parse_xdatcar_coords_rs, (LINES,), {}),
    (cb.parse_xdatcar_coords_rs, (LINES + ["1 2"],), {}),
    (cb.format_xdatcar_config_rs, (COORD, 2**64 - 1), {}),
    (cb.format_xdatcar_config_rs, (COORD, -1), {}),
    (cb.parse_xyz_block_rs, (XYZ_LINES,), {}),
    (cb.parse_xyz_block_rs, (XYZ_LINES + ["H 1 2 z"],), {}),
    (cb.format_xyz_block_rs, (["H", "O\u0308"] * 15, COORD), {}),
    (cb.format_xyz_block_rs, (["H"], COORD), {}),
    (fl.write_atoms_rs, (SYMBOLS, 3, FLOATS, INTS, BOOLS, b"sffiibs"), {}),
    (fl.write_atoms_rs, (SYMBOLS, 3, FLOATS, INTS, BOOLS, b"bb"), {}),
    (fl.read_atom_lines_rs, (EXT_LINES, b"sfib"), {}),
    (fl.read_atom_lines_rs, (EXT_LINES, b"sfiib"), {}),
    (fl.read_atom_lines_rs, (EXT_LINES, "sfib"), {}),
]

INPUTS = [CELL, POSITIONS, NUMBERS, RADII, COORD, FLAGS, SYMBOLS, FLOATS, INTS, BOOLS]


def fingerprint(value):
    """A comparable picture of a result: arrays down to their bytes."""
    if isinstance(value, np.ndarray):
        return ("ndarray", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (tuple, list)):
        return (type(value).__name__, tuple(fingerprint(v) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((k, fingerprint(v)) for k, v in value.items()))
    return (type(value).__name__, value)


def outcome(fn, args, kwargs, arrays=None):
    """What calling fn did: its result's fingerprint or its exception's type and
    text; the result's arrays are added to `arrays` when it is given."""
    try:
        result = fn(*args, **kwargs)
    except BaseException as error:  # the internal error derives from BaseException
        return ("raised", type(error).__module__, type(error).__qualname__, str(error))
    if arrays is not None:
        stack = [result]
        while stack:
            item = stack.pop()
            if isinstance(item, np.ndarray):
                arrays.append(item)
            elif isinstance(item, (tuple, list)):
                stack.extend(item)
            elif isinstance(item, dict):
                stack.extend(item.values())
    return ("returned", fingerprint(result))


def run_threads(count, target):
    """Runs target(k) on `count` threads and re-raises the first failure."""
    errors = []

    def run(k):
        try:
            target(k)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    assert not any(t.is_alive() for t in threads)
    if errors:
        raise errors[0]
