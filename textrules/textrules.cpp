// Number text: the token grammar, correctly rounded conversion and exact
// fixed-point fields.
#include "textrules/textrules.hpp"
#include "textrules/fixed_exact.hpp"
#include "textrules/float_from_chars.hpp"

#include "core/routine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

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
    const double infinity =
        negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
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
    auto result = float_from_chars(digits, end, value);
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
        auto result = float_from_chars(convert_from, end, value);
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
            auto result = float_from_chars(p, end, value);
            if (result.ec == std::errc{} && result.ptr == end) [[likely]]
                return true;
        }
    }
    return parse_float_token_checked(token, value);
}

namespace {

/// Up to eight bytes from p on, the first in the lowest byte; bytes at or
/// past `end` read as zero (which is not a digit). Reads nothing outside
/// [line_begin, end).
inline std::uint64_t load_eight(const char* p, const char* line_begin, const char* end) noexcept {
    std::uint64_t chunk;
    const std::ptrdiff_t left = end - p;
    if (left >= 8) [[likely]] {
        std::memcpy(&chunk, p, 8);
        return chunk;
    }
    if (end - line_begin >= 8) {
        // The line's last eight bytes, shifted so that p's byte comes first.
        std::memcpy(&chunk, end - 8, 8);
        const auto half = static_cast<unsigned>(4 * (8 - left)); // two shifts: 64 bits when p == end
        return chunk >> half >> half;
    }
    chunk = 0;
    for (std::ptrdiff_t k = 0; k < left; ++k)
        chunk |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
    return chunk;
}

/// Number of ASCII digits at the start of the eight bytes of `chunk`.
inline unsigned digit_run(std::uint64_t chunk) noexcept {
    // A byte is a digit when its high nibble is 3 and stays 3 after adding 6.
    // A carry out of a byte (0xFA and above, not a digit) or a borrow can only
    // disturb the bytes after the first non-digit, which are not looked at.
    const std::uint64_t high = (chunk & 0xF0F0F0F0F0F0F0F0) ^ 0x3030303030303030;
    const std::uint64_t over = ((chunk + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) ^ 0x3030303030303030;
    const std::uint64_t bad = high | over;
    // The top bit of each byte of `bad` that is not zero, without carries.
    const std::uint64_t marked = (((bad & 0x7F7F7F7F7F7F7F7F) + 0x7F7F7F7F7F7F7F7F) | bad) & 0x8080808080808080;
    return static_cast<unsigned>(std::countr_zero(marked)) / 8;
}

/// The value of the first n (0 to 8) digits of `chunk`.
inline std::uint64_t digit_run_value(std::uint64_t chunk, unsigned n) noexcept {
    // Keep the n digits and move them to the top: zero bytes below them stand
    // for leading zeros. Two shifts, so that n = 0 shifts everything out.
    const unsigned half = 32 - 4 * n;
    std::uint64_t d = (chunk - 0x3030303030303030) << half << half;
    // Pairs, then quadruples, then all eight, each step one multiply.
    d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FF;
    d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFF;
    return (d * 10000 + (d >> 32)) & 0xFFFFFFFF;
}

/// 10^0 .. 10^8 as doubles, all exact.
constexpr double kFractionScales[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

/// True when one of the eight bytes of `chunk` is below 0x21: every
/// separator is, and no byte of a numeral. (A byte below 0x21 makes its
/// lane's top bit set after the subtraction; only lanes after the first such
/// byte can be disturbed by the borrow.)
inline bool has_byte_below_0x21(std::uint64_t chunk) noexcept {
    return ((chunk - 0x2121212121212121) & ~chunk & 0x8080808080808080) != 0;
}

/// Reads a short numeral at `start` (see next_float) into `value` and
/// `token`, moves `cursor` past it and returns true; returns false, changing
/// nothing, when the token is not one.
inline bool read_short_numeral(const char* begin, const char* end, const char* start, std::size_t& cursor,
                               double& value, std::string_view& token) noexcept {
    const bool negative = *start == '-';
    const char* p = start + negative;
    const std::uint64_t whole_chunk = load_eight(p, begin, end);
    const unsigned whole = digit_run(whole_chunk);
    p += whole;
    std::uint64_t fraction_chunk = 0;
    unsigned fraction = 0;
    if (whole < 8 && p < end && *p == '.') {
        ++p;
        fraction_chunk = load_eight(p, begin, end);
        fraction = digit_run(fraction_chunk);
        p += fraction;
    }
    if (whole + fraction == 0 || (p != end && !is_separator(static_cast<unsigned char>(*p))))
        return false;
    const std::uint64_t w = digit_run_value(whole_chunk, whole) * detail::kPowersOfTen[fraction] +
                            digit_run_value(fraction_chunk, fraction);
    const double magnitude = static_cast<double>(w) / kFractionScales[fraction];
    // The sign bit set without a branch: half the values of a file are
    // negative, in no order a predictor could learn.
    value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) | static_cast<std::uint64_t>(negative) << 63);
    token = std::string_view(start, static_cast<std::size_t>(p - start));
    cursor = static_cast<std::size_t>(p - begin) + (p == end ? 0 : 1);
    return true;
}

/// The tokens that from_chars does not read whole: words, invalid tokens,
/// values out of range and very long numerals, by the checked grammar.
[[gnu::noinline]] NextFloat next_float_checked(std::string_view line, const char* start, std::size_t& cursor,
                                               double& value, std::string_view& token) noexcept {
    cursor = static_cast<std::size_t>(start - line.data());
    token = *next_token(line, cursor);
    return parse_float_token_checked(token, value) ? NextFloat::number : NextFloat::invalid;
}

} // namespace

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
    const char* const start = p;
    const char* const digits = start + (*start == '-');
    if constexpr (std::endian::native == std::endian::little) {
        // Short numerals are read here: up to 8 digits, or up to 7 digits, a
        // point and up to 8 digits (the fields of XDATCAR and extended-XYZ
        // files). Each part is one load of eight bytes whose digits are found
        // and valued at once; the digits w (below 10^15 < 2^53) and 10^f are
        // exact doubles, so the one IEEE division w / 10^f gives the correctly
        // rounded value, in two thirds of the time from_chars takes. Such a
        // numeral fills at most 16 bytes after its sign: when the next 16
        // bytes hold no separator, the token is longer and goes straight to
        // from_chars, without a look at its digits.
        std::uint64_t head[2];
        if (end - digits < 16 ||
            (std::memcpy(head, digits, 16), has_byte_below_0x21(head[0]) || has_byte_below_0x21(head[1]))) {
            if (read_short_numeral(begin, end, start, cursor, value, token))
                return NextFloat::number;
        }
    }
    // from_chars stops where the numeral stops: when that is where the token
    // ends too (a separator or the end of the line), the token is a numeral of
    // the grammar (see parse_float_token) and has been read in one pass.
    if (digits != end && (is_digit(*digits) || *digits == '.')) [[likely]] {
        const auto result = float_from_chars(start, end, value);
        if (result.ec == std::errc{} && (result.ptr == end || is_separator(static_cast<unsigned char>(*result.ptr))) &&
            static_cast<std::size_t>(result.ptr - start) <= kDirectLimit) [[likely]] {
            token = std::string_view(start, static_cast<std::size_t>(result.ptr - start));
            cursor = static_cast<std::size_t>(result.ptr - begin) + (result.ptr == end ? 0 : 1);
            return NextFloat::number;
        }
    }
    return next_float_checked(line, start, cursor, value, token);
}

// Fixed-point fields: the exact path is in fixed_exact.hpp; every other value
// and precision goes through write_fixed_general.

namespace {

char* put_padded(char* dst, std::string_view text, unsigned width) noexcept {
    const std::size_t pad = text.size() < width ? width - text.size() : 0;
    std::memset(dst, ' ', pad);
    std::memcpy(dst + pad, text.data(), text.size());
    return dst + pad + text.size();
}

} // namespace

[[gnu::noinline]] char* detail::write_fixed_general(char* dst, double value, unsigned width, unsigned precision) {
    if (std::isnan(value))
        return put_padded(dst, "NaN", width);
    if (std::isinf(value))
        return put_padded(dst, value < 0 ? "-inf" : "inf", width);
    velkor::expect(precision <= static_cast<unsigned>(std::numeric_limits<int>::max()), "precision out of range");
    // to_chars keeps the sign of negative zero and of negative values that
    // round to zero, and rounds exact ties to even.
    const auto result = std::to_chars(dst, dst + fixed_field_room(width, precision), value, std::chars_format::fixed,
                                      static_cast<int>(precision));
    const auto length = static_cast<std::size_t>(result.ptr - dst);
    if (length >= width)
        return result.ptr;
    const std::size_t pad = width - length;
    std::memmove(dst + pad, dst, length);
    std::memset(dst, ' ', pad);
    return dst + width;
}

template <unsigned P>
char* write_fixed(char* dst, double value, unsigned width) {
#if defined(__SIZEOF_INT128__)
    if constexpr (P >= 1 && P <= detail::kExactPrecisionLimit) {
        char* end = detail::write_fixed_exact<P>(dst, value, width);
        if (end != nullptr) [[likely]]
            return end;
    }
#endif
    return detail::write_fixed_general(dst, value, width, P);
}

template char* write_fixed<8>(char*, double, unsigned);
template char* write_fixed<15>(char*, double, unsigned);
template char* write_fixed<16>(char*, double, unsigned);

void TextBuffer::grow(std::size_t bytes) {
    if (bytes > SIZE_MAX / 2 - size_)
        throw std::bad_alloc();
    const std::size_t capacity = std::max(size_ + bytes, 2 * capacity_);
    void* block = data_ == nullptr ? velkor::detail::allocate_block(capacity, false)
                                   : velkor::detail::resize_block(data_, capacity);
    if (block == nullptr)
        throw std::bad_alloc();
    data_ = static_cast<char*>(block);
    capacity_ = capacity;
}

} // namespace velkor::textrules
