"""Writes the typed stubs src/velkor/<module>.pyi from the function
declarations of the module sources (frame/declaration.hpp):

    python tools/stubs.py           # writes the stubs
    python tools/stubs.py --check   # exits 1, naming them, when a stub differs

A stub is its written part, everything before the line GENERATED (module
docstring, imports, the result types the declarations name, overloads), and
the part after it, made here from the module's table of functions: `__all__`
in registration order, and one `def` per function not defined in the written
part, with the parameter names and defaults of its declaration, the type of
each parameter's argument kind (KINDS), the declared result type and the
first paragraph of its description as docstring. The test suite checks that
the committed stubs are the generated ones (tests/test_package.py)."""

from __future__ import annotations

import ast
import pathlib
import re
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUBS = ROOT / "src" / "velkor"
GENERATED = "# Generated from the declarations of the module source by tools/stubs.py: do not edit below.\n"

# The type of each argument kind, and the aliases those types use.
KINDS = {
    "Bool": "_Bool",
    "U64": "SupportsIndex",
    "Float": "_Float",
    "BoolTriple": "_BoolTriple",
    "IntList": "_IntList",
    "FloatList": "_FloatList",
    "ByteList": "_ByteList",
    "TextList": "Sequence[str]",
    "BorrowedTextList": "Sequence[str]",
}
ELEMENTS = {"double": "np.float64", "std::int64_t": "np.int64", "bool": "np.bool_", "std::uint8_t": "np.uint8",
            "std::uint32_t": "np.uint32"}
ALIASES = {
    "_Bool": "bool | np.bool_",
    "_Float": "SupportsFloat | SupportsIndex",
    "_BoolTriple": "Sequence[_Bool] | npt.NDArray[np.bool_]",
    "_IntList": "Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]",
    "_FloatList": "Sequence[_Float] | npt.NDArray[np.floating[Any] | np.integer[Any]]",
    "_ByteList": "bytes | bytearray | Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]",
}
WIDTH = 120
DEFAULTS = {"false": "False", "true": "True", "frame::none_default": "None"}

LITERAL = r'"(?:[^"\\]|\\.)*"'


def split_top(text: str) -> list[str]:
    """The items of a C++ list at its top level (commas inside brackets,
    braces, angle brackets and string literals do not count)."""
    items, depth, start, k = [], 0, 0, 0
    while k < len(text):
        c = text[k]
        if c == '"':
            k = re.compile(LITERAL).match(text, k).end()
            continue
        if c in "({[<":
            depth += 1
        elif c in ")}]>":
            depth -= 1
        elif c == "," and depth == 0:
            items.append(text[start:k].strip())
            start = k + 1
        k += 1
    items.append(text[start:].strip())
    return [item for item in items if item]


def braced(text: str, start: int) -> str:
    """The text inside the braces that open at `start`."""
    depth, k = 0, start
    while True:
        if text[k] == '"':
            k = re.compile(LITERAL).match(text, k).end()
            continue
        depth += {"{": 1, "}": -1}.get(text[k], 0)
        if depth == 0:
            return text[start + 1 : k]
        k += 1


def string(literals: str) -> str:
    """The text of adjacent C++ string literals."""
    return "".join(ast.literal_eval(lit) for lit in re.findall(LITERAL, literals))


def kind_type(kind: str, aliases: dict[str, str]) -> str:
    while kind in aliases:
        kind = aliases[kind]
    kind = re.sub(r"\s+", " ", kind.removeprefix("frame::").removeprefix("kind::"))
    if match := re.fullmatch(r"(Optional)?Array<([\w:]+), [12]>", kind):
        array = f"npt.NDArray[{ELEMENTS[match[2]]}]"
        return array + " | None" if match[1] else array
    if kind not in KINDS:
        raise SystemExit(f"tools/stubs.py: no stub type for the argument kind {kind} (add it to KINDS)")
    return KINDS[kind]


def parameter(text: str, aliases: dict[str, str]) -> tuple[str, str, str | None]:
    """(name, type, default) of one declared parameter."""
    match = re.fullmatch(r"Parameter<(.+)>\{(.*)\}", text, re.S)
    name, *default = split_top(match[2])
    value = DEFAULTS.get(default[0], default[0]) if default else None
    return string(name), kind_type(match[1], aliases), value


def declarations(source: str) -> tuple[str, list[dict]]:
    """The module name and its functions, in registration order, from the
    source of one module."""
    module = re.search(r"^VELKOR_MODULE\((\w+),", source, re.M)[1]
    aliases = dict(re.findall(r"using (\w+) = ([^;]+);", source))
    parameters = {m[2]: parameter(f"{m[1]}{m[3]}", aliases)
                  for m in re.finditer(r"constexpr (Parameter<[^;]+?>) (\w+)(\{[^;]*\});", source)}
    functions = {}
    for match in re.finditer(r"constexpr frame::Function (\w+)\{", source):
        name, params, description, *returns = split_top(braced(source, match.end() - 1))
        params = split_top(braced(params, params.index("{")))
        functions[match[1]] = {
            "name": string(name),
            "parameters": [parameters[p] if p in parameters else parameter(p, aliases) for p in params],
            "summary": " ".join(string(description).split("\n\n")[0].split()),
            "returns": string(returns[0]) if returns else "",
        }
    table = braced(source, source.index("{", source.index("frame::FunctionEntry kFunctions[]")))
    return module, [functions[m] for m in re.findall(r"frame::entry<(\w+),", table)]


def stub_text(module: str, functions: list[dict], written: str) -> str:
    """The stub of `module`: its written part and the part made from its functions."""
    own = set(re.findall(r"^def (\w+)\(", written, re.M))
    body = []
    for f in functions:
        if f["name"] in own:
            continue
        if not f["returns"]:
            raise SystemExit(f"{module}: {f['name']} declares no result type and has no stub of its own")
        params = [f"{n}: {t}" + (f" = {d}" if d is not None else "") for n, t, d in f["parameters"]]
        head = f"def {f['name']}({', '.join(params)}) -> {f['returns']}:"
        if len(head) > WIDTH:
            head = f"def {f['name']}(\n" + "".join(f"    {p},\n" for p in params) + f") -> {f['returns']}:"
        summary = textwrap.fill(f'"""{f["summary"]}"""', WIDTH, initial_indent="    ", subsequent_indent="    ")
        body += ["", head, summary]
    names = [f'"{f["name"]}"' for f in functions]
    exported = "__all__ = [" + ", ".join(names) + "]"
    if len(exported) > WIDTH:
        exported = "__all__ = [\n" + "".join(f"    {n},\n" for n in names) + "]"
    text = "\n".join(body)
    aliases = [f"{alias}: TypeAlias = {value}" for alias, value in ALIASES.items()
               if alias in text and not re.search(rf"^{alias}:", written, re.M)]
    text = "\n".join(aliases + ["", exported] + body) if aliases else "\n".join([exported] + body)
    typing = [name for name in ("Any", "SupportsFloat", "SupportsIndex", "TypeAlias") if re.search(rf"\b{name}\b", text)]
    imports = ["from collections.abc import Sequence"] if "Sequence[" in text else []
    imports += [f"from typing import {', '.join(typing)}"] if typing else []
    imports += ["", "import numpy as np"] + (["import numpy.typing as npt"] if "npt." in text else [])
    return written + GENERATED + "\n".join(imports).lstrip("\n") + "\n\n" + text + "\n"


def generated() -> dict[pathlib.Path, str]:
    """Every stub as generated from the sources as they are now."""
    stubs = {}
    for path in sorted(ROOT.glob("*/*.cpp")):
        source = path.read_text(encoding="utf-8")
        if "\nVELKOR_MODULE(" not in source:
            continue
        module, functions = declarations(source)
        stub = STUBS / f"{module}.pyi"
        written = stub.read_text(encoding="utf-8").partition(GENERATED)[0] if stub.exists() else ""
        stubs[stub] = stub_text(module, functions, written)
    return stubs


def main() -> int:
    differ = [path for path, text in generated().items()
              if not path.exists() or path.read_text(encoding="utf-8") != text]
    if "--check" in sys.argv[1:]:
        for path in differ:
            print(f"{path.relative_to(ROOT)} differs from the stub generated from the declarations")
        return 1 if differ else 0
    for path, text in generated().items():
        path.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
