"""The shared text rules, seen through the _coordblocks readers and writers.

Tokens are read through parse_xdatcar_coords_rs (a token in column 0 of a line
"<token> 0 0"), fixed-point fields through the three writers, whose fields are
(19, 16), (11, 8) and (22, 15). Python's own float(), '%*.*f' and str.lower()
serve as independent oracles.
"""

import decimal
import math
import random
import struct
import subprocess

import numpy as np
import pytest

from velkor import _coordblocks as cb

import native_checks

INVALID = "invalid float literal"


def parse_token(token: str) -> float:
    # First on its line and last on its line (no separator after it).
    values = cb.parse_xdatcar_coords_rs([token + " 0 0", "0 0 " + token])
    first, last = float(values[0, 0]), float(values[1, 2])
    assert bits(first) == bits(last)
    return first


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", b))[0]


QUIET_NAN = 0x7FF8000000000000
SIGN = 0x8000000000000000


# --- tokens -----------------------------------------------------------------

@pytest.mark.parametrize(
    "line, expected",
    [
        ("  1.5\t-2 3\r\n", [1.5, -2.0, 3.0]),
        ("1\x0c2\r3", [1.0, 2.0, 3.0]),
        ("\t\t1  2  3  extra words \x0b\xa0 ignored", [1.0, 2.0, 3.0]),
        ("1 2 3 \x00garbage", [1.0, 2.0, 3.0]),
    ],
)
def test_separators(line, expected):
    assert cb.parse_xdatcar_coords_rs([line]).tolist() == [expected]


@pytest.mark.parametrize("line", ["", "\r\n", "   ", "\t\x0c\r\n"])
def test_line_without_tokens(line):
    with pytest.raises(ValueError) as info:
        cb.parse_xdatcar_coords_rs([line])
    assert str(info.value) == "XDATCAR: not enough fields on coordinate line 0"


@pytest.mark.parametrize("joiner", ["\x0b", "\xa0", "\x85", "\x1c", "\u2003", "\u3000"])
def test_other_spaces_are_part_of_a_token(joiner):
    token = "1.0" + joiner + "2.0"
    with pytest.raises(ValueError) as info:
        cb.parse_xdatcar_coords_rs([token + " 0 0"])
    assert str(info.value) == f"XDATCAR: cannot parse '{token}' on line 0: {INVALID}"


# --- number grammar -----------------------------------------------------------

@pytest.mark.parametrize(
    "token, expected_bits",
    [
        ("+1.5", bits(1.5)),
        ("1.", bits(1.0)),
        (".5", bits(0.5)),
        ("-.5", bits(-0.5)),
        ("007", bits(7.0)),
        ("1e5", bits(1e5)),
        ("1E-5", bits(1e-5)),
        ("1E+05", bits(1e5)),
        ("2.e-3", bits(2e-3)),
        ("-0", SIGN),
        ("+0.0e999999", 0),
        ("+inf", bits(math.inf)),
        ("-Infinity", bits(-math.inf)),
        ("iNfInItY", bits(math.inf)),
        ("NAN", QUIET_NAN),
        ("nAn", QUIET_NAN),
        ("+nan", QUIET_NAN),
        ("-nan", QUIET_NAN | SIGN),
        ("1e400", bits(math.inf)),
        ("-1e400", bits(-math.inf)),
        ("1e-400", 0),
        ("-1e-400", SIGN),
        ("2.4e-324", 0),
        ("-2.4e-324", SIGN),
        ("2.5e-324", 1),  # rounds up to the smallest subnormal
        ("-3e-324", SIGN | 1),
        ("2.2250738585072011e-308", 0x000FFFFFFFFFFFFF),
        ("1.7976931348623158e308", 0x7FEFFFFFFFFFFFFF),
        ("1.7976931348623159e308", bits(math.inf)),
        ("9" * 400 + "e-400", bits(1.0)),
        ("1e00000000000000000000000000000000000005", bits(1e5)),
        ("1e99999999999999999999999999999", bits(math.inf)),
        ("-1e-99999999999999999999999999999", SIGN),
    ],
)
def test_accepted_tokens(token, expected_bits):
    assert bits(parse_token(token)) == expected_bits


@pytest.mark.parametrize(
    "token",
    ["+", "-", ".", "+.", "-.e1", "e5", "E5", "1e", "1e+", "1e-", "1d5", "1D5", "1_000", "0x1A", "0x10",
     "1,5", "inf0", "infin", "infinit", "infinityy", "nan(1)", "nan(123)", "nanq", "-+1", "+-1", "--1",
     "++1", "1.5x", "1.5.2", "1..5", "١", "1e5.0", "in", "na", "-inf-", "1e5_"],
)
def test_rejected_tokens(token):
    for line in [token + " 0 0", "0\t0\t" + token, "0 0 " + token + "\r\n"]:
        with pytest.raises(ValueError) as info:
            cb.parse_xdatcar_coords_rs([line])
        assert str(info.value) == f"XDATCAR: cannot parse '{token}' on line 0: {INVALID}"


def test_forty_digit_numerals_are_correctly_rounded():
    # A tie between two doubles, broken by the 40th significant digit.
    half = "9007199254740993"  # 2**53 + 1: exactly halfway between two doubles
    assert parse_token(half) == 9007199254740992.0
    assert parse_token(half + ".000000000000000000000001") == 9007199254740994.0
    assert parse_token("0.1000000000000000055511151231257827021181583404541015625") == 0.1


def test_long_mantissas_and_huge_exponents():
    # A very long token goes through the rewriting path.
    assert parse_token("0." + "0" * 100000 + "1e100001") == 1.0
    assert parse_token("1" + "0" * 5000 + "e-5000") == 1.0
    assert parse_token("0." + "0" * 5000 + "1e-99999999999999999999") == 0.0
    assert parse_token("9" * 5000 + "e99999999999999999999") == math.inf
    assert parse_token("-" + "1" * 20000) == -float("1" * 20000)
    # A mantissa longer than the exponent cap: the exponent digits are read
    # up to the first value at or past 65536, here all of 65540.
    assert parse_token("0." + "0" * 65539 + "1e65540") == 1.0
    # Just above the smallest subnormal's half, decided by a far digit.
    with decimal.localcontext() as ctx:
        ctx.prec = 2000
        midpoint = format(decimal.Decimal(2) ** -1075, "f")  # exact: 0.000...247...
    assert parse_token(midpoint) == 0.0  # a tie rounds to even: zero
    assert parse_token(midpoint + "0" * 3000 + "1") == 5e-324
    assert parse_token("-" + midpoint + "0" * 3000 + "1") == -5e-324


def random_numeral(rng: random.Random) -> str:
    sign = rng.choice(["", "", "-", "+"])
    n = rng.choice([1, 3, 8, 16, 17, 18, 19, 20, 25, 30, 40, rng.randint(1, 60)])
    digits = "".join(rng.choice("0123456789") for _ in range(n))
    point = rng.randint(0, n)
    mantissa = digits[:point] + "." + digits[point:] if rng.random() < 0.8 else digits
    if mantissa == ".":
        mantissa = "0."
    if rng.random() < 0.6:
        e = rng.choice([rng.randint(-30, 30), rng.randint(-345, 330), rng.randint(-99999, 99999)])
        mantissa += rng.choice("eE") + ("+" if e >= 0 and rng.random() < 0.5 else "") + str(e)
    return sign + mantissa


def expected_bits(token: str) -> int:
    x = float(token)
    if math.isnan(x):
        return QUIET_NAN | (SIGN if token.startswith("-") else 0)
    return bits(x)


def test_parse_matches_python_float():
    rng = random.Random(20240611)
    tokens = [random_numeral(rng) for _ in range(60000)]
    # Round trips of random bit patterns, with 17, 25 and 40 digits; subnormals.
    for _ in range(3000):
        x = from_bits(rng.getrandbits(64))
        if math.isfinite(x):
            tokens += [repr(x), "%.24e" % x, "%.39e" % x]
    for _ in range(1000):
        x = from_bits(rng.getrandbits(52))  # subnormal
        tokens += ["%.17e" % x, "%.30e" % x]
    tokens += ["inf", "-INF", "Infinity", "nan", "-NaN"]
    got = cb.parse_xdatcar_coords_rs([t + " 0 0" for t in tokens])[:, 0]
    got_bits = got.view(np.uint64).tolist()
    bad = [(t, hex(g), hex(expected_bits(t))) for t, g in zip(tokens, got_bits) if g != expected_bits(t)]
    assert bad == []


# --- fixed-point fields ---------------------------------------------------------

def xdatcar_field(x: float) -> str:
    text = cb.format_xdatcar_config_rs(np.array([[x, 0.0, 0.0]]), 1)
    return text.split("\n")[1][2:-len(" 0.00000000 0.00000000") - 2]


def poscar_field(x: float) -> str:
    return cb.format_poscar_positions_rs(np.array([[x, 0.0, 0.0]]))[1:-2 * 20 - 1]


def xyz_field(x: float) -> str:
    return cb.format_xyz_block_rs(["Fe"], np.array([[x, 0.0, 0.0]]))[3:-2 * 23 - 1]


@pytest.mark.parametrize(
    "x, text",
    [
        (0.25, " 0.25000000"),
        (12345.678, "12345.67800000"),
        (1e20, "1" + "0" * 20 + ".00000000"),
        (math.inf, "        inf"),
        (-math.inf, "       -inf"),
        (math.nan, "        NaN"),
        (-math.nan, "        NaN"),
        (from_bits(0x7FF0000000000001), "        NaN"),
        (-0.0, "-0.00000000"),
        (-1e-20, "-0.00000000"),
        (0.001953125, " 0.00195312"),
        (0.005859375, " 0.00585938"),
    ],
)
def test_field_11_8(x, text):
    assert xdatcar_field(x) == text


@pytest.mark.parametrize(
    "writer, x, text",
    [
        (xyz_field, 2.0**-16, "     0.000015258789062"),
        (poscar_field, 2.0**-17, " 0.0000076293945312"),
        (poscar_field, -1e-20, "-0.0000000000000000"),
        (poscar_field, 1234.5, "1234.5000000000000000"),
        (poscar_field, math.nan, " " * 16 + "NaN"),
        (xyz_field, -math.inf, " " * 18 + "-inf"),
        (poscar_field, 1e300, "%.16f" % 1e300),
        (poscar_field, -1.7976931348623157e308, "%.16f" % -1.7976931348623157e308),
    ],
)
def test_other_fields(writer, x, text):
    assert writer(x) == text


def test_fields_match_python_percent_format():
    rng = random.Random(7)
    values = []
    for _ in range(20000):
        b = rng.getrandbits(64)
        values.append(from_bits(b))
        values.append(rng.choice([-1, 1]) * rng.random() * 10.0 ** rng.randint(-20, 22))
    # Exact binary ties at the last written digit of each precision.
    for k in range(1, 60):
        for m in range(1, 64, 2):
            values += [m * 2.0**-k, -m * 2.0**-k]
    finite = np.array([v for v in values if math.isfinite(v)])
    coords = np.stack([finite, finite, finite], axis=1)

    lines = cb.format_xdatcar_config_rs(coords, 1).split("\n")[1:-1]
    expected = ["  %11.8f %11.8f %11.8f" % (v, v, v) for v in finite]
    assert lines == expected

    lines = cb.format_poscar_positions_rs(coords).split("\n")[:-1]
    assert lines == [" %19.16f %19.16f %19.16f" % (v, v, v) for v in finite]

    symbols = ["X"] * len(finite)
    lines = cb.format_xyz_block_rs(symbols, coords).split("\n")[:-1]
    assert lines == ["X  %22.15f %22.15f %22.15f" % (v, v, v) for v in finite]


def test_write_then_read_round_trip():
    rng = np.random.default_rng(3)
    coords = rng.uniform(-50, 50, size=(2000, 3))
    coords[::7] *= 1e-12
    back, _ = cb.parse_poscar_positions_rs(cb.format_poscar_positions_rs(coords).splitlines(), False)
    # 16 decimals hold every value to within half a unit of the 16th decimal.
    assert np.array_equal(back, np.array([[float("%.16f" % v) for v in row] for row in coords]))
    special = np.array([[math.inf, -math.inf, math.nan], [-0.0, 0.0, 1e300]])
    _, back = cb.parse_xyz_block_rs(cb.format_xyz_block_rs(["A", "B"], special).splitlines())
    assert np.array_equal(back, special, equal_nan=True)
    assert math.copysign(1, back[1, 0]) == -1


# --- fast paths, checked against the standard conversions and Python ----------

# (CMake options, seed, the paths the summary line must name)
NATIVE_CONFIGURATIONS = [
    pytest.param([], 7, "exact fixed-point fields", id="as-built"),
    # Where the standard library lacks the floating std::from_chars.
    pytest.param(["-DVELKOR_FAST_FLOAT=ON"], 11, "numerals by fast_float", id="fast-float"),
    # As compilers without a 128-bit integer (MSVC) build the fields.
    pytest.param(["-DCMAKE_CXX_FLAGS=-U__SIZEOF_INT128__"], 13, "fixed-point fields by std::to_chars",
                 id="without-int128"),
]


@pytest.mark.child_processes
@pytest.mark.parametrize("options, seed, path", NATIVE_CONFIGURATIONS)
def test_native_differential_check(options, seed, path):
    """The exact fixed-point and numeral paths against std::to_chars and
    std::from_chars: random bit patterns, ties, carries and boundary numerals
    (run with a larger count by hand for the long check), in the native test
    project (tests/native) with the package's compiler settings."""
    exe = native_checks.build_or_skip("textrules_check", *options)
    run = subprocess.run([str(exe), "200000", str(seed)], capture_output=True, text=True, env=native_checks.ENV)
    assert run.returncode == 0, run.stdout
    assert run.stdout.startswith("textrules_check: ")
    assert path in run.stdout, run.stdout
    if "-DVELKOR_FAST_FLOAT=ON" in options:
        assert "fast_float: " in native_checks.dependencies(exe)


def exact_path_values(rng: random.Random) -> list[float]:
    values = []
    for precision in (8, 15, 16):
        for _ in range(4000):
            # Ties at the last written digit, odd multiples of 2^-(P+1), and
            # their neighbours.
            tie = rng.randrange(1, 1 << rng.randint(1, 53), 2) * 2.0 ** -(precision + 1)
            values += [tie, math.nextafter(tie, math.inf), math.nextafter(tie, 0.0)]
    for _ in range(20000):
        values.append(rng.getrandbits(53) * 2.0 ** rng.randint(-120, 12))  # up to and past 2^64
        values.append(rng.uniform(-30.0, 30.0))
        values.append(rng.random())
    for k in range(20):  # carries into the integer part and a new digit
        x = 10.0**k
        values += [math.nextafter(x, 0.0), x - 0.5e-8 * x, x * (1 - 2.0**-52)]
    values += [2.0**53, 2.0**53 - 1, 2.0**64, 2.0**64 - 2048, 2.0**63, 99.5, 9.999999995, 5e-324, 2.2250738585072014e-308]
    return values + [-v for v in values]


def test_exact_fixed_fields_match_percent_format():
    values = np.array(exact_path_values(random.Random(11)))
    coords = np.stack([values, values[::-1], values], axis=1)
    lines = cb.format_poscar_positions_rs(coords).split("\n")[:-1]
    assert lines == [" %19.16f %19.16f %19.16f" % tuple(row) for row in coords.tolist()]
    lines = cb.format_xdatcar_config_rs(coords, 3).split("\n")[1:-1]
    assert lines == ["  %11.8f %11.8f %11.8f" % tuple(row) for row in coords.tolist()]
    lines = cb.format_xyz_block_rs(["Fe"] * len(coords), coords).split("\n")[:-1]
    assert lines == ["Fe %22.15f %22.15f %22.15f" % tuple(row) for row in coords.tolist()]


def fast_path_numerals(rng: random.Random) -> list[str]:
    tokens = []
    for _ in range(20000):
        x = rng.uniform(-20.0, 20.0) * 10.0 ** rng.randint(-14, 14)
        tokens += ["%.8f" % x, "%.16f" % x, "%.15e" % x, "%.10E" % x, repr(x), "%.18e" % x, "%.12g" % x]
    for _ in range(20000):
        # 15 to 19 digits with exponents around the limits of the exact paths
        digits = str(rng.randrange(10**14, 10**19))
        point = rng.randint(0, len(digits))
        tokens.append(digits[:point] + "." + digits[point:] + "e%d" % rng.randint(-50, 50))
    for _ in range(5000):
        # midpoints between adjacent doubles, (2m + 1) * 2^t, written exactly
        m = rng.randrange(1 << 52, 1 << 53)
        t = rng.randint(-3, 9)
        tokens.append(str((2 * m + 1) << t) if t >= 0 else format(decimal.Decimal(2 * m + 1) / 2 ** -t, "f"))
    return tokens + ["-" + t.lstrip("-") for t in tokens[::5]]


def test_fast_path_numerals_match_python_float():
    tokens = fast_path_numerals(random.Random(12))
    lines = ["  ".join(tokens[k:k + 3]) + "\n" for k in range(0, len(tokens) - 2, 3)]
    got = cb.parse_xdatcar_coords_rs(lines).ravel().view(np.uint64).tolist()
    want = [bits(float(t)) for t in tokens[:len(got)]]
    bad = [(t, hex(g), hex(w)) for t, g, w in zip(tokens, got, want) if g != w]
    assert bad == []


def test_text_with_a_late_non_ascii_symbol():
    # The writers copy ASCII output without decoding; one non-ASCII symbol
    # anywhere in the block makes the whole text go through UTF-8 decoding.
    coords = np.arange(12, dtype=float).reshape(4, 3) / 7
    symbols = ["H", "O", "H", "\u00c5"]
    text = cb.format_xyz_block_rs(symbols, coords)
    assert text == "".join("%-2s %22.15f %22.15f %22.15f\n" % (s, *row) for s, row in zip(symbols, coords.tolist()))
    assert text.encode("utf-8").decode("utf-8") == text and not text.isascii()
    assert cb.format_xyz_block_rs(symbols[:3], coords[:3]).isascii()
