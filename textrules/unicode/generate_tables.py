#!/usr/bin/env python3
"""Generate textrules/unicode_tables.cpp from the Unicode Character Database.

Reads UnicodeData.txt, SpecialCasing.txt and DerivedCoreProperties.txt (Debian's
unicode-data package installs them in /usr/share/unicode) and writes one C++
source with a two-stage lookup table of character properties:

* general category,
* Grapheme_Extend, Cased and Case_Ignorable,
* full lowercase and full uppercase mappings (UnicodeData's simple mappings,
  overridden by the unconditional entries of SpecialCasing; the conditional
  entries are language-dependent, except Final_Sigma, which the code applies
  itself).

Single-character mappings are stored as a code point delta, so the thousands of
letters whose mapping is "plus one" or "plus 32" share one property record;
mappings to two or three characters are stored in a side table.

Usage: python3 generate_tables.py [UCD_DIR] [OUTPUT]
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

MAX_CODE_POINT = 0x10FFFF

CATEGORIES = [
    "Lu", "Ll", "Lt", "Lm", "Lo",
    "Mn", "Mc", "Me",
    "Nd", "Nl", "No",
    "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po",
    "Sm", "Sc", "Sk", "So",
    "Zs", "Zl", "Zp",
    "Cc", "Cf", "Cs", "Co", "Cn",
]

FLAG_GRAPHEME_EXTEND = 1
FLAG_CASED = 2
FLAG_CASE_IGNORABLE = 4
FLAG_LOWER_SPECIAL = 8
FLAG_UPPER_SPECIAL = 16


def read_records(path: Path):
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.split("#", 1)[0].strip()
        if line:
            yield [field.strip() for field in line.split(";")]


def read_version(path: Path) -> str:
    first = path.read_text(encoding="utf-8").splitlines()[0]
    match = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    return match.group(1) if match else "unknown"


def code_range(field: str) -> range:
    if ".." in field:
        lo, hi = field.split("..")
        return range(int(lo, 16), int(hi, 16) + 1)
    return range(int(field, 16), int(field, 16) + 1)


def load(ucd: Path):
    category = ["Cn"] * (MAX_CODE_POINT + 1)
    lower: list[tuple[int, ...]] = [(cp,) for cp in range(MAX_CODE_POINT + 1)]
    upper: list[tuple[int, ...]] = [(cp,) for cp in range(MAX_CODE_POINT + 1)]

    range_start = None
    for fields in read_records(ucd / "UnicodeData.txt"):
        cp, name, gc = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            range_start = cp
            continue
        if name.endswith(", Last>"):
            assert range_start is not None
            for c in range(range_start, cp + 1):
                category[c] = gc
            range_start = None
            continue
        category[cp] = gc
        if fields[12]:
            upper[cp] = (int(fields[12], 16),)
        if fields[13]:
            lower[cp] = (int(fields[13], 16),)

    for fields in read_records(ucd / "SpecialCasing.txt"):
        condition = fields[4] if len(fields) > 4 else ""
        if condition:
            continue  # Final_Sigma is applied in code; the rest are language-dependent
        cp = int(fields[0], 16)
        lower[cp] = tuple(int(x, 16) for x in fields[1].split())
        upper[cp] = tuple(int(x, 16) for x in fields[3].split())

    flags = [0] * (MAX_CODE_POINT + 1)
    wanted = {
        "Grapheme_Extend": FLAG_GRAPHEME_EXTEND,
        "Cased": FLAG_CASED,
        "Case_Ignorable": FLAG_CASE_IGNORABLE,
    }
    for fields in read_records(ucd / "DerivedCoreProperties.txt"):
        bit = wanted.get(fields[1])
        if bit:
            for c in code_range(fields[0]):
                flags[c] |= bit
    return category, lower, upper, flags


def build(category, lower, upper, flags):
    specials: list[tuple[int, ...]] = []
    special_index: dict[tuple[int, ...], int] = {}

    def encode(cp: int, mapping: tuple[int, ...], special_flag: int):
        if len(mapping) == 1:
            return mapping[0] - cp, 0
        assert 2 <= len(mapping) <= 3, (cp, mapping)
        if mapping not in special_index:
            special_index[mapping] = len(specials)
            specials.append(mapping)
        return special_index[mapping], special_flag

    records: list[tuple[int, int, int, int]] = []
    record_index: dict[tuple[int, int, int, int], int] = {}
    per_cp = []
    for cp in range(MAX_CODE_POINT + 1):
        lo, lo_flag = encode(cp, lower[cp], FLAG_LOWER_SPECIAL)
        up, up_flag = encode(cp, upper[cp], FLAG_UPPER_SPECIAL)
        record = (CATEGORIES.index(category[cp]), flags[cp] | lo_flag | up_flag, lo, up)
        if record not in record_index:
            record_index[record] = len(records)
            records.append(record)
        per_cp.append(record_index[record])
    assert len(records) < 65536

    best = None
    for shift in range(4, 10):
        size = 1 << shift
        blocks: list[tuple[int, ...]] = []
        block_index: dict[tuple[int, ...], int] = {}
        stage1 = []
        for start in range(0, MAX_CODE_POINT + 1, size):
            block = tuple(per_cp[start:start + size])
            if block not in block_index:
                block_index[block] = len(blocks)
                blocks.append(block)
            stage1.append(block_index[block])
        stage1_bytes = len(stage1) * (1 if len(blocks) <= 256 else 2)
        stage2_bytes = len(blocks) * size * 2
        total = stage1_bytes + stage2_bytes
        if best is None or total < best[0]:
            best = (total, shift, stage1, blocks)
    _, shift, stage1, blocks = best
    return records, specials, shift, stage1, blocks


def emit_array(ctype: str, name: str, values, per_line: int = 16) -> str:
    values = list(values)
    lines = [f"const {ctype} {name}[{len(values)}] = {{"]
    for k in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[k:k + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main() -> None:
    ucd = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("/usr/share/unicode")
    out = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(__file__).resolve().parent.parent / "unicode_tables.cpp"
    version = read_version(ucd / "DerivedCoreProperties.txt")
    records, specials, shift, stage1, blocks = build(*load(ucd))
    stage1_type = "std::uint8_t" if len(blocks) <= 256 else "std::uint16_t"

    parts = [
        "// Generated by textrules/unicode/generate_tables.py from the Unicode Character",
        f"// Database {version}. Do not edit: run the script again instead.",
        '#include "textrules/unicode_tables.hpp"',
        "",
        "namespace velkor::unicode::detail {",
        "",
        "// Property records: category, flags, lowercase, uppercase (a code point",
        "// delta, or an index into kSpecialMappings when the flag says so).",
        f"const CharProps kRecords[{len(records)}] = {{",
    ]
    for gc, fl, lo, up in records:
        parts.append(f"    {{{gc}, {fl}, {lo}, {up}}},")
    parts.append("};")
    parts.append("")
    parts.append(f"const SpecialMapping kSpecialMappings[{len(specials)}] = {{")
    for mapping in specials:
        padded = list(mapping) + [0] * (3 - len(mapping))
        parts.append(f"    {{{len(mapping)}, {{{', '.join(hex(c) for c in padded)}}}}},")
    parts.append("};")
    parts.append("")
    parts.append(emit_array(stage1_type, "kStage1", stage1))
    parts.append("")
    parts.append(emit_array("std::uint16_t", "kStage2", (r for block in blocks for r in block)))
    parts.append("")
    parts.append("const CharProps& char_props(char32_t c) noexcept {")
    parts.append(f"    if (c > 0x{MAX_CODE_POINT:X})")
    parts.append(f"        c = 0x{MAX_CODE_POINT:X};  // unassigned, like every value past the range")
    parts.append(f"    const unsigned block = kStage1[c >> {shift}];")
    parts.append(f"    return kRecords[kStage2[(block << {shift}) | (c & {(1 << shift) - 1})]];")
    parts.append("}")
    parts.append("")
    parts.append("} // namespace velkor::unicode::detail")
    out.write_text("\n".join(parts) + "\n", encoding="utf-8")
    print(f"{out}: Unicode {version}, {len(records)} records, {len(specials)} special mappings, "
          f"block size {1 << shift}, {len(blocks)} blocks")


if __name__ == "__main__":
    main()
