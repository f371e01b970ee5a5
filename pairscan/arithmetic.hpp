// Integer arithmetic of the search: the saturating conversions of doubles,
// wrapping shifts, floor division and checked sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace velkor::pairscan {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

/// Truncates toward zero; NaN and negative values give 0, values at or above
/// 2^64 give 2^64 - 1.
inline std::uint64_t saturating_u64(double x) noexcept {
    if (!(x > 0.0))
        return 0;
    if (x >= kTwo64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

/// Truncates toward zero; NaN gives 0, values outside the signed range
/// saturate at its ends.
inline std::int64_t saturating_i64(double x) noexcept {
    if (x != x)
        return 0;
    if (x >= kTwo63)
        return std::numeric_limits<std::int64_t>::max();
    if (x < -kTwo63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

/// a * b saturating at 2^64 - 1.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return b != 0 && a > kMax / b ? kMax : a * b;
}

/// Two's-complement addition and subtraction: cell shifts of atoms far outside
/// the cell (outside the contract) may overflow, which must not be undefined.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

/// Floor division of t by n >= 1: t = q * n + r with 0 <= r < n. Also correct
/// for n >= 2^63 (bin counts outside the contract).
struct FloorDiv {
    std::int64_t q;
    std::uint64_t r;
};
inline FloorDiv floor_div(std::int64_t t, std::uint64_t n) noexcept {
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        auto sn = static_cast<std::int64_t>(n);
        std::int64_t q = t / sn;
        std::int64_t r = t % sn;
        if (r < 0) {
            q -= 1;
            r += sn;
        }
        return {q, static_cast<std::uint64_t>(r)};
    }
    // n > |t| for every t except -2^63 with n = 2^63.
    if (t >= 0)
        return {0, static_cast<std::uint64_t>(t)};
    return {-1, static_cast<std::uint64_t>(t) + n};
}

/// a * b, or std::bad_alloc when the product does not fit: every size of a
/// working array goes through here.
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b)
        throw std::bad_alloc();
    return a * b;
}
inline std::size_t checked_add(std::size_t a, std::size_t b) {
    if (a > std::numeric_limits<std::size_t>::max() - b)
        throw std::bad_alloc();
    return a + b;
}

} // namespace velkor::pairscan
