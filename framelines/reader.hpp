// Reading the atom lines of one extended-XYZ frame into typed columns, and the
// token rules behind it: which tokens are integers and booleans, and how a
// token that cannot be converted is shown inside a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/routine.hpp"
#include "framelines/column_codes.hpp"

namespace velkor::framelines {

/// Why a token is not an int64 integer. The first offending position of the
/// token decides.
enum class IntTokenError : std::uint8_t {
    none,
    invalid_digit, ///< a non-digit reached while still in range, or a bare sign
    too_large,     ///< the value (no sign or "+") went above the int64 maximum
    too_small,     ///< the value ("-") went below the int64 minimum
};

/// The reason text of an integer failure, as it appears in messages.
std::string_view int_error_reason(IntTokenError error) noexcept;

/// Converts one token of the form [+-]digits into an int64. Leading zeros are
/// allowed. On failure `value` is left unspecified.
[[nodiscard]] IntTokenError parse_int_token(std::string_view token, std::int64_t& value) noexcept;

/// Converts one of the eight boolean spellings T, True, TRUE, true (true) and
/// F, False, FALSE, false (false), compared byte for byte. Returns false for
/// every other token, leaving `value` unchanged.
[[nodiscard]] bool parse_bool_token(std::string_view token, bool& value) noexcept;

/// The token as shown inside messages: between double quotes, with
/// backslashes, quotes, NUL and the invisible or combining characters escaped
/// so that the message says unambiguously what the line held.
std::string quote_token(std::string_view token);

/// The typed columns of natoms atom lines. The numeric buffers are row-major
/// (natoms rows of n_f, n_i, n_b values) and become the result arrays without
/// a copy.
struct ParsedColumns {
    Buffer<double> floats;      ///< row r, real column j at r * n_f + j
    Buffer<std::int64_t> ints;  ///< row r, integer column j at r * n_i + j
    Buffer<std::uint8_t> bools; ///< 1 for true, 0 for false; row r, column j at r * n_b + j
    /// One list per "s" code of the layout, in layout order; list k holds the
    /// k-th string column's token of every row, in row order.
    std::vector<RepeatedTexts> strs;
    std::size_t n_f = 0; ///< number of "f" codes
    std::size_t n_i = 0; ///< number of "i" codes
    std::size_t n_b = 0; ///< number of "b" codes
};

/// Reads every line (one atom each, UTF-8) under the column layout `col_types`:
/// the k-th token of a line is converted by the k-th code. Tokens after the
/// last code are ignored. The first failure, in reading order, ends the call
/// with its message; an empty layout or no lines reads nothing.
Outcome<ParsedColumns> parse_atom_lines(std::span<const std::string_view> lines,
                                        std::span<const std::uint8_t> col_types);

} // namespace velkor::framelines
