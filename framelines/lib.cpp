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
};

PyObject* write_atoms_rs(ArrayView<std::uint32_t, 2> sym_codepoints, std::uint64_t sym_width,
                         ArrayView<double, 2> float_mat, ArrayView<std::int64_t, 2> int_mat,
                         ArrayView<std::uint8_t, 2> bool_mat, std::span<const std::uint8_t> col_types) {
    const textrules::TextBuffer text =
        write_atom_lines({sym_codepoints, sym_width, float_mat, int_mat, bool_mat, col_types});
    return text.ascii() ? frame::ascii_str(text.view()) : frame::str(text.view());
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
};

/// Makes the "strs" value: one list of str per string column, in layout order.
/// Never throws: it runs while the three arrays of the result are held.
PyObject* string_columns(const std::vector<RepeatedTexts>& strs) noexcept {
    PyObject* columns = PyList_New(static_cast<Py_ssize_t>(strs.size()));
    for (std::size_t k = 0; k < strs.size() && columns != nullptr; ++k) {
        PyObject* column = frame::str_list(strs[k]);
        if (column == nullptr)
            Py_CLEAR(columns); // releases the columns made so far
        else
            PyList_SET_ITEM(columns, static_cast<Py_ssize_t>(k), column);
    }
    return columns;
}

PyObject* read_atom_lines_rs(std::span<const std::string_view> lines, std::span<const std::uint8_t> col_types) {
    auto outcome = parse_atom_lines(lines, col_types);
    if (!outcome)
        return frame::raise_failure(outcome.failure());
    ParsedColumns& columns = outcome.value();
    const auto natoms = static_cast<Py_ssize_t>(lines.size());

    // Each value is made only when the one before it was,
    // so no Python call runs with an exception pending.
    PyObject* floats = frame::array(std::move(columns.floats), {natoms, static_cast<Py_ssize_t>(columns.n_f)});
    if (floats == nullptr)
        return nullptr;
    PyObject* ints = frame::array(std::move(columns.ints), {natoms, static_cast<Py_ssize_t>(columns.n_i)});
    if (ints == nullptr) {
        Py_DECREF(floats);
        return nullptr;
    }
    PyObject* bools = frame::array(std::move(columns.bools), {natoms, static_cast<Py_ssize_t>(columns.n_b)});
    if (bools == nullptr) {
        Py_DECREF(floats);
        Py_DECREF(ints);
        return nullptr;
    }
    PyObject* strs = string_columns(columns.strs);
    return frame::dict({{"floats", floats}, {"ints", ints}, {"bools", bools}, {"strs", strs}});
}

constexpr frame::FunctionEntry kFunctions[] = {
    frame::entry<kWriteAtoms, write_atoms_rs>(),
    frame::entry<kReadAtomLines, read_atom_lines_rs>(),
};

constexpr frame::ModuleDefinition kModule{
    "_framelines",
    "velkor._framelines.InternalError",
    "velkor._framelines._OutputBuffer",
    kFunctions,
};

} // namespace
} // namespace velkor::framelines

PyMODINIT_FUNC PyInit__framelines(void) { return velkor::frame::initialise_module(velkor::framelines::kModule); }
