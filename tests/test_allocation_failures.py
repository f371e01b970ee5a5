"""Running out of memory at any point of any call: each call of the table
below is repeated with the k-th allocation failing, for k = 1, 2, ... until a
call completes without reaching the failure. Every such call either returns
what the unhindered call returns or raises MemoryError (or the exception the
input deserves): never a partial result, never SystemError, never the end of
the process. Run under the debug interpreter of .ci/allocation-failures (with
tests/refleak_plugin.py), no failure path may leak a reference either.

Two walks per call:

- the module's own allocations (operator new, output blocks), made to fail
  through the private function `_fail_allocations` of the test build
  (`pip install -C cmake.define.VELKOR_FAIL_ALLOC=ON .`), once with only the
  k-th failing and once with every allocation from the k-th on failing;
- the interpreter's and NumPy's allocations, made to fail one at a time with
  `_testcapi.set_nomemory(k - 1, k)`; the module's private
  `_watch_python_allocations` tells whether the failure fell inside the call.

The one-time state a module makes at first need (the NumPy C API, the output
buffer type, the internal-error class) is walked as well: each k loads a fresh
copy of the module's shared object, whose one-time state is still unmade, in a
child process.

Set VELKOR_ALLOCATION_REPORT to a file name to have the number of injection
points of each function written there as a Markdown table.
"""

from __future__ import annotations

import _imp
import functools
import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from collections import deque

import numpy as np
import pytest

from velkor import _coordblocks as cb
from velkor import _framelines as fl
from velkor import _pairscan as ps

import support

pytestmark = pytest.mark.skipif(
    not hasattr(ps, "_fail_allocations"),
    reason="needs the allocation-failure test build (pip install -C cmake.define.VELKOR_FAIL_ALLOC=ON .)")

try:
    import _testcapi
except ImportError:  # an interpreter built without its test modules
    _testcapi = None

CELL = np.eye(3) * 5.0
POS = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.5, 1.5, 4.5], [4.0, 4.0, 0.2]])
SYMS = np.array([[72, 0], [79, 0], [0xC5, 0]], np.uint32)  # H, O, and a non-ASCII symbol
COLS = (np.arange(6.0).reshape(3, 2) / 7, np.arange(3, dtype=np.int64).reshape(3, 1),
        np.array([[1], [0], [1]], np.uint8))


class Understated:
    """A sequence whose length says less than it holds: the length is only a
    hint, so the items outgrow the room reserved for them."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return 1

    def __getitem__(self, k):
        return self.items[k]


# (id, function, positional arguments, keyword arguments): success paths and
# each kind of failure a call can end in.
CASES = [
    ("scalar", ps.primitive_neighbor_list_rs, ([True, False, True], CELL, POS, 2.6), {}),
    ("scalar-keywords", ps.primitive_neighbor_list_rs, ([np.True_, True, np.False_], CELL, POS),
     {"cutoff": 3.0, "self_interaction": np.True_, "max_nbins": 7}),
    ("scalar-scaled", ps.primitive_neighbor_list_rs, ((True, True, True), CELL, POS / 5.0, 2.0, False, True), {}),
    ("scalar-missing", ps.primitive_neighbor_list_rs, ([True] * 3,), {}),
    ("scalar-surplus", ps.primitive_neighbor_list_rs, ([True] * 3, CELL, POS, 1.0, False, False, 10, 1), {}),
    ("scalar-unknown-keyword", ps.primitive_neighbor_list_rs, ([True] * 3, CELL, POS), {"cutof": 1.0}),
    ("scalar-wrong-kind", ps.primitive_neighbor_list_rs, ([True] * 3, CELL, POS.astype(np.float32), 1.0), {}),
    ("scalar-bad-pbc", ps.primitive_neighbor_list_rs, ([True, 1, True], CELL, POS, 1.0), {}),
    ("scalar-short-pbc", ps.primitive_neighbor_list_rs, ([True, True], CELL, POS, 1.0), {}),
    ("scalar-bad-cutoff", ps.primitive_neighbor_list_rs, ([True] * 3, CELL, POS, "1.0"), {}),
    ("scalar-negative-cutoff", ps.primitive_neighbor_list_rs, ([True] * 3, CELL, POS, -1.0), {}),
    ("scalar-singular", ps.primitive_neighbor_list_rs, ([True] * 3, np.zeros((3, 3)), POS, 1.0), {}),
    ("scalar-small-cell", ps.primitive_neighbor_list_rs, ([True] * 3, np.eye(2), POS, 1.0), {}),
    ("radii", ps.primitive_neighbor_list_radii_rs, ([True] * 3, CELL, POS, np.array([1.0, 1.2, 0.8, 1.5])), {}),
    ("radii-wrong-kind", ps.primitive_neighbor_list_radii_rs, ([True] * 3, CELL, POS, [1.0] * 4), {}),
    ("radii-short", ps.primitive_neighbor_list_radii_rs, ([True] * 3, CELL, POS, np.ones(2)), {}),
    ("radii-singular", ps.primitive_neighbor_list_radii_rs, ([True] * 3, np.zeros((3, 3)), POS, np.ones(4)), {}),
    ("dict", ps.primitive_neighbor_list_dict_rs,
     ([True] * 3, CELL, POS, np.array([1, 8, 1, 8]), [1, 1, 8], deque([1, 8, 8]), (1.5, 2.5, 3.0)), {}),
    ("dict-bad-key", ps.primitive_neighbor_list_dict_rs,
     ([True] * 3, CELL, POS, np.array([1, 8, 1, 8]), [1, "8"], [1, 8], [1.5, 2.5]), {}),
    ("dict-long-keys", ps.primitive_neighbor_list_dict_rs,
     ([True] * 3, CELL, POS, np.array([1, 8, 1, 8]), [1, 1, 8], [1, 8], [1.5, 2.5, 3.0]), {}),
    ("dict-str-keys", ps.primitive_neighbor_list_dict_rs,
     ([True] * 3, CELL, POS, np.array([1, 8, 1, 8]), "18", [1, 8], [1.5, 2.5]), {}),
    ("parse-poscar", cb.parse_poscar_positions_rs, (["0 0 0", "0.5 0.5 0.5 F T", "1e-3 2 3 T"], True), {}),
    ("parse-poscar-plain", cb.parse_poscar_positions_rs, (("0 0 0 extra", "1 2 3"), False), {}),
    ("parse-poscar-bad-line", cb.parse_poscar_positions_rs, (["0 0 0", "0 x 0"], False), {}),
    ("parse-poscar-bad-item", cb.parse_poscar_positions_rs, (["0 0 0", 5], False), {}),
    ("parse-poscar-bad-flag", cb.parse_poscar_positions_rs, (["0 0 0", "0 0 0 X"], np.True_), {}),
    ("format-poscar", cb.format_poscar_positions_rs, (POS, np.array(POS > 1.0)), {}),
    ("format-poscar-plain", cb.format_poscar_positions_rs, (POS,), {}),
    ("format-poscar-mismatch", cb.format_poscar_positions_rs, (POS, np.zeros((2, 3), bool)), {}),
    ("parse-xdatcar", cb.parse_xdatcar_coords_rs, (deque(["0.1 0.2 0.3", " 1 2 3\n"]),), {}),
    ("parse-xdatcar-bad-line", cb.parse_xdatcar_coords_rs, (["0.1 0.2"],), {}),
    ("parse-xdatcar-str", cb.parse_xdatcar_coords_rs, ("0.1 0.2 0.3",), {}),
    ("format-xdatcar", cb.format_xdatcar_config_rs, (POS, 12), {}),
    ("format-xdatcar-negative", cb.format_xdatcar_config_rs, (POS, -1), {}),
    ("parse-xyz", cb.parse_xyz_block_rs, (["H 0 0 0", "o 1 2 3", "\u00c5 1 1 1", "H 2 2 2"],), {}),
    ("parse-xyz-bad-line", cb.parse_xyz_block_rs, (["H 0 0 0", ""],), {}),
    ("format-xyz", cb.format_xyz_block_rs, (["H", "O", "\u00c5", "Fe"], POS), {}),
    ("format-xyz-mismatch", cb.format_xyz_block_rs, (["H"], POS), {}),
    ("write-atoms", fl.write_atoms_rs, (SYMS, 2, *COLS, b"sfifb"), {}),
    ("write-atoms-list", fl.write_atoms_rs, (SYMS[:2], 3, COLS[0][:2], COLS[1][:2], COLS[2][:2], [115, 102]), {}),
    ("write-atoms-short", fl.write_atoms_rs, (SYMS, 2, *COLS, b"sfff"), {}),
    ("write-atoms-bad-code", fl.write_atoms_rs, (SYMS, 2, *COLS, [115, 256]), {}),
    ("read-atoms", fl.read_atom_lines_rs, (["H 1.0 2 T x", "O -1e3 5 F y", "\u00c5 0 0 T x"], b"sfibs"), {}),
    ("read-atoms-bad-line", fl.read_atom_lines_rs, (["H 1.0 2 T", "O one 5 F"], b"sfib"), {}),
    ("read-atoms-str-codes", fl.read_atom_lines_rs, (["H 1.0"], "sf"), {}),
]

# Cases for the module's own allocations only: their arguments run Python code
# of their own during the call, where the interpreter itself does not stand up
# to failing allocations (it returns null without an exception, or a debug
# build stops on an assertion).
OWN_ONLY_CASES = [
    ("dict-understated", ps.primitive_neighbor_list_dict_rs,
     ([True] * 3, CELL, POS, np.array([1, 8, 1, 8]), Understated(1, 1, 8, 8, 1), Understated(1, 8, 8, 1, 1),
      Understated(1.5, 2.5, 3.0, 1.0, 1.0)), {}),
    ("parse-xdatcar-understated", cb.parse_xdatcar_coords_rs, (Understated(*["0.1 0.2 0.3"] * 9),), {}),
    ("write-atoms-understated", fl.write_atoms_rs, (SYMS, 2, *COLS, Understated(*b"sfibf")), {}),
]

# Injection points walked by each case: {(function, case): count}.
OWN_POINTS: dict[tuple[str, str], int] = {}
INTERPRETER_POINTS: dict[tuple[str, str], int] = {}
FIRST_CALL_POINTS: dict[str, int] = {}


def outcome(function, args, kwargs):
    try:
        return function(*args, **kwargs), None
    except BaseException as error:
        return None, error


def same(want, got) -> bool:
    """Equal results: the same types, array dtypes, shapes, layouts and bytes."""
    if isinstance(want, np.ndarray):
        return (type(got) is np.ndarray and got.dtype == want.dtype and got.shape == want.shape
                and got.flags.c_contiguous and got.flags.writeable and got.tobytes() == want.tobytes())
    if isinstance(want, (tuple, list)):
        return type(got) is type(want) and len(got) == len(want) and all(map(same, want, got))
    if isinstance(want, dict):
        return type(got) is dict and list(got) == list(want) and all(same(want[k], got[k]) for k in want)
    return type(got) is type(want) and got == want


def kind(error: BaseException | None) -> tuple[str, str] | None:
    """The exception's class by name: each fresh copy of a module (see
    walk_first_calls) makes an internal-error class of its own."""
    return None if error is None else (type(error).__module__, type(error).__qualname__)


@functools.cache
def formatting_drops_memory_errors() -> bool:
    """True on interpreters (CPython 3.10, early 3.11 releases) whose
    PyErr_Format, when the message cannot be made, raises the exception without
    a message in place of the MemoryError."""
    if _testcapi is None or not hasattr(_testcapi, "set_nomemory"):
        return False
    for k in range(1, 30):
        _testcapi.set_nomemory(k - 1, k)
        try:
            float(None)
        except BaseException as error:
            caught = error
        finally:
            _testcapi.remove_mem_hooks()
        if type(caught) is TypeError and str(caught) == "":
            return True
    return False


def check(case, expected, got, touched, where):
    """`got` is the unhindered outcome `expected`, or MemoryError when the
    failure fell inside the call (or, where the interpreter's formatting drops
    it, the expected exception with the formatted part of its text missing)."""
    want_result, want_error = expected
    result, error = got
    if touched and type(error) is MemoryError:
        return
    if (touched and want_error is not None and formatting_drops_memory_errors() and kind(error) == kind(want_error)
            and str(want_error).startswith(str(error))):
        return
    if want_error is None:
        assert error is None and same(want_result, result), (case, where, result, error)
    else:
        assert result is None and kind(error) == kind(want_error) and str(error) == str(want_error), (
            case, where, error, want_error)


def with_interpreter_allocation_failing(k, watch, function, *args, **kwargs):
    """Calls `function` with the k-th allocation of the interpreter's failing;
    returns the outcome and whether the failure fell inside the call."""
    _testcapi.set_nomemory(k - 1, k)
    watch(True)
    try:
        result, error = function(*args, **kwargs), None
    except BaseException as caught:
        result, error = None, caught
    refused = watch(False)
    _testcapi.remove_mem_hooks()
    return (result, error), refused > 0


@pytest.mark.parametrize(("case", "function", "args", "kwargs"), CASES + OWN_ONLY_CASES,
                         ids=[c[0] for c in CASES + OWN_ONLY_CASES])
def test_own_allocation_failures(case, function, args, kwargs):
    module = sys.modules[function.__module__]
    expected = outcome(function, args, kwargs)
    assert not isinstance(expected[1], (MemoryError, SystemError)), expected
    for persistent in (False, True):
        k = 0
        while True:
            k += 1
            module._fail_allocations(k - 1, 2**64 - 1 if persistent else 1)
            got = outcome(function, args, kwargs)
            made = module._fail_allocations(0, 0)
            check(case, expected, got, made >= k, f"own allocation {k} (persistent: {persistent})")
            if made < k:
                break
    OWN_POINTS[function.__name__, case] = k - 1


@pytest.mark.skipif(_testcapi is None or not hasattr(_testcapi, "set_nomemory"), reason="needs _testcapi.set_nomemory")
@pytest.mark.parametrize(("case", "function", "args", "kwargs"), CASES, ids=[c[0] for c in CASES])
def test_interpreter_allocation_failures(case, function, args, kwargs):
    watch = sys.modules[function.__module__]._watch_python_allocations
    expected = outcome(function, args, kwargs)
    k = 0
    while True:
        k += 1
        got, touched = with_interpreter_allocation_failing(k, watch, function, *args, **kwargs)
        check(case, expected, got, touched, f"interpreter allocation {k}")
        if not touched:
            break
    INTERPRETER_POINTS[function.__name__, case] = k - 1


# First calls, each on a module whose one-time state is unmade: (id, module,
# function, arguments). The first array argument or result binds the NumPy C
# API, the first result array makes the output buffer type, the first internal
# error its class.
FIRST_CALLS = [
    ("pairscan-result", "velkor._pairscan", "primitive_neighbor_list_rs", ([True] * 3, CELL, POS, 2.6)),
    ("pairscan-internal-error", "velkor._pairscan", "primitive_neighbor_list_rs", ([True] * 3, np.eye(2), POS, 1.0)),
    ("coordblocks-result", "velkor._coordblocks", "parse_xdatcar_coords_rs", (["0.1 0.2 0.3"],)),
    ("framelines-result", "velkor._framelines", "read_atom_lines_rs", (["H 1.0 2 T x"], b"sfibs")),
    ("framelines-internal-error", "velkor._framelines", "write_atoms_rs", (SYMS, 2, *COLS, b"sfff")),
]
MODULES = [f"velkor.{module}" for module in support.MODULES]


# The installed shared objects (loading a copy puts it in sys.modules in place
# of the installed module).
SHARED_OBJECTS = {module: sys.modules[module].__file__ for module in MODULES}


def copy_of(module_name: str, directory: str) -> str:
    """A copy of the module's shared object, which loads as a module of its own."""
    source = SHARED_OBJECTS[module_name]
    target = os.path.join(tempfile.mkdtemp(dir=directory), os.path.basename(source))
    shutil.copyfile(source, target)
    return target


def load(module_name: str, path: str):
    module_spec = importlib.util.spec_from_file_location(module_name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def fresh_copy(module_name: str, directory: str):
    """A new instance of the module, whose one-time state is made anew."""
    return load(module_name, copy_of(module_name, directory))


def walk_first_calls() -> dict:
    """Run in a child process: each first call with its k-th interpreter
    allocation failing, k = 1, 2, ...; returns the points walked and the
    outcomes that were neither the unhindered one nor MemoryError."""
    report = {}
    with tempfile.TemporaryDirectory() as directory:
        for case, module_name, name, args in FIRST_CALLS:
            expected = outcome(getattr(fresh_copy(module_name, directory), name), args, {})
            problems = []
            k = 0
            while True:
                k += 1
                module = fresh_copy(module_name, directory)
                got, touched = with_interpreter_allocation_failing(k, module._watch_python_allocations,
                                                                   getattr(module, name), *args)
                try:
                    check(case, expected, got, touched, f"interpreter allocation {k}")
                except AssertionError:
                    problems.append(f"{k}: {got[1]!r} (caused by {getattr(got[1], '__cause__', None)!r})")
                if not touched:
                    break
            report[case] = {"points": k - 1, "problems": problems}
        for module_name in MODULES:
            report[f"{module_name}-import"] = walk_import(module_name, directory)
    return report


def walk_import(module_name: str, directory: str) -> dict:
    """The module's initialisation with its k-th interpreter allocation failing:
    it gives a module with all its functions or MemoryError, after which a new
    import of the same file succeeds (nothing half made stays cached)."""
    watch = sys.modules[module_name]._watch_python_allocations  # any copy's watch will do
    names = sys.modules[module_name].__all__
    problems = []
    k = 0
    while True:
        k += 1
        # Only the loading of the shared object and its initialisation run with
        # the failure armed: the import system's Python code around them trips
        # assertions of debug interpreters when its own allocations fail.
        module_spec = importlib.util.spec_from_file_location(module_name, copy_of(module_name, directory))
        (module, error), touched = with_interpreter_allocation_failing(k, watch, _imp.create_dynamic, module_spec)
        if error is not None and not (touched and type(error) is MemoryError):
            problems.append(f"{k}: {error!r}")
        if error is not None:
            module = _imp.create_dynamic(module_spec)
        if module.__all__ != names or not all(callable(getattr(module, name)) for name in names):
            problems.append(f"{k}: incomplete module {module.__all__}")
        if not touched:
            break
    return {"points": k - 1, "problems": problems}


@functools.cache
def first_call_report() -> dict:
    """The child's report, made once per session: the reference-leak plugin
    repeats the test, and the child has nothing to measure."""
    code = ("import json, sys; sys.path.insert(0, sys.argv[1]); import test_allocation_failures as t; "
            "print(json.dumps(t.walk_first_calls()))")
    child = subprocess.run([sys.executable, "-c", code, str(pathlib.Path(__file__).parent)], capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stdout.splitlines()[-1])


@pytest.mark.skipif(_testcapi is None or not hasattr(_testcapi, "set_nomemory"), reason="needs _testcapi.set_nomemory")
@pytest.mark.parametrize("case", [c[0] for c in FIRST_CALLS] + [f"{m}-import" for m in MODULES])
def test_first_call_allocation_failures(case):
    report = first_call_report()[case]
    assert report["problems"] == []
    FIRST_CALL_POINTS[case] = report["points"]


def test_report_injection_points():
    """Writes the table of injection points (after the walks above)."""
    target = os.environ.get("VELKOR_ALLOCATION_REPORT")
    if not target or not OWN_POINTS:
        pytest.skip("no report asked for (VELKOR_ALLOCATION_REPORT)")
    rows = ["| function | cases | own allocations | interpreter and NumPy allocations | first call, one-time state |",
            "|---|---:|---:|---:|---:|"]
    for name in dict.fromkeys(f.__name__ for _, f, _, _ in CASES):
        cases = [c for c, f, _, _ in CASES + OWN_ONLY_CASES if f.__name__ == name]
        own = sum(OWN_POINTS.get((name, c), 0) for c in cases)
        interpreter = sum(INTERPRETER_POINTS.get((name, c), 0) for c in cases)
        first = sum(FIRST_CALL_POINTS.get(c, 0) for c, _, f, _ in FIRST_CALLS if f == name)
        rows.append(f"| `{name}` | {len(cases)} | {own} | {interpreter} | {first or ''} |")
    for module in MODULES:
        rows.append(f"| `{module}` initialisation | 1 | | | {FIRST_CALL_POINTS.get(f'{module}-import', '')} |")
    with open(target, "w") as out:
        out.write("\n".join(rows) + "\n")
