"""Hostile input, end to end: every function of the three modules fed wrong
types and dtypes, odd shapes, extreme numbers, NaN and infinities, pathological
text and exhausted memory. Each case ends in its documented exception or
result; none may end the process, raise SystemError or leave an exception
set behind a result."""

from __future__ import annotations

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velkor import _coordblocks as cb
from velkor import _framelines as fl
from velkor import _pairscan as ps

NAN = math.nan
INF = math.inf

# Under AddressSanitizer the process reserves terabytes of shadow memory and
# its allocator ends the process on a failed allocation instead of throwing,
# so the memory-exhaustion cases only run in ordinary builds.
with open("/proc/self/maps") if sys.platform.startswith("linux") else open(os.devnull) as _maps:
    SANITIZED = "libasan" in _maps.read()


# ---------------------------------------------------------------------------
# One valid call per function; each case overrides some of its arguments.
# ---------------------------------------------------------------------------

CELL = np.eye(3) * 5.0
POS = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
SYMS = np.array([[72, 0]], np.uint32)  # "H"

VALID = {
    "primitive_neighbor_list_rs": (
        ps.primitive_neighbor_list_rs, dict(pbc=[True] * 3, cell=CELL, positions=POS, cutoff=2.0)),
    "primitive_neighbor_list_radii_rs": (
        ps.primitive_neighbor_list_radii_rs, dict(pbc=[True] * 3, cell=CELL, positions=POS, radii=np.ones(2))),
    "primitive_neighbor_list_dict_rs": (
        ps.primitive_neighbor_list_dict_rs,
        dict(pbc=[True] * 3, cell=CELL, positions=POS, numbers=np.array([1, 1]), zi_keys=[1], zj_keys=[1],
             cutoff_vals=[2.0])),
    "parse_poscar_positions_rs": (cb.parse_poscar_positions_rs, dict(lines=["0 0 0 T F T"], selective=True)),
    "format_poscar_positions_rs": (
        cb.format_poscar_positions_rs, dict(coord=np.zeros((1, 3)), flags=np.zeros((1, 3), bool))),
    "parse_xdatcar_coords_rs": (cb.parse_xdatcar_coords_rs, dict(lines=["0.1 0.2 0.3"])),
    "format_xdatcar_config_rs": (cb.format_xdatcar_config_rs, dict(scaled_positions=np.zeros((1, 3)), index=1)),
    "parse_xyz_block_rs": (cb.parse_xyz_block_rs, dict(lines=["H 0 0 0"])),
    "format_xyz_block_rs": (cb.format_xyz_block_rs, dict(symbols=["H"], positions=np.zeros((1, 3)))),
    "write_atoms_rs": (
        fl.write_atoms_rs,
        dict(sym_codepoints=SYMS, sym_width=2, float_mat=np.zeros((1, 1)), int_mat=np.zeros((1, 1), np.int64),
             bool_mat=np.zeros((1, 1), np.uint8), col_types=b"sfib")),
    "read_atom_lines_rs": (fl.read_atom_lines_rs, dict(lines=["H 1.0 2 T"], col_types=b"sfib")),
}

MODULE_OF = {name: fn.__module__ for name, (fn, _) in VALID.items()}


def call(name, **overrides):
    fn, kwargs = VALID[name]
    return fn(**{**kwargs, **overrides})


# ---------------------------------------------------------------------------
# Expected outcomes
# ---------------------------------------------------------------------------

class Raises:
    """The call raises exactly `kind` (the class itself, not a subclass) with
    exactly `message`, or a message starting with `prefix`."""

    def __init__(self, kind, message=None, prefix=None):
        self.kind, self.message, self.prefix = kind, message, prefix

    def check(self, name, overrides):
        with pytest.raises(BaseException) as info:
            call(name, **overrides)
        error = info.value
        if self.kind == "internal":
            assert type(error).__name__ == "InternalError" and type(error).__module__ == MODULE_OF[name]
            assert not isinstance(error, Exception)
        else:
            assert type(error) is self.kind, repr(error)
        if self.message is not None:
            assert str(error) == self.message
        if self.prefix is not None:
            assert str(error).startswith(self.prefix), str(error)


class Returns:
    """The call returns; `check(result)` holds."""

    def __init__(self, check=lambda result: True):
        self.predicate = check

    def check(self, name, overrides):
        result = call(name, **overrides)
        assert self.predicate(result), result


def wrong_kind(parameter, type_name, label):
    return Raises(TypeError, f"argument '{parameter}': '{type_name}' object cannot be converted to '{label}'")


def no_pairs(result):
    return [a.shape for a in result] == [(0,), (0,), (0,), (0, 3), (0, 3)]


def pair_count(n):
    return lambda result: len(result[0]) == n


def singular(det):
    return Raises(ValueError, f"Cell matrix is singular (det = {det}). Cannot compute scaled positions.")


def is_nan_row(result):
    return np.isnan(result).all() if isinstance(result, np.ndarray) else np.isnan(result[1]).all()


F64_2D, F64_1D, I64_1D = "ndarray[float64, 2-D]", "ndarray[float64, 1-D]", "ndarray[int64, 1-D]"
BOOL_2D, U32_2D, I64_2D, U8_2D = "ndarray[bool, 2-D]", "ndarray[uint32, 2-D]", "ndarray[int64, 2-D]", "ndarray[uint8, 2-D]"

STR_AS_LIST = "a str cannot be taken as a list of items"


class BadLength:
    """A sequence of three whose length cannot be taken."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, k):
        if k > 2:
            raise IndexError(k)
        return True


class BadItem:
    """A sequence of three whose items cannot be fetched."""

    def __len__(self):
        return 3

    def __getitem__(self, k):
        raise KeyError(k)


class FailingIterator:
    """A sequence (not a list or tuple) whose iteration fails midway."""

    def __len__(self):
        return 3

    def __getitem__(self, k):
        if k == 1:
            raise LookupError("item 1 is gone")
        if k > 2:
            raise IndexError(k)
        return "0 0 0" if k == 0 else 1


class LyingLength(list):
    """A list subclass whose length hint is absurd: it only sizes a reservation."""

    def __len__(self):
        return sys.maxsize


class BadIndex:
    def __index__(self):
        raise ZeroDivisionError("bad index")


class BadFloat:
    def __float__(self):
        raise ArithmeticError("bad float")


class bool_:  # noqa: N801 - posing as NumPy's boolean scalar type
    """Looks like a NumPy boolean scalar, but its truth value cannot be taken."""

    def __bool__(self):
        raise ValueError("no truth value")


bool_.__module__ = "numpy"


class RaisingModuleMeta(type):
    @property
    def __module__(cls):
        raise RuntimeError("no module")


class NoModule(metaclass=RaisingModuleMeta):
    """A type whose __module__ cannot be read."""


class Unprintable:
    def __str__(self):
        raise RuntimeError("unprintable")


class FloatWithUnprintableError:
    """Its conversion fails with a TypeError whose text cannot be made."""

    def __float__(self):
        raise TypeError(Unprintable())


HUGE_LINE = "1.5 " * 250_000  # one million characters
LONG_NUMERAL = "0." + "0" * 100_000 + "1e100001"  # 1.0 after a long mantissa and exponent


# Hostile inputs: (function, argument overrides, expected outcome).
CASES = [
    # --- scalar neighbour list ---------------------------------------------
    ("primitive_neighbor_list_rs", dict(pbc=None), wrong_kind("pbc", "NoneType", "Sequence")),
    ("primitive_neighbor_list_rs", dict(pbc="TTT"), wrong_kind("pbc", "str", "bool")),
    ("primitive_neighbor_list_rs", dict(pbc=np.ones(2, bool)), Raises(ValueError, "expected a sequence of length 3 (got 2)")),
    ("primitive_neighbor_list_rs", dict(pbc=np.array([1, 1, 1])), wrong_kind("pbc", "int64", "bool")),
    ("primitive_neighbor_list_rs", dict(pbc=BadLength()), Raises(RuntimeError, "no length")),
    ("primitive_neighbor_list_rs", dict(pbc=BadItem()), Raises(KeyError, "0")),
    ("primitive_neighbor_list_rs", dict(cell=np.array(5.0)), wrong_kind("cell", "ndarray", F64_2D)),
    ("primitive_neighbor_list_rs", dict(cell=np.zeros((3, 3, 3))), wrong_kind("cell", "ndarray", F64_2D)),
    ("primitive_neighbor_list_rs", dict(cell=np.eye(3, dtype=np.float32)), wrong_kind("cell", "ndarray", F64_2D)),
    ("primitive_neighbor_list_rs", dict(cell=np.eye(3, dtype=np.complex128)), wrong_kind("cell", "ndarray", F64_2D)),
    ("primitive_neighbor_list_rs", dict(cell=np.eye(3).astype(object)), wrong_kind("cell", "ndarray", F64_2D)),
    ("primitive_neighbor_list_rs", dict(cell=[[5.0, 0, 0], [0, 5.0, 0], [0, 0, 5.0]]), wrong_kind("cell", "list", F64_2D)),
    ("primitive_neighbor_list_rs", dict(cell=np.zeros((3, 3))), singular("0.000e0")),
    ("primitive_neighbor_list_rs", dict(cell=-np.eye(3) * 1e-6), singular("-1.000e-18")),
    ("primitive_neighbor_list_rs", dict(cell=np.full((3, 3), NAN)), Returns(no_pairs)),
    ("primitive_neighbor_list_rs", dict(cell=np.where(np.eye(3) > 0, INF, 0.0)), Returns(no_pairs)),
    ("primitive_neighbor_list_rs", dict(cell=np.diag([1e-300, 1e300, 1e10])), Returns()),
    ("primitive_neighbor_list_rs", dict(cell=np.eye(2)), Raises("internal")),
    ("primitive_neighbor_list_rs", dict(cell=np.zeros((0, 0)), positions=np.zeros((0, 3))), Returns(no_pairs)),
    ("primitive_neighbor_list_rs", dict(positions=np.zeros((2, 2))), Raises("internal")),
    ("primitive_neighbor_list_rs", dict(positions=np.zeros((0, 0))), Returns(no_pairs)),
    ("primitive_neighbor_list_rs", dict(positions=np.full((2, 3), NAN)), Returns(no_pairs)),
    ("primitive_neighbor_list_rs", dict(positions=np.array([[0.0, 0, 0], [NAN, 0, 0]]), self_interaction=True),
     Returns(pair_count(1))),
    ("primitive_neighbor_list_rs", dict(positions=np.zeros((3, 3), np.int64)), wrong_kind("positions", "ndarray", F64_2D)),
    ("primitive_neighbor_list_rs", dict(cutoff="2"), Raises(TypeError, "argument 'cutoff': must be real number, not str")),
    ("primitive_neighbor_list_rs", dict(cutoff=2**1100), Raises(OverflowError, "int too large to convert to float")),
    ("primitive_neighbor_list_rs", dict(cutoff=BadFloat()), Raises(ArithmeticError, "bad float")),
    ("primitive_neighbor_list_rs", dict(cutoff=np.array(2.0)), Returns(pair_count(2))),
    ("primitive_neighbor_list_rs", dict(cutoff=np.ones((2, 2))), Raises(TypeError, prefix="argument 'cutoff': ")),
    ("primitive_neighbor_list_rs", dict(cutoff=NAN), Returns(no_pairs)),
    ("primitive_neighbor_list_rs", dict(cutoff=0.0, self_interaction=True), Returns(no_pairs)),
    # The smallest subnormal cutoff squares to zero: not even the self pairs pass.
    ("primitive_neighbor_list_rs", dict(cutoff=5e-324, self_interaction=True), Returns(no_pairs)),
    ("primitive_neighbor_list_rs", dict(cutoff=-0.0), Returns(no_pairs)),
    ("primitive_neighbor_list_rs", dict(cutoff=-1e-300), Raises(ValueError, "cutoff must be non-negative (got -1e-300)")),
    ("primitive_neighbor_list_rs", dict(cutoff=1e300, pbc=[False] * 3), Returns(pair_count(2))),
    ("primitive_neighbor_list_rs", dict(cutoff=INF),
     Raises(ValueError, prefix="cutoff too large for the cell along periodic axis 0 ")),
    ("primitive_neighbor_list_rs", dict(self_interaction=np.array(True)), wrong_kind("self_interaction", "ndarray", "bool")),
    ("primitive_neighbor_list_rs", dict(self_interaction=bool_()), Raises(ValueError, "no truth value")),
    ("primitive_neighbor_list_rs", dict(self_interaction=NoModule()), wrong_kind("self_interaction", "NoModule", "bool")),
    ("primitive_neighbor_list_rs", dict(cutoff=FloatWithUnprintableError()), Raises(RuntimeError, "unprintable")),
    ("primitive_neighbor_list_rs", dict(max_nbins=np.int64(-1)), Raises(OverflowError, "can't convert negative int to unsigned")),
    ("primitive_neighbor_list_rs", dict(use_scaled_positions=0), wrong_kind("use_scaled_positions", "int", "bool")),
    ("primitive_neighbor_list_rs", dict(max_nbins=0), Raises(ValueError, "max_nbins must be at least 1")),
    ("primitive_neighbor_list_rs", dict(max_nbins=2**64 - 1), Returns(pair_count(2))),
    ("primitive_neighbor_list_rs", dict(max_nbins=2**64), Raises(OverflowError, "int too big to convert")),
    ("primitive_neighbor_list_rs", dict(max_nbins=-(2**70)), Raises(OverflowError, "can't convert negative int to unsigned")),
    ("primitive_neighbor_list_rs", dict(max_nbins=NAN),
     Raises(TypeError, "argument 'max_nbins': 'float' object cannot be interpreted as an integer")),
    ("primitive_neighbor_list_rs", dict(max_nbins=BadIndex()), Raises(ZeroDivisionError, "bad index")),
    ("primitive_neighbor_list_rs", dict(max_nbins=np.uint64(2**64 - 1)), Returns(pair_count(2))),
    ("primitive_neighbor_list_rs", dict(max_nbins=np.array(7)), Returns(pair_count(2))),
    # --- radii ------------------------------------------------------------------
    ("primitive_neighbor_list_radii_rs", dict(radii=np.ones((2, 1))), wrong_kind("radii", "ndarray", F64_1D)),
    ("primitive_neighbor_list_radii_rs", dict(radii=np.array(1.0)), wrong_kind("radii", "ndarray", F64_1D)),
    ("primitive_neighbor_list_radii_rs", dict(radii=[1.0, 1.0]), wrong_kind("radii", "list", F64_1D)),
    ("primitive_neighbor_list_radii_rs", dict(radii=np.full(2, NAN)), Returns(no_pairs)),
    ("primitive_neighbor_list_radii_rs", dict(radii=np.array([1.0, NAN])), Returns(no_pairs)),
    ("primitive_neighbor_list_radii_rs", dict(radii=np.array([INF, INF])),
     Raises(ValueError, prefix="cutoff too large for the cell along periodic axis 0 ")),
    ("primitive_neighbor_list_radii_rs", dict(radii=np.array([INF, INF]), pbc=[False] * 3), Returns(pair_count(2))),
    ("primitive_neighbor_list_radii_rs", dict(radii=np.array([-INF, -INF])), Returns(no_pairs)),
    ("primitive_neighbor_list_radii_rs", dict(radii=np.ones(1)), Raises("internal")),
    ("primitive_neighbor_list_radii_rs", dict(radii=np.ones(0)), Returns(no_pairs)),
    ("primitive_neighbor_list_radii_rs", dict(cell=np.zeros((3, 3))), singular("0.000e0")),
    ("primitive_neighbor_list_radii_rs", dict(cell=np.ones((3, 2))), Raises("internal")),
    ("primitive_neighbor_list_radii_rs", dict(max_nbins=0), Raises(ValueError, "max_nbins must be at least 1")),
    # --- element pairs -------------------------------------------------------------
    ("primitive_neighbor_list_dict_rs", dict(numbers=np.array([1, 1], np.int32)), wrong_kind("numbers", "ndarray", I64_1D)),
    ("primitive_neighbor_list_dict_rs", dict(numbers=np.array([1, 1], np.uint64)), wrong_kind("numbers", "ndarray", I64_1D)),
    ("primitive_neighbor_list_dict_rs", dict(numbers=np.array([1])), Raises("internal")),
    ("primitive_neighbor_list_dict_rs", dict(numbers=np.array([2**62, -(2**63)]), zi_keys=[2**62], zj_keys=[-(2**63)]),
     Returns(pair_count(2))),
    ("primitive_neighbor_list_dict_rs", dict(zi_keys="1"), Raises(TypeError, f"argument 'zi_keys': {STR_AS_LIST}")),
    ("primitive_neighbor_list_dict_rs", dict(zi_keys=1), wrong_kind("zi_keys", "int", "Sequence")),
    ("primitive_neighbor_list_dict_rs", dict(zi_keys={1: 1}), wrong_kind("zi_keys", "dict", "Sequence")),
    ("primitive_neighbor_list_dict_rs", dict(zi_keys=[2**63]), Raises(OverflowError, prefix="Python int too large")),
    ("primitive_neighbor_list_dict_rs", dict(zi_keys=[1.0]),
     Raises(TypeError, "argument 'zi_keys': 'float' object cannot be interpreted as an integer")),
    ("primitive_neighbor_list_dict_rs", dict(zi_keys=[1, None]), Raises(TypeError, prefix="argument 'zi_keys': ")),
    ("primitive_neighbor_list_dict_rs", dict(zi_keys=[1, 1]), Raises("internal")),
    ("primitive_neighbor_list_dict_rs", dict(zj_keys=[]), Raises("internal")),
    ("primitive_neighbor_list_dict_rs", dict(zj_keys=np.array([1], np.uint8)), Returns(pair_count(2))),
    ("primitive_neighbor_list_dict_rs", dict(zj_keys=LyingLength([1])), Returns(pair_count(2))),
    ("primitive_neighbor_list_dict_rs", dict(zj_keys=LyingLength(["1"])),
     Raises(TypeError, "argument 'zj_keys': 'str' object cannot be interpreted as an integer")),
    ("primitive_neighbor_list_dict_rs", dict(zj_keys=(1, "x")),
     Raises(TypeError, "argument 'zj_keys': 'str' object cannot be interpreted as an integer")),
    ("primitive_neighbor_list_dict_rs", dict(cutoff_vals=["2.0"]), Raises(TypeError, prefix="argument 'cutoff_vals': must be real number")),
    ("primitive_neighbor_list_dict_rs", dict(cutoff_vals=[NAN]), Returns(no_pairs)),
    ("primitive_neighbor_list_dict_rs", dict(cutoff_vals=[]), Returns(no_pairs)),
    ("primitive_neighbor_list_dict_rs", dict(cutoff_vals=[-INF]), Returns(no_pairs)),
    ("primitive_neighbor_list_dict_rs", dict(cutoff_vals=[INF]),
     Raises(ValueError, prefix="cutoff too large for the cell along periodic axis 0 ")),
    ("primitive_neighbor_list_dict_rs", dict(cutoff_vals=(2.0, 1e308), zi_keys=[1, 1], zj_keys=[1, 1], pbc=[False] * 3),
     Returns(pair_count(2))),
    ("primitive_neighbor_list_dict_rs", dict(cell=np.full((3, 3), NAN)), Returns(no_pairs)),
    ("primitive_neighbor_list_dict_rs", dict(positions=np.zeros((1, 1))), Raises("internal")),
    # --- POSCAR ----------------------------------------------------------------
    ("parse_poscar_positions_rs", dict(lines="0 0 0"), Raises(TypeError, f"argument 'lines': {STR_AS_LIST}")),
    ("parse_poscar_positions_rs", dict(lines=b"0 0 0"), wrong_kind("lines", "int", "str")),
    ("parse_poscar_positions_rs", dict(lines=[b"0 0 0"]), wrong_kind("lines", "bytes", "str")),
    ("parse_poscar_positions_rs", dict(lines=None), wrong_kind("lines", "NoneType", "Sequence")),
    ("parse_poscar_positions_rs", dict(lines=np.array(["0 0 0"])), Returns(lambda r: r[0].shape == (1, 3))),  # str_ is a str
    ("parse_poscar_positions_rs", dict(lines=FailingIterator()), Raises(LookupError, "item 1 is gone")),
    ("parse_poscar_positions_rs", dict(lines=["0 0 \ud800"]), Raises(UnicodeEncodeError, prefix="'utf-8' codec")),
    ("parse_poscar_positions_rs", dict(lines=["0 0 0\x00"]),
     Raises(ValueError, "POSCAR: cannot parse coordinate '0\x00' on atom line 0: invalid float literal")),
    ("parse_poscar_positions_rs", dict(lines=["\x00"]),
     Raises(ValueError, "POSCAR: cannot parse coordinate '\x00' on atom line 0: invalid float literal")),
    ("parse_poscar_positions_rs", dict(lines=[""]),
     Raises(ValueError, "POSCAR: not enough fields on atom line 0 (need 3 coordinates)")),
    ("parse_poscar_positions_rs", dict(lines=["0 0 0", " \t\r\n\f"]),
     Raises(ValueError, "POSCAR: not enough fields on atom line 1 (need 3 coordinates)")),
    ("parse_poscar_positions_rs", dict(lines=["0 0 0 T T t"]),
     Raises(ValueError, "POSCAR: expected selective dynamics flag 'T' or 'F', got 't' on atom line 0")),
    ("parse_poscar_positions_rs", dict(lines=["0 0 0 \x00"]),
     Raises(ValueError, "POSCAR: expected selective dynamics flag 'T' or 'F', got '\x00' on atom line 0")),
    ("parse_poscar_positions_rs", dict(lines=["nan -inf 1e400"], selective=False),
     Returns(lambda r: np.isnan(r[0][0, 0]) and r[0][0, 1] == -INF and r[0][0, 2] == INF and r[1] is None)),
    ("parse_poscar_positions_rs", dict(lines=[LONG_NUMERAL + " 0 0"], selective=False),
     Returns(lambda r: r[0][0, 0] == 1.0)),
    ("parse_poscar_positions_rs", dict(lines=[HUGE_LINE]), Raises(
        ValueError, "POSCAR: expected selective dynamics flag 'T' or 'F', got '1.5' on atom line 0")),
    ("parse_poscar_positions_rs", dict(lines=["1" * 1_000_000 + " 0 0"], selective=False),
     Returns(lambda r: r[0][0, 0] == INF)),
    ("parse_poscar_positions_rs", dict(lines=["0 0 0"] * 100_000), Returns(lambda r: r[0].shape == (100_000, 3))),
    ("parse_poscar_positions_rs", dict(selective=None), wrong_kind("selective", "NoneType", "bool")),
    ("format_poscar_positions_rs", dict(coord=np.zeros(3)), wrong_kind("coord", "ndarray", F64_2D)),
    ("format_poscar_positions_rs", dict(flags=np.zeros((1, 3), np.uint8)), wrong_kind("flags", "ndarray", BOOL_2D)),
    ("format_poscar_positions_rs", dict(flags=False), wrong_kind("flags", "bool", BOOL_2D)),
    ("format_poscar_positions_rs", dict(flags=np.zeros((1, 4), bool)),
     Raises(ValueError, "format_poscar_positions_rs: coord and flags must have the same shape")),
    ("format_poscar_positions_rs", dict(coord=np.zeros((0, 3)), flags=np.zeros((0, 2), bool)),
     Raises(ValueError, "format_poscar_positions_rs: coord and flags must have the same shape")),
    ("format_poscar_positions_rs", dict(coord=np.zeros((1, 2)), flags=np.zeros((1, 2), bool)), Raises("internal")),
    ("format_poscar_positions_rs", dict(coord=np.zeros((1, 2)), flags=None), Raises("internal")),
    ("format_poscar_positions_rs", dict(coord=np.array([[NAN, INF, -INF]]), flags=None),
     Returns(lambda s: s == " " + " " * 16 + "NaN" + " " + " " * 16 + "inf" + " " + " " * 15 + "-inf\n")),
    ("format_poscar_positions_rs", dict(coord=np.array([[1.7976931348623157e308, 0, 0]]), flags=None),
     Returns(lambda s: s.startswith(" 17976931348623157") and len(s) == 1 + 309 + 17 + 40 + 1)),
    # --- XDATCAR -----------------------------------------------------------------
    ("parse_xdatcar_coords_rs", dict(lines=[""]), Raises(ValueError, "XDATCAR: not enough fields on coordinate line 0")),
    ("parse_xdatcar_coords_rs", dict(lines=["1 2 \x003"]),
     Raises(ValueError, "XDATCAR: cannot parse '\x003' on line 0: invalid float literal")),
    ("parse_xdatcar_coords_rs", dict(lines=["1\u00a02 3 4"]),
     Raises(ValueError, "XDATCAR: cannot parse '1\u00a02' on line 0: invalid float literal")),
    ("parse_xdatcar_coords_rs", dict(lines=["NaN nan -NaN"]), Returns(is_nan_row)),
    ("parse_xdatcar_coords_rs", dict(lines=[HUGE_LINE]), Returns(lambda r: r.tolist() == [[1.5, 1.5, 1.5]])),
    ("parse_xdatcar_coords_rs", dict(lines=("1 2 3",)), Returns(lambda r: r.tolist() == [[1, 2, 3]])),
    ("parse_xdatcar_coords_rs", dict(lines=[]), Returns(lambda r: r.shape == (0, 3))),
    ("format_xdatcar_config_rs", dict(index=-1), Raises(OverflowError, "can't convert negative int to unsigned")),
    ("format_xdatcar_config_rs", dict(index=2**64), Raises(OverflowError, "int too big to convert")),
    ("format_xdatcar_config_rs", dict(index=2**64 - 1),
     Returns(lambda s: s.startswith("Direct configuration=18446744073709551615\n"))),
    ("format_xdatcar_config_rs", dict(index="1"),
     Raises(TypeError, "argument 'index': 'str' object cannot be interpreted as an integer")),
    ("format_xdatcar_config_rs", dict(scaled_positions=np.zeros((1, 3, 1))),
     wrong_kind("scaled_positions", "ndarray", F64_2D)),
    ("format_xdatcar_config_rs", dict(scaled_positions=np.zeros((2, 0))), Raises("internal")),
    ("format_xdatcar_config_rs", dict(scaled_positions=np.zeros((0, 0))),
     Returns(lambda s: s == "Direct configuration=     1\n")),
    ("format_xdatcar_config_rs", dict(scaled_positions=np.full((1, 3), -0.0)),
     Returns(lambda s: s.endswith("  -0.00000000 -0.00000000 -0.00000000\n"))),
    # --- XYZ ---------------------------------------------------------------------
    ("parse_xyz_block_rs", dict(lines=["H 0 0 0", ""]), Raises(ValueError, "XYZ: empty line at atom index 1")),
    ("parse_xyz_block_rs", dict(lines=["\x00 0 0 0"]), Returns(lambda r: r[0] == ["\x00"])),
    ("parse_xyz_block_rs", dict(lines=["H 0 0"]), Raises(ValueError, "XYZ: not enough position fields on atom line 0")),
    ("parse_xyz_block_rs", dict(lines=["H 0 0 0x1"]),
     Raises(ValueError, "XYZ: cannot parse coordinate '0x1' on line 0: invalid float literal")),
    ("parse_xyz_block_rs", dict(lines=["\U0001f600\u0301\u03a3 1 2 3", "a\u0301\u03a3 1 2 3"]),
     Returns(lambda r: r[0] == ["\U0001f600\u0301\u03c3", "A\u0301\u03c2"])),
    ("parse_xyz_block_rs", dict(lines=["\ud83d 1 2 3"]), Raises(UnicodeEncodeError, prefix="'utf-8' codec")),
    ("parse_xyz_block_rs", dict(lines=["x" * 1_000_000 + " 1 2 3"]), Returns(lambda r: r[0][0] == "X" + "x" * 999_999)),
    ("parse_xyz_block_rs", dict(lines=["\u00df" * 100_000 + " 1 2 3"]),
     Returns(lambda r: r[0][0] == "SS" + "\u00df" * 99_999)),
    ("format_xyz_block_rs", dict(symbols=["H", "H"]),
     Raises(ValueError, "format_xyz_block_rs: symbols length (2) != positions rows (1)")),
    ("format_xyz_block_rs", dict(symbols=[]), Raises(ValueError, "format_xyz_block_rs: symbols length (0) != positions rows (1)")),
    ("format_xyz_block_rs", dict(symbols=["\ud800"]), Raises(UnicodeEncodeError, prefix="'utf-8' codec")),
    ("format_xyz_block_rs", dict(symbols=[1]), wrong_kind("symbols", "int", "str")),
    ("format_xyz_block_rs", dict(symbols=["\x00"]), Returns(lambda s: s.startswith("\x00 "))),
    # Items of a str subclass keep their text apart from the object header (NumPy's str_ is one).
    ("format_xyz_block_rs", dict(symbols=list(np.array(["Fe", "\u00d6"])), positions=np.zeros((2, 3))),
     Returns(lambda s: [line.split()[0] for line in s.splitlines()] == ["Fe", "\u00d6"])),
    ("parse_xyz_block_rs", dict(lines=list(np.array(["fe 1 2 3", "\u00f6 4 5 6"]))),
     Returns(lambda r: r[0] == ["Fe", "\u00d6"] and r[1][1, 2] == 6.0)),
    ("format_xyz_block_rs", dict(symbols=["H\nH"]), Returns(lambda s: s.startswith("H\nH "))),
    ("format_xyz_block_rs", dict(positions=np.zeros((1, 1))), Raises("internal")),
    ("format_xyz_block_rs", dict(positions=np.zeros((1, 3), ">f8")), wrong_kind("positions", "ndarray", F64_2D)),
    # --- extended XYZ, writing ------------------------------------------------------
    ("write_atoms_rs", dict(sym_codepoints=np.array([[72, 0]], np.int32)), wrong_kind("sym_codepoints", "ndarray", U32_2D)),
    ("write_atoms_rs", dict(sym_codepoints=np.array([0xD800, 0x110000, 0xFFFFFFFF, 0x41], np.uint32).reshape(1, 4)),
     Returns(lambda s: s.startswith("A "))),
    ("write_atoms_rs", dict(sym_width=-1), Raises(OverflowError, "can't convert negative int to unsigned")),
    ("write_atoms_rs", dict(sym_width=2**64 - 1), Raises("internal")),
    ("write_atoms_rs", dict(sym_width=65536, col_types=b"fib"), Returns(lambda s: s.count("\n") == 1)),
    ("write_atoms_rs", dict(float_mat=np.zeros((0, 1))), Raises("internal")),
    ("write_atoms_rs", dict(int_mat=np.zeros((1, 0), np.int64)), Raises("internal")),
    ("write_atoms_rs", dict(bool_mat=np.zeros((1, 1), bool)), wrong_kind("bool_mat", "ndarray", U8_2D)),
    ("write_atoms_rs", dict(bool_mat=np.zeros((0, 0), np.uint8), col_types=b"sfi"), Returns()),
    ("write_atoms_rs", dict(int_mat=np.zeros((1, 1), np.uint64)), wrong_kind("int_mat", "ndarray", I64_2D)),
    ("write_atoms_rs", dict(float_mat=np.array([[NAN]]), int_mat=np.array([[-(2**63)]])),
     Returns(lambda s: s == "H " + " " * 14 + "NaN -9223372036854775808  F\n")),
    ("write_atoms_rs", dict(col_types=[256]), Raises(OverflowError, "out of range integral type conversion attempted")),
    ("write_atoms_rs", dict(col_types=[-1]), Raises(OverflowError, "out of range integral type conversion attempted")),
    ("write_atoms_rs", dict(col_types="sfib"), Raises(TypeError, f"argument 'col_types': {STR_AS_LIST}")),
    ("write_atoms_rs", dict(col_types=bytearray(b"\x00\xffs")), Returns(lambda s: s == "H \n")),
    ("write_atoms_rs", dict(col_types=b"f" * 100_000, float_mat=np.broadcast_to(np.zeros((1, 1)), (1, 100_000))),
     Returns(lambda s: len(s) == 1_700_001)),
    # --- extended XYZ, reading ------------------------------------------------------
    ("read_atom_lines_rs", dict(lines=["H 1.0 2"]), Raises(ValueError, "row 0: expected 4 tokens, ran out")),
    ("read_atom_lines_rs", dict(lines=["H 1.0 2 T", ""]), Raises(ValueError, "row 1: expected 4 tokens, ran out")),
    ("read_atom_lines_rs", dict(lines=["H \x00 2 T"]),
     Raises(ValueError, 'row 0: cannot parse "\\0" as float: invalid float literal')),
    ("read_atom_lines_rs", dict(lines=["H 1 99999999999999999999 T"]),
     Raises(ValueError, 'row 0: cannot parse "99999999999999999999" as int: number too large to fit in target type')),
    ("read_atom_lines_rs", dict(lines=["H 1 -99999999999999999999 T"]),
     Raises(ValueError, 'row 0: cannot parse "-99999999999999999999" as int: number too small to fit in target type')),
    ("read_atom_lines_rs", dict(lines=["H 1 \u0663 T"]),
     Raises(ValueError, 'row 0: cannot parse "\u0663" as int: invalid digit found in string')),
    ("read_atom_lines_rs", dict(lines=["H 1 2 \u200bT"]), Raises(ValueError, 'row 0: cannot parse "\\u{200b}T" as bool')),
    ("read_atom_lines_rs", dict(lines=["H 1 2 T", "\ud800"]), Raises(UnicodeEncodeError, prefix="'utf-8' codec")),
    ("read_atom_lines_rs", dict(lines=["H 1 2 T"] * 100_000), Returns(lambda r: r["floats"].shape == (100_000, 1))),
    ("read_atom_lines_rs", dict(lines=[HUGE_LINE], col_types=b"f" * 1000), Returns(lambda r: r["floats"].shape == (1, 1000))),
    ("read_atom_lines_rs", dict(col_types=b""), Returns(lambda r: r["floats"].shape == (1, 0) and r["strs"] == [])),
    ("read_atom_lines_rs", dict(col_types=[1.0]), Raises(TypeError, prefix="argument 'col_types': ")),
    ("read_atom_lines_rs", dict(col_types=None), wrong_kind("col_types", "NoneType", "Sequence")),
    ("read_atom_lines_rs", dict(col_types=np.frombuffer(b"sfib", np.uint8)), Returns()),
    ("read_atom_lines_rs", dict(lines=["a b c d"] * 3, col_types=b"ssss"),
     Returns(lambda r: r["strs"] == [["a"] * 3, ["b"] * 3, ["c"] * 3, ["d"] * 3])),
]


@pytest.mark.parametrize(("name", "overrides", "expected"), CASES,
                         ids=[f"{c[0]}-{'-'.join(c[1])}-{k}" for k, c in enumerate(CASES)])
def test_hostile_input(name, overrides, expected):
    expected.check(name, overrides)


def test_the_table_covers_every_function():
    assert {name for name, _, _ in CASES} == set(VALID)
    assert len(VALID) == 11


def test_calls_return_every_reference_they_take():
    # Counted per object, so it holds in any build: the NumPy descriptors every
    # call takes and hands back, the array type and the arguments themselves
    # end each call with the references they had (results are dropped at
    # once). None and the booleans are left out: tracebacks hold them.
    watched = [np.dtype(t) for t in (np.float64, np.int64, np.bool_, np.uint8, np.uint32)] + [np.ndarray]
    calls = [(name, {}) for name in VALID] + [(name, overrides) for name, overrides, _ in CASES[::3]
                                              if not isinstance(overrides.get("lines"), FailingIterator)]
    for name, overrides in calls:
        fn, kwargs = VALID[name]
        arguments = {**kwargs, **overrides}
        objects = watched + [v for v in arguments.values() if v is not None and not isinstance(v, (bool, int, float))]

        def run():
            try:
                fn(**arguments)
            except BaseException:
                pass

        run()
        before = [sys.getrefcount(o) for o in objects]
        for _ in range(20):
            run()
        after = [sys.getrefcount(o) for o in objects]
        assert after == before, (name, overrides, [(repr(o)[:40], b, a) for o, b, a in zip(objects, before, after) if a != b])


# ---------------------------------------------------------------------------
# Garbage in every parameter: never a crash, never a SystemError, and a
# TypeError always names the argument it came from.
# ---------------------------------------------------------------------------

GARBAGE = [
    None, True, -1, 2**64, 2**200, NAN, -INF, 1e308, 1j, "", "\ud800", "x" * 10_000, b"\x00", bytearray(3),
    [], [None], [[1.0]], (), {}, set(), object(), BadLength(), BadItem(), FailingIterator(), BadIndex(), BadFloat(),
    np.array(1.0), np.array(1), np.zeros((2, 2, 2)), np.zeros((0, 3)), np.zeros((4, 3), np.float32),
    np.full((4, 3), NAN), np.zeros((3, 3), bool), np.zeros((2, 2), np.uint32), np.zeros(0), np.float64("nan"),
    np.int64(-1), np.uint64(2**64 - 1), np.bool_(True),
]

# The conversion errors, the errors the garbage objects raise themselves, and
# NumPy 1.x's DeprecationWarning for a boolean scalar used as an integer (an
# error under this suite's warning filter).
DOCUMENTED = (TypeError, ValueError, OverflowError, UnicodeEncodeError, RuntimeError, KeyError, LookupError,
              ZeroDivisionError, ArithmeticError, DeprecationWarning)


def endless_work(parameter, value):
    """A finite cutoff thousands of times the cell on a periodic axis is valid,
    and its search walks (2 ns + 1)^3 neighbour bins with ns up to 2^63: it
    does not end in any useful time (see docs/reliability.md)."""
    if parameter != "cutoff":
        return False
    try:
        x = float(value)
    except (TypeError, ValueError, OverflowError, ArithmeticError):
        return False
    return 100.0 < x < 5.0 * 2.0**63


@pytest.mark.parametrize("name", sorted(VALID))
def test_garbage_in_every_parameter(name):
    fn, kwargs = VALID[name]
    for parameter in kwargs:
        for value in GARBAGE:
            if endless_work(parameter, value):
                continue
            try:
                fn(**{**kwargs, parameter: value})
            except DOCUMENTED as error:
                if type(error) is TypeError:
                    assert str(error).startswith(f"argument '{parameter}': "), (parameter, value, error)
            except BaseException as error:
                # Only the pairscan and writer calls reach an internal condition
                # with odd shapes (a 2x2 cell, a matrix too small for the layout).
                assert type(error).__name__ == "InternalError", (parameter, value, error)
                assert type(error).__module__ == fn.__module__


# ---------------------------------------------------------------------------
# NumPy that cannot be reached: the internal error, with the ImportError as
# its cause, on every call that needs it (the array API is bound lazily, and a
# failed binding is tried again). Under a debug interpreter the child also
# checks that the failing path keeps no reference.
# ---------------------------------------------------------------------------

@pytest.mark.child_processes
def test_numpy_unavailable_is_the_internal_error():
    proc = run_child("""
        import gc, sys
        sys.modules["numpy"] = None
        import velkor._coordblocks as cb
        def attempt():
            try:
                cb.format_xyz_block_rs(["H"], None)
            except BaseException as error:
                return error
        first = attempt()
        print(type(first).__module__, type(first).__qualname__, isinstance(first, Exception))
        print(str(first))
        print(isinstance(first.__cause__, ImportError))
        def import_numpy():
            try:
                import numpy
            except ImportError:
                pass
        def growth(fn):
            gc.collect()
            before = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
            fn()
            gc.collect()
            return (sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0) - before
        # The failed import alone keeps a few references in CPython's import
        # machinery on every attempt; the call may keep nothing beyond them.
        def call():
            try:
                cb.format_xyz_block_rs(["H"], None)
            except BaseException:
                pass
        extra = [growth(call) - growth(import_numpy) for run in range(8)]
        print(all(d > 0 for d in extra[4:]))
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == [
        "velkor._coordblocks InternalError False",
        "the NumPy array API cannot be accessed",
        "True",
        "False",
    ]
    assert "velkor._coordblocks.InternalError: the NumPy array API cannot be accessed" in proc.stderr


# ---------------------------------------------------------------------------
# Outside the contract: values so far outside the cell that their bin
# coordinates saturate. Any result will do, but the call must return
# without undefined behaviour, which the sanitizer build checks. Each call runs
# in a child process so that a sanitizer report fails this test alone.
# ---------------------------------------------------------------------------

def run_child(code, env=None, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


SATURATING_POSITIONS = [
    ("inf", "[[INF, 0, 0], [0, 0, 0]]", False),
    ("both-infinities", "[[-INF, 0, 0], [INF, 0, 0]]", False),
    ("huge-cartesian", "[[1e300, 0, 0], [0, 0, 0]]", False),
    ("huge-scaled", "[[-1e300, 0, 0], [1e300, 0, 0]]", True),
]


@pytest.mark.child_processes
@pytest.mark.parametrize(("label", "positions", "scaled"), SATURATING_POSITIONS, ids=[c[0] for c in SATURATING_POSITIONS])
def test_saturated_bin_coordinates_do_not_overflow(label, positions, scaled):
    proc = run_child(f"""
        import numpy as np
        from velkor._pairscan import primitive_neighbor_list_rs as nl
        INF = float("inf")
        i, j, d, D, S = nl([True] * 3, np.eye(3) * 5, np.array({positions}), 2.0, False, {scaled})
        print(len(i))
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "runtime error" not in proc.stderr


# A bin table of 2^66 lists: each count (2^22) is fine, their product passes
# the cap only as the saturated 2^64 - 1, and no table of that size can be
# had. (The first search sized the table with the wrapped product, 0, and
# wrote past its end.)
@pytest.mark.child_processes
def test_bin_table_larger_than_the_address_space_is_memory_error():
    proc = run_child("""
        import numpy as np
        from velkor._pairscan import primitive_neighbor_list_rs as nl
        try:
            nl([True] * 3, np.eye(3) * (3.0 * 2**22), np.zeros((2, 3)), 1.0, False, False, 2**64 - 1)
        except MemoryError:
            print("MemoryError")
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "MemoryError"


# ---------------------------------------------------------------------------
# Memory exhaustion: MemoryError, and the process goes on.
# ---------------------------------------------------------------------------

# Child prologue: import everything, then cap the address space a little above
# what the process already uses, so that every allocation below fails fast
# instead of touching gigabytes.
LIMITED = """
import resource, sys
import numpy as np
from velkor import _coordblocks as cb, _framelines as fl, _pairscan as ps
ps.primitive_neighbor_list_rs([True] * 3, np.eye(3), np.zeros((1, 3)), 1.0)
cb.parse_xyz_block_rs(["H 0 0 0"]); fl.read_atom_lines_rs(["1"], b"f")
with open("/proc/self/status") as status:
    used = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
room = {room}
resource.setrlimit(resource.RLIMIT_AS, (used + room, used + room))

def attempt(label, fn, *args):
    try:
        fn(*args)
    except MemoryError:
        print(label, "MemoryError")
    except BaseException as error:
        print(label, type(error).__name__, error)
    else:
        print(label, "returned")
"""

MEMORY_CASES = [
    # label, statement run under the cap (room in MiB)
    ("bins-bad-alloc", 256,
     "attempt(L, ps.primitive_neighbor_list_rs, [True] * 3, np.eye(3) * 1e4, np.zeros((1, 3)), 1.0, False, False, 2**64 - 1)"),
    ("bins-beyond-max-size", 256,
     "attempt(L, ps.primitive_neighbor_list_rs, [True] * 3, np.eye(3) * 1e7, np.zeros((1, 3)), 1.0, False, False, 2**64 - 1)"),
    ("pairs", 256,
     "attempt(L, ps.primitive_neighbor_list_rs, [True] * 3, np.eye(3), np.zeros((2000, 3)), 2.9)"),
    ("pairs-radii", 256,
     "attempt(L, ps.primitive_neighbor_list_radii_rs, [True] * 3, np.eye(3), np.zeros((2000, 3)), np.full(2000, 1.45))"),
    ("pairs-dict", 256,
     "attempt(L, ps.primitive_neighbor_list_dict_rs, [True] * 3, np.eye(3), np.zeros((2000, 3)), np.ones(2000, np.int64), [1], [1], [2.9])"),
    ("parse-columns", 128,
     "attempt(L, fl.read_atom_lines_rs, ['1'] * 200_000, b'f' * 200)"),
    ("poscar-rows", 128,
     "attempt(L, cb.parse_poscar_positions_rs, ['0 0 0'] * 3_000_000, True)"),
    ("format-reserve", 128,
     "attempt(L, cb.format_xyz_block_rs, ['H'] * 10_000_000, np.broadcast_to(np.zeros(3), (10_000_000, 3)))"),
    ("format-growth", 128,
     "attempt(L, fl.write_atoms_rs, np.broadcast_to(np.array([[72]], np.uint32), (100_000, 1)), 60_000, "
     "np.zeros((0, 0)), np.zeros((0, 0), np.int64), np.zeros((0, 0), np.uint8), b's')"),
    ("result-str", 192,
     "attempt(L, cb.format_xdatcar_config_rs, np.broadcast_to(np.zeros(3), (3_000_000, 3)), 1)"),
]


# The child's environment. NumPy's BLAS starts worker threads at import;
# under the address-space cap their stacks and allocator arenas would compete
# for the little room left. The free-threaded interpreter's allocator
# (mimalloc) reserves address space 1 GiB at a time and serves what fits in
# the reserve without asking the system, so that the cap would bite only past
# it: with no reserve it asks the system as the other allocators do.
UNDER_CAP = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
             "MIMALLOC_ARENA_RESERVE": "0"}


@pytest.mark.child_processes
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's allocator ends the process on exhaustion")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit through /proc and RLIMIT_AS")
def test_memory_exhaustion_raises_memory_error():
    cases = "\n".join(f"L = {label!r}\n{statement}" for label, _, statement in MEMORY_CASES)
    outputs = {}
    # Cases that need the same room share one child.
    for room in sorted({room for _, room, _ in MEMORY_CASES}):
        body = "\n".join(f"L = {label!r}\n{statement}" for label, r, statement in MEMORY_CASES if r == room)
        proc = run_child(LIMITED.format(room=room << 20) + body + "\nprint('alive')\n", env=UNDER_CAP, timeout=300)
        assert proc.returncode == 0, proc.stderr[-2000:]
        lines = proc.stdout.splitlines()
        assert lines[-1] == "alive"
        outputs.update(line.split(" ", 1) for line in lines[:-1])
    assert cases and outputs == {label: "MemoryError" for label, _, _ in MEMORY_CASES}


class ClearsLines:
    """An index or a truth value whose lookup empties the list of lines being read."""

    def __init__(self, lines, value):
        self.lines, self.value = lines, value

    def __index__(self):
        lengths = [len(line) for line in self.lines]
        self.lines.clear()
        # New text of the same sizes, likely to take the memory just freed.
        self.junk = ["x" * n for n in lengths]
        return self.value

    __bool__ = __index__


ClearsLines.__module__ = "numpy"  # taken for NumPy's boolean scalar by the POSCAR reader
ClearsLines.__name__ = "bool_"


@pytest.mark.parametrize("reader", ["read_atom_lines_rs", "parse_poscar_positions_rs"])
def test_lines_emptied_by_a_later_argument_are_still_read(reader):
    # The lines are converted first; Python code run while a later argument is
    # converted drops the list's items. Their texts must stay alive until the
    # lines are read (their str were freed otherwise, and read after free).
    if reader == "read_atom_lines_rs":
        lines = ["H%d %d.5 2.5 3.5" % (k, k) for k in range(50)]
        out = fl.read_atom_lines_rs(lines, [ord("s"), ClearsLines(lines, ord("f")), ord("f"), ord("f")])
        assert out["strs"] == [["H%d" % k for k in range(50)]]
        assert out["floats"][:, 0].tolist() == [k + 0.5 for k in range(50)]
    else:
        lines = ["%d.5 2.5 3.5" % k for k in range(50)]
        positions, flags = cb.parse_poscar_positions_rs(lines, ClearsLines(lines, False))
        assert positions[:, 0].tolist() == [k + 0.5 for k in range(50)] and flags is None
    assert lines == []
