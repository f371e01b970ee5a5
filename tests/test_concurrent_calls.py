"""Calls that run at the same time. Without the interpreter lock (a free-threaded
build) the threads below really run together, on the same inputs: these tests
fail there if the frame's one-time state, list arguments or result building
race; under ThreadSanitizer (.ci/free-threaded) they show every unsynchronised
access. With the lock they run too, and check the same outcomes one call at a
time."""

from __future__ import annotations

import os
import subprocess
import sys
import sysconfig
import textwrap
import threading

import numpy as np
import pytest
from every_call import CALLS, INPUTS, outcome, run_threads

from velkor import _coordblocks as cb
from velkor import _framelines as fl

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 4


def test_every_function_called_at_once_gives_the_serial_outcome(capfd):
    # All threads make the same call at the same moment, released by a
    # barrier, for every call of the table, three times over: the same
    # arrays, lists and scalars are read by four calls at once.
    before = [a.tobytes() for a in INPUTS]
    expected = [outcome(fn, args, kwargs) for fn, args, kwargs in CALLS]
    step = threading.Barrier(THREADS)
    got = [[] for _ in range(THREADS)]

    def caller(k):
        for _ in range(3):
            for fn, args, kwargs in CALLS:
                step.wait()
                got[k].append(outcome(fn, args, kwargs))

    run_threads(THREADS, caller)
    for per_thread in got:
        assert per_thread == expected * 3
    assert [a.tobytes() for a in INPUTS] == before
    capfd.readouterr()  # the internal-error diagnostics


# ---------------------------------------------------------------------------
# A list changed by another thread during the calls that read it
# ---------------------------------------------------------------------------

SHORTEST, LONGEST = 8, 160
READS = 1000  # calls per reading thread
BAD_ROW = 3


def spelling(k, variant):
    """Line k of a block, in one of three spellings that read the same; the
    third is not ASCII (an ignored last token), so that its UTF-8 text is made
    when it is read. Each call makes a new str object."""
    return (f"{k} 0.5 0.25", f"{k}.0 0.50 0.250", f"{k} 0.5 0.25 \u00e9")[variant]


def rows(x, n):
    """Whether the (n, 3) array x holds the rows k, 0.5, 0.25 for k < n."""
    return x.shape == (n, 3) and (x[:, 0] == np.arange(n)).all() and (x[:, 1:] == [0.5, 0.25]).all()


# Each reader of line lists: the call, the atom line it reads for a block line,
# and the number of lines a result shows to have been read.
READERS = {
    "parse_xdatcar_coords_rs": (cb.parse_xdatcar_coords_rs, lambda text: text, len),
    "parse_xyz_block_rs": (cb.parse_xyz_block_rs, lambda text: "h " + text, lambda r: len(r[0])),
    "parse_poscar_positions_rs": (lambda lines: cb.parse_poscar_positions_rs(lines, False), lambda text: text,
                                  lambda r: len(r[0])),
    "read_atom_lines_rs": (lambda lines: fl.read_atom_lines_rs(lines, b"sf"), lambda text: "H " + text,
                           lambda r: len(r["floats"])),
}


def reads_lines(name, result, n):
    """Whether `result` of reader `name` is lines 0..n-1 read."""
    if name == "parse_xdatcar_coords_rs":
        return rows(result, n)
    if name == "parse_xyz_block_rs":
        return result[0] == ["H"] * n and rows(result[1], n)
    if name == "parse_poscar_positions_rs":
        return result[1] is None and rows(result[0], n)
    return result["strs"] == [["H"] * n] and (result["floats"][:, 0] == np.arange(n)).all()


def test_lists_changed_by_another_thread_while_calls_read_them():
    # One thread keeps changing the lists of lines (appending, popping and
    # replacing lines, which frees the str objects they drop, and putting a
    # bad line or a non-str at one row for a moment) while three threads pass
    # them to the readers. Every state a list passes through reads as lines
    # 0..n-1, so each call must return exactly that for some n, or fail with
    # the error of the bad row; no call may crash or keep a reference.
    lines = {name: [line(spelling(k, 0)) for k in range(SHORTEST)] for name, (_, line, _) in READERS.items()}
    failures = {}
    for name, (call, line, _) in READERS.items():
        for bad in (line("x 2 3"), None):
            sample = [line(spelling(k, 0)) for k in range(SHORTEST)]
            sample[BAD_ROW] = bad
            failures.setdefault(name, []).append(outcome(call, (sample,), {}))
    assert all(f[0] == "raised" for per_reader in failures.values() for f in per_reader)
    # Objects the changer puts into the lists now and then: a reference that
    # a call kept would show in their counts at the end.
    markers = {name: [line(f"{BAD_ROW} 0.5 0.25   "), line(f"{BAD_ROW} 0.5 0.25 \u00e9\u00e9")]
               for name, (_, line, _) in READERS.items()}
    marker_counts = {name: [sys.getrefcount(m) for m in pair] for name, pair in markers.items()}
    list_counts = {name: sys.getrefcount(lst) for name, lst in lines.items()}
    finished = []
    calls = []

    def changer():
        rng = np.random.default_rng(3)
        while len(finished) < THREADS - 1:
            for name, lst in lines.items():
                line = READERS[name][1]
                action = rng.random()
                n = len(lst)
                if action < 0.3:
                    if n < LONGEST:
                        lst.append(line(spelling(n, rng.integers(3))))
                elif action < 0.5:
                    if n > SHORTEST:
                        lst.pop()
                elif action < 0.8:
                    k = int(rng.integers(n))
                    lst[k] = line(spelling(k, rng.integers(3)))
                elif action < 0.85:
                    lst[BAD_ROW] = line("x 2 3") if rng.integers(2) else None
                    lst[BAD_ROW] = line(spelling(BAD_ROW, 0))
                elif action < 0.9:
                    lst[BAD_ROW] = markers[name][rng.integers(2)]
                    lst[BAD_ROW] = line(spelling(BAD_ROW, 2))
                else:
                    lst.extend(line(spelling(k, 1)) for k in range(n, min(n + 40, LONGEST)))
                    del lst[SHORTEST + int(rng.integers(n)) :]

    def reader(k):
        try:
            for r in range(READS):
                name = list(READERS)[(k + r) % len(READERS)]
                call, _, count = READERS[name]
                try:
                    result = call(lines[name])
                except (ValueError, TypeError) as error:
                    got = ("raised", type(error).__module__, type(error).__qualname__, str(error))
                    assert got in failures[name], (name, got)
                else:
                    n = count(result)
                    assert SHORTEST <= n <= LONGEST and reads_lines(name, result, n), (name, n)
                calls.append(name)
        finally:
            finished.append(k)

    def role(k):
        changer() if k == THREADS - 1 else reader(k)

    run_threads(THREADS, role)
    assert len(calls) == READS * (THREADS - 1)
    for name, lst in lines.items():
        lst.clear()
        assert sys.getrefcount(lst) == list_counts[name], name
    assert {name: [sys.getrefcount(m) for m in pair] for name, pair in markers.items()} == marker_counts


# ---------------------------------------------------------------------------
# First calls and imports
# ---------------------------------------------------------------------------

# In a fresh process, four threads make their first calls into just-imported
# modules at the same moment: the NumPy API table, the output buffer owner type
# and the internal-error class are each made by whichever call needs it first,
# with the others racing it. Each thread's outcomes must equal those of the
# same calls made again afterwards on one thread.
FIRST_CALLS = """
import sys, threading
sys.path.insert(0, {tests!r})
from velkor import _coordblocks, _framelines, _pairscan
from every_call import CALLS, outcome

start = threading.Barrier(4)
got = [None] * 4

def first_calls(k):
    start.wait()
    got[k] = [outcome(fn, args, kwargs) for fn, args, kwargs in CALLS]

threads = [threading.Thread(target=first_calls, args=(k,)) for k in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
expected = [outcome(fn, args, kwargs) for fn, args, kwargs in CALLS]
assert all(g == expected for g in got), "outcomes differ"
assert "InternalError" in {{e[2] for e in expected if e[0] == "raised"}}
print("same outcomes")
"""


@pytest.mark.child_processes
def test_first_calls_from_several_threads_at_once():
    tests = os.path.dirname(os.path.abspath(__file__))
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", FIRST_CALLS.format(tests=tests)], capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert proc.stdout.strip() == "same outcomes"


@pytest.mark.child_processes
@pytest.mark.skipif(not FREE_THREADED, reason="the interpreter lock exists only to be kept off on free-threaded builds")
def test_importing_the_modules_keeps_the_interpreter_lock_off():
    # The modules declare that they run safely without the lock; an
    # undeclared module turns it on for the whole process at import, with a
    # RuntimeWarning.
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    code = textwrap.dedent("""
        import sys, warnings
        warnings.simplefilter("error")
        from velkor import _coordblocks, _framelines, _pairscan
        print(sys._is_gil_enabled())
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "False"
