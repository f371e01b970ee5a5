// The _framelines module: extended-XYZ atom lines read into typed columns and
// written from typed matrices, one whole frame per call.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "frame/frame.hpp"
#include "framelines/reader.hpp"
#include "framelines/writer.hpp"

namespace velkor::framelines {
namespace {

namespace kind = frame::kind;
using frame::Parameter;

// ---------------------------------------------------------------------------
// write_atoms_rs
// ---------------------------------------------------------------------------

constexpr frame::Function kWriteAtoms{
    "write_atoms_rs",
    frame::Parameters{
        Parameter<kind::Array<std::uint32_t, 2>>{"sym_codepoints"},
        Parameter<kind::U64>{"sym_width"},
        Parameter<kind::Array<double, 2>>{"float_mat"},
        Parameter<kind::Array<std::int64_t, 2>>{"int_mat"},
        Parameter<kind::Array<std::uint8_t, 2>>{"bool_mat"},
        Parameter<kind::ByteList>{"col_types"},
    },
    "Build the complete extended-XYZ atom block (all natoms lines) as one str,\n"
    "in place of a per-line Python formatting loop.\n"
    "\n"
    "The layout of every line is given by col_types, a list of ints (the\n"
    "character codes of the letters)::\n"
    "\n"
    "  's'  the atom's symbol from sym_codepoints, left-justified to sym_width;\n"
    "  'f'  the next column of float_mat, as by '%16.8f' (NaN is written 'NaN');\n"
    "  'i'  the next column of int_mat, as by '%8d';\n"
    "  'b'  the next column of bool_mat, as by ' %.1s': '  T' or '  F'.\n"
    "\n"
    "Other codes write nothing. Every field is preceded by one space, except a\n"
    "symbol that opens the line ('s' first, as in 'sfff'): a symbol after other\n"
    "fields is kept apart from them, so the block reads back under the same\n"
    "col_types. Every line ends with '\\n'. Reals are written with their exact\n"
    "decimal digits, ties to even, and no field is ever cut.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "sym_codepoints : (natoms, max_str_len) uint32 ndarray\n"
    "    UTF-32 LE code points of the symbols, zero-padded: the symbols array\n"
    "    viewed as uint32 and reshaped to (natoms, -1). It is decoded in place;\n"
    "    no Python string object is made per atom. Its rows set natoms.\n"
    "sym_width : int\n"
    "    Width, 0 to 65535, to which every symbol is left-justified.\n"
    "float_mat : (natoms, n_float_cols) float64 ndarray\n"
    "    One column per 'f' code, in layout order.\n"
    "int_mat : (natoms, n_int_cols) int64 ndarray\n"
    "    One column per 'i' code, in layout order.\n"
    "bool_mat : (natoms, n_bool_cols) uint8 ndarray\n"
    "    One column per 'b' code, in layout order; zero is false (pass a bool\n"
    "    array as its uint8 view).\n"
    "col_types : bytes or list of int\n"
    "    The layout, one code per field. float_mat, int_mat and bool_mat may\n"
    "    have 0 columns; a matrix whose code is not in col_types is not read.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The natoms atom lines, without header; the empty string when natoms\n"
    "    is 0.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InternalError\n"
    "    The module's internal error, a BaseException: when a matrix has too\n"
    "    few rows or columns for the layout, or sym_width is above 65535 with\n"
    "    an 's' code.\n",
    "str",
};

// Thin binding over write_atom_lines: the matrices and col_types come in as views and the finished
// block goes out as one str. The size checks that the docstring promises are not made here, so
// this body relies on the writer for them.
PyObject* write_atoms_rs(ArrayView<std::uint32_t, 2> sym_codepoints, std::uint64_t sym_width,
                         ArrayView<double, 2> float_mat, ArrayView<std::int64_t, 2> int_mat,
                         ArrayView<std::uint8_t, 2> bool_mat, std::span<const std::uint8_t> col_types) {
    // The braces fill the writer's input by position, in the same order as the parameters above.
    // The returned text buffer is a temporary that lives until the end of this statement, which is
    // long enough because frame::text copies its bytes into a new str: directly when all are
    // ASCII, otherwise through a strict UTF-8 decode.
    return frame::text(write_atom_lines({sym_codepoints, sym_width, float_mat, int_mat, bool_mat, col_types}));
}

// ---------------------------------------------------------------------------
// read_atom_lines_rs
// ---------------------------------------------------------------------------

constexpr frame::Function kReadAtomLines{
    "read_atom_lines_rs",
    frame::Parameters{Parameter<kind::TextList>{"lines"}, Parameter<kind::ByteList>{"col_types"}},
    "Parse natoms extended-XYZ atom lines into typed columns.\n"
    "\n"
    "Every line is read left to right, one token per code of col_types; the\n"
    "token under any other code is skipped, and tokens after the last code are\n"
    "ignored. Tokens are separated by spaces, tabs, CR, LF and form feeds.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "lines : list of str\n"
    "    The natoms atom lines of one frame, line ends allowed.\n"
    "col_types : bytes or list of int\n"
    "    A bytes object or list of ints with one entry per token of a line:\n"
    "    b'f' (102) float, b'i' (105) int, b's' (115) string, b'b' (98) bool.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    A Python dict with the keys, in order::\n"
    "\n"
    "      'floats'  ndarray, shape (natoms, n_float_cols), dtype float64;\n"
    "      'ints'    ndarray, shape (natoms, n_int_cols), dtype int64;\n"
    "      'bools'   ndarray, shape (natoms, n_bool_cols), dtype uint8 (0/1);\n"
    "      'strs'    list of lists of str, one sub-list per string column.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If any line cannot be parsed according to col_types; the message\n"
    "    names the 0-based row of the first bad line.\n",
    "AtomColumns",
};

// Works in two stages: parse_atom_lines fills plain C++ columns for the whole frame, then those
// columns become Python objects. A bad line therefore ends the call before any array, list or str
// exists. Running out of memory while parsing is not a Failure: it leaves parse_atom_lines as
// std::bad_alloc and is not caught here.
PyObject* read_atom_lines_rs(std::span<const std::string_view> lines, std::span<const std::uint8_t> col_types) {
    // Stops at the first bad line. With the code 'i', the token 1.5 on the first line gives: row
    // 0: cannot parse "1.5" as int: invalid digit found in string. Under 'sfff', a first line
    // holding only three tokens gives: row 0: expected 4 tokens, ran out.
    auto outcome = parse_atom_lines(lines, col_types);
    if (!outcome)
        return frame::raise_failure(outcome.failure());
    // A reference into outcome, which has to stay alive until the dict is built: the numeric
    // buffers are moved out of it below, while the string columns are read in place.
    ParsedColumns& columns = outcome.value();
    // The row count comes from the input, not from the buffers, so it also holds for a kind
    // without columns. Two lines under 'sfffi' give floats (2, 3), ints (2, 1), bools (2, 0) and
    // one list of two str. With no lines the widths still follow col_types, as in (0, 3), and each
    // string column is an empty list.
    const auto natoms = static_cast<Py_ssize_t>(lines.size());
    // "strs": one list of str per string column, in layout order.
    const std::vector<RepeatedTexts>& strs = columns.strs;
    // Braced items are evaluated left to right, which fixes the key order. frame::dict takes over
    // the reference of every value: if one is null it releases the others and returns null with
    // the exception still pending. Once an item has failed, str_list makes no further Python
    // objects. Equal symbols in a column share one str, so H, O, H makes two str objects and three
    // list references.
    return frame::dict({
        {"floats", frame::array(std::move(columns.floats), {natoms, static_cast<Py_ssize_t>(columns.n_f)})},
        {"ints", frame::array(std::move(columns.ints), {natoms, static_cast<Py_ssize_t>(columns.n_i)})},
        {"bools", frame::array(std::move(columns.bools), {natoms, static_cast<Py_ssize_t>(columns.n_b)})},
        {"strs", frame::list(strs.size(), [&](std::size_t k) noexcept { return frame::str_list(strs[k]); })},
    });
}

// Each entry ties a description to its function at compile time. The Parameter list and the C++
// arguments must stay in the same order, so change both together.
constexpr frame::FunctionEntry kFunctions[] = {
    frame::entry<kWriteAtoms, write_atoms_rs>(),
    frame::entry<kReadAtomLines, read_atom_lines_rs>(),
};

} // namespace
} // namespace velkor::framelines

// Stands outside the namespaces and names the table in full. The table has internal linkage, so
// this line has to stay in the same source. CPython looks up a module's init function by the
// module's name, so the name here must match the one it is imported under.
VELKOR_MODULE(_framelines, velkor::framelines::kFunctions)
