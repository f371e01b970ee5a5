// The _coordblocks extension module: POSCAR, XDATCAR and simple XYZ atom blocks.
#include <cstdint>

#include "coordblocks/vasp.hpp"
#include "coordblocks/xyz.hpp"
#include "frame/frame.hpp"

namespace velkor::coordblocks {
namespace {

namespace kind = frame::kind;
using frame::Parameter;

using Lines = kind::TextList;
/// The lines of a reader that takes nothing else (see kind::BorrowedTextList).
/// Not for POSCAR: converting its `selective` may run Python code, and
/// frame::entry refuses borrowed lines before it.
using ReaderLines = kind::BorrowedTextList;
using Matrix = kind::Array<double, 2>;
using OptionalFlags = kind::OptionalArray<bool, 2>;

/// An (n, 3) float64 array over `values`.
PyObject* coordinate_array(Buffer<double>&& values, std::size_t n) {
    // The buffer must hold 3 * n values in row order, which is how the parsers fill it: row i
    // starts at element 3 * i, so the second coordinate of row 2 is element 7. With n = 0 the
    // shape is still (0, 3), so callers can index columns without a special case.
    return frame::array(std::move(values), {static_cast<Py_ssize_t>(n), 3});
}

// Shared tail of the two formatters that can refuse their input, for POSCAR and XYZ. The outcome
// has to be tested before value() is read, because a refused call carries a message and no text.
PyObject* text_result(Outcome<textrules::TextBuffer>&& outcome) {
    if (!outcome)
        return frame::raise_failure(outcome.failure());
    return frame::text(outcome.value());
}

// The parameters stand in the order of the wrapper's arguments, lines first and then selective.
// Lines is used here rather than ReaderLines because a second argument is converted after the
// list.
constexpr frame::Function kParsePoscar{
    "parse_poscar_positions_rs",
    frame::Parameters{Parameter<Lines>{"lines"}, Parameter<kind::Bool>{"selective"}},
    "Parse the N-atom position block from a POSCAR/CONTCAR file.\n"
    "\n"
    "Replaces this pure-Python loop (T and F flag tokens aside, Python's float()\n"
    "and str.split() accept a few more spellings than this function does)::\n"
    "\n"
    "    positions = np.zeros((len(lines), 3))\n"
    "    flags = np.zeros((len(lines), 3), dtype=bool) if selective else None\n"
    "    for i, line in enumerate(lines):\n"
    "        tokens = line.split()\n"
    "        positions[i] = [float(t) for t in tokens[:3]]\n"
    "        if selective:\n"
    "            for k, t in enumerate(tokens[3:6]):\n"
    "                flags[i, k] = t == 'F'\n"
    "    return positions, flags\n"
    "\n"
    "Tokens are separated by spaces, tabs, CR, LF and form feeds; tokens after\n"
    "the coordinates (and after the flags) are ignored.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "lines : list of str\n"
    "    The N atom lines, without the header.\n"
    "selective : bool\n"
    "    True when the lines carry selective-dynamics flags. A line may stop\n"
    "    after its coordinates or after one or two flags: the missing flags are\n"
    "    False.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "positions : (N, 3) float64 ndarray\n"
    "    The coordinates, Cartesian or scaled as the file has them.\n"
    "flags : (N, 3) bool ndarray or None\n"
    "    True where the token is \"F\" (coordinate held fixed), False where it\n"
    "    is \"T\" or missing; None when selective is false.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When a line has fewer than three coordinates, a coordinate is not a\n"
    "    number, or a flag is not exactly \"T\" or \"F\". Line numbers in the\n"
    "    message count from 0 within ``lines``.\n",
};

// The parser does all the reading in C++ buffers; this wrapper only turns its outcome into Python
// objects. The second item of the tuple is an array or None, depending on selective.
PyObject* parse_poscar_positions_rs(std::span<const std::string_view> lines, bool selective) {
    auto outcome = parse_poscar_positions(lines, selective);
    // Parsing stops at the first bad line, and its message gives that line's index from 0. No
    // partly filled array gets out, which matters because the positions buffer starts
    // uninitialized.
    if (!outcome)
        return frame::raise_failure(outcome.failure());
    // A reference rather than a copy, so that both buffers can be moved out of the outcome below.
    // The row count is a plain number and stays readable after those moves.
    PoscarPositions& r = outcome.value();
    // The optional is filled exactly when selective is true, even for an empty list: selective
    // with no lines gives a (0, 3) array, not None. The buffer starts zeroed, so a line such as "0
    // 0 0.5 F" yields True, False, False.
    PyObject* flags = r.flags ? frame::array(std::move(*r.flags), {static_cast<Py_ssize_t>(r.rows), 3}) : frame::none();
    return frame::tuple({coordinate_array(std::move(r.positions), r.rows), flags});
}

// When the values fit, a line is 3 * (1 + 19) + 1 = 61 bytes, and flags add 3 * 4 = 12 to make 73.
// A flag changes only the letter written after three spaces, so flagged and unflagged rows stay
// aligned.
constexpr frame::Function kFormatPoscar{
    "format_poscar_positions_rs",
    frame::Parameters{Parameter<Matrix>{"coord"}, Parameter<OptionalFlags>{"flags", frame::none_default}},
    "Format the N-atom position block for a POSCAR/CONTCAR file.\n"
    "\n"
    "Replaces this pure-Python loop (but writes NaN as \"NaN\")::\n"
    "\n"
    "    out = []\n"
    "    for i, row in enumerate(coord):\n"
    "        line = ''.join(' %19.16f' % x for x in row[:3])\n"
    "        if flags is not None:\n"
    "            line += ''.join('%4s' % ('F' if f else 'T') for f in flags[i][:3])\n"
    "        out.append(line + '\\n')\n"
    "    return ''.join(out)\n"
    "\n"
    "Values are written with their exact decimal digits, ties to even, and a\n"
    "value too wide for its field is written whole.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "coord : (N, 3) float64 ndarray\n"
    "    The coordinates; columns after the third are ignored. Any strides.\n"
    "flags : (N, 3) bool ndarray or None, default None\n"
    "    Selective-dynamics flags, written \"F\" where True (held fixed) and\n"
    "    \"T\" where False. Must have the shape of coord.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The N atom lines, each ending in LF, ready to follow the header; the\n"
    "    empty string when N is 0.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When flags and coord differ in shape.\n",
    "str",
};

// The shapes are compared before the columns are counted, and the comparison covers all columns: a
// (5, 4) coord needs (5, 4) flags, although only the first three columns are written. Fewer than
// three columns is an internal fault rather than a returned failure, unless there are no rows.
PyObject* format_poscar_positions_rs(ArrayView<double, 2> coord, std::optional<ArrayView<bool, 2>> flags) {
    return text_result(format_poscar_positions(coord, flags));
}

// The list is the sole argument, which is the condition for taking it as ReaderLines. The numbers
// are converted into a separate buffer, so the returned array does not refer to the text of the
// lines.
constexpr frame::Function kParseXdatcar{
    "parse_xdatcar_coords_rs",
    frame::Parameters{Parameter<ReaderLines>{"lines"}},
    "Parse the coordinate block for one XDATCAR frame.\n"
    "\n"
    "Replaces this pure-Python loop (Python's float() and str.split() accept a\n"
    "few more spellings than this function does)::\n"
    "\n"
    "    coords = np.zeros((len(lines), 3))\n"
    "    for i, line in enumerate(lines):\n"
    "        coords[i] = [float(t) for t in line.split()[:3]]\n"
    "    return coords\n"
    "\n"
    "Tokens are separated by spaces, tabs, CR, LF and form feeds; tokens after\n"
    "the third are ignored.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "lines : list of str\n"
    "    The N coordinate lines of the frame, after its configuration line.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(N, 3) float64 ndarray\n"
    "    The fractional coordinates, as written (nothing is wrapped).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When a line has fewer than three fields or one of them is not a\n"
    "    number. Line numbers in the message count from 0 within ``lines``.\n",
    "_Coordinates",
};

PyObject* parse_xdatcar_coords_rs(std::span<const std::string_view> lines) {
    auto outcome = parse_xdatcar_coords(lines);
    if (!outcome)
        return frame::raise_failure(outcome.failure());
    // The outcome holds only the buffer, so the row count comes from the input. The two agree
    // because each line fills one row: a blank line is a failure and is not skipped, so 4 accepted
    // lines mean 12 values.
    return coordinate_array(std::move(outcome.value()), lines.size());
}

// The index is padded on the left to 6 characters: 7 is written after five spaces, while 1234567
// takes seven characters and makes the line longer. A coordinate line whose values fit is 1 + 3 *
// (1 + 11) + 1 = 38 bytes.
constexpr frame::Function kFormatXdatcar{
    "format_xdatcar_config_rs",
    frame::Parameters{Parameter<Matrix>{"scaled_positions"}, Parameter<kind::U64>{"index"}},
    "Format one complete XDATCAR configuration block.\n"
    "\n"
    "Replaces this pure-Python loop (but writes NaN as \"NaN\")::\n"
    "\n"
    "    out = ['Direct configuration=%6d\\n' % index]\n"
    "    for row in scaled_positions:\n"
    "        out.append('  %11.8f %11.8f %11.8f\\n' % tuple(row[:3]))\n"
    "    return ''.join(out)\n"
    "\n"
    "Values are written with their exact decimal digits, ties to even, and a\n"
    "value too wide for its field is written whole.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "scaled_positions : (N, 3) float64 ndarray\n"
    "    Fractional coordinates; columns after the third are ignored. Any\n"
    "    strides.\n"
    "index : int\n"
    "    Frame number written in the configuration line (usually 1-based),\n"
    "    from 0 to 2**64 - 1.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The configuration line followed by the N coordinate lines, each\n"
    "    ending in LF.\n",
    "str",
};

// There is no outcome to test, since the formatter returns its text directly; too few columns in a
// non-empty array ends in an internal fault instead. With no rows the result is the configuration
// line alone.
PyObject* format_xdatcar_config_rs(ArrayView<double, 2> scaled_positions, std::uint64_t index) {
    return frame::text(format_xdatcar_config(scaled_positions, index));
}

// The first token is taken as the symbol whatever it contains, and the next three must be numbers.
// "FE 0 0 0.5 x" gives "Fe" and the row 0, 0, 0.5, and the last token is not looked at.
constexpr frame::Function kParseXyz{
    "parse_xyz_block_rs",
    frame::Parameters{Parameter<ReaderLines>{"lines"}},
    "Parse N atom lines from a simple XYZ file.\n"
    "\n"
    "Replaces this pure-Python loop (Python's float() and str.split() accept a\n"
    "few more spellings than this function does)::\n"
    "\n"
    "    symbols, positions = [], np.zeros((len(lines), 3))\n"
    "    for i, line in enumerate(lines):\n"
    "        tokens = line.split()\n"
    "        s = tokens[0].lower()\n"
    "        symbols.append(s[:1].upper() + s[1:])\n"
    "        positions[i] = [float(t) for t in tokens[1:4]]\n"
    "    return symbols, positions\n"
    "\n"
    "Tokens are separated by spaces, tabs, CR, LF and form feeds; tokens after\n"
    "the third coordinate are ignored.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "lines : list of str\n"
    "    The N atom lines, without the atom-count and comment lines.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "symbols : list of str\n"
    "    The chemical symbols, lower-cased and then with the first character\n"
    "    upper-cased (FE, fe and Fe all give Fe).\n"
    "positions : (N, 3) float64 ndarray\n"
    "    The coordinates x, y, z of each atom.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When a line is empty, has fewer than three coordinates, or a\n"
    "    coordinate is not a number. Line numbers in the message count from 0\n"
    "    within ``lines``.\n",
    "tuple[list[str], _Coordinates]",
};

// Symbols and coordinates are gathered in one pass over the lines, one symbol and one row for
// each. A failure on a later line therefore also discards the symbols already collected.
PyObject* parse_xyz_block_rs(std::span<const std::string_view> lines) {
    auto outcome = parse_xyz_block(lines);
    if (!outcome)
        return frame::raise_failure(outcome.failure());
    XyzBlock& block = outcome.value();
    // Only the positions buffer is moved from; the symbols are a separate member, so the move
    // leaves them intact. The list and the array have equal lengths because every accepted line
    // adds to both.
    return frame::tuple({frame::str_list(block.symbols), coordinate_array(std::move(block.positions), lines.size())});
}

// Padding counts characters, not bytes: "H" gets one space, a single two-byte letter also gets
// one, and "Fe" gets none. With a symbol of up to two ASCII characters and values that fit, a line
// is 2 + 3 * (1 + 22) + 1 = 72 bytes.
constexpr frame::Function kFormatXyz{
    "format_xyz_block_rs",
    frame::Parameters{Parameter<Lines>{"symbols"}, Parameter<Matrix>{"positions"}},
    "Format N atoms as simple XYZ atom lines.\n"
    "\n"
    "Replaces this pure-Python loop (but writes NaN as \"NaN\")::\n"
    "\n"
    "    return ''.join('%-2s %22.15f %22.15f %22.15f\\n' % (s, x, y, z)\n"
    "                   for s, (x, y, z) in zip(symbols, positions[:, :3]))\n"
    "\n"
    "Values are written with their exact decimal digits, ties to even, and a\n"
    "value too wide for its field is written whole. Symbols are written as\n"
    "given, padded on the right to 2 characters.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "symbols : list of str\n"
    "    One chemical symbol per atom.\n"
    "positions : (N, 3) float64 ndarray\n"
    "    The coordinates; columns after the third are ignored. Any strides.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The N atom lines, each ending in LF, without the atom-count and\n"
    "    comment header lines; the empty string when N is 0.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When the number of symbols differs from the number of rows.\n",
    "str",
};

// Unlike zip in the Python loop, which stops at the shorter input, a difference in length is
// refused before any text is written. That check also keeps the formatter from indexing past the
// end of the symbols.
PyObject* format_xyz_block_rs(std::span<const std::string_view> symbols, ArrayView<double, 2> positions) {
    return text_result(format_xyz_block(symbols, positions));
}

// Each entry ties a descriptor to its wrapper as template arguments, so a mismatched pair has to
// be avoided here. A new function needs its descriptor, its wrapper and a line in this table,
// which is what the module is given.
constexpr frame::FunctionEntry kFunctions[] = {
    frame::entry<kParsePoscar, parse_poscar_positions_rs>(), frame::entry<kFormatPoscar, format_poscar_positions_rs>(),
    frame::entry<kParseXdatcar, parse_xdatcar_coords_rs>(),  frame::entry<kFormatXdatcar, format_xdatcar_config_rs>(),
    frame::entry<kParseXyz, parse_xyz_block_rs>(),           frame::entry<kFormatXyz, format_xyz_block_rs>(),
};

} // namespace
} // namespace velkor::coordblocks

// This stands outside the namespaces, hence the qualified table name; the unnamed namespace does
// not get in the way within the same source file. The first argument has to agree with the name
// Python imports, because CPython finds an extension's init function by that name.
VELKOR_MODULE(_coordblocks, velkor::coordblocks::kFunctions)
