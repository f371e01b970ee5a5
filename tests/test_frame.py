"""The binding layer shared by every module: argument binding, conversion of
each argument kind, and module initialisation. The scalar neighbour list is the
vehicle for most cases; functions of the other modules add the kinds it lacks."""

from __future__ import annotations

import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

from velkor._coordblocks import format_xdatcar_config_rs
from velkor._pairscan import primitive_neighbor_list_rs as nl

from support import raises_exactly, raises_internal_error

CELL = np.eye(3) * 5.0
POS = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
PBC = [True, True, True]


def raises(exc_type, message, *args, **kwargs):
    return raises_exactly(exc_type, message, nl, *args, **kwargs)


# ---------------------------------------------------------------------------
# Binding
# ---------------------------------------------------------------------------

BINDING_CASES = [
    ((PBC, CELL), {}, "primitive_neighbor_list_rs() missing 2 required positional arguments: 'positions' and 'cutoff'"),
    ((PBC, CELL, POS), {}, "primitive_neighbor_list_rs() missing 1 required positional argument: 'cutoff'"),
    ((), {}, "primitive_neighbor_list_rs() missing 4 required positional arguments: 'pbc', 'cell', 'positions', and 'cutoff'"),
    ((PBC, CELL, POS, 1.0, False, False, 10, 1), {},
     "primitive_neighbor_list_rs() takes from 4 to 7 positional arguments but 8 were given"),
    ((PBC, CELL, POS, 1.0), {"cutoff": 2.0}, "primitive_neighbor_list_rs() got multiple values for argument 'cutoff'"),
    ((PBC, CELL, POS), {"cutof": 2.0}, "primitive_neighbor_list_rs() got an unexpected keyword argument 'cutof'"),
    ((PBC,), {"cell": CELL, "pbc": PBC}, "primitive_neighbor_list_rs() got multiple values for argument 'pbc'"),
    # surplus positional before unmatched keyword, unmatched keyword before missing
    ((PBC, CELL, POS, 1.0, False, False, 10, 1), {"bogus": 1},
     "primitive_neighbor_list_rs() takes from 4 to 7 positional arguments but 8 were given"),
    ((PBC,), {"bogus": 1}, "primitive_neighbor_list_rs() got an unexpected keyword argument 'bogus'"),
    # keywords are processed in order: the first problem wins
    ((PBC, CELL, POS, 1.0), {"cutoff": 1.0, "bogus": 1},
     "primitive_neighbor_list_rs() got multiple values for argument 'cutoff'"),
    ((PBC, CELL, POS), {"bogus": 1, "pbc": 1},
     "primitive_neighbor_list_rs() got an unexpected keyword argument 'bogus'"),
    ((PBC, CELL, POS), {"\udcff": 1}, "primitive_neighbor_list_rs() got an unexpected keyword argument '\udcff'"),
]


@pytest.mark.parametrize(("args", "kwargs", "message"), BINDING_CASES)
def test_binding_messages(args, kwargs, message):
    raises(TypeError, message, *args, **kwargs)


def test_all_parameters_bind_by_keyword_in_any_order():
    want = nl(PBC, CELL, POS, 2.0, True, False, 5)
    got = nl(max_nbins=5, use_scaled_positions=False, self_interaction=True, cutoff=2.0, positions=POS, cell=CELL,
             pbc=PBC)
    for a, b in zip(want, got):
        np.testing.assert_array_equal(a, b)


def test_surplus_message_without_a_range_keeps_the_plural():
    xyz = pytest.importorskip("velkor._coordblocks")
    with pytest.raises(TypeError) as info:
        xyz.parse_xyz_block_rs([], [])
    assert str(info.value) == "parse_xyz_block_rs() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as info:
        xyz.parse_xdatcar_coords_rs()
    assert str(info.value) == "parse_xdatcar_coords_rs() missing 1 required positional argument: 'lines'"


# ---------------------------------------------------------------------------
# Conversions
# ---------------------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Grid(np.ndarray):
    pass


class Real:
    def __float__(self):
        return 2.0


# A system whose result tells every accepted value from its neighbours: atom 0
# has neighbours 0.1 inside and 0.1 outside each cutoff below, and one image
# at 0.5 or less along each axis, seen only when that axis is periodic.
SYSTEM = {
    "pbc": [True, False, True],
    "cell": np.eye(3) * 12.0,
    "positions": np.array([[0.0, 0.0, 0.0]] + [[x, 0.0, 0.0] for x in (1.9, 2.1, 2.4, 2.6, 2.9, 3.1, 4.9, 5.1, 11.5)]
                          + [[0.0, 11.6, 0.0], [0.0, 0.0, 11.7]]),
    "cutoff": 2.0,
}
FRAME_LINE = {"scaled_positions": np.zeros((1, 3)), "index": 0}

# (parameter, accepted value, the plain Python value it must be read as); the
# integer kind is seen through the index that format_xdatcar_config_rs writes.
ACCEPTED = [
    ("pbc", (True, False, True), [True, False, True]),
    ("pbc", np.array([False, True, True]), [False, True, True]),
    ("pbc", [np.True_, np.False_, True], [True, False, True]),
    ("self_interaction", np.True_, True),
    ("self_interaction", np.bool_(False), False),
    ("cutoff", 5, 5.0),
    ("cutoff", np.float32(2.5), 2.5),
    ("cutoff", Real(), 2.0),
    ("cutoff", Index(3), 3.0),
    ("positions", SYSTEM["positions"].astype(np.dtype("=f8")), SYSTEM["positions"]),
    ("index", True, 1),
    ("index", np.int64(10), 10),
    ("index", Index(7), 7),
    ("index", 2**64 - 1, 18446744073709551615),
]


@pytest.mark.parametrize(("name", "value", "plain"), ACCEPTED, ids=lambda v: type(v).__name__)
def test_accepted_values_read_as_their_plain_equivalent(name, value, plain):
    if name == "index":
        got = format_xdatcar_config_rs(**{**FRAME_LINE, name: value})
        assert got == format_xdatcar_config_rs(**{**FRAME_LINE, name: plain})
        assert got.startswith(f"Direct configuration={plain:6d}\n")
        return
    got = nl(**{**SYSTEM, name: value})
    want = nl(**{**SYSTEM, name: plain})
    for a, b in zip(want, got):
        np.testing.assert_array_equal(a, b)


def test_the_accepted_values_system_tells_neighbouring_values_apart():
    # Each accepted value above, read as a neighbouring value, would change the
    # result: the comparison with the plain value can fail.
    def pairs(**change):
        return nl(**{**SYSTEM, **change})[0].tolist()

    for cutoff in (2.0, 2.5, 3.0, 5.0):
        assert pairs(cutoff=cutoff) != pairs(cutoff=cutoff - 0.2) and pairs(cutoff=cutoff) != pairs(cutoff=cutoff + 0.2)
    flags = [[True, False, True], [False, True, True], [True, True, True], [False, False, True], [True, False, False]]
    assert len({tuple(pairs(pbc=f)) for f in flags}) == len(flags)
    assert pairs(self_interaction=True) != pairs(self_interaction=False)


REJECTED = [
    # (parameter, value, exception type, message)
    ("self_interaction", 1, TypeError, "argument 'self_interaction': 'int' object cannot be converted to 'bool'"),
    ("self_interaction", None, TypeError,
     "argument 'self_interaction': 'NoneType' object cannot be converted to 'bool'"),
    ("use_scaled_positions", "yes", TypeError,
     "argument 'use_scaled_positions': 'str' object cannot be converted to 'bool'"),
    ("pbc", [True, True], ValueError, "expected a sequence of length 3 (got 2)"),
    ("pbc", [True] * 4, ValueError, "expected a sequence of length 3 (got 4)"),
    ("pbc", (1, 1, 1), TypeError, "argument 'pbc': 'int' object cannot be converted to 'bool'"),
    ("pbc", [True, 0, True], TypeError, "argument 'pbc': 'int' object cannot be converted to 'bool'"),
    ("pbc", {0: True, 1: True, 2: True}, TypeError, "argument 'pbc': 'dict' object cannot be converted to 'Sequence'"),
    ("pbc", 1, TypeError, "argument 'pbc': 'int' object cannot be converted to 'Sequence'"),
    ("max_nbins", 2.5, TypeError, "argument 'max_nbins': 'float' object cannot be interpreted as an integer"),
    ("max_nbins", -1, OverflowError, "can't convert negative int to unsigned"),
    ("max_nbins", 2**64, OverflowError, "int too big to convert"),
    ("cutoff", "5", TypeError, "argument 'cutoff': must be real number, not str"),
    ("cutoff", None, TypeError, "argument 'cutoff': must be real number, not NoneType"),
    ("positions", [[0.0, 0.0, 0.0]], TypeError,
     "argument 'positions': 'list' object cannot be converted to 'ndarray[float64, 2-D]'"),
    ("positions", POS.astype(np.float32), TypeError,
     "argument 'positions': 'ndarray' object cannot be converted to 'ndarray[float64, 2-D]'"),
    ("positions", POS.astype(">f8"), TypeError,
     "argument 'positions': 'ndarray' object cannot be converted to 'ndarray[float64, 2-D]'"),
    ("positions", POS.ravel(), TypeError,
     "argument 'positions': 'ndarray' object cannot be converted to 'ndarray[float64, 2-D]'"),
    ("positions", POS[None], TypeError,
     "argument 'positions': 'ndarray' object cannot be converted to 'ndarray[float64, 2-D]'"),
    ("cell", CELL.astype(np.int64).view(Grid), TypeError,
     "argument 'cell': 'Grid' object cannot be converted to 'ndarray[float64, 2-D]'"),
]


@pytest.mark.parametrize(("name", "value", "exc_type", "message"), REJECTED,
                         ids=[f"{c[0]}-{type(c[1]).__name__}" for c in REJECTED])
def test_rejected_values(name, value, exc_type, message):
    kwargs = {"pbc": PBC, "cell": CELL, "positions": POS, "cutoff": 2.0, name: value}
    raises(exc_type, message, **kwargs)


def test_ndarray_subclasses_are_read_in_place():
    class Tagged(np.ndarray):
        pass

    got = nl(PBC, CELL.view(Tagged), POS.view(Tagged), 2.0)
    assert got[0].tolist() == [0, 1]


def test_conversion_stops_at_the_first_failing_argument():
    # cutoff is bad and max_nbins is bad too: only the first is reported, and
    # the later one is never looked at.
    touched = []

    class Spy:
        def __index__(self):
            touched.append(True)
            return 1

    raises(TypeError, "argument 'cutoff': must be real number, not str", PBC, CELL, POS, "x", max_nbins=Spy())
    assert touched == []


def test_prefixed_error_keeps_the_cause_of_the_original():
    class Chained:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError as exc:
                raise TypeError("outer") from exc

    error = raises(TypeError, "argument 'cutoff': outer", PBC, CELL, POS, Chained())
    assert isinstance(error.__cause__, KeyError)


def test_only_exact_type_errors_get_the_prefix():
    class SubTypeError(TypeError):
        pass

    class Odd:
        def __float__(self):
            raise SubTypeError("untouched")

    with pytest.raises(SubTypeError, match="^untouched$"):
        nl(PBC, CELL, POS, Odd())

    class Broken:
        def __float__(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="^boom$"):
        nl(PBC, CELL, POS, Broken())


def test_numpy_bool_scalar_is_read_through_its_truth_slot():
    # The two atoms are neighbours only across the boundary along y, so each
    # flag read the other way changes the result.
    positions = np.array([[0.0, 0.0, 0.0], [0.0, 4.5, 0.0]])
    across = nl([np.False_, np.True_, np.False_], CELL, positions, 2.0)
    assert across[0].tolist() == [0, 1] and across[4].tolist() == [[0, -1, 0], [0, 1, 0]]
    assert nl([np.True_, np.False_, np.True_], CELL, positions, 2.0)[0].tolist() == []


# ---------------------------------------------------------------------------
# Module
# ---------------------------------------------------------------------------

def test_reimport_after_removal_returns_the_same_module():
    original = sys.modules.pop("velkor._pairscan")
    try:
        again = importlib.import_module("velkor._pairscan")
        assert again is original
        assert again.primitive_neighbor_list_rs is original.primitive_neighbor_list_rs
        assert again.__all__ == original.__all__
    finally:
        sys.modules["velkor._pairscan"] = original


@pytest.mark.child_processes
def test_sub_interpreters_are_refused():
    script = textwrap.dedent(
        """
        import velkor._pairscan
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        code = (
            "try:\\n"
            "    import velkor._pairscan\\n"
            "except ImportError as e:\\n"
            "    print('refused:', e)\\n"
            "else:\\n"
            "    print('imported')\\n"
        )
        result = interpreters.run_string(interp, code)
        print('result', result)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    if "No module named" in proc.stderr:
        pytest.skip("no sub-interpreter support in this Python")
    assert proc.returncode == 0, proc.stderr
    assert "refused:" in proc.stdout and "imported" not in proc.stdout


@pytest.mark.child_processes
def test_numpy_is_not_imported_at_module_import():
    code = "import sys, velkor._pairscan; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


def test_the_internal_error_class_derives_from_base_exception_only(capsys):
    cls = type(raises_internal_error(nl, PBC, np.eye(2), POS, 1.0))
    assert "native code fails unexpectedly" in cls.__doc__
    assert "velkor._pairscan.InternalError at pairscan/" in capsys.readouterr().err
    # The class is created once.
    assert type(raises_internal_error(nl, PBC, np.eye(2), POS, 1.0)) is cls


# ---------------------------------------------------------------------------
# Declarations: what the compiler refuses
# ---------------------------------------------------------------------------

ROOT = pathlib.Path(__file__).resolve().parent.parent

DECLARATION_PROLOGUE = """
#include <string_view>
#include "frame/frame.hpp"
namespace frame = velkor::frame;
namespace kind = frame::kind;
using frame::Parameter;
using Flags = kind::OptionalArray<bool, 2>;
"""

# A declaration that compiles, with its derived docstring and required count.
GOOD_DECLARATION = """
constexpr frame::Function kDecl{"f", frame::Parameters{Parameter<kind::Float>{"a"}, Parameter<kind::Bool>{"b", false},
    Parameter<kind::U64>{"c", 1000000}, Parameter<Flags>{"d", frame::none_default}}, "Text.\\n"};
PyObject* f(double, bool, std::uint64_t, std::optional<velkor::ArrayView<bool, 2>>) { return nullptr; }
constexpr frame::FunctionEntry kEntries[] = {frame::entry<kDecl, f>()};
static_assert(std::string_view(kEntries[0].doc) == "f(a, b=False, c=1000000, d=None)\\n--\\n\\nText.\\n");
static_assert(kDecl.required() == 1);

// Borrowed text items are accepted last, or before kinds whose conversion runs
// no Python code (Identity only compares the argument with True).
struct Identity {
    using holder = bool;
    static constexpr bool may_run_python = false;
    static bool convert(PyObject* o, holder& h) { h = o == Py_True; return true; }
    static bool view(const holder& h) { return h; }
};
using Texts = std::span<const std::string_view>;
constexpr frame::Function kLast{"g", frame::Parameters{Parameter<kind::Bool>{"b"},
    Parameter<kind::BorrowedTextList>{"lines"}}, "Text.\\n"};
PyObject* g(bool, Texts) { return nullptr; }
constexpr frame::Function kBeforeIdentity{"h", frame::Parameters{Parameter<kind::BorrowedTextList>{"lines"},
    Parameter<Identity>{"same"}}, "Text.\\n"};
PyObject* h(Texts, bool) { return nullptr; }
constexpr frame::FunctionEntry kBorrowing[] = {frame::entry<kLast, g>(), frame::entry<kBeforeIdentity, h>()};
"""

# (declaration, routine call, the compiler's complaint)
REFUSED_DECLARATIONS = [
    ('{Parameter<kind::Bool>{"b", false}, Parameter<kind::Float>{"a"}}', "PyObject* f(bool, double)",
     "parameters with a default follow all required ones"),
    ('{Parameter<kind::Float>{"a"}, Parameter<kind::Bool>{"a"}}', "PyObject* f(double, bool)",
     "parameter names are distinct"),
    ('{Parameter<kind::Float>{""}}', "PyObject* f(double)", "have a name of letters, digits and _"),
    ('{Parameter<kind::Float>{"cut off"}}', "PyObject* f(double)", "have a name of letters, digits and _"),
    ('{Parameter<kind::Float>{"a"}, Parameter<kind::Bool>{"b"}}', "PyObject* f(double, double)",
     "the routine call takes one value per parameter"),
    ('{Parameter<kind::Float>{"a"}}', "PyObject* f(double, bool)", "the routine call takes one value per parameter"),
    ('{Parameter<kind::Float>{"a", 1.0}}', "PyObject* f(double)", "this argument kind cannot have a default"),
    ('{Parameter<kind::Bool>{"b", 0}}', "PyObject* f(bool)", "the default has the exact type of its kind's default"),
    ('{Parameter<kind::U64>{"n", -1}}', "PyObject* f(std::uint64_t)", "default_of_unsigned_parameter_is_negative"),
    # Converting the flag may run Python code, which could free the borrowed str objects.
    ('{Parameter<kind::BorrowedTextList>{"lines"}, Parameter<kind::Bool>{"b"}}',
     "PyObject* f(std::span<const std::string_view>, bool)", "a parameter that borrows text items"),
    ('{Parameter<kind::BorrowedTextList>{"lines"}, Parameter<kind::Bool>{"b"}, Parameter<kind::TextList>{"t"}}',
     "PyObject* f(std::span<const std::string_view>, bool, std::span<const std::string_view>)",
     "a parameter that borrows text items"),
]


@pytest.mark.child_processes
def test_the_compiler_refuses_inconsistent_declarations(tmp_path):
    """Every registered function comes through frame::entry, whose checks a
    declaration cannot get around: a default before a required parameter, a
    name twice, a routine call whose types disagree with the kinds, a default
    of the wrong type or where the kind has none, borrowed text items before a
    parameter whose conversion may run Python code; nor can an entry be made by
    hand. All refused cases go into one translation unit, each in a namespace
    of its own, and each complaint must be made as often as its cases."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        pytest.skip("no C++ compiler")

    def compile_source(name: str, source: str) -> subprocess.CompletedProcess:
        path = tmp_path / f"{name}.cpp"
        path.write_text(DECLARATION_PROLOGUE + source)
        version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout
        error_limit = "-ferror-limit=0" if "clang" in version else "-fmax-errors=0"
        return subprocess.run([compiler, "-std=c++20", "-fsyntax-only", error_limit, f"-I{ROOT}",
                               f"-I{sysconfig.get_paths()['include']}", str(path)], capture_output=True, text=True)

    good = compile_source("good", GOOD_DECLARATION)
    if good.returncode != 0:
        pytest.skip(f"the host compiler does not build the frame's headers: {good.stderr[:500]}")
    cases = [f'namespace refused{k} {{\n'
             f'constexpr frame::Function kDecl{{"f", frame::Parameters{parameters}, "Text."}};\n'
             f"{call} {{ return nullptr; }}\n"
             "constexpr frame::FunctionEntry kEntries[] = {frame::entry<kDecl, f>()};\n}\n"
             for k, (parameters, call, _) in enumerate(REFUSED_DECLARATIONS)]
    cases.append("namespace by_hand {\n"
                 "PyObject* f(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return nullptr; }\n"
                 'constexpr frame::FunctionEntry kEntries[] = {{"f", f, "f()\\n--\\n\\nText."}};\n}\n')
    refused = compile_source("refused", "".join(cases))
    assert refused.returncode != 0
    errors = [line for line in refused.stderr.splitlines() if "error" in line]
    for complaint in {c for _, _, c in REFUSED_DECLARATIONS}:
        expected = sum(c == complaint for _, _, c in REFUSED_DECLARATIONS)
        if complaint == "default_of_unsigned_parameter_is_negative":  # a note, not an error, for some compilers
            assert complaint in refused.stderr
        else:
            assert sum(complaint in line for line in errors) == expected, (complaint, refused.stderr[-3000:])
    assert any("private" in line and "FunctionEntry" in line for line in refused.stderr.splitlines())
