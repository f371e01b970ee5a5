"""Four threads calling every function at once on the same input objects. The
interpreter lock serialises the calls; what this checks is that no call sees
another's state: every result and every failure equals the one computed on a
single thread beforehand, result arrays never share memory, and the shared
inputs are never written."""

from __future__ import annotations

import sys
import threading

import numpy as np
import pytest

from velkor import _coordblocks as cb
from velkor import _framelines as fl
from velkor import _pairscan as ps

THREADS = 4
ROUNDS = 25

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


@pytest.fixture
def fast_switching():
    """Let the interpreter switch threads as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_four_threads_calling_every_function_at_once(fast_switching, capfd):
    before = [a.tobytes() for a in INPUTS]
    expected = [outcome(fn, args, kwargs) for fn, args, kwargs in CALLS]
    kinds = {e[0] for e in expected}
    assert kinds == {"returned", "raised"}
    assert {e[2] for e in expected if e[0] == "raised"} >= {"ValueError", "TypeError", "OverflowError", "InternalError"}

    start = threading.Barrier(THREADS)
    mismatches = []
    results = [[] for _ in range(THREADS)]

    def worker(k):
        start.wait()
        for r in range(ROUNDS):
            # Each thread walks the calls from its own starting point, so that
            # different functions are in flight together.
            for step in range(len(CALLS)):
                index = (step + k * 7 + r) % len(CALLS)
                fn, args, kwargs = CALLS[index]
                keep = results[k] if r == ROUNDS - 1 else None
                got = outcome(fn, args, kwargs, keep)
                if got != expected[index]:
                    mismatches.append((k, index, got))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    assert not any(t.is_alive() for t in threads)
    assert mismatches == []
    assert [a.tobytes() for a in INPUTS] == before

    # Results of different calls and threads never share memory, and each
    # owns a writeable buffer of its own.
    arrays = [a for per_thread in results for a in per_thread if a.size]
    assert len(arrays) > 50
    bases = {id(a.base) for a in arrays}
    assert len(bases) == len(arrays)
    assert all(a.flags.writeable and a.flags.c_contiguous for a in arrays)
    spans = sorted((a.ctypes.data, a.ctypes.data + a.nbytes) for a in arrays)
    assert all(end <= next_start for (_, end), (next_start, _) in zip(spans, spans[1:]))
    capfd.readouterr()  # the internal-error diagnostics
