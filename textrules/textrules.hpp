// The shared text rules of the coordinate and extended-XYZ blocks: how a line
// is cut into tokens, which tokens are numbers, and how a real is written into
// a fixed-width, fixed-precision field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::textrules {

/// Reason text of every token that is not a number.
inline constexpr std::string_view kInvalidFloatLiteral = "invalid float literal";

/// True for the five separator bytes: TAB, LF, FF, CR and SPACE.
constexpr bool is_separator(unsigned char c) noexcept {
    // One compare and one bit test instead of five compares: this runs for
    // every byte of every line read.
    constexpr std::uint64_t kSeparators =
        (std::uint64_t{1} << 0x09) | (std::uint64_t{1} << 0x0A) | (std::uint64_t{1} << 0x0C) |
        (std::uint64_t{1} << 0x0D) | (std::uint64_t{1} << 0x20);
    return c <= 0x20 && ((kSeparators >> c) & 1) != 0;
}

/// Returns the next token of `line` at or after `cursor` and moves `cursor`
/// past it (and past the separator that ends it); nothing once only
/// separators remain. Tokens are views into `line`.
inline std::optional<std::string_view> next_token(std::string_view line, std::size_t& cursor) noexcept {
    const char* p = line.data();
    std::size_t n = line.size();
    std::size_t k = cursor;
    while (k < n && is_separator(static_cast<unsigned char>(p[k])))
        ++k;
    if (k == n) {
        cursor = n;
        return std::nullopt;
    }
    std::size_t begin = k;
    while (k < n && !is_separator(static_cast<unsigned char>(p[k])))
        ++k;
    cursor = k < n ? k + 1 : n;
    return line.substr(begin, k - begin);
}

/// Converts one token by the number grammar into the nearest binary64 value.
/// Returns false (leaving `value` unspecified) when the token is not a number;
/// the reason is then kInvalidFloatLiteral.
[[nodiscard]] bool parse_float_token(std::string_view token, double& value) noexcept;

/// What next_float found at the cursor.
enum class NextFloat : unsigned char {
    number,  ///< a token that is a number; its value is stored
    none,    ///< no token: only separators remain
    invalid, ///< a token that is not a number (reason: kInvalidFloatLiteral)
};

/// next_token followed by parse_float_token, with the same results and cursor
/// movement, but reading an ordinary numeral only once. On `invalid`, `token`
/// is the offending token; on `number`, `token` is the number's text.
NextFloat next_float(std::string_view line, std::size_t& cursor, double& value, std::string_view& token) noexcept;

/// Appends `value` to `out` as a fixed-point field: "NaN", "inf", "-inf", or the
/// exact decimal value rounded to `precision` fraction digits (ties to even),
/// with "-" whenever the sign bit is set; right-aligned with spaces to `width`
/// characters and never cut.
void write_fixed(std::string& out, double value, unsigned width, unsigned precision);

} // namespace velkor::textrules
