"""Extended-XYZ atom lines: the typed reader, the block writer and their token rules."""

from __future__ import annotations

import math
import re
import struct
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velkor import _framelines as fl

from support import raises_internal_error

read = fl.read_atom_lines_rs
write = fl.write_atoms_rs

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

EMPTY_F = np.zeros((0, 0))
EMPTY_I = np.zeros((0, 0), dtype=np.int64)
EMPTY_B = np.zeros((0, 0), dtype=np.uint8)


def codepoints(symbols, width=None):
    """The (natoms, max_str_len) uint32 view that callers pass for the symbols."""
    arr = np.array(symbols, dtype=f"U{width}" if width else "U")
    if arr.dtype.itemsize == 0:
        arr = arr.astype("U1")
    return arr.view(np.uint32).reshape(len(symbols), -1)


def write_block(col_types, symbols=None, floats=EMPTY_F, ints=EMPTY_I, bools=EMPTY_B, sym_width=2, natoms=None):
    if symbols is None:
        symbols = ["X"] * (natoms if natoms is not None else len(floats))
    return write(codepoints(symbols), sym_width, floats, ints, bools, col_types)


def one_field(code, value):
    """The text of one field of one atom, without the separator in front."""
    key, dtype = {b"f": ("floats", np.float64), b"i": ("ints", np.int64), b"b": ("bools", np.uint8)}[code]
    line = write_block(code, symbols=["X"], **{key: np.array([[value]], dtype=dtype)})
    assert line.endswith("\n")
    sep = "  " if code == b"b" else " "
    assert line.startswith(sep)
    return line[len(sep) : -1]


def message_of(lines, col_types):
    with pytest.raises(ValueError) as info:
        read(lines, col_types)
    return str(info.value)


# ---------------------------------------------------------------------------
# Token rules, seen through the reader
# ---------------------------------------------------------------------------

INVALID = "invalid digit found in string"
TOO_LARGE = "number too large to fit in target type"
TOO_SMALL = "number too small to fit in target type"


@pytest.mark.parametrize(
    ("token", "expected"),
    [
        ("0", 0),
        ("+5", 5),
        ("-007", -7),
        ("+0", 0),
        ("-0", 0),
        (str(INT64_MAX), INT64_MAX),
        (str(INT64_MIN), INT64_MIN),
        ("+" + "0" * 30 + str(INT64_MAX), INT64_MAX),
        ("-" + "0" * 30 + "1", -1),
        ("9" * 15, 10**15 - 1),
        ("9" * 16, 10**16 - 1),
        ("-" + "9" * 18, -(10**18 - 1)),
        ("1e5", INVALID),
        ("5.0", INVALID),
        ("1_000", INVALID),
        ("0x10", INVALID),
        ("++1", INVALID),
        ("+-1", INVALID),
        ("+", INVALID),
        ("-", INVALID),
        ("١٢", INVALID),  # non-ASCII digits
        ("1" * 15 + "x", INVALID),
        ("1" * 17 + "x", INVALID),
        (str(2**63), TOO_LARGE),
        ("+" + str(2**63), TOO_LARGE),
        (str(-(2**63) - 1), TOO_SMALL),
        ("9" * 20 + "x", TOO_LARGE),
        ("-" + "9" * 20 + "x", TOO_SMALL),
        ("1" * 40, TOO_LARGE),
    ],
)
def test_integer_tokens(token, expected):
    if isinstance(expected, int):
        assert read([f"{token} 1"], b"i")["ints"].tolist() == [[expected]]
    else:
        assert message_of([token], b"i") == f'row 0: cannot parse "{token}" as int: {expected}'


def reference_int_reason(token):
    """The reason decided by the first offending position, read left to right."""
    body = token[1:] if token[:1] in ("+", "-") else token
    sign = -1 if token[:1] == "-" else 1
    if not body:
        return INVALID
    value = 0
    for ch in body:
        if ch not in "0123456789":
            return INVALID
        value = value * 10 + sign * int(ch)
        if value > INT64_MAX:
            return TOO_LARGE
        if value < INT64_MIN:
            return TOO_SMALL
    return None


@settings(max_examples=300, deadline=None)
@given(st.from_regex(r"\A[+-]{0,2}[0-9]{0,25}[x.e]?[0-9]{0,3}\Z").filter(bool))
def test_integer_tokens_match_python_int(token):
    try:
        value = int(token)
    except ValueError:
        value = None
    if value is not None and INT64_MIN <= value <= INT64_MAX:
        assert read([token], b"i")["ints"][0, 0] == value
        return
    reason = reference_int_reason(token)
    assert reason is not None
    if value is not None:  # a well-formed integer out of range
        assert reason == (TOO_LARGE if value > 0 else TOO_SMALL)
    assert message_of([token], b"i") == f'row 0: cannot parse "{token}" as int: {reason}'


@pytest.mark.parametrize(
    ("token", "expected"),
    [
        ("T", 1),
        ("True", 1),
        ("TRUE", 1),
        ("true", 1),
        ("F", 0),
        ("False", 0),
        ("FALSE", 0),
        ("false", 0),
        *[(t, None) for t in ["t", "f", "1", "0", "tRUE", "yes", "Truee", "FALS", "TRUe", ".T.", "T\v"]],
    ],
)
def test_boolean_tokens(token, expected):
    if expected is None:
        shown = token.replace("\v", "\\u{b}")
        assert message_of([token], b"b") == f'row 0: cannot parse "{shown}" as bool'
    else:
        assert read([token], b"b")["bools"].tolist() == [[expected]]


@pytest.mark.parametrize(
    ("token", "shown"),
    [
        ('a"b', '"a\\"b"'),
        ("a\\b", '"a\\\\b"'),
        ("x\0y", '"x\\0y"'),
        ("1.0\v2.0", '"1.0\\u{b}2.0"'),
        ("1.0\u00a02.0", '"1.0\\u{a0}2.0"'),
        ("e\u0301", '"e\\u{301}"'),  # combining acute: Grapheme_Extend
        ("a\u200bb", '"a\\u{200b}b"'),  # zero-width space: Cf
        ("a\u2028b", '"a\\u{2028}b"'),  # line separator: Zl
        ("a\u2029b", '"a\\u{2029}b"'),  # paragraph separator: Zp
        ("a\u3000b", '"a\\u{3000}b"'),  # ideographic space: Zs
        ("a\ue000b", '"a\\u{e000}b"'),  # private use: Co
        ("a\u0378b", '"a\\u{378}b"'),  # unassigned: Cn
        ("a\U0010ffffb", '"a\\u{10ffff}b"'),  # noncharacter, unassigned: Cn
        ("a\x1fb\x7f\x85", '"a\\u{1f}b\\u{7f}\\u{85}"'),  # controls: Cc
        ("a\u200db", '"a\\u{200d}b"'),  # zero-width joiner: Cf and Grapheme_Extend
        ("\u00e9t\u00e9", '"\u00e9t\u00e9"'),
        ("it's", "\"it's\""),
        ("\u00c5\u4e2d\U0001f600", '"\u00c5\u4e2d\U0001f600"'),
        ("1,5", '"1,5"'),
    ],
)
def test_quoting_in_messages(token, shown):
    assert message_of([f"  {token}\n"], b"f") == f"row 0: cannot parse {shown} as float: invalid float literal"


# ---------------------------------------------------------------------------
# Reader
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("lines", "col_types", "message"),
    [
        (["H 0 0"], b"sfff", "row 0: expected 4 tokens, ran out"),
        (["H 0 0 0", "O 1 2"], b"sfff", "row 1: expected 4 tokens, ran out"),
        (["", "x"], b"f", "row 0: expected 1 tokens, ran out"),
        ([" \t\r\n"], b"s", "row 0: expected 1 tokens, ran out"),
        (["a 1"], b"xfXF", "row 0: expected 4 tokens, ran out"),  # untyped codes count too
        (["1 x"], b"fff", 'row 0: cannot parse "x" as float: invalid float literal'),
        (["1 2 3", "1 2 3", "1 2 3", "1.0d0 2 3"], b"fff", 'row 3: cannot parse "1.0d0" as float: invalid float literal'),
        (["7 1.5"], b"ii", 'row 0: cannot parse "1.5" as int: invalid digit found in string'),
        (["1e5"], b"i", 'row 0: cannot parse "1e5" as int: invalid digit found in string'),
        (["Fe 1 t"], b"sib", 'row 0: cannot parse "t" as bool'),
        (["Fe x t"], b"sib", 'row 0: cannot parse "x" as int: invalid digit found in string'),
        (["1 2", "1"], b"fi", "row 1: expected 2 tokens, ran out"),
        (["1\v2 3"], b"ff", 'row 0: cannot parse "1\\u{b}2" as float: invalid float literal'),
    ],
)
def test_read_failures(lines, col_types, message):
    assert message_of(lines, col_types) == message


def test_read_layout_s_f_f_f():
    out = read(["H 0 0 0", "O 1.5 -2 3e-1"], b"sfff")
    assert list(out) == ["floats", "ints", "bools", "strs"]
    assert out["strs"] == [["H", "O"]]
    assert out["floats"].tolist() == [[0.0, 0.0, 0.0], [1.5, -2.0, 0.3]]
    assert out["ints"].shape == (2, 0) and out["ints"].dtype == np.int64
    assert out["bools"].shape == (2, 0) and out["bools"].dtype == np.uint8


def test_string_columns_with_many_distinct_texts():
    # Thousands of distinct texts, met again out of order and sharing slots of
    # the table that finds repeated texts, come back exactly, one per row.
    rng = np.random.default_rng(3)
    labels = [f"L{k}" for k in rng.integers(0, 3000, size=5000)] + ["\u00c5", "Fe", "\u00c5", "Fe"]
    lines = [f"{label} {label[::-1]}" for label in labels]
    out = read(lines, b"ss")
    assert out["strs"] == [labels, [label[::-1] for label in labels]]


def test_read_mixed_columns_row_major():
    lines = [
        "Fe +5 T 1.5 2.5 x a",
        "\tCo\t-3  false 3.5\f4.5 ignored b  extra tokens are fine\r\n",
    ]
    out = read(lines, b"sibffxs")
    assert out["floats"].tolist() == [[1.5, 2.5], [3.5, 4.5]]
    assert out["floats"][1, 1] == 4.5
    assert out["ints"].tolist() == [[5], [-3]]
    assert out["bools"].tolist() == [[1], [0]]
    assert out["strs"] == [["Fe", "Co"], ["a", "b"]]


@pytest.mark.parametrize(
    ("lines", "col_types", "shapes", "strs"),
    [
        ([], b"ffi", ((0, 2), (0, 1), (0, 0)), []),
        ([], b"sbs", ((0, 0), (0, 0), (0, 1)), [[], []]),
        (["", "not parsed \v at all"], b"", ((2, 0), (2, 0), (2, 0)), []),
        (["a b c"], b"xyz", ((1, 0), (1, 0), (1, 0)), []),
        (["a b c"], b"sFs", ((1, 0), (1, 0), (1, 0)), [["a"], ["c"]]),
    ],
)
def test_read_shapes(lines, col_types, shapes, strs):
    out = read(lines, col_types)
    assert tuple(out[k].shape for k in ("floats", "ints", "bools")) == shapes
    assert out["strs"] == strs


def test_read_result_arrays_are_fresh_and_owned():
    lines = ("He 1 2 3 4 T",) * 3  # a tuple serves as well as a list
    out = read(lines, list(b"sfffib"))
    for key, dtype in (("floats", np.float64), ("ints", np.int64), ("bools", np.uint8)):
        arr = out[key]
        assert type(arr) is np.ndarray and arr.dtype == dtype
        assert arr.flags.c_contiguous and arr.flags.writeable and not arr.flags.owndata
        assert arr.base is not None
    out["floats"][:] = 0  # writeable, and nothing else sees it
    assert read(lines, b"sfffib")["floats"][0].tolist() == [1.0, 2.0, 3.0]


def test_read_float_words_and_non_ascii_strings():
    out = read(["nan -inf Infinity \u00c5 -1e-400 1e400"], b"fffsff")
    a, b, c, d, e = out["floats"][0]
    assert math.isnan(a) and b == -math.inf and c == math.inf
    assert d == 0.0 and math.copysign(1.0, d) == -1.0 and e == math.inf
    assert out["strs"] == [["\u00c5"]]


@pytest.mark.parametrize("col_types", [b"sf", bytearray(b"sf"), [115, 102], (115, 102), np.array([115, 102])])
def test_col_types_sequences(col_types):
    assert read(["H 1"], col_types)["floats"].tolist() == [[1.0]]


@pytest.mark.parametrize(
    ("lines", "col_types", "error", "match"),
    [
        ("H 1", b"sf", TypeError, r"^argument 'lines': "),
        (["H 1"], "sf", TypeError, r"^argument 'col_types': "),
        (["H 1", 5], b"sf", TypeError, r"^argument 'lines': "),
        ([b"H 1"], b"sf", TypeError, r"^argument 'lines': "),
        (["H 1"], [115, 256], OverflowError, r"out of range integral type conversion attempted"),
        (["H 1"], 5, TypeError, r"^argument 'col_types': 'int' object cannot be converted to 'Sequence'$"),
        (["H \ud800"], "not examined", UnicodeEncodeError, "surrogate"),
        (None, "not examined", TypeError, r"^argument 'lines': 'NoneType' object cannot be converted"),
    ],
)
def test_read_argument_errors(lines, col_types, error, match):
    with pytest.raises(error, match=match):
        read(lines, col_types)


def test_read_arguments_by_keyword():
    assert read(col_types=b"i", lines=["4"])["ints"].tolist() == [[4]]
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'col_types'"):
        read(["4"])


@settings(max_examples=300, deadline=None)
@given(st.from_regex(r"\A[+-]?([0-9]{1,25}\.?[0-9]{0,25}|\.[0-9]{1,25})([eE][+-]?[0-9]{1,4})?\Z"))
def test_float_tokens_match_python_float(token):
    # Decimal numerals are one of the spellings on which both grammars agree.
    got = read([token], b"f")["floats"][0, 0]
    assert struct.pack("<d", got) == struct.pack("<d", float(token))


# ---------------------------------------------------------------------------
# Writer: field formats
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (0.0, "      0.00000000"),
        (1.5, "      1.50000000"),
        (-2.25, "     -2.25000000"),
        (-0.0, "     -0.00000000"),
        (-1e-9, "     -0.00000000"),
        (0.001953125, "      0.00195312"),  # exact ties go to even
        (0.005859375, "      0.00585938"),
        (1e20, "1" + "0" * 20 + ".00000000"),
        (-123456789.125, "-123456789.12500000"),
        (math.nan, " " * 13 + "NaN"),
        (-math.nan, " " * 13 + "NaN"),
        (math.inf, " " * 13 + "inf"),
        (-math.inf, " " * 12 + "-inf"),
    ],
)
def test_real_field(value, text):
    assert one_field(b"f", value) == text


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_real_field_matches_percent_format(value):
    assert one_field(b"f", value) == "%16.8f" % value


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (7, "       7"),
        (0, "       0"),
        (-1, "      -1"),
        (12345678, "12345678"),
        (-1234567, "-1234567"),
        (-1234567890, "-1234567890"),
        (INT64_MAX, str(INT64_MAX)),
        (INT64_MIN, "-9223372036854775808"),
    ],
)
def test_integer_field(value, text):
    assert one_field(b"i", value) == text


@given(st.integers(INT64_MIN, INT64_MAX))
def test_integer_field_matches_percent_format(value):
    assert one_field(b"i", value) == "%8d" % value


@pytest.mark.parametrize(("byte", "text"), [(0, "F"), (1, "T"), (2, "T"), (255, "T")])
def test_boolean_field(byte, text):
    assert one_field(b"b", byte) == text


# ---------------------------------------------------------------------------
# Writer: lines, symbols and layouts
# ---------------------------------------------------------------------------


def test_write_example_line():
    text = write_block(
        b"sfffib",
        symbols=["Fe"],
        floats=np.array([[0.5, -1.25, 10.0]]),
        ints=np.array([[3]]),
        bools=np.array([[1]], dtype=np.uint8),
    )
    assert text == "Fe" + " " + "      0.50000000" + " " + "     -1.25000000" + " " + "     10.00000000" + " " + "       3" + "  T\n"
    assert len(text) == 66


@pytest.mark.parametrize(
    ("row", "width", "text"),
    [
        ([ord("F"), ord("e"), 0, 0], 4, "Fe  "),
        ([ord("F"), ord("e"), 0, 0], 1, "Fe"),
        ([ord("F"), ord("e"), 0, 0], 0, "Fe"),
        ([ord("C"), ord("l")], 1, "Cl"),
        ([0, 0, 0], 3, "   "),
        ([0, ord("x"), ord("y")], 2, "  "),  # everything after the first zero is ignored
        ([ord("H"), 0, ord("e")], 2, "H "),
        ([0xC5, 0, 0], 3, "\u00c5  "),  # one character
        ([ord("A"), 0x30A, 0], 3, "A\u030a "),  # base and combining mark: two characters
        ([ord("A"), 0xD800, ord("g")], 3, "Ag "),  # surrogates are dropped
        ([0xDFFF, 0x110000, 0xFFFFFFFF, ord("K")], 2, "K "),  # so are values beyond U+10FFFF
        ([0x1F600, 0x4E2D, 1], 4, "\U0001f600\u4e2d\x01 "),
    ],
)
def test_symbol_decoding_and_padding(row, width, text):
    cps = np.array([row], dtype=np.uint32)
    assert write(cps, width, EMPTY_F, EMPTY_I, EMPTY_B, b"s") == text + "\n"


@pytest.mark.parametrize(
    ("col_types", "line"),
    [
        (b"s", "Cl\n"),
        (b"xs", "Cl\n"),  # a symbol that opens the line has no space in front
        (b"ss", "Cl Cl\n"),  # any other symbol has one
        (b"fs", "       1.00000000 Cl\n"),
        (b"bs", "  T Cl\n"),
        (b"sxfXFs", "Cl       1.00000000 Cl\n"),  # untyped codes write nothing and use no column
        (b"sfifi", "Cl       1.00000000        7       2.00000000       -8\n"),
        (b"xyz", "\n"),
        (b"", "\n"),
    ],
)
def test_write_layouts(col_types, line):
    floats = np.array([[1.0, 2.0]])
    ints = np.array([[7, -8]])
    bools = np.array([[1]], dtype=np.uint8)
    assert write(codepoints(["Cl"]), 0, floats, ints, bools, col_types) == line


def test_write_edge_counts():
    assert write(np.zeros((0, 3), np.uint32), 2, EMPTY_F, EMPTY_I, EMPTY_B, b"sfib") == ""
    assert write(codepoints(["H", "O", "H"]), 2, EMPTY_F, EMPTY_I, EMPTY_B, b"") == "\n\n\n"


@pytest.mark.parametrize(
    ("floats", "ints", "bools"),
    [
        (np.zeros((0, 0)), np.zeros((0, 0), np.int64), np.zeros((0, 0), np.uint8)),
        (np.zeros((0, 9)), np.zeros((7, 0), np.int64), np.zeros((1, 1), np.uint8)),
        (np.zeros((1000, 1)), np.zeros((0, 1000), np.int64), np.zeros((3, 3), np.uint8)),
    ],
)
def test_unused_matrices_of_any_shape(floats, ints, bools):
    assert write(codepoints(["H", "He"]), 2, floats, ints, bools, b"sx") == "H \nHe\n"


@pytest.mark.parametrize(
    ("col_types", "floats", "ints", "bools"),
    [
        (b"ff", np.zeros((2, 1)), EMPTY_I, EMPTY_B),  # a column beyond the last
        (b"f", np.zeros((1, 3)), EMPTY_I, EMPTY_B),  # fewer rows than atoms
        (b"f", np.zeros((0, 0)), EMPTY_I, EMPTY_B),
        (b"i", EMPTY_F, np.zeros((2, 0), np.int64), EMPTY_B),
        (b"si", EMPTY_F, np.zeros((1, 1), np.int64), EMPTY_B),
        (b"bb", EMPTY_F, EMPTY_I, np.zeros((2, 1), np.uint8)),
        (b"b", EMPTY_F, EMPTY_I, np.zeros((1, 5), np.uint8)),
    ],
)
def test_matrix_too_small_is_internal_error(col_types, floats, ints, bools):
    raises_internal_error(write, codepoints(["H", "O"]), 2, floats, ints, bools, col_types)


def test_symbol_width_limit():
    syms = codepoints(["H"])
    assert write(syms, 65535, EMPTY_F, EMPTY_I, EMPTY_B, b"s") == "H" + " " * 65534 + "\n"
    raises_internal_error(write, syms, 65536, EMPTY_F, EMPTY_I, EMPTY_B, b"fs")
    raises_internal_error(write, syms, 2**64 - 1, EMPTY_F, EMPTY_I, EMPTY_B, b"s")
    ones = np.ones((1, 1))
    assert write(syms, 65536, ones, EMPTY_I, EMPTY_B, b"f") == "       1.00000000\n"
    assert write(np.zeros((0, 1), np.uint32), 65536, EMPTY_F, EMPTY_I, EMPTY_B, b"s") == ""


@pytest.mark.parametrize(
    ("args", "error", "match"),
    [
        ((np.zeros((1, 2), np.int32), 2, EMPTY_F, EMPTY_I, EMPTY_B, b"s"), TypeError, "^argument 'sym_codepoints': "),
        ((np.zeros(2, np.uint32), 2, EMPTY_F, EMPTY_I, EMPTY_B, b"s"), TypeError, "^argument 'sym_codepoints': "),
        ((codepoints(["H"]), -1, EMPTY_F, EMPTY_I, EMPTY_B, b"s"), OverflowError, "negative"),
        ((codepoints(["H"]), 2.0, EMPTY_F, EMPTY_I, EMPTY_B, b"s"), TypeError, "^argument 'sym_width': "),
        ((codepoints(["H"]), 2, np.zeros((1, 1), np.float32), EMPTY_I, EMPTY_B, b"f"), TypeError, "^argument 'float_mat': "),
        ((codepoints(["H"]), 2, EMPTY_F, np.zeros((1, 1), np.int32), EMPTY_B, b"i"), TypeError, "^argument 'int_mat': "),
        ((codepoints(["H"]), 2, EMPTY_F, EMPTY_I, np.zeros((1, 1), bool), b"b"), TypeError, "^argument 'bool_mat': "),
        ((codepoints(["H"]), 2, EMPTY_F, EMPTY_I, EMPTY_B, "s"), TypeError, "^argument 'col_types': "),
        ((codepoints(["H"]), 2, EMPTY_F, EMPTY_I, EMPTY_B, [300]), OverflowError, "out of range"),
    ],
)
def test_write_argument_errors(args, error, match):
    with pytest.raises(error, match=match):
        write(*args)


def test_write_accepts_bool_matrix_as_uint8_view_and_keywords():
    bools = np.array([[True, False]]).view(np.uint8)
    text = write(
        col_types=[98, 98], bool_mat=bools, int_mat=EMPTY_I, float_mat=EMPTY_F, sym_width=0, sym_codepoints=codepoints(["H"])
    )
    assert text == "  T  F\n"


# ---------------------------------------------------------------------------
# Writer: array layouts
# ---------------------------------------------------------------------------

RNG = np.random.default_rng(7)
SYMBOLS = ["H", "He", "\u00c5u", "Fe", "", "Cl", "Na"]
BASE_FLOATS = RNG.normal(scale=50.0, size=(7, 4))
BASE_INTS = RNG.integers(-(10**12), 10**12, size=(7, 3))
BASE_BOOLS = RNG.integers(0, 3, size=(7, 2)).astype(np.uint8)


def layouts(base):
    """The same matrix in many memory layouts: (label, array equal to base)."""
    wide = np.zeros((base.shape[0] * 2, base.shape[1] * 3), dtype=base.dtype)
    wide[::2, ::3] = base
    fortran = np.asfortranarray(base)
    reversed_both = np.ascontiguousarray(base[::-1, ::-1])[::-1, ::-1]
    unaligned_buf = np.zeros(base.nbytes + 1, dtype=np.uint8)
    unaligned = unaligned_buf[1:].view(base.dtype).reshape(base.shape)
    unaligned[...] = base
    readonly = base.copy()
    readonly.flags.writeable = False
    return [
        ("c", base),
        ("strided", wide[::2, ::3]),
        ("fortran", fortran),
        ("transposed", np.ascontiguousarray(base.T).T),
        ("negative", reversed_both),
        ("unaligned", unaligned),
        ("readonly", readonly),
        ("extra rows and columns", np.pad(base, ((0, 3), (0, 2)))),
    ]


def symbol_layouts():
    base = codepoints(SYMBOLS, width=3)
    return layouts(base) + [
        ("column-reversed copy", np.ascontiguousarray(base[:, ::-1])[:, ::-1]),
        ("interleaved", np.stack([base, base + 1], axis=2).reshape(base.shape[0], -1)[:, ::2]),
    ]


LAYOUT_COLS = b"sfiffbixfsbi"  # four reals, three integers, two booleans, two symbols


def test_matrix_layouts_give_the_same_text():
    expected = write(codepoints(SYMBOLS, 3), 3, BASE_FLOATS, BASE_INTS, BASE_BOOLS, LAYOUT_COLS)
    assert expected.count("\n") == len(SYMBOLS)
    for (lf, f), (li, i), (lb, b) in zip(layouts(BASE_FLOATS), layouts(BASE_INTS), layouts(BASE_BOOLS)):
        assert write(codepoints(SYMBOLS, 3), 3, f, i, b, LAYOUT_COLS) == expected, (lf, li, lb)


@pytest.mark.parametrize(("label", "syms"), symbol_layouts(), ids=[label for label, _ in symbol_layouts()])
def test_symbol_layouts_give_the_same_text(label, syms):
    # Rows that are not one run of adjacent code points are read through their
    # strides: any layout writes what its C-ordered copy writes.
    syms = syms[: len(SYMBOLS)]
    expected = write(np.ascontiguousarray(syms), 3, BASE_FLOATS, BASE_INTS, BASE_BOOLS, LAYOUT_COLS)
    assert write(syms, 3, BASE_FLOATS, BASE_INTS, BASE_BOOLS, LAYOUT_COLS) == expected
    assert [line[:3] for line in expected.splitlines()] == [f"{s:<3}" for s in SYMBOLS]


# ---------------------------------------------------------------------------
# Round trips and independent cross-checks
# ---------------------------------------------------------------------------

symbol_text = st.text(
    st.characters(codec="utf-8", exclude_characters="\t\n\x0b\x0c\r \x00", exclude_categories=("Cs",)),
    min_size=1,
    max_size=4,
)


@settings(max_examples=100, deadline=None)
@given(
    st.lists(
        st.tuples(
            symbol_text,
            st.lists(st.floats(allow_nan=False, width=64, min_value=-1e12, max_value=1e12), min_size=3, max_size=3),
            st.integers(INT64_MIN, INT64_MAX),
            st.booleans(),
        ),
        max_size=6,
    )
)
def test_write_then_read(atoms):
    col_types = b"sfffib"
    natoms = len(atoms)
    syms = codepoints([a[0] for a in atoms] or ["X"], width=4)[:natoms]
    floats = np.array([a[1] for a in atoms], dtype=np.float64).reshape(natoms, 3)
    ints = np.array([a[2] for a in atoms], dtype=np.int64).reshape(natoms, 1)
    bools = np.array([a[3] for a in atoms], dtype=np.uint8).reshape(natoms, 1)
    text = write(syms, 2, floats, ints, bools, col_types)
    # The pure-Python loop this replaces writes the same lines.
    assert text == "".join(
        "%-2s" % s + "".join(" %16.8f" % v for v in fs) + " %8d" % i + "  %s" % "FT"[b] + "\n" for s, fs, i, b in atoms
    )
    back = read(text.split("\n")[:-1], col_types)
    assert back["strs"] == [[a[0] for a in atoms]]
    assert back["floats"].tolist() == [[float("%.8f" % v) for v in a[1]] for a in atoms]
    assert back["ints"].tolist() == [[a[2]] for a in atoms]
    assert back["bools"].tolist() == [[int(a[3])] for a in atoms]


@settings(max_examples=200, deadline=None)
@given(
    st.lists(st.sampled_from(b"fibs"), max_size=8).map(bytes),
    st.integers(0, 5),
    st.integers(0, 4),
    st.data(),
)
def test_every_layout_reads_back(col_types, natoms, sym_width, data):
    # Whatever the order of the codes, the written block reads back under the
    # same layout: a symbol after other fields must not run into them.
    n_f, n_i, n_b = (col_types.count(c) for c in b"fib")
    symbols = data.draw(st.lists(symbol_text, min_size=natoms, max_size=natoms))
    finite = st.floats(allow_nan=False, allow_infinity=False, min_value=-1e12, max_value=1e12)
    floats = np.array(data.draw(st.lists(finite, min_size=natoms * n_f, max_size=natoms * n_f))).reshape(natoms, n_f)
    ints = np.array(
        data.draw(st.lists(st.integers(INT64_MIN, INT64_MAX), min_size=natoms * n_i, max_size=natoms * n_i)),
        dtype=np.int64,
    ).reshape(natoms, n_i)
    bools = np.array(
        data.draw(st.lists(st.integers(0, 255), min_size=natoms * n_b, max_size=natoms * n_b)), dtype=np.uint8
    ).reshape(natoms, n_b)
    syms = codepoints(symbols or ["X"], width=4)[:natoms]
    text = write(syms, sym_width, floats, ints, bools, col_types)

    # The line, field by field, as a Python loop writes it.
    expected = []
    for r in range(natoms):
        fields, cols = [], {"f": iter(floats[r].tolist()), "i": iter(ints[r].tolist()), "b": iter(bools[r].tolist())}
        for code in col_types.decode():
            if code == "s":
                fields.append(("" if not fields else " ") + symbols[r].ljust(sym_width))
            elif code == "f":
                fields.append(" %16.8f" % next(cols["f"]))
            elif code == "i":
                fields.append(" %8d" % next(cols["i"]))
            else:
                fields.append("  " + "FT"[next(cols["b"]) != 0])
        expected.append("".join(fields) + "\n")
    assert text == "".join(expected)

    back = read(text.split("\n")[:-1], col_types)
    assert back["strs"] == [symbols] * col_types.count(b"s")
    assert back["floats"].tolist() == [[float("%.8f" % v) for v in row] for row in floats.tolist()]
    assert np.array_equal(back["ints"], ints)
    assert np.array_equal(back["bools"], bools != 0)


# ---------------------------------------------------------------------------
# Real extended-XYZ files
# ---------------------------------------------------------------------------

TYPE_CODES = {"R": b"f", "I": b"i", "L": b"b", "S": b"s"}
BOOLS = {"T": 1, "True": 1, "TRUE": 1, "true": 1, "F": 0, "False": 0, "FALSE": 0, "false": 0}


def frames(path):
    """(atom lines, col_types) of every frame of an extended-XYZ file."""
    lines = path.read_text().splitlines(keepends=True)
    k = 0
    while k < len(lines) and lines[k].strip():
        natoms = int(lines[k])
        match = re.search(r"Properties=(\S+)", lines[k + 1])
        props = (match.group(1) if match else "species:S:1:pos:R:3").split(":")
        col_types = b"".join(TYPE_CODES[t] * int(n) for t, n in zip(props[1::3], props[2::3]))
        yield lines[k + 2 : k + 2 + natoms], col_types
        k += 2 + natoms


def python_reference(lines, col_types):
    """The per-line loop the reader replaces: split and one converter per column."""
    out = {"floats": [], "ints": [], "bools": [], "strs": [[] for _ in range(col_types.count(b"s"))]}
    for line in lines:
        tokens = line.split()
        row = {"f": [], "i": [], "b": []}
        s = 0
        for code, tok in zip(col_types.decode(), tokens):
            if code == "f":
                row["f"].append(float(tok))
            elif code == "i":
                row["i"].append(int(tok))
            elif code == "b":
                row["b"].append(BOOLS[tok])
            else:
                out["strs"][s].append(tok)
                s += 1
        out["floats"].append(row["f"])
        out["ints"].append(row["i"])
        out["bools"].append(row["b"])
    return out


@pytest.mark.parametrize("name", ["gchemol_water.extxyz", "extxyzng_mgb_multi_frames.xyz", "chemfiles_extended.xyz"])
def test_real_files(data_dir, name):
    for lines, col_types in frames(data_dir / name):
        if b"b" in col_types and any(line.split()[4] == "t" for line in lines):
            # The third frame of chemfiles_extended.xyz spells a boolean as t,
            # which is not one of the accepted spellings: its line is reported.
            row = next(r for r, line in enumerate(lines) if line.split()[4] == "t")
            assert message_of(lines, col_types) == f'row {row}: cannot parse "t" as bool'
            continue
        got = read(lines, col_types)
        ref = python_reference(lines, col_types)
        assert got["floats"].tolist() == ref["floats"]
        assert got["ints"].tolist() == ref["ints"]
        assert got["bools"].tolist() == ref["bools"]
        assert got["strs"] == ref["strs"]

        # Writing the columns back and reading them again keeps every value to
        # the eight decimals of the real field.
        if b"s" in col_types:
            syms = codepoints(got["strs"][0])
            text = write(syms, 2, got["floats"], got["ints"], got["bools"], col_types)
            again = read(text.split("\n")[:-1], col_types)
            eight_decimals = [[float("%.8f" % v) for v in row] for row in got["floats"].tolist()]
            assert again["floats"].tolist() == eight_decimals
            assert np.array_equal(again["ints"], got["ints"])
            assert np.array_equal(again["bools"], got["bools"])
            assert again["strs"] == [got["strs"][0]] * col_types.count(b"s")


@pytest.mark.parametrize("last", ["Fe", "\u00c5", "\U0001f600"])
def test_block_text_with_a_late_symbol(last):
    # An ASCII block is copied into the str without decoding; a non-ASCII
    # symbol in the last row must still give the same text as the Python loop.
    symbols = ["H", "O", "H", last]
    floats = np.arange(8, dtype=float).reshape(4, 2) / 3 - 1
    ints = np.array([[7], [-1234567890], [INT64_MIN], [INT64_MAX]], dtype=np.int64)
    bools = np.array([[1], [0], [2], [0]], dtype=np.uint8)
    text = write_block(b"sfib f", symbols, floats[:, :2], ints, bools, sym_width=3)
    assert text == "".join(
        "%-3s %16.8f %8d  %s %16.8f\n" % (s, f[0], i[0], "T" if b[0] else "F", f[1])
        for s, f, i, b in zip(symbols, floats.tolist(), ints.tolist(), bools.tolist())
    )
    assert text.isascii() == last.isascii()
