"""Calls share no state: four threads walk every function over the same input
objects, their calls interleaved (with the interpreter lock, one at a time and
switched as often as the interpreter can; without it, also at the same time).
Every result and every failure equals the one computed on a single thread
beforehand, result arrays never share memory, and the shared inputs are never
written. (Calls that really run at once, on a list another thread changes, are
the subject of test_concurrent_calls.py.)"""

from __future__ import annotations

import sys
import threading

import pytest
from every_call import CALLS, INPUTS, outcome, run_threads

THREADS = 4
ROUNDS = 25


@pytest.fixture
def fast_switching():
    """Let the interpreter switch threads as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_interleaved_calls_share_no_state(fast_switching, capfd):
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

    run_threads(THREADS, worker)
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
