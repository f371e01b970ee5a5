// Independent reference rules for the fuzz targets: the line separators, the
// number grammar (checked character by character, converted with strtod) and
// the int64 token rule, written from their description rather than shared
// with the code under test, so that a target can compare the two.
#pragma once

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzref {

/// Stops the fuzzer with a readable report (libFuzzer records the input).
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n  detail: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                    \
    do {                                                            \
        if (!(cond))                                                \
            ::fuzzref::fail(#cond " at " __FILE__ ":" FUZZ_LINE, (detail)); \
    } while (0)
#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)
#define FUZZ_LINE FUZZ_STR(__LINE__)

inline bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/// The whitespace-separated tokens of a line.
inline std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t k = 0;
    while (k < line.size()) {
        while (k < line.size() && separator(line[k]))
            ++k;
        std::size_t begin = k;
        while (k < line.size() && !separator(line[k]))
            ++k;
        if (k > begin)
            out.push_back(line.substr(begin, k - begin));
    }
    return out;
}

/// Splits fuzz input into lines at LF; the LF stays out of the line (a line
/// may still hold CR, FF, NUL or any other byte).
inline std::vector<std::string> split_lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t k = 0; k < size; ++k) {
        if (data[k] == '\n') {
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[k]));
        }
    }
    if (!current.empty() || size == 0 || data[size - 1] != '\n')
        lines.push_back(std::move(current));
    return lines;
}

inline std::vector<std::string_view> views(const std::vector<std::string>& lines) {
    return {lines.begin(), lines.end()};
}

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline bool equals_ignoring_case(std::string_view a, const char* lower) {
    if (a.size() != std::strlen(lower))
        return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char c = a[k];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[k])
            return false;
    }
    return true;
}

/// The number grammar: an optional sign, then either one of the words inf,
/// infinity, nan (any case) or a numeral: digits with an optional point (at
/// least one digit on either side), then an optional exponent of e or E, an
/// optional sign and at least one digit. On success `value` is the binary64
/// value: strtod on the numeral whose exponent stops growing once it has
/// reached 65536 (further digits are read, not counted), words as infinities
/// and the
/// default quiet NaN with the sign of the token.
inline bool reference_number(std::string_view token, double& value) {
    std::size_t k = 0;
    bool negative = false;
    if (k < token.size() && (token[k] == '+' || token[k] == '-')) {
        negative = token[k] == '-';
        ++k;
    }
    std::string_view rest = token.substr(k);
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
        value = negative ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (equals_ignoring_case(rest, "nan")) {
        std::uint64_t bits = 0x7FF8000000000000ULL | (negative ? 0x8000000000000000ULL : 0);
        std::memcpy(&value, &bits, sizeof value);
        return true;
    }
    std::size_t int_digits = 0, frac_digits = 0;
    while (k < token.size() && ascii_digit(token[k]))
        ++k, ++int_digits;
    if (k < token.size() && token[k] == '.') {
        ++k;
        while (k < token.size() && ascii_digit(token[k]))
            ++k, ++frac_digits;
    }
    if (int_digits + frac_digits == 0)
        return false;
    const std::size_t mantissa_end = k;
    std::string exponent;
    if (k < token.size() && (token[k] == 'e' || token[k] == 'E')) {
        ++k;
        bool exp_negative = false;
        if (k < token.size() && (token[k] == '+' || token[k] == '-')) {
            exp_negative = token[k] == '-';
            ++k;
        }
        std::size_t digits_begin = k;
        unsigned long long e = 0;
        while (k < token.size() && ascii_digit(token[k])) {
            if (e < 65536)
                e = e * 10 + static_cast<unsigned>(token[k] - '0');
            ++k;
        }
        if (k == digits_begin)
            return false;
        exponent = std::string(exp_negative ? "e-" : "e") + std::to_string(e);
    }
    if (k != token.size())
        return false;
    std::string text(token.substr(0, mantissa_end));
    text += exponent;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size())
        fail("strtod did not read a whole numeral of the grammar", text);
    return true;
}

/// Outcome of the int64 token rule: 0 ok, 1 invalid digit, 2 too large,
/// 3 too small. The first offending position decides.
inline int reference_int(std::string_view token, std::int64_t& value) {
    std::size_t k = 0;
    bool negative = false;
    if (k < token.size() && (token[k] == '+' || token[k] == '-')) {
        negative = token[k] == '-';
        ++k;
    }
    if (k == token.size())
        return 1;
    __int128 v = 0;
    const __int128 max = INT64_MAX, min = INT64_MIN;
    for (; k < token.size(); ++k) {
        if (!ascii_digit(token[k]))
            return 1;
        v = v * 10 + (negative ? -(token[k] - '0') : (token[k] - '0'));
        if (v > max)
            return 2;
        if (v < min)
            return 3;
    }
    value = static_cast<std::int64_t>(v);
    return 0;
}

inline std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

/// Same value bit for bit (NaN payloads included).
inline bool same_bits(double a, double b) { return bits(a) == bits(b); }

/// A small reader of fuzz bytes for targets that build structured input.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k)
            v = (v << 8) | byte();
        return v;
    }
    double raw_double() {
        std::uint64_t b = u64();
        double x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    }
    /// The rest of the input.
    std::string_view rest() {
        std::string_view r(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
        pos_ = size_;
        return r;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

} // namespace fuzzref
