"""The bare standard conversions as a yardstick for the text benchmarks.

Builds benchmarks/native/bench_textrules.cpp (the target bench_textrules of
the native test project tests/native, with the text rules it times against
and the package's compiler settings; kept in the cache of
tests/native_checks.py), and reports, for given float64
values and a precision, the nanoseconds per value of std::to_chars(fixed, P)
alone, of velkor's write_fixed, of std::from_chars alone and of next_float
(medians of several passes, thread CPU time by default); and, for the lines
a reader is given, std::from_chars alone on their tokens (the reading
yardstick). Without CMake or a compiler every figure is None.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import native_checks  # noqa: E402  (tests/native_checks.py)


class NativeBaseline:
    def __init__(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="velkor-bench-"))
        self.exe: Path | None = None
        self.error = ""
        try:
            self.exe = native_checks.build("bench_textrules")
        except (native_checks.Unavailable, RuntimeError) as error:
            self.error = str(error)[-2000:]

    def measure(self, values, precision: int, clock: str = "cpu") -> dict | None:
        """ns per value: to_chars, write_fixed, from_chars, next_float."""
        if self.exe is None:
            return None
        data = self.dir / "values.bin"
        np.ascontiguousarray(values, dtype=np.float64).ravel().tofile(data)
        out = subprocess.run([str(self.exe), str(data), str(precision), clock],
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    def read_yardstick(self, lines, layout: str, clock: str = "cpu") -> float | None:
        """ns per converted token of std::from_chars alone on the tokens of
        `lines` (one letter of `layout` per token of a line: "f" real, "i"
        integer, anything else not converted), out of one block of text."""
        if self.exe is None:
            return None
        data = self.dir / "lines.txt"
        data.write_bytes("".join(line if line.endswith("\n") else line + "\n" for line in lines).encode())
        out = subprocess.run([str(self.exe), "tokens", str(data), layout, clock],
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)["from_chars"]

    def close(self) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)
