"""The native differential check of the neighbour search at every kernel level.

The search's kernels are compiled for every instruction set (SSE2 to AVX-512
on x86-64, NEON and SVE on aarch64, and a portable one) and the processor's
best is chosen at run time, so the Python tests only ever see one of them. The
native harness (pairscan/tests_native) runs its edge cases and random
differential tests at each level this processor has. It is built with CMake
once per version of its sources and kept in the user's cache directory, so
that later runs (other interpreters, sanitizer and leak runs) reuse it.
"""

from __future__ import annotations

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ["CMakeLists.txt", "cmake", "core", "pairscan"]


# The harness is a plain native program: a sanitizer runtime preloaded into the
# interpreter under test (.ci/sanitizers) is not passed on to it or to CMake.
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def cache_dir() -> pathlib.Path:
    if sys.platform == "win32":
        base = pathlib.Path(os.environ.get("LOCALAPPDATA", pathlib.Path.home()))
    elif sys.platform == "darwin":
        base = pathlib.Path.home() / "Library" / "Caches"
    else:
        base = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache")
    return base / "velkor"


def sources_key(cmake: str) -> str:
    """A hash of every source the harness is built from, and of the tools."""
    digest = hashlib.sha256()
    for name in SOURCES:
        path = ROOT / name
        files = sorted(p for p in path.rglob("*") if p.is_file()) if path.is_dir() else [path]
        for f in files:
            digest.update(str(f.relative_to(ROOT)).encode() + b"\0" + f.read_bytes())
    version = subprocess.run([cmake, "--version"], capture_output=True, text=True, env=ENV).stdout
    digest.update((version + os.environ.get("CXX", "")).encode())
    return digest.hexdigest()[:16]


def build_harness(cmake: str) -> pathlib.Path:
    """The harness executable, built unless the cache already holds it."""
    target = cache_dir() / f"search-check-{sources_key(cmake)}"
    exe = target / ("cell_list_check.exe" if sys.platform == "win32" else "cell_list_check")
    if exe.exists():
        return exe
    target.parent.mkdir(parents=True, exist_ok=True)
    build = pathlib.Path(tempfile.mkdtemp(prefix="search-check-", dir=target.parent))
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    for command in (
        [cmake, "-S", str(ROOT / "pairscan" / "tests_native"), "-B", str(build), *generator,
         "-DCMAKE_BUILD_TYPE=Release", f"-DFETCHCONTENT_BASE_DIR={cache_dir() / 'deps'}"],
        [cmake, "--build", str(build), "--config", "Release", "--parallel", "2", "--target", "cell_list_check"],
    ):
        run = subprocess.run(command, capture_output=True, text=True, env=ENV)
        assert run.returncode == 0, run.stdout + run.stderr
    built = next(p for p in build.rglob(exe.name) if p.is_file())
    try:
        os.replace(built.parent, target)  # another run may have won the race: keep its build
    except OSError:
        pass
    shutil.rmtree(build, ignore_errors=True)
    return exe


def test_native_check_at_every_kernel_level():
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake not found (pip install cmake)")
    exe = build_harness(cmake)
    run = subprocess.run([str(exe), "test", "600"], capture_output=True, text=True, env=ENV)
    assert run.returncode == 0, run.stdout
    levels = [line.split(":")[0] for line in run.stdout.splitlines() if line.endswith(": ok")]
    assert levels, run.stdout
    print("kernel levels checked:", ", ".join(levels))
