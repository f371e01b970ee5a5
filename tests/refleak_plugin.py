"""Reference-leak check for the test suite, on a debug interpreter.

Not part of the ordinary run: .ci/refleaks loads it on purpose with

    PYTHONPATH=tests python3.11-dbg -m pytest -p refleak_plugin

Before its ordinary run, the body of every test runs a few more times in the
same process: warm-up runs (which fill caches, intern strings and bind the
NumPy API), then measured runs, each between two counts of
sys.gettotalrefcount() taken after a full garbage collection. A test whose
total grows on every measured run is reported as leaking: a call that forgets
one reference on some path leaves one more object alive each time it runs,
while one-off growth (a cache, a lazily created class) stops after the
warm-ups.

Options: --refleak-runs WARMUP:MEASURED (default 2:3, before the ordinary
run, which is not measured: pytest's own bookkeeping surrounds it); a test whose first run takes longer than
--refleak-budget seconds (default 4) gets one warm-up and two measured runs,
so that the slow brute-force tests keep the run short. A test marked
child_processes (its checks run in child processes or a compiler) runs once:
nothing of this process is there to count.
"""

from __future__ import annotations

import array
import gc
import sys
import time

import pytest


def pytest_addoption(parser):
    group = parser.getgroup("refleak", "reference-leak check (debug interpreter)")
    group.addoption("--refleak-runs", default="2:3", metavar="WARMUP:MEASURED",
                    help="warm-up and measured runs of each test (default 2:3)")
    group.addoption("--refleak-budget", type=float, default=4.0, metavar="SECONDS",
                    help="tests slower than this get 1 warm-up and 2 measured runs (default 4)")


def pytest_configure(config):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("refleak_plugin needs a debug build of CPython (sys.gettotalrefcount)")
    warmup, _, measured = config.getoption("--refleak-runs").partition(":")
    config._refleak = {"warmup": int(warmup), "measured": int(measured),
                       "budget": config.getoption("--refleak-budget"), "checked": 0, "once": 0,
                       "leaking": []}


_descriptors: list = []


def _builtin_descriptors() -> list:
    """NumPy's descriptor singletons of the built-in types. NumPy (2.2 to 2.4 at
    least, release and debug builds alike) keeps one reference to the float64
    descriptor on every np.zeros, np.empty or np.ones without a dtype: an
    unbounded count on an object that never dies, outside this project. The
    references these singletons gain are taken out of each measurement; that
    this project's own code returns every descriptor reference it takes is
    checked directly by tests/test_hostile_inputs.py."""
    if not _descriptors and "numpy" in sys.modules:
        np = sys.modules["numpy"]
        _descriptors.extend({id(d): d for d in (np.dtype(c) for c in np.typecodes["All"])}.values())
    return _descriptors


def _total_after_collection() -> int:
    gc.collect()
    return sys.gettotalrefcount() - sum(sys.getrefcount(d) for d in _builtin_descriptors())


def _repeatable_body(item):
    """What one repetition runs: the test itself, or for a property-based test
    the examples its first run drew, replayed through the undecorated test
    function. The search engine keeps growing state of its own on every run
    (about 150 references per run even for a test that calls nothing), which
    would hide or fake a leak; the replay leaves only the test body."""
    hypothesis = getattr(getattr(item, "obj", None), "hypothesis", None)
    inner = getattr(hypothesis, "inner_test", None)
    if inner is None:
        item.runtest()
        return item.runtest
    examples = []

    def recording(*args, **kwargs):
        examples.append((args, kwargs))
        return inner(*args, **kwargs)

    hypothesis.inner_test = recording
    try:
        item.runtest()
    finally:
        hypothesis.inner_test = inner
    if not examples:
        return item.runtest

    def replay():
        for args, kwargs in examples:
            try:
                inner(*args, **kwargs)
            except BaseException as error:  # rejected examples (assume) end like this
                if type(error).__module__.startswith("hypothesis"):
                    continue
                raise

    return replay


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    state = item.config._refleak
    if item.get_closest_marker("child_processes"):
        state["once"] += 1
        return (yield)
    warmup, measured = state["warmup"], state["measured"]
    started = time.perf_counter()
    body = _repeatable_body(item)
    if time.perf_counter() - started > state["budget"]:
        warmup, measured = 1, 2
    for _ in range(warmup - 1):
        body()
    # Consecutive measured runs share their counts: the total after one run is
    # the total before the next. The counts go into a preallocated machine
    # array: a list would keep one more int object alive per run.
    totals = array.array("q", bytes(8 * (measured + 1)))
    totals[0] = _total_after_collection()
    for k in range(measured):
        body()
        totals[k + 1] = _total_after_collection()
    deltas = [totals[k + 1] - totals[k] for k in range(measured)]
    result = yield  # the ordinary run, reported as usual
    state["checked"] += 1
    if deltas and all(d > 0 for d in deltas):
        state["leaking"].append(item.nodeid)
        raise AssertionError(
            f"reference leak: the total reference count grew on every measured run {deltas} "
            f"(after {warmup} warm-up runs)")
    return result


def pytest_terminal_summary(terminalreporter, config):
    state = getattr(config, "_refleak", None)
    if state is None:
        return
    terminalreporter.write_sep("=", "reference-leak check")
    terminalreporter.write_line(
        f"tests checked: {state['checked']}, leaking: {len(state['leaking'])} "
        f"(runs per test: {state['warmup']} warm-up + {state['measured']} measured + the ordinary one; "
        f"1 + 2 + 1 for tests slower than {state['budget']:g} s); run once, in child processes: {state['once']}")
    for nodeid in state["leaking"]:
        terminalreporter.write_line(f"LEAK {nodeid}")
