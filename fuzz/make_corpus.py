"""Writes the seed corpora of the fuzz targets from the real files in
tests/data/real and a few hand-made edge cases. Run from the repository root:
python fuzz/make_corpus.py (the output is committed; rerun after adding files)."""

from __future__ import annotations

import hashlib
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
REAL = ROOT / "tests" / "data" / "real"
OUT = ROOT / "fuzz" / "corpus"


def put(target: str, data: bytes) -> None:
    folder = OUT / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def lines_of(name: str) -> list[bytes]:
    return (REAL / name).read_bytes().splitlines()


def poscar_atoms(name: str) -> tuple[bool, list[bytes]]:
    lines = lines_of(name)
    counts = [int(t) for t in lines[6].split()] if lines[6].split()[0].isdigit() else [int(t) for t in lines[5].split()]
    start = 7 if lines[6].split()[0].isdigit() else 6
    selective = lines[start].strip()[:1].lower() == b"s"
    start += 1 + selective
    return selective, lines[start:start + sum(counts)][:12]


for path in sorted(REAL.iterdir()):
    name = path.name
    if "POSCAR" in name or "CONTCAR" in name or name.endswith(".poscar"):
        try:
            selective, atoms = poscar_atoms(name)
        except (ValueError, IndexError):
            continue
        put("poscar", bytes([selective]) + b"\n".join(atoms))
        put("poscar", bytes([not selective]) + b"\n".join(atoms))
    elif "XDATCAR" in name:
        lines = lines_of(name)
        block = [l for l in lines[8:20] if not l.startswith(b"Direct")]
        put("xdatcar", struct.pack(">Q", 1) + b"\n".join(block[:8]))
    elif name.endswith((".xyz", ".extxyz")):
        lines = lines_of(name)
        try:
            n = int(lines[0])
        except ValueError:
            continue
        atoms = lines[2:2 + min(n, 8)]
        put("xyz", b"\n".join(atoms))
        header = lines[1]
        if b"Properties=" in header:
            fields = header.split(b"Properties=")[1].split()[0].split(b":")
            codes = b""
            for kind, count in zip(fields[1::3], fields[2::3]):
                codes += {b"S": b"s", b"R": b"f", b"I": b"i", b"L": b"b"}.get(kind, b"x") * int(count)
            put("extxyz", bytes([len(codes) % 16]) + codes[:15] + b"\x02" + b"\n".join(atoms))

# The number grammar: width and precision bytes, then a line.
for token in [b"1.5", b"-0", b"+inf", b"-Infinity", b"NAN", b"1e400", b"-1e-400", b".5", b"1.", b"1e",
              b"2.2250738585072011e-308", b"1234567890123456789012345678901234567890", b"0x1A", b"1_000",
              b"  1.5\t-2\r\n", b"1.0\x0b2.0", b"1" * 5000, b"0." + b"0" * 5000 + b"1e5000"]:
    put("number", bytes([19, 16]) + token)

# Hand-made blocks.
put("poscar", b"\x01  0.0 0.0 0.0 T T F\n0.5 0.5 0.5 F\n0.25 0.25 0.25")
put("xyz", b"fe 1 2 3\n\xce\xa3\xce\xa3 0 0 0\nH\t-1e-400 nan inf extra")
put("extxyz", bytes([4]) + b"sfib" + b"\x03" + b"H 1.0 -9223372036854775808 True\nO nan 9 F")

# Neighbour search: flags (pbc, self, scaled), atom count, cell mode and
# bytes, positions, cutoff, cap, then element and radius bytes.
for flags, mode, cutoff in [(0b00111, 10, 40), (0b10111, 10, 40), (0b01011, 180, 64), (0b00101, 230, 160),
                            (0b11111, 100, 200), (0b00000, 50, 140)]:
    cell = bytes([mode]) + bytes(range(60, 69)) + bytes(range(100, 110))
    put("neighbors", bytes([flags, 6]) + cell[:10] + bytes((k * 37) % 256 for k in range(18)) +
        bytes([cutoff, 7]) + bytes(range(1, 40)))
