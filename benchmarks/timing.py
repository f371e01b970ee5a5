"""Timing shared by the text benchmarks."""

from __future__ import annotations

import gc
import statistics


def median_time(fn, clock, repeats: int) -> float:
    """Median time per call of fn() on `clock`, over batches of calls.

    A batch lasts at least 5 ms, so that short calls are timed warm and the
    clock's own cost does not count. The garbage collector is off while a
    batch runs.
    """
    fn()
    per_batch = 1
    while True:
        t0 = clock()
        for _ in range(per_batch):
            fn()
        elapsed = clock() - t0
        if elapsed >= 0.005 or per_batch >= 1 << 20:
            break
        per_batch *= 4
    times = []
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            t0 = clock()
            for _ in range(per_batch):
                fn()
            times.append((clock() - t0) / per_batch)
        finally:
            gc.enable()
    return statistics.median(times)
