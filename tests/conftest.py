from __future__ import annotations

import pathlib

import pytest

from support import DATA


@pytest.fixture
def data_dir() -> pathlib.Path:
    """Real POSCAR, XDATCAR, XYZ and extended-XYZ files (see data/real/SOURCES.md)."""
    return DATA
