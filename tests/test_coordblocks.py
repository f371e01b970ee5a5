"""POSCAR, XDATCAR and simple XYZ atom blocks: results, messages and layout."""

import random
import unicodedata

import numpy as np
import pytest

from velkor import _coordblocks as cb

from support import DATA, raises_exactly, raises_internal_error

INVALID = "invalid float literal"


def fails_with(message, fn, *args):
    raises_exactly(ValueError, message, fn, *args)


def test_binding_messages():
    fails = [
        (lambda: cb.parse_xyz_block_rs([], []), "parse_xyz_block_rs() takes 1 positional arguments but 2 were given"),
        (lambda: cb.format_poscar_positions_rs(), "format_poscar_positions_rs() missing 1 required positional argument: 'coord'"),
        (lambda: cb.parse_poscar_positions_rs(["0 0 0"], 1), "argument 'selective': "),
        (lambda: cb.parse_xyz_block_rs("H 0 0 0"), "argument 'lines': "),
        (lambda: cb.format_xyz_block_rs(["H"], np.zeros((1, 3), np.float32)), "argument 'positions': "),
        (lambda: cb.format_poscar_positions_rs(np.zeros((1, 3)), np.zeros((1, 3))), "argument 'flags': "),
    ]
    for call, start in fails:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(start)
    with pytest.raises(OverflowError):
        cb.format_xdatcar_config_rs(np.zeros((0, 3)), -1)


# --- POSCAR ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "lines, selective, positions, flags",
    [
        ([], False, np.zeros((0, 3)), None),
        ([], True, np.zeros((0, 3)), np.zeros((0, 3), bool)),
        (["0.0 0.0 0.0 F F F"], False, [[0, 0, 0]], None),
        (["0 0 0"], True, [[0, 0, 0]], [[False, False, False]]),
        (["0 0 0 T F"], True, [[0, 0, 0]], [[False, True, False]]),
        (["0 0 0 F F F more words"], True, [[0, 0, 0]], [[True, True, True]]),
        (["1 2 3 Fe"], False, [[1, 2, 3]], None),
        (["  0.5\t-0.25 1e-3  T T F #n:label\r\n"], True, [[0.5, -0.25, 1e-3]], [[False, False, True]]),
    ],
)
def test_poscar_read(lines, selective, positions, flags):
    got_positions, got_flags = cb.parse_poscar_positions_rs(lines, selective)
    assert got_positions.dtype == np.float64 and got_positions.shape == (len(lines), 3)
    assert np.array_equal(got_positions, np.asarray(positions, float).reshape(-1, 3))
    assert got_positions.flags.c_contiguous and got_positions.flags.writeable
    if flags is None:
        assert got_flags is None
    else:
        assert got_flags.dtype == np.bool_ and got_flags.flags.c_contiguous
        assert np.array_equal(got_flags, np.asarray(flags, bool).reshape(-1, 3))


@pytest.mark.parametrize(
    "lines, selective, message",
    [
        (["0.1 0.2"], False, "POSCAR: not enough fields on atom line 0 (need 3 coordinates)"),
        (["0 0 0", "1 1"], False, "POSCAR: not enough fields on atom line 1 (need 3 coordinates)"),
        (["0.1 abc 0.3"], False, f"POSCAR: cannot parse coordinate 'abc' on atom line 0: {INVALID}"),
        (["0.1 abc"], False, f"POSCAR: cannot parse coordinate 'abc' on atom line 0: {INVALID}"),
        (["0 0 0", "0 0 0", "1 2 3,"], True, f"POSCAR: cannot parse coordinate '3,' on atom line 2: {INVALID}"),
        (["0 0 0 t F F"], True, "POSCAR: expected selective dynamics flag 'T' or 'F', got 't' on atom line 0"),
        (["0 0 0 T T", "0 0 0 F TF"], True,
         "POSCAR: expected selective dynamics flag 'T' or 'F', got 'TF' on atom line 1"),
        *[([f"0 0 0 {bad}"], True, f"POSCAR: expected selective dynamics flag 'T' or 'F', got '{bad}' on atom line 0")
          for bad in ["f", "True", "0", "1", "\u0422"]],
        # The first failure wins, even with a worse line after it.
        (["0 0 0 X", ""], True, "POSCAR: expected selective dynamics flag 'T' or 'F', got 'X' on atom line 0"),
    ],
)
def test_poscar_read_failures(lines, selective, message):
    fails_with(message, cb.parse_poscar_positions_rs, lines, selective)


def test_poscar_write():
    row = np.array([[0.0, 0.5, -0.25]])
    assert cb.format_poscar_positions_rs(row) == "  0.0000000000000000  0.5000000000000000 -0.2500000000000000\n"
    text = cb.format_poscar_positions_rs(row, np.array([[True, False, False]]))
    assert text == "  0.0000000000000000  0.5000000000000000 -0.2500000000000000   F   T   T\n"
    assert len(text) == 73
    assert cb.format_poscar_positions_rs(np.array([[1234.5, np.nan, 0]])).startswith(
        " 1234.5000000000000000 " + " " * 16 + "NaN ")
    assert cb.format_poscar_positions_rs(np.zeros((0, 3))) == ""
    assert cb.format_poscar_positions_rs(np.zeros((0, 3)), np.zeros((0, 3), bool)) == ""
    wide = np.arange(8.0).reshape(2, 4)
    assert cb.format_poscar_positions_rs(wide) == cb.format_poscar_positions_rs(wide[:, :3].copy())
    flags4 = np.array([[True, False, True, True]] * 2)
    assert cb.format_poscar_positions_rs(wide, flags4).endswith("   F   T   F\n")


def test_poscar_write_failures():
    message = "format_poscar_positions_rs: coord and flags must have the same shape"
    fails_with(message, cb.format_poscar_positions_rs, np.zeros((0, 3)), np.zeros((0, 2), bool))
    fails_with(message, cb.format_poscar_positions_rs, np.zeros((2, 3)), np.zeros((3, 3), bool))
    raises_internal_error(cb.format_poscar_positions_rs, np.zeros((1, 2)))
    raises_internal_error(cb.format_poscar_positions_rs, np.zeros((2, 0)), np.zeros((2, 0), bool))
    assert cb.format_poscar_positions_rs(np.zeros((0, 2))) == ""


def test_strided_inputs_are_read_in_place():
    rng = np.random.default_rng(1)
    base = rng.uniform(-5, 5, size=(10, 6))
    flags = rng.random((10, 6)) < 0.5
    for coord, fl in [(base[::-2, ::2], flags[::-2, ::2]), (np.asfortranarray(base[:, :3]), flags[:, :3])]:
        coord.setflags(write=False)
        expected = cb.format_poscar_positions_rs(np.ascontiguousarray(coord), np.ascontiguousarray(fl))
        assert cb.format_poscar_positions_rs(coord, fl) == expected
    # Any non-zero byte of a bool array counts as true.
    odd = np.array([[0, 2, 255]], np.uint8).view(np.bool_)
    assert cb.format_poscar_positions_rs(np.zeros((1, 3)), odd).endswith("   T   F   F\n")


# --- XDATCAR --------------------------------------------------------------------------

def test_xdatcar_read():
    assert cb.parse_xdatcar_coords_rs([]).shape == (0, 3)
    got = cb.parse_xdatcar_coords_rs(["0.1 0.2 0.3 word word", "  0.1\t0.2  0.3\r\n"])
    assert got.tolist() == [[0.1, 0.2, 0.3], [0.1, 0.2, 0.3]]


@pytest.mark.parametrize(
    "lines, message",
    [
        (["0.1 0.2"], "XDATCAR: not enough fields on coordinate line 0"),
        (["0 0 0", "0 0 0", ""], "XDATCAR: not enough fields on coordinate line 2"),
        (["0.1 x 0.3"], f"XDATCAR: cannot parse 'x' on line 0: {INVALID}"),
        (["0.1 x"], f"XDATCAR: cannot parse 'x' on line 0: {INVALID}"),
        (["0 0 0", "0 0 'q'"], f"XDATCAR: cannot parse ''q'' on line 1: {INVALID}"),
    ],
)
def test_xdatcar_read_failures(lines, message):
    fails_with(message, cb.parse_xdatcar_coords_rs, lines)


@pytest.mark.parametrize(
    "index, header",
    [(1, "Direct configuration=     1\n"), (0, "Direct configuration=     0\n"),
     (123456, "Direct configuration=123456\n"), (1234567, "Direct configuration=1234567\n"),
     (2**64 - 1, "Direct configuration=18446744073709551615\n"), (np.int64(7), "Direct configuration=     7\n"),
     (True, "Direct configuration=     1\n")],
)
def test_xdatcar_configuration_line(index, header):
    assert cb.format_xdatcar_config_rs(np.zeros((0, 3)), index) == header


def test_xdatcar_write():
    text = cb.format_xdatcar_config_rs(np.array([[0.0, 0.5, 0.75], [-0.5, 0.0, 1.0], [np.nan, 0, 0]]), 1)
    assert text.split("\n")[1:] == [
        "   0.00000000  0.50000000  0.75000000",
        "  -0.50000000  0.00000000  1.00000000",
        "          NaN  0.00000000  0.00000000",
        "",
    ]
    assert len(text.split("\n")[1]) + 1 == 38
    wide = np.arange(10.0).reshape(2, 5) / 10
    assert cb.format_xdatcar_config_rs(wide, 3) == cb.format_xdatcar_config_rs(wide[:, :3].copy(), 3)
    raises_internal_error(cb.format_xdatcar_config_rs, np.zeros((1, 2)), 1)
    assert cb.format_xdatcar_config_rs(np.zeros((0, 1)), 1) == "Direct configuration=     1\n"


# --- simple XYZ --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "token, symbol",
    [
        ("FE", "Fe"), ("fe", "Fe"), ("Fe", "Fe"), ("fE", "Fe"), ("CL", "Cl"), ("c", "C"), ("h2o", "H2o"),
        ("1h", "1h"), ("X_Y", "X_y"),
        ("\u039f\u0394\u039f\u03a3", "\u039f\u03b4\u03bf\u03c2"),  # final sigma
        ("\u03a3\u039f", "\u03a3\u03bf"), ("\u03a3", "\u03a3"), ("A\u03a3.", "A\u03c2."), ("A\u03a3'B", "A\u03c3'b"),
        ("\u00dfx", "SSx"), ("\u01c6", "\u01c4"), ("\u01c5", "\u01c4"),
        ("\u0130", "I\u0307"), ("\u0149A", "\u02bcNa"), ("\u00c5", "\u00c5"), ("\u00e5H", "\u00c5h"),
    ],
)
def test_xyz_symbol_normalisation(token, symbol):
    symbols, _ = cb.parse_xyz_block_rs([f"{token} 0 0 0"])
    assert symbols == [symbol]


def python_symbol(token: str) -> str:
    lower = token.lower()
    return lower[:1].upper() + lower[1:]


def comparable_code_points():
    # The tables are Unicode 15.0; characters assigned in the running Python's
    # Unicode version (14.0 to 15.1) have the same case data in both.
    if not ("14.0.0" <= unicodedata.unidata_version <= "15.1.0"):
        pytest.skip(f"Unicode {unicodedata.unidata_version} case data may differ from 15.0")
    separators = {0x09, 0x0A, 0x0C, 0x0D, 0x20}
    return [c for c in range(0x110000)
            if c not in separators and not 0xD800 <= c <= 0xDFFF and unicodedata.category(chr(c)) != "Cn"]


def test_xyz_symbols_match_python_case_mapping():
    points = comparable_code_points()
    rng = random.Random(11)
    cased_mix = [0x3A3, 0x41, 0x61, 0x2E, 0x27, 0x300, 0x345, 0x2B0, 0x1F88, 0x130, 0xDF, 0x149, 0x1C5, 0xAD]
    tokens = [chr(c) for c in points]  # every character alone
    tokens += ["A" + chr(c) + "\u03a3" for c in points[::7]]  # as context of a final sigma
    for _ in range(20000):
        pool = points if rng.random() < 0.5 else cased_mix + rng.sample(points, 4)
        tokens.append("".join(chr(rng.choice(pool)) for _ in range(rng.randint(1, 6))))
    symbols, positions = cb.parse_xyz_block_rs([t + " 1 2 3" for t in tokens])
    assert positions.shape == (len(tokens), 3)
    bad = [(t, s, python_symbol(t)) for t, s in zip(tokens, symbols) if s != python_symbol(t)]
    assert bad == []


def test_xyz_read():
    symbols, positions = cb.parse_xyz_block_rs([])
    assert symbols == [] and positions.shape == (0, 3)
    symbols, positions = cb.parse_xyz_block_rs(["H 0 0 0 0.5 word", "  o\t1.5 -2 3e1\r\n"])
    assert symbols == ["H", "O"]
    assert positions.tolist() == [[0, 0, 0], [1.5, -2, 30]]


@pytest.mark.parametrize(
    "lines, message",
    [
        (["H"], "XYZ: not enough position fields on atom line 0"),
        (["H 0 0 0", "He 1 2"], "XYZ: not enough position fields on atom line 1"),
        ([""], "XYZ: empty line at atom index 0"),
        (["H 0 0 0", "   \r\n"], "XYZ: empty line at atom index 1"),
        (["H 0 0 x"], f"XYZ: cannot parse coordinate 'x' on line 0: {INVALID}"),
        (["H x"], f"XYZ: cannot parse coordinate 'x' on line 0: {INVALID}"),
        (["H 0 0 0", "O 1 1 1.0d0"], f"XYZ: cannot parse coordinate '1.0d0' on line 1: {INVALID}"),
    ],
)
def test_xyz_read_failures(lines, message):
    fails_with(message, cb.parse_xyz_block_rs, lines)


def test_xyz_write():
    text = cb.format_xyz_block_rs(["H"], np.array([[0.0, 1.5, -2.25]]))
    assert text == "H " + " " * 6 + "0.000000000000000" + " " * 6 + "1.500000000000000" + " " * 5 \
        + "-2.250000000000000\n"
    text = cb.format_xyz_block_rs(["Fe"], np.array([[1.0, 2.0, 3.0]]))
    assert text == "Fe" + (" " * 6 + "1.000000000000000") + (" " * 6 + "2.000000000000000") \
        + (" " * 6 + "3.000000000000000") + "\n"
    assert len(text) == 72
    zeros = " " + " " * 5 + "0.000000000000000"
    for symbol, head in [("Xyz", "Xyz"), ("", "  "), ("\u00c5", "\u00c5 "), ("fe", "fe"), ("\u4e2d", "\u4e2d "),
                         ("\U0001f600", "\U0001f600 "), ("e\u0301", "e\u0301"), ("\u4e2d\u4e2d", "\u4e2d\u4e2d")]:
        assert cb.format_xyz_block_rs([symbol], np.zeros((1, 3))) == head + zeros * 3 + "\n"
    assert cb.format_xyz_block_rs([], np.zeros((0, 3))) == ""


def test_xyz_write_failures():
    fails_with("format_xyz_block_rs: symbols length (1) != positions rows (2)",
               cb.format_xyz_block_rs, ["H"], np.zeros((2, 3)))
    fails_with("format_xyz_block_rs: symbols length (0) != positions rows (1)",
               cb.format_xyz_block_rs, [], np.zeros((1, 3)))
    raises_internal_error(cb.format_xyz_block_rs, ["H"], np.zeros((1, 2)))


def test_xyz_round_trip():
    rng = np.random.default_rng(5)
    positions = rng.normal(scale=10, size=(500, 3))
    symbols = [rng.choice(["H", "He", "Fe", "Uuo"]) for _ in range(500)]
    back_symbols, back = cb.parse_xyz_block_rs(cb.format_xyz_block_rs(symbols, positions).splitlines(True))
    assert back_symbols == symbols
    assert np.array_equal(back, np.vectorize(lambda v: float("%.15f" % v))(positions))


# --- real files ------------------------------------------------------------------------------

def python_floats(lines, skip=0):
    return np.array([[float(t) for t in line.split()[skip:skip + 3]] for line in lines]).reshape(-1, 3)


def poscar_atom_lines(path):
    with open(path, newline="") as f:  # keeps CR LF line ends
        lines = f.read().splitlines(True)
    k = 5
    if not lines[k].split()[0].isdigit():
        k += 1  # species names
    n = sum(int(t) for t in lines[k].split())
    k += 1
    selective = lines[k].strip()[:1] in "sS"
    if selective:
        k += 1
    return lines[k + 1:k + 1 + n], selective


@pytest.mark.parametrize("name", [p.name for p in sorted(DATA.glob("*"))
                                  if "POSCAR" in p.name or "poscar" in p.name or "CONTCAR" in p.name])
def test_real_poscar_files(name):
    lines, selective = poscar_atom_lines(DATA / name)
    if name == "dpdata_POSCAR.oh.err2":
        fails_with("POSCAR: expected selective dynamics flag 'T' or 'F', got 'a' on atom line 1",
                   cb.parse_poscar_positions_rs, lines, selective)
        return
    positions, flags = cb.parse_poscar_positions_rs(lines, selective)
    assert np.array_equal(positions, python_floats(lines))
    if selective:
        expected = np.array([[t == "F" for t in line.split()[3:6]] + [False] * (6 - len(line.split()[:6]))
                             for line in lines])
        assert np.array_equal(flags, expected)
    else:
        assert flags is None
    # Written and read back: each value as Python rounds it to 16 decimals.
    text = cb.format_poscar_positions_rs(positions, flags)
    again, again_flags = cb.parse_poscar_positions_rs(text.splitlines(), selective)
    assert np.array_equal(again, np.vectorize(lambda v: float("%.16f" % v))(positions))
    assert (again_flags is None) == (flags is None) and (flags is None or np.array_equal(again_flags, flags))


def test_real_xdatcar_files():
    for name in ["pymatgen_XDATCAR_5", "moleculeviewer_XDATCAR"]:
        lines = (DATA / name).read_text().splitlines(True)
        n = sum(int(t) for t in lines[6].split())
        starts = [k for k, line in enumerate(lines) if line.startswith("Direct configuration=")]
        assert starts
        for frame, k in enumerate(starts, 1):
            block = lines[k + 1:k + 1 + n]
            coords = cb.parse_xdatcar_coords_rs(block)
            assert np.array_equal(coords, python_floats(block))
            if name == "pymatgen_XDATCAR_5":
                # The file was written with the same layout: it comes back byte for byte.
                assert cb.format_xdatcar_config_rs(coords, frame) == "".join(lines[k:k + 1 + n])


@pytest.mark.parametrize("name", ["pymatgen_1000208.xyz", "chemfiles_helium.xyz", "chemfiles_topology.xyz",
                                  "gchemol_cu.xyz"])
def test_real_xyz_files(name):
    lines = (DATA / name).read_text().splitlines(True)
    n = int(lines[0])
    block = lines[2:2 + n]
    symbols, positions = cb.parse_xyz_block_rs(block)
    assert symbols == [python_symbol(line.split()[0]) for line in block]
    assert np.array_equal(positions, python_floats(block, skip=1))
