// Writing the atom block of one extended-XYZ frame from typed matrices, and
// the field formats behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/routine.hpp"
#include "framelines/column_codes.hpp"
#include "textrules/textrules.hpp"

namespace velkor::framelines {

/// Width of the real field and its number of fraction digits.
inline constexpr unsigned kRealFieldWidth = 16;
inline constexpr unsigned kRealFieldPrecision = 8;
/// Width of the integer field.
inline constexpr unsigned kIntFieldWidth = 8;
/// Largest symbol width that a block with symbols may ask for.
inline constexpr std::uint64_t kMaxSymbolWidth = 65535;

/// Writes `value` in decimal ("-" for negatives, never "+") at `dst`,
/// right-aligned with spaces to 8 characters and never cut; returns the end.
/// `dst` must have room for 20 bytes.
char* format_int_field(char* dst, std::int64_t value) noexcept;

/// "T" for any non-zero byte, "F" for zero.
constexpr char format_bool_field(std::uint8_t value) noexcept { return value != 0 ? 'T' : 'F'; }

/// Writes the UTF-8 text of the symbol in row `row` of `symbols` (code points
/// read through the view's strides) at `dst`: up to the first zero element,
/// with surrogates and values above U+10FFFF dropped, then spaces on the right
/// until it holds `width` characters, counted as Unicode scalar values (a
/// longer text is left whole). Returns the end and sets `non_ascii` when a
/// character above U+007F was written; `dst` must have room for
/// symbol_room(symbols.cols(), width) bytes.
char* write_symbol(char* dst, const ArrayView<std::uint32_t, 2>& symbols, std::size_t row, std::size_t width,
                   bool& non_ascii);

/// Bytes write_symbol may use for a row of `cols` code points padded to
/// `width` characters (SIZE_MAX when that does not fit a size).
std::size_t symbol_room(std::size_t cols, std::size_t width) noexcept;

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
textrules::TextBuffer write_atom_lines(const AtomBlock& block);

} // namespace velkor::framelines
