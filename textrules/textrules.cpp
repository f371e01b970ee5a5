// Number text: the token grammar, correctly rounded conversion and exact
// fixed-point fields.
#include "textrules/textrules.hpp"

#include "frame/routine.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace velkor::textrules {

namespace {

constexpr bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

/// ASCII lower case of a letter (other bytes come out changed but can never
/// equal a lower-case letter they were not).
constexpr char fold(char c) noexcept { return static_cast<char>(c | 0x20); }

/// True when `text` equals the lower-case ASCII `word` without regard to case.
bool equals_folded(std::string_view text, std::string_view word) noexcept {
    if (text.size() != word.size())
        return false;
    for (std::size_t k = 0; k < text.size(); ++k)
        if (fold(text[k]) != word[k])
            return false;
    return true;
}

/// The exponent stops growing once it reaches this value: further digits are
/// still read, and with it any numeral of ordinary length is infinity or zero.
constexpr std::int64_t kExponentCap = 65536;

/// Tokens up to this length go to from_chars as they are: it reads any number
/// of mantissa digits correctly, and its own (larger) exponent cap cannot be
/// told from ours, because with fewer digits than this an exponent of 65536 or
/// more gives infinity or zero either way.
constexpr std::size_t kDirectLimit = 4096;

/// Significant digits kept when a long numeral is rewritten. Every midpoint
/// between two adjacent doubles has at most 767 significant digits, so keeping
/// more than that and marking any dropped non-zero digit with a final 1 never
/// moves the value across a rounding boundary.
constexpr std::size_t kKeptDigits = 800;

/// The shape of a validated numeral (without its sign).
struct Numeral {
    const char* begin;      ///< first mantissa character
    const char* end;        ///< one past the last mantissa character
    const char* exp_digits; ///< first exponent digit, or null without exponent
    const char* token_end;
    bool exp_negative;
};

/// Decimal exponent of the exponent part, with the cap applied.
std::int64_t capped_exponent(const Numeral& n) noexcept {
    if (n.exp_digits == nullptr)
        return 0;
    std::int64_t e = 0;
    for (const char* p = n.exp_digits; p < n.token_end; ++p)
        if (e < kExponentCap)
            e = e * 10 + (*p - '0');
    return n.exp_negative ? -e : e;
}

/// Rewrites a numeral into at most kKeptDigits + 1 significant digits and a
/// bounded exponent, then converts it. Used for very long tokens, and to tell
/// overflow from underflow when from_chars reports a value out of range.
double convert_canonical(const Numeral& n, bool negative) noexcept {
    char digits[kKeptDigits + 1 + 32];
    std::size_t kept = 0;
    bool dropped_nonzero = false;
    bool seen_significant = false;
    bool after_point = false;
    // Value = 0.d1d2d3... * 10^point, counting from the first significant digit.
    std::int64_t point = 0;
    for (const char* p = n.begin; p < n.end; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        if (!seen_significant) {
            if (*p == '0') {
                if (after_point)
                    --point;
                continue;
            }
            seen_significant = true;
        }
        if (!after_point)
            ++point;
        if (kept < kKeptDigits)
            digits[kept++] = *p;
        else if (*p != '0')
            dropped_nonzero = true;
    }
    const double zero = negative ? -0.0 : 0.0;
    if (kept == 0)
        return zero;
    const std::int64_t exponent = point + capped_exponent(n);
    const double infinity = negative ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
    // Below 10^-324 every value rounds to zero (half the smallest subnormal is
    // about 2.47e-324); at 10^309 and above every value overflows.
    if (exponent <= -324)
        return zero;
    if (exponent > 309)
        return infinity;
    if (dropped_nonzero)
        digits[kept++] = '1';
    char* end = digits + kept;
    *end++ = 'e';
    end = std::to_chars(end, digits + sizeof(digits), exponent - static_cast<std::int64_t>(kept)).ptr;
    double value = 0.0;
    auto result = std::from_chars(digits, end, value);
    if (result.ec == std::errc::result_out_of_range)
        return exponent > 0 ? infinity : zero;
    return negative ? -value : value;
}

double signed_nan(bool negative) noexcept {
    // The default quiet NaN: all exponent bits and the highest fraction bit.
    constexpr std::uint64_t kQuietNaN = 0x7FF8000000000000ULL;
    return std::bit_cast<double>(kQuietNaN | (negative ? 0x8000000000000000ULL : 0));
}

} // namespace

namespace {

/// Checks the whole token against the grammar and converts it. The general
/// path: words, invalid tokens, values out of range and very long tokens.
[[gnu::noinline]] bool parse_float_token_checked(std::string_view token, double& value) noexcept {
    const char* p = token.data();
    const char* const end = p + token.size();
    if (p == end)
        return false;
    bool negative = false;
    // from_chars takes "-" but refuses "+", so the text it reads starts after "+".
    const char* convert_from = p;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
        if (!negative)
            convert_from = p;
    }
    Numeral n{p, nullptr, nullptr, end, false};
    std::size_t digit_count = 0;
    const char* q = p;
    while (q < end && is_digit(*q))
        ++q;
    digit_count = static_cast<std::size_t>(q - p);
    if (q < end && *q == '.') {
        const char* fraction = ++q;
        while (q < end && is_digit(*q))
            ++q;
        digit_count += static_cast<std::size_t>(q - fraction);
    }
    if (digit_count == 0) {
        if (q != p)
            return false; // a lone "." (with or without a sign and text after it)
        const std::string_view word(p, static_cast<std::size_t>(end - p));
        if (equals_folded(word, "inf") || equals_folded(word, "infinity")) {
            value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            return true;
        }
        if (equals_folded(word, "nan")) {
            value = signed_nan(negative);
            return true;
        }
        return false;
    }
    n.end = q;
    if (q < end && fold(*q) == 'e') {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) {
            n.exp_negative = *q == '-';
            ++q;
        }
        n.exp_digits = q;
        while (q < end && is_digit(*q))
            ++q;
        if (q == n.exp_digits)
            return false;
    }
    if (q != end)
        return false;

    if (token.size() <= kDirectLimit) {
        auto result = std::from_chars(convert_from, end, value);
        if (result.ec == std::errc{} && result.ptr == end)
            return true;
    }
    // Very long tokens, and values out of range (from_chars then leaves `value`
    // unchanged instead of giving infinity or zero).
    value = convert_canonical(n, negative);
    return true;
}

} // namespace

bool parse_float_token(std::string_view token, double& value) noexcept {
    // Fast path for the common case. When the character after an optional "-"
    // is a digit or a point, from_chars reads exactly the numerals of the
    // grammar (its extra spellings, "inf", "nan" and "nan(...)", start with a
    // letter), so a token it reads whole, in range, is a number of ours and its
    // value is the correctly rounded one. Everything else takes the checked path.
    const char* p = token.data();
    const char* const end = p + token.size();
    if (token.size() <= kDirectLimit && p != end) {
        const char* digits = p + (*p == '-');
        if (digits != end && (is_digit(*digits) || *digits == '.')) {
            auto result = std::from_chars(p, end, value);
            if (result.ec == std::errc{} && result.ptr == end) [[likely]]
                return true;
        }
    }
    return parse_float_token_checked(token, value);
}

NextFloat next_float(std::string_view line, std::size_t& cursor, double& value, std::string_view& token) noexcept {
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* p = begin + cursor;
    while (p < end && is_separator(static_cast<unsigned char>(*p)))
        ++p;
    if (p == end) {
        cursor = line.size();
        return NextFloat::none;
    }
    // from_chars stops where the numeral stops: when that is where the token
    // ends too (a separator or the end of the line), the token is a numeral of
    // the grammar (see parse_float_token) and has been read in one pass.
    const char* digits = p + (*p == '-');
    if (digits != end && (is_digit(*digits) || *digits == '.')) {
        auto result = std::from_chars(p, end, value);
        if (result.ec == std::errc{} && (result.ptr == end || is_separator(static_cast<unsigned char>(*result.ptr))) &&
            static_cast<std::size_t>(result.ptr - p) <= kDirectLimit) [[likely]] {
            token = std::string_view(p, static_cast<std::size_t>(result.ptr - p));
            cursor = static_cast<std::size_t>(result.ptr - begin) + (result.ptr == end ? 0 : 1);
            return NextFloat::number;
        }
    }
    cursor = static_cast<std::size_t>(p - begin);
    token = *next_token(line, cursor);
    return parse_float_token_checked(token, value) ? NextFloat::number : NextFloat::invalid;
}

namespace {

/// Longest field text: a sign, the 309 integer digits of the largest double,
/// the point and the fraction digits.
constexpr std::size_t kMaxIntegerText = 1 + 309 + 1;
constexpr unsigned kStackPrecision = 64;

[[gnu::noinline]] void write_fixed_long(std::string& out, double value, unsigned width, unsigned precision) {
    velkor::expect(precision <= static_cast<unsigned>(std::numeric_limits<int>::max()), "precision out of range");
    std::string text(kMaxIntegerText + precision, '\0');
    auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed,
                                static_cast<int>(precision));
    text.resize(static_cast<std::size_t>(result.ptr - text.data()));
    if (text.size() < width)
        out.append(width - text.size(), ' ');
    out.append(text);
}

void append_padded(std::string& out, const char* text, std::size_t length, unsigned width) {
    const std::size_t pad = length < width ? width - length : 0;
    const std::size_t old = out.size();
    out.resize(old + pad + length);
    char* dst = out.data() + old;
    std::memset(dst, ' ', pad);
    std::memcpy(dst + pad, text, length);
}

} // namespace

void write_fixed(std::string& out, double value, unsigned width, unsigned precision) {
    if (!std::isfinite(value)) [[unlikely]] {
        if (std::isnan(value))
            append_padded(out, "NaN", 3, width);
        else if (value < 0)
            append_padded(out, "-inf", 4, width);
        else
            append_padded(out, "inf", 3, width);
        return;
    }
    if (precision > kStackPrecision) [[unlikely]] {
        write_fixed_long(out, value, width, precision);
        return;
    }
    // to_chars keeps the sign of negative zero and of negative values that
    // round to zero, and rounds exact ties to even.
    char text[kMaxIntegerText + kStackPrecision];
    auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, static_cast<int>(precision));
    append_padded(out, text, static_cast<std::size_t>(result.ptr - text), width);
}

} // namespace velkor::textrules
