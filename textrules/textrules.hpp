// The shared text rules of the coordinate and extended-XYZ blocks: how a line
// is cut into tokens, which tokens are numbers, and how a real is written into
// a fixed-width, fixed-precision field.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/routine.hpp"

namespace velkor::textrules {

/// Reason text of every token that is not a number.
inline constexpr std::string_view kInvalidFloatLiteral = "invalid float literal";

/// True for the five separator bytes: TAB, LF, FF, CR and SPACE.
constexpr bool is_separator(unsigned char c) noexcept {
    // One compare and one bit test instead of five compares: this runs for
    // every byte of every line read.
    constexpr std::uint64_t kSeparators = (std::uint64_t{1} << 0x09) | (std::uint64_t{1} << 0x0A) |
                                          (std::uint64_t{1} << 0x0C) | (std::uint64_t{1} << 0x0D) |
                                          (std::uint64_t{1} << 0x20);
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

/// Lines ahead of the one being read whose text the readers ask for.
inline constexpr std::size_t kLinesAhead = 4;

/// Asks for the text of line `row` + kLinesAhead, if there is one: every line
/// is a separate object, and a long block read line after line would
/// otherwise wait for each in turn. A hint only; the first two cache lines
/// hold the fields of an ordinary atom line.
inline void prefetch_line_ahead(std::span<const std::string_view> lines, std::size_t row) noexcept {
    if (row + kLinesAhead < lines.size()) {
        const char* text = lines[row + kLinesAhead].data();
        velkor::prefetch(text);
        velkor::prefetch(text + 64);
    }
}

// Decimal digits written with pointer stores: the fixed-point fields and the
// integer fields of the writers.

constexpr std::uint64_t power_of_ten(unsigned n) noexcept {
    std::uint64_t p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

namespace detail {

struct DigitPairs {
    char text[200];
};

constexpr DigitPairs make_digit_pairs() noexcept {
    DigitPairs pairs{};
    for (int k = 0; k < 100; ++k) {
        pairs.text[2 * k] = static_cast<char>('0' + k / 10);
        pairs.text[2 * k + 1] = static_cast<char>('0' + k % 10);
    }
    return pairs;
}

/// "00", "01", ..., "99": two digits per table read.
inline constexpr DigitPairs kDigitPairs = make_digit_pairs();

inline constexpr std::uint64_t kPowersOfTen[20] = {
    power_of_ten(0),  power_of_ten(1),  power_of_ten(2),  power_of_ten(3),  power_of_ten(4),
    power_of_ten(5),  power_of_ten(6),  power_of_ten(7),  power_of_ten(8),  power_of_ten(9),
    power_of_ten(10), power_of_ten(11), power_of_ten(12), power_of_ten(13), power_of_ten(14),
    power_of_ten(15), power_of_ten(16), power_of_ten(17), power_of_ten(18), power_of_ten(19)};

} // namespace detail

/// Writes the two digits of v < 100.
inline void put_pair(char* p, std::uint64_t v) noexcept { std::memcpy(p, detail::kDigitPairs.text + 2 * v, 2); }

/// Writes the eight digits of v < 10^8, leading zeros included, with one
/// store: the two halves, their digit pairs and the digits of each pair are
/// split off in all lanes of one word at once (x * 10486 >> 20 is x / 100 for
/// x < 10^4, and x * 103 >> 10 is x / 10 for x < 100).
inline void put_eight_digits(char* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t halves = v / 10000 | (v % 10000) << 32;                   // two 32-bit lanes
        const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F; // lane / 100
        const std::uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;       // four 16-bit lanes
        const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;        // lane / 10
        const std::uint64_t digits = tens | (pairs - tens * 10) << 8;                 // eight bytes
        const std::uint64_t text = digits + 0x3030303030303030;
        std::memcpy(p, &text, 8);
    } else {
        put_pair(p, v / 1000000);
        put_pair(p + 2, v / 10000 % 100);
        put_pair(p + 4, v / 100 % 100);
        put_pair(p + 6, v % 100);
    }
}

/// Writes exactly N digits of v < 10^N, leading zeros included. The halves are
/// split off by constant divisions that do not depend on each other, so the
/// digits are found in a few steps rather than one per pair.
template <unsigned N>
inline void put_digits(char* p, std::uint64_t v) noexcept {
    if constexpr (N == 8) {
        put_eight_digits(p, v);
    } else if constexpr (N == 1) {
        *p = static_cast<char>('0' + v);
    } else if constexpr (N == 2) {
        put_pair(p, v);
    } else if constexpr (N <= 4) {
        put_digits<N - 2>(p, v / 100);
        put_pair(p + N - 2, v % 100);
    } else if constexpr (N <= 8) {
        put_digits<N - 4>(p, v / 10000);
        put_digits<4>(p + N - 4, v % 10000);
    } else {
        put_digits<N - 8>(p, v / 100000000);
        put_digits<8>(p + N - 8, v % 100000000);
    }
}

/// Number of decimal digits of v, at least 1.
inline unsigned decimal_length(std::uint64_t v) noexcept {
    // bit_width * 1233 / 4096 is floor(log10(2^bit_width)) for every width up
    // to 64: v has that many digits or one more, and one comparison tells.
    const unsigned guess = (static_cast<unsigned>(std::bit_width(v)) * 1233) >> 12;
    const unsigned length = guess + (v >= detail::kPowersOfTen[guess]);
    return length == 0 ? 1 : length;
}

/// Writes the `length` = decimal_length(v) digits of v, two at a time from the
/// last.
inline void put_decimal(char* p, unsigned length, std::uint64_t v) noexcept {
    char* q = p + length;
    while (v >= 100) {
        q -= 2;
        put_pair(q, v % 100);
        v /= 100;
    }
    if (v >= 10)
        put_pair(q - 2, v);
    else
        q[-1] = static_cast<char>('0' + v);
}

/// Bytes that write_fixed may use at `dst` for one field: the width, or the
/// longest text of a finite double (a sign, the 309 integer digits of the
/// largest one, the point) with `precision` fraction digits, whichever is more.
constexpr std::size_t fixed_field_room(unsigned width, unsigned precision) noexcept {
    return std::max<std::size_t>(width, std::size_t{1} + 309 + 1 + precision);
}

/// Writes `value` at `dst` as a fixed-point field with P fraction digits and
/// returns the end of the field: "NaN", "inf", "-inf", or the exact decimal
/// value rounded to P fraction digits (ties to even), with "-" whenever the
/// sign bit is set; right-aligned with spaces to `width` characters and never
/// cut. `dst` must have room for fixed_field_room(width, P) bytes; bytes of
/// that room past the returned end may be overwritten. Instantiated for the
/// fields of the writers (P = 8, 15, 16); the checks compare it with the field
/// of any precision of textrules/fixed_any_precision.hpp.
template <unsigned P>
char* write_fixed(char* dst, double value, unsigned width);

extern template char* write_fixed<8>(char*, double, unsigned);
extern template char* write_fixed<15>(char*, double, unsigned);
extern template char* write_fixed<16>(char*, double, unsigned);

/// Output text built through a pointer: a writer asks for room once per line
/// (`room`), stores the line's bytes and moves the end (`commit`). Unlike a
/// std::string it never fills memory it has not written; large blocks get the
/// huge-page advice of velkor's output buffers.
class TextBuffer {
public:
    TextBuffer() noexcept = default;
    /// Room for `capacity` bytes from the start.
    explicit TextBuffer(std::size_t capacity) { grow(capacity); }
    TextBuffer(TextBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), ascii_(std::exchange(other.ascii_, true)) {}
    TextBuffer& operator=(TextBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
            ascii_ = std::exchange(other.ascii_, true);
        }
        return *this;
    }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { std::free(data_); }

    /// The end of the text, with at least `bytes` writable bytes after it.
    char* room(std::size_t bytes) {
        if (bytes > capacity_ - size_) [[unlikely]]
            grow(bytes);
        return data_ + size_;
    }
    /// Makes the text end at `end`, a pointer into the last room given.
    void commit(char* end) noexcept { size_ = static_cast<std::size_t>(end - data_); }
    void append(std::string_view text) {
        char* p = room(text.size());
        if (!text.empty())
            std::copy(text.begin(), text.end(), p);
        size_ += text.size();
    }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return {data_, size_}; }
    /// Writers call this when they store a byte at or above 0x80, so that the
    /// text is known to be ASCII (and copied without decoding) otherwise.
    void mark_non_ascii() noexcept { ascii_ = false; }
    bool ascii() const noexcept { return ascii_; }

private:
    /// Makes room for `bytes` more: at least doubles the block.
    void grow(std::size_t bytes);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool ascii_ = true;
};

} // namespace velkor::textrules
