// Writing the atom block of one extended-XYZ frame from typed matrices, and
// the field formats behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "frame/routine.hpp"
#include "framelines/column_codes.hpp"

namespace velkor::framelines {

/// Width of the real field and its number of fraction digits.
inline constexpr unsigned kRealFieldWidth = 16;
inline constexpr unsigned kRealFieldPrecision = 8;
/// Width of the integer field.
inline constexpr unsigned kIntFieldWidth = 8;
/// Largest symbol width that a block with symbols may ask for.
inline constexpr std::uint64_t kMaxSymbolWidth = 65535;

/// Appends `value` in decimal ("-" for negatives, never "+"), right-aligned
/// with spaces to 8 characters and never cut.
void format_int_field(std::string& out, std::int64_t value);

/// Appends "T" for any non-zero byte, "F" for zero.
inline void format_bool_field(std::string& out, std::uint8_t value) { out += value != 0 ? 'T' : 'F'; }

/// Appends the UTF-8 text of the symbol in row `row` of `symbols` (code points
/// read through the view's strides): up to the first zero element, with
/// surrogates and values above U+10FFFF dropped.
void decode_symbol(std::string& out, const ArrayView<std::uint32_t, 2>& symbols, std::size_t row);

/// Pads the text that starts at byte `text_begin` of `out` and runs to its end
/// with spaces on the right until it holds `width` characters, counted as
/// Unicode scalar values. A longer text is left whole.
void pad_symbol(std::string& out, std::size_t text_begin, std::size_t width);

/// What one call writes: natoms = the rows of `sym_codepoints`; each matrix is
/// read only when `col_types` holds a code of its type.
struct AtomBlock {
    ArrayView<std::uint32_t, 2> sym_codepoints; ///< row i: the symbol of atom i, zero-padded
    std::uint64_t sym_width = 0;                ///< characters every symbol is padded to
    ArrayView<double, 2> float_mat;             ///< column j: the (j+1)-th "f" code
    ArrayView<std::int64_t, 2> int_mat;         ///< column j: the (j+1)-th "i" code
    ArrayView<std::uint8_t, 2> bool_mat;        ///< column j: the (j+1)-th "b" code, zero is false
    std::span<const std::uint8_t> col_types;    ///< the column layout of every line
};

/// Builds the natoms atom lines, each ended by a line feed, as one UTF-8 text.
/// A matrix too small for the layout, or a symbol width above 65535 when a
/// symbol is written, is an internal fault: the caller gets no text at all.
std::string write_atom_lines(const AtomBlock& block);

} // namespace velkor::framelines
