// Number text: the token grammar, correctly rounded conversion and exact
// fixed-point fields.
#include "textrules/textrules.hpp"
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

// SSE2 is part of every x86-64 target; MSVC says so with _M_X64 alone.
#if defined(__SSE2__) || defined(_M_X64)
#define VELKOR_SSE2 1
#include <emmintrin.h>
#endif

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

/// The powers of ten that binary64 holds exactly (5^22 < 2^53).
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kLargestExactPowerOfTen = 22;
/// Significant digits a std::uint64_t accumulates without wrapping.
constexpr std::size_t kMaxShortDigits = 19;

#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;

/// 5^0 .. 5^27: the powers of five below 2^64.
constexpr std::uint64_t kPowersOfFive[] = {
    1ULL,
    5ULL,
    25ULL,
    125ULL,
    625ULL,
    3125ULL,
    15625ULL,
    78125ULL,
    390625ULL,
    1953125ULL,
    9765625ULL,
    48828125ULL,
    244140625ULL,
    1220703125ULL,
    6103515625ULL,
    30517578125ULL,
    152587890625ULL,
    762939453125ULL,
    3814697265625ULL,
    19073486328125ULL,
    95367431640625ULL,
    476837158203125ULL,
    2384185791015625ULL,
    11920928955078125ULL,
    59604644775390625ULL,
    298023223876953125ULL,
    1490116119384765625ULL,
    7450580596923828125ULL,
};
constexpr int kLargestPowerOfFive = 27;

/// (hi * 2^64 + lo) / d and its remainder; requires hi < d, so that the
/// quotient fits 64 bits.
inline std::uint64_t divide_wide(std::uint64_t hi, std::uint64_t lo, std::uint64_t d, std::uint64_t& rest) noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // One divq: the library's 128-bit division is a call with several branches.
    std::uint64_t q, r;
    asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    rest = r;
    return q;
#else
    const u128 n = (static_cast<u128>(hi) << 64) | lo;
    rest = static_cast<std::uint64_t>(n % d);
    return static_cast<std::uint64_t>(n / d);
#endif
}

/// The double with mantissa `mantissa` in [2^52, 2^53) times 2^power.
inline double compose(std::uint64_t mantissa, int power) noexcept {
    const auto biased = static_cast<std::uint64_t>(power + 52 + 1023);
    return std::bit_cast<double>((biased << 52) | (mantissa & ((std::uint64_t{1} << 52) - 1)));
}

/// Rounds q * 2^power to the nearest double, ties to even, where q has its
/// highest bit set and `sticky` tells whether non-zero bits follow q's last.
inline double round_to_double(std::uint64_t q, bool sticky, int power) noexcept {
    // A set sticky bit below the 11 dropped bits moves an exact half above
    // half and leaves anything below half below it, so it can be merged into
    // the lowest bit. Then adding 0x3FF, plus 1 when the kept part is odd,
    // carries into the kept part exactly when the value rounds up. No branch:
    // the dropped bits are random.
    q |= static_cast<std::uint64_t>(sticky);
    std::uint64_t mantissa = q >> 11;
    mantissa += ((q & 0x7FF) + 0x3FF + (mantissa & 1)) >> 11;
    power += 11;
    if (mantissa == std::uint64_t{1} << 53) {
        mantissa >>= 1;
        ++power;
    }
    return compose(mantissa, power);
}

/// The nearest double to w * 10^k, ties to even, for 0 < w < 2^64 and
/// |k| <= 27, computed exactly in integers: 10^k = 5^k * 2^k, and 5^|k| < 2^64.
/// For k >= 0 the product w * 5^k (below 2^127) is rounded to 53 bits; for
/// k < 0, w * 2^s / 5^-k is divided out to a 64-bit quotient and its
/// remainder, which decide the rounding (the exact division of Clinger's
/// algorithm M, with single-word operands). Results stay far from the
/// subnormal and overflow ranges. False outside these bounds.
bool exact_quotient(std::uint64_t w, std::int64_t k, double& magnitude) noexcept {
    if (k < -kLargestPowerOfFive || k > kLargestPowerOfFive)
        return false;
    if (w == 0) {
        magnitude = 0.0;
        return true;
    }
    if (k >= 0) {
        const u128 product = static_cast<u128>(w) * kPowersOfFive[k];
        const auto hi = static_cast<std::uint64_t>(product >> 64);
        const auto lo = static_cast<std::uint64_t>(product);
        // The highest 64 bits of the product, and whether any bit below them is set.
        if (hi == 0) {
            const int shift = std::countl_zero(lo);
            magnitude = round_to_double(lo << shift, false, static_cast<int>(k) - shift);
        } else {
            const int shift = std::countl_zero(hi);
            const std::uint64_t top = shift == 0 ? hi : (hi << shift) | (lo >> (64 - shift));
            const bool sticky = (lo << shift) != 0;
            magnitude = round_to_double(top, sticky, static_cast<int>(k) + 64 - shift);
        }
        return true;
    }
    const std::uint64_t d = kPowersOfFive[-k];
    const int a = std::countl_zero(w);
    const int b = std::countl_zero(d);
    const std::uint64_t n = w << a;  // in [2^63, 2^64)
    const std::uint64_t dn = d << b; // in [2^63, 2^64)
    // w / d = (n / dn) * 2^(b - a). The quotient is taken with 64 bits in
    // [2^63, 2^64): n * 2^64 / dn when n < dn, else n * 2^63 / dn.
    const bool below = n < dn;
    std::uint64_t rest;
    const std::uint64_t q = divide_wide(below ? n : n >> 1, below ? 0 : n << 63, dn, rest);
    magnitude = round_to_double(q, rest != 0, b - a - 63 - below + static_cast<int>(k));
    return true;
}
#else
bool exact_quotient(std::uint64_t, std::int64_t, double&) noexcept { return false; }
#endif

} // namespace

namespace {

/// The first separator-free byte at or after p.
inline const char* skip_separators(const char* p, const char* end) noexcept {
#if defined(VELKOR_SSE2)
    // Sixteen bytes tested at once: how many separators precede a token varies
    // from field to field (padding), which a byte loop pays for in branch
    // mispredictions.
    if (end - p >= 16) [[likely]] {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i separators = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))),
            _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\f'))),
                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))));
        const auto others = ~static_cast<unsigned>(_mm_movemask_epi8(separators)) & 0xFFFFu;
        if (others != 0)
            return p + std::countr_zero(others);
        p += 16;
    }
#endif
    while (p < end && is_separator(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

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

/// For a run of n digits: the mask of its bytes, and the shift that moves
/// them to the end of the chunk (none for n = 0, where nothing is kept).
struct RunShape {
    std::uint64_t keep;
    unsigned shift;
};

constexpr std::array<RunShape, 9> make_run_shapes() noexcept {
    std::array<RunShape, 9> shapes{};
    for (unsigned n = 1; n <= 8; ++n)
        shapes[n] = {n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1, 64 - 8 * n};
    return shapes;
}

constexpr std::array<RunShape, 9> kRunShapes = make_run_shapes();

/// The value of the first n (0 to 8) digits of `chunk`.
inline std::uint64_t digit_run_value(std::uint64_t chunk, unsigned n) noexcept {
    std::uint64_t d = chunk - 0x3030303030303030;
    // Keep the n digits and move them to the end: zero bytes in front stand
    // for leading zeros.
    d = (d & kRunShapes[n].keep) << kRunShapes[n].shift;
    // Pairs, then quadruples, then all eight, each step one multiply.
    d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FF;
    d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFF;
    return (d * 10000 + (d >> 32)) & 0xFFFFFFFF;
}

/// Adds the run of digits at p to w (which wraps past 19 digits: the caller
/// counts them) and moves p past the run; returns the run's length.
inline std::size_t take_digits(const char*& p, const char* line_begin, const char* end, std::uint64_t& w) noexcept {
    const char* const first = p;
    if constexpr (std::endian::native == std::endian::little) {
        unsigned run;
        do {
            const std::uint64_t chunk = load_eight(p, line_begin, end);
            run = digit_run(chunk);
            w = w * detail::kPowersOfTen[run] + digit_run_value(chunk, run);
            p += run;
            // A byte test ends a run of exactly 8 or 16 digits (the usual
            // fractions) without a chunk that holds no digit.
        } while (run == 8 && p < end && is_digit(*p));
    } else {
        while (p < end && is_digit(*p))
            w = w * 10 + static_cast<unsigned>(*p++ - '0');
    }
    return static_cast<std::size_t>(p - first);
}

/// The tokens the one-pass path does not take: from_chars when the token
/// starts like a numeral, the checked grammar for everything else.
[[gnu::noinline]] NextFloat next_float_general(std::string_view line, const char* start, std::size_t& cursor,
                                               double& value, std::string_view& token) noexcept {
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    // from_chars stops where the numeral stops: when that is where the token
    // ends too (a separator or the end of the line), the token is a numeral of
    // the grammar (see parse_float_token) and has been read in one pass.
    const char* digits_begin = start + (*start == '-');
    if (digits_begin != end && (is_digit(*digits_begin) || *digits_begin == '.')) {
        auto result = float_from_chars(start, end, value);
        if (result.ec == std::errc{} && (result.ptr == end || is_separator(static_cast<unsigned char>(*result.ptr))) &&
            static_cast<std::size_t>(result.ptr - start) <= kDirectLimit) [[likely]] {
            token = std::string_view(start, static_cast<std::size_t>(result.ptr - start));
            cursor = static_cast<std::size_t>(result.ptr - begin) + (result.ptr == end ? 0 : 1);
            return NextFloat::number;
        }
    }
    cursor = static_cast<std::size_t>(start - begin);
    token = *next_token(line, cursor);
    return parse_float_token_checked(token, value) ? NextFloat::number : NextFloat::invalid;
}

/// Numerals with at most this many digits have w < 10^15 < 2^53. Choosing
/// the conversion by the digit count rather than by w keeps the choice the
/// same for every value of a file written with fixed decimals.
constexpr std::size_t kShortDigits = 15;

} // namespace

NextFloat next_float(std::string_view line, std::size_t& cursor, double& value, std::string_view& token) noexcept {
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* p = skip_separators(begin + cursor, end);
    if (p == end) {
        cursor = line.size();
        return NextFloat::none;
    }
    const char* const start = p;

    // One pass over the token checks the grammar of a plain numeral
    // ([-]digits[.digits][e[+-]digits]) and accumulates its digits in w, which
    // is exact for at most 19 digits; the value is then w * 10^k for the
    // decimal exponent k. With at most 15 digits and |k| <= 22, w and 10^|k|
    // are exact doubles and one multiplication or division, correctly rounded
    // by IEEE arithmetic, gives the nearest double (Clinger's fast path). With
    // up to 19 digits and |k| <= 27, exact_quotient rounds the exact value in
    // integers. Everything else (a "+", words, longer numerals, larger
    // exponents, invalid tokens) goes to the general path, which reads the
    // token again.
    const bool negative = *p == '-';
    p += negative;
    std::uint64_t w = 0;
    std::size_t digits = take_digits(p, begin, end, w);
    std::int64_t exponent = 0;
    if (p < end && *p == '.') {
        ++p;
        const std::size_t fraction = take_digits(p, begin, end, w);
        digits += fraction;
        exponent = -static_cast<std::int64_t>(fraction);
    }
    if (p < end && fold(*p) == 'e') {
        const char* q = p + 1;
        const bool exponent_negative = q < end && *q == '-';
        q += q < end && (*q == '-' || *q == '+');
        const char* const exponent_digits = q;
        int e = 0;
        while (q < end && is_digit(*q) && q - exponent_digits < 4)
            e = e * 10 + (*q++ - '0');
        // No digit, or five and more: the general path tells which.
        if (q == exponent_digits || (q < end && is_digit(*q)))
            return next_float_general(line, start, cursor, value, token);
        exponent += exponent_negative ? -e : e;
        p = q;
    }
    if ((p == end || is_separator(static_cast<unsigned char>(*p))) && digits - 1 < kMaxShortDigits) [[likely]] {
        double magnitude;
        if (digits <= kShortDigits && exponent >= -kLargestExactPowerOfTen && exponent <= kLargestExactPowerOfTen) {
            magnitude = exponent < 0 ? static_cast<double>(w) / kExactPowersOfTen[-exponent]
                                     : static_cast<double>(w) * kExactPowersOfTen[exponent];
        } else if (!exact_quotient(w, exponent, magnitude)) {
            return next_float_general(line, start, cursor, value, token);
        }
        // The sign bit set without a branch: half the values of a file are
        // negative, in no order a predictor could learn.
        value =
            std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) | static_cast<std::uint64_t>(negative) << 63);
        token = std::string_view(start, static_cast<std::size_t>(p - start));
        cursor = static_cast<std::size_t>(p - begin) + (p == end ? 0 : 1);
        return NextFloat::number;
    }
    return next_float_general(line, start, cursor, value, token);
}

namespace {

// Fixed-point fields.
//
// A finite double is x = m * 2^e with an integer m < 2^53. When |x| < 2^64
// and 1 <= P <= 19, its field is computed exactly in integers: the integer part
// I = floor(|x|) and the P fraction digits F = round(frac * 10^P), ties to even,
// where frac * 10^P = f * 10^P / 2^s with f < 2^53 the fraction bits and
// s = -e. The product f * 10^P is below 2^117, so 128-bit arithmetic holds it
// exactly, and the remainder of the shift decides the rounding. Everything
// else (NaN, infinities, larger values, other precisions) is written by
// std::to_chars, which is exact for every value.

/// Largest precision of the exact path: 10^19 < 2^64.
constexpr unsigned kExactPrecisionLimit = 19;
/// Above this |x| no longer fits the 64-bit integer part: x >= 2^53 * 2^11.
constexpr int kExactExponentLimit = 11;

constexpr char kSpaces[32] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                              ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

#if defined(__SIZEOF_INT128__)
/// The exact path for P fraction digits; null when `value` is outside it
/// (non-finite, or |value| >= 2^64).
template <unsigned P>
[[gnu::always_inline]] inline char* write_fixed_exact(char* dst, double value, unsigned width) noexcept {
    static_assert(P >= 1 && P <= kExactPrecisionLimit);
    constexpr std::uint64_t kScale = power_of_ten(P);
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const unsigned negative = static_cast<unsigned>(bits >> 63);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int e = -1074; // subnormals and zeros
    if (biased != 0) {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    std::uint64_t integer = 0;
    std::uint64_t fraction = 0;
    if (e >= 0) {
        if (e > kExactExponentLimit) // also NaN and the infinities
            return nullptr;
        integer = m << e;
    } else {
        const auto s = static_cast<unsigned>(-e);
        std::uint64_t f = m;
        if (s < 64) {
            integer = m >> s;
            f = m & ((std::uint64_t{1} << s) - 1);
        }
        // f * 10^P < 2^53 * 2^63.2 < 2^117: from s = 118 on it is below half a
        // unit, so the digits round to zero (and the shifts stay below 128).
        if (s < 118) {
            using u128 = unsigned __int128;
            const u128 scaled = static_cast<u128>(f) * kScale;
            // 10^P is even, so the parity of scaled >> s is the parity of the
            // last digit. Adding half a unit less one, plus one when that digit
            // is odd, carries into the kept part exactly when the remainder is
            // above half, or half with an odd digit: ties to even, and no
            // branch on the (random) remainder.
            const auto odd = static_cast<std::uint64_t>(scaled >> s) & 1;
            const u128 half = static_cast<u128>(1) << (s - 1);
            fraction = static_cast<std::uint64_t>((scaled + (half - 1) + odd) >> s); // <= 10^P, since f < 2^s
            if (fraction == kScale) {
                fraction = 0;
                ++integer;
            }
        }
    }
    // The spaces: the room is at least 32 bytes, so for the usual widths a
    // whole block of spaces is stored and the text overwrites the surplus,
    // with no branch on the text's length.
    const bool block_of_spaces = width <= sizeof kSpaces;
    if (block_of_spaces)
        std::memcpy(dst, kSpaces, sizeof kSpaces);
    if (integer < 100) [[likely]] {
        // One or two integer digits and the point, stored as one word. Whether
        // there are one or two digits, and how many spaces go in front,
        // changes from value to value: masks instead of branches.
        const auto two_digits = static_cast<std::uint32_t>(integer >= 10);
        const std::uint32_t two_mask = 0 - two_digits;
        const std::size_t length = negative + two_digits + 2 + P;
        const std::size_t pad = (width - length) & (0 - static_cast<std::size_t>(length < width));
        if (!block_of_spaces)
            std::memset(dst, ' ', pad);
        char* p = dst + pad;
        *p = '-';
        p += negative;
        const auto tens = static_cast<std::uint32_t>(static_cast<unsigned char>(detail::kDigitPairs.text[2 * integer]));
        const auto ones =
            static_cast<std::uint32_t>(static_cast<unsigned char>(detail::kDigitPairs.text[2 * integer + 1]));
        const std::uint32_t one_word = ones | std::uint32_t{'.'} << 8;
        const std::uint32_t two_word = tens | ones << 8 | std::uint32_t{'.'} << 16;
        const std::uint32_t word = (one_word & ~two_mask) | (two_word & two_mask);
        std::uint8_t bytes[4];
        for (unsigned k = 0; k < 4; ++k)
            bytes[k] = static_cast<std::uint8_t>(word >> (8 * k));
        std::memcpy(p, bytes, 4);
        p += two_digits + 2;
        put_digits<P>(p, fraction);
        return p + P;
    }
    const unsigned integer_length = decimal_length(integer);
    const std::size_t length = negative + integer_length + 1 + P;
    const std::size_t pad = length < width ? width - length : 0;
    if (!block_of_spaces)
        std::memset(dst, ' ', pad);
    char* p = dst + pad;
    *p = '-';
    p += negative;
    put_decimal(p, integer_length, integer);
    p += integer_length;
    *p++ = '.';
    put_digits<P>(p, fraction);
    return p + P;
}

using ExactWriter = char* (*)(char*, double, unsigned) noexcept;

template <std::size_t... K>
constexpr std::array<ExactWriter, sizeof...(K)> make_exact_writers(std::index_sequence<K...>) noexcept {
    return {&write_fixed_exact<static_cast<unsigned>(K + 1)>...};
}

/// write_fixed_exact<P> at index P - 1.
constexpr auto kExactWriters = make_exact_writers(std::make_index_sequence<kExactPrecisionLimit>{});
#endif

char* put_padded(char* dst, std::string_view text, unsigned width) noexcept {
    const std::size_t pad = text.size() < width ? width - text.size() : 0;
    std::memset(dst, ' ', pad);
    std::memcpy(dst + pad, text.data(), text.size());
    return dst + pad + text.size();
}

/// Every value and precision: words for the non-finite values, std::to_chars
/// for the rest.
[[gnu::noinline]] char* write_fixed_general(char* dst, double value, unsigned width, unsigned precision) {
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

} // namespace

template <unsigned P>
char* write_fixed(char* dst, double value, unsigned width) {
#if defined(__SIZEOF_INT128__)
    if constexpr (P >= 1 && P <= kExactPrecisionLimit) {
        char* end = write_fixed_exact<P>(dst, value, width);
        if (end != nullptr) [[likely]]
            return end;
    }
#endif
    return write_fixed_general(dst, value, width, P);
}

template char* write_fixed<8>(char*, double, unsigned);
template char* write_fixed<15>(char*, double, unsigned);
template char* write_fixed<16>(char*, double, unsigned);

char* write_fixed(char* dst, double value, unsigned width, unsigned precision) {
#if defined(__SIZEOF_INT128__)
    if (precision - 1 < kExactPrecisionLimit) [[likely]] {
        char* end = kExactWriters[precision - 1](dst, value, width);
        if (end != nullptr) [[likely]]
            return end;
    }
#endif
    return write_fixed_general(dst, value, width, precision);
}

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
