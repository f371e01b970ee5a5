// The exact fixed-point field of the text rules, shared by the writers'
// fields (textrules.cpp: write_fixed<P>) and by the field of any precision
// that only the checks and benchmarks use (fixed_any_precision.cpp). Internal
// to the text rules: everything else includes textrules.hpp.
#pragma once

#include "textrules/textrules.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velkor::textrules::detail {

// A finite double is x = m * 2^e with an integer m < 2^53. When |x| < 2^64
// and 1 <= P <= 19, its field is computed exactly in integers: the integer part
// I = floor(|x|) and the P fraction digits F = round(frac * 10^P), ties to even,
// where frac * 10^P = f * 10^P / 2^s with f < 2^53 the fraction bits and
// s = -e. The product f * 10^P is below 2^117, so 128-bit arithmetic holds it
// exactly, and the remainder of the shift decides the rounding. Everything
// else (NaN, infinities, larger values, other precisions) is written by
// std::to_chars, which is exact for every value.

/// Largest precision of the exact path: 10^19 < 2^64.
inline constexpr unsigned kExactPrecisionLimit = 19;
/// Above this |x| no longer fits the 64-bit integer part: x >= 2^53 * 2^11.
inline constexpr int kExactExponentLimit = 11;

inline constexpr char kSpaces[32] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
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
        const auto tens = static_cast<std::uint32_t>(static_cast<unsigned char>(kDigitPairs.text[2 * integer]));
        const auto ones = static_cast<std::uint32_t>(static_cast<unsigned char>(kDigitPairs.text[2 * integer + 1]));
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
#endif

/// Every value and precision: words for the non-finite values, std::to_chars
/// for the rest.
[[gnu::noinline]] char* write_fixed_general(char* dst, double value, unsigned width, unsigned precision);

} // namespace velkor::textrules::detail
