"""The package as users meet it: text signatures and docstrings of the eleven
functions, help(), the typed stubs shipped beside the modules, the version and
a light `import velkor`."""

from __future__ import annotations

import ast
import importlib
import importlib.metadata
import importlib.util
import inspect
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest

import velkor

from support import FUNCTIONS, MODULES, function_of, name_of, names_in


def documented_names(doc: str) -> set[str]:
    """Names that open an entry of a docstring section ("name : type" or "a, b")."""
    names = set()
    for line in doc.splitlines():
        if line and not line.startswith(" "):
            names.update(name.strip() for name in line.split(" :")[0].split(","))
    return names


@pytest.mark.parametrize("module, signature, opening", FUNCTIONS, ids=[name_of(f[1]) for f in FUNCTIONS])
def test_text_signature_and_docstring(module, signature, opening):
    fn = function_of(module, signature)
    name, parameters = signature.split("(", 1)
    # A built-in function bound to its module.
    assert fn.__self__ is importlib.import_module(f"velkor.{module}") and fn.__module__ == f"velkor.{module}"
    assert fn.__name__ == name
    # CPython strips "signature\n--\n\n" from __doc__ into __text_signature__.
    assert fn.__text_signature__ == "(" + parameters
    assert fn.__name__ + str(inspect.signature(fn)) == signature
    doc = fn.__doc__
    assert doc.splitlines()[: len(opening)] == opening
    assert "Returns\n-------\n" in doc
    if module == "_coordblocks":  # the equivalent pure-Python loop, as a literal block
        assert "::\n\n    " in doc
    if name != "primitive_neighbor_list_dict_rs":
        assert "Parameters\n----------\n" in doc
    assert set(inspect.signature(fn).parameters) <= documented_names(doc)


@pytest.mark.parametrize("module", MODULES)
def test_help_lists_every_function_with_its_signature(module):
    mod = importlib.import_module(f"velkor.{module}")
    text = pydoc.render_doc(mod, renderer=pydoc.plaintext)
    # Python 3.13 wraps a long signature one parameter per line: join it back.
    text = re.sub(r"\(\s+", "(", text)
    text = re.sub(r",\s+", ", ", text)
    text = re.sub(r",?\s+\)", ")", text)
    for signature in (f[1] for f in FUNCTIONS if f[0] == module):
        assert signature in text
    assert mod.__all__ == names_in(module)
    assert mod.__doc__ == ""


def stub_functions(tree: ast.Module) -> dict[str, ast.FunctionDef]:
    functions: dict[str, ast.FunctionDef] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, node)  # the first of a set of overloads
    return functions


@pytest.mark.parametrize("module", MODULES)
def test_stub_matches_the_module(module):
    package = pathlib.Path(velkor.__file__).parent
    assert (package / "py.typed").is_file()
    tree = ast.parse((package / f"{module}.pyi").read_text(encoding="utf-8"))
    stub_all = next(
        ast.literal_eval(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets)
    )
    mod = importlib.import_module(f"velkor.{module}")
    assert stub_all == mod.__all__
    functions = stub_functions(tree)
    for name in mod.__all__:
        runtime = inspect.signature(getattr(mod, name)).parameters
        args = functions[name].args
        assert [a.arg for a in args.args] == list(runtime)
        assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg)
        defaults = [ast.literal_eval(d) for d in args.defaults]
        runtime_defaults = [p.default for p in runtime.values() if p.default is not inspect.Parameter.empty]
        assert defaults == runtime_defaults


def test_the_committed_stubs_are_generated_from_the_declarations():
    generator = pathlib.Path(__file__).resolve().parent.parent / "tools" / "stubs.py"
    found = importlib.util.spec_from_file_location("velkor_stub_generator", generator)
    stubs = importlib.util.module_from_spec(found)
    found.loader.exec_module(stubs)
    generated = stubs.generated()
    assert sorted(path.stem for path in generated) == sorted(MODULES)
    for path, text in generated.items():
        assert path.read_text(encoding="utf-8") == text, f"{path.name} differs: run python tools/stubs.py"


@pytest.mark.child_processes
def test_importing_the_package_loads_neither_numpy_nor_a_module():
    code = "import sys, velkor; print(sorted(m for m in sys.modules if m.partition('.')[0] in ('numpy', 'velkor')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['velkor']"


def test_version_is_the_distribution_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+((a|b|rc)\d+)?(\.dev\d+)?", velkor.__version__)
    try:
        installed = importlib.metadata.version("velkor")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("velkor is imported from a source tree, not installed")
    assert installed == velkor.__version__
