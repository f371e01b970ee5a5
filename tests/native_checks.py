"""Builds the native checks (the CMake project tests/native) and keeps them.

Each configuration of the project has its own build tree in the user's cache
directory (velkor/native-checks/<key>), keyed by the sources it is built from
(the package's libraries, the shipped third-party copies, the checks
themselves), the compiler (its resolved path, size, date and version text),
CMake and the generator, and the configuration asked for. Every use
configures the tree again, which finds the dependencies again (tests/native
writes which Highway and fast_float it uses, installed or shipped, with the
SHA-256 of an installed package's files): when they differ from those of the
last build, the targets are rebuilt from scratch; otherwise the build only
brings the target up to date (nothing to do, in the usual case). Trees unused
for a month, and all but the most recently used ones, are removed.

Where a check cannot be built at all (no CMake, no C++ compiler), `build`
raises Unavailable with the reason: the tests skip with it, or fail when
VELKOR_REQUIRE_NATIVE_CHECKS=1 (as CI sets it).

    python tests/native_checks.py cell_list_check    # builds it, prints its path
"""

from __future__ import annotations

import contextlib
import functools
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import time

try:
    import fcntl
except ImportError:
    fcntl = None
try:
    import msvcrt
except ImportError:
    msvcrt = None

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECT = ROOT / "tests" / "native"
# Everything the project compiles, by directory; only build files and C++
# sources count.
SOURCES = ["cmake", "core", "textrules", "coordblocks", "framelines", "pairscan", "third_party", "tests/native",
           "benchmarks/native", "fuzz"]
SOURCE_SUFFIXES = {".cmake", ".c", ".cc", ".cpp", ".h", ".hpp", ".inc"}
KEEP_DAYS = 30
KEEP_ENTRIES = 8

# The checks are plain native programs: a sanitizer runtime preloaded into the
# interpreter under test (.ci/sanitizers) is not passed on to them or to CMake.
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


class Unavailable(Exception):
    """The native checks cannot be built here (the message says why)."""


def required() -> bool:
    return os.environ.get("VELKOR_REQUIRE_NATIVE_CHECKS", "") not in ("", "0")


def cache_root() -> pathlib.Path:
    if sys.platform == "win32":
        base = pathlib.Path(os.environ.get("LOCALAPPDATA", pathlib.Path.home()))
    elif sys.platform == "darwin":
        base = pathlib.Path.home() / "Library" / "Caches"
    else:
        base = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache")
    return base / "velkor" / "native-checks"


def find_cmake() -> str:
    cmake = shutil.which("cmake")
    if cmake is None:
        raise Unavailable("CMake not found (pip install cmake)")
    return cmake


def find_compiler() -> pathlib.Path:
    """The C++ compiler CMake is given: $CXX, else the first one on PATH."""
    names = [os.environ["CXX"]] if os.environ.get("CXX") else ["c++", "g++", "clang++", "cl"]
    for name in names:
        found = shutil.which(name)
        if found:
            return pathlib.Path(found).resolve()
    raise Unavailable(f"no C++ compiler found ({'CXX=' + names[0] if os.environ.get('CXX') else ', '.join(names)})")


def tool_identity(path: pathlib.Path, version_args: list[str]) -> bytes:
    """A tool as the key sees it: where it is, its size and date, what it says it is."""
    stat = path.stat()
    run = subprocess.run([str(path), *version_args], capture_output=True, text=True, env=ENV)
    return f"{path}\0{stat.st_size}\0{stat.st_mtime_ns}\0{run.stdout}{run.stderr}".encode()


@functools.cache
def sources_digest() -> bytes:
    digest = hashlib.sha256()
    for name in SOURCES:
        for f in sorted((ROOT / name).rglob("*")):
            if f.is_file() and (f.suffix in SOURCE_SUFFIXES or f.name == "CMakeLists.txt"):
                digest.update(f.relative_to(ROOT).as_posix().encode() + b"\0" + f.read_bytes() + b"\0")
    return digest.digest()


def run(command: list[str], what: str) -> None:
    result = subprocess.run(command, capture_output=True, text=True, env=ENV)
    if result.returncode != 0:
        raise RuntimeError(f"{what} failed ({' '.join(command)}):\n{result.stdout[-6000:]}{result.stderr[-6000:]}")


@contextlib.contextmanager
def locked(path: pathlib.Path):
    """Holds an exclusive lock on the file `path` (created if need be): one
    process at a time configures and builds an entry."""
    with open(path, "a+b") as handle:
        if fcntl is not None:
            fcntl.flock(handle, fcntl.LOCK_EX)
        elif msvcrt is not None:
            handle.seek(0)
            while True:
                try:
                    msvcrt.locking(handle.fileno(), msvcrt.LK_LOCK, 1)
                    break
                except OSError:  # LK_LOCK gives up after ten seconds
                    continue
        yield


@functools.cache
def build(target: str, *options: str) -> pathlib.Path:
    """The executable `target` of tests/native, configured with the CMake
    `options` (e.g. "-DVELKOR_FAST_FLOAT=ON") and built unless it is current."""
    cmake = find_cmake()
    compiler = find_compiler()
    ninja = shutil.which("ninja")
    key = hashlib.sha256()
    key.update(sources_digest())
    key.update(tool_identity(compiler, ["--version"] if compiler.stem != "cl" else []))
    key.update(tool_identity(pathlib.Path(cmake).resolve(), ["--version"]))
    if ninja:
        key.update(tool_identity(pathlib.Path(ninja).resolve(), ["--version"]))
    for variable in ("CXXFLAGS", "LDFLAGS", "CMAKE_PREFIX_PATH"):
        key.update(f"{variable}={os.environ.get(variable, '')}\0".encode())
    key.update("\0".join(options).encode() + b"\0")
    root = cache_root()
    root.mkdir(parents=True, exist_ok=True)
    entry = root / key.hexdigest()[:20]
    tree = entry / "tree"
    generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"] if ninja else []
    configure = [cmake, "-S", str(PROJECT), "-B", str(tree), *generator, "-DCMAKE_BUILD_TYPE=Release",
                 f"-DCMAKE_CXX_COMPILER={compiler}", *options]
    with locked(root / f"{entry.name}.lock"):
        # Configured every time: that is what finds the dependencies again.
        try:
            run(configure, "configuring the native checks")
        except RuntimeError:
            if not tree.exists():
                raise
            shutil.rmtree(tree)  # a tree left broken by a run that was killed
            run(configure, "configuring the native checks")
        dependencies = (tree / "dependencies.txt").read_text()
        built_with = entry / "built-with.txt"
        changed = built_with.exists() and built_with.read_text() != dependencies
        run([cmake, "--build", str(tree), "--config", "Release", "--parallel", "2", "--target", target,
             *(["--clean-first"] if changed else [])], f"building {target}")
        built_with.write_text(dependencies)
        os.utime(entry)
    prune(root, keep=entry)
    name = target + (".exe" if sys.platform == "win32" else "")
    return next(p for p in (tree / name, tree / "Release" / name) if p.is_file())


def prune(root: pathlib.Path, keep: pathlib.Path) -> None:
    """Removes the entries unused for KEEP_DAYS days and all but the
    KEEP_ENTRIES most recently used, and the entries of the harness cache this
    one replaces (velkor/search-check-*, velkor/deps) once they are as old."""
    now = time.time()

    def age(path: pathlib.Path) -> float:
        try:
            return now - path.stat().st_mtime
        except OSError:
            return 0.0

    entries = sorted((p for p in root.iterdir() if p.is_dir() and p != keep), key=age)
    stale = [p for rank, p in enumerate(entries, 1) if rank >= KEEP_ENTRIES or age(p) > KEEP_DAYS * 86400]
    stale += [p for p in root.parent.glob("search-check-*") if age(p) > KEEP_DAYS * 86400]
    stale += [p for p in [root.parent / "deps"] if p.is_dir() and age(p) > KEEP_DAYS * 86400]
    for path in stale:
        with locked(root / f"{path.name}.lock"):
            shutil.rmtree(path, ignore_errors=True)
        if path.parent == root:
            (root / f"{path.name}.lock").unlink(missing_ok=True)


def build_or_skip(target: str, *options: str) -> pathlib.Path:
    """build() for a test: where the checks cannot be built, the test is
    skipped with the reason, or fails with it when they are required."""
    import pytest

    try:
        return build(target, *options)
    except Unavailable as reason:
        message = f"the native checks cannot be built: {reason}"
        if required():
            pytest.fail(message + " (VELKOR_REQUIRE_NATIVE_CHECKS is set)")
        pytest.skip(message)


def dependencies(exe: pathlib.Path) -> str:
    """Which Highway and fast_float `exe` was built with."""
    tree = exe.parent if (exe.parent / "dependencies.txt").exists() else exe.parent.parent
    return (tree / "dependencies.txt").read_text().strip()


if __name__ == "__main__":
    for name in sys.argv[1:] or ["textrules_check", "cell_list_check"]:
        print(build(name))
