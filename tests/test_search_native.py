"""The native differential check of the neighbour search at every kernel level.

The search's kernels are compiled for every instruction set (SSE2 to AVX-512
on x86-64, NEON and SVE on aarch64, and a portable one) and the processor's
best is chosen at run time, so the Python tests only ever see one of them. The
native harness (cell_list_check, a target of the native test project
tests/native) runs its edge cases and random differential tests at each level
this processor has. It is built once per key of its sources, compiler and
dependencies and kept in the user's cache directory (tests/native_checks.py),
so that later runs (other interpreters, sanitizer and leak runs) reuse it.
"""

from __future__ import annotations

import subprocess

import pytest

import native_checks


@pytest.mark.child_processes
def test_native_check_at_every_kernel_level():
    exe = native_checks.build_or_skip("cell_list_check")
    run = subprocess.run([str(exe), "test", "600"], capture_output=True, text=True, env=native_checks.ENV)
    assert run.returncode == 0, run.stdout
    levels = [line.split(":")[0] for line in run.stdout.splitlines() if line.endswith(": ok")]
    assert levels, run.stdout
    print("kernel levels checked:", ", ".join(levels), "|", native_checks.dependencies(exe))
