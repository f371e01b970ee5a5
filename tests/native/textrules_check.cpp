// Differential check of the number-text fast paths against the standard
// conversions they stand in for:
//
// - write_fixed against std::to_chars(fixed, P), padded to the width and with
//   the NaN spelling applied, on random bit patterns, random values of every
//   magnitude the exact path covers, exact ties (odd multiples of 2^-(P+1)),
//   their neighbours, carries into the integer part and the 2^64 boundary;
// - next_float against next_token followed by parse_float_token (which goes
//   through std::from_chars), on numerals printed from random doubles in many
//   forms, random digit strings of every length around the limits of the
//   short-numeral path (15 digits, 8 after the point, 8 before it), tokens
//   cut at the end of the line, and invalid tokens.
//
// Usage: textrules_check [cases per family] [seed]. Prints one summary line
// and exits with 1 on the first mismatch, which it prints.
#include "textrules/fixed_any_precision.hpp"
#include "textrules/textrules.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using velkor::textrules::fixed_field_room;
using velkor::textrules::NextFloat;

std::uint64_t checked = 0;

// The paths this build compiles, named in the summary line so that a test of
// a configuration can tell that it got the paths it asked for.
#if defined(__SIZEOF_INT128__)
constexpr const char* kFixedPath = "exact fixed-point fields";
#else
constexpr const char* kFixedPath = "fixed-point fields by std::to_chars";
#endif
#if defined(VELKOR_USE_FAST_FLOAT)
constexpr const char* kNumeralPath = "numerals by fast_float";
#else
constexpr const char* kNumeralPath = "numerals by std::from_chars";
#endif

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint64_t to_bits(double x) { return std::bit_cast<std::uint64_t>(x); }

/// The field as the rules define it, through std::to_chars.
std::string reference_field(double x, unsigned width, unsigned precision) {
    std::string text;
    if (std::isnan(x)) {
        text = "NaN";
    } else if (std::isinf(x)) {
        text = x < 0 ? "-inf" : "inf";
    } else {
        std::string buf(fixed_field_room(width, precision), '\0');
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, int(precision));
        text.assign(buf.data(), r.ptr);
    }
    if (text.size() < width)
        text.insert(0, width - text.size(), ' ');
    return text;
}

void check_field(double x, unsigned width, unsigned precision) {
    // Poison the room so that a byte left unwritten inside the field shows.
    std::string room(fixed_field_room(width, precision) + 16, '\x7f');
    char* end = velkor::textrules::write_fixed(room.data(), x, width, precision);
    std::string got(room.data(), end);
    const std::string want = reference_field(x, width, precision);
    // The writers' compile-time precisions must agree too.
    char* (*fixed)(char*, double, unsigned) = precision == 8    ? &velkor::textrules::write_fixed<8>
                                              : precision == 15 ? &velkor::textrules::write_fixed<15>
                                              : precision == 16 ? &velkor::textrules::write_fixed<16>
                                                                : nullptr;
    if (fixed != nullptr && got == want) {
        std::fill(room.begin(), room.end(), '\x7f');
        got.assign(room.data(), fixed(room.data(), x, width));
    }
    ++checked;
    if (got != want) {
        std::printf("write_fixed mismatch: bits 0x%016" PRIx64 " width %u precision %u\n  got  [%s]\n  want [%s]\n",
                    to_bits(x), width, precision, got.c_str(), want.c_str());
        std::exit(1);
    }
}

/// next_token + parse_float_token: the reading path before the fast path.
NextFloat reference_next(std::string_view line, std::size_t& cursor, double& value, std::string_view& token) {
    auto t = velkor::textrules::next_token(line, cursor);
    if (!t)
        return NextFloat::none;
    token = *t;
    return velkor::textrules::parse_float_token(*t, value) ? NextFloat::number : NextFloat::invalid;
}

void check_line(const std::string& line) {
    std::size_t c1 = 0, c2 = 0;
    for (;;) {
        double v1 = 0, v2 = 0;
        std::string_view t1, t2;
        const NextFloat r1 = velkor::textrules::next_float(line, c1, v1, t1);
        const NextFloat r2 = reference_next(line, c2, v2, t2);
        ++checked;
        const bool same = r1 == r2 && c1 == c2 && (r1 == NextFloat::none || t1 == t2) &&
                          (r1 != NextFloat::number || to_bits(v1) == to_bits(v2));
        if (!same) {
            std::printf("next_float mismatch on line [%s]\n  got  kind %d cursor %zu token [%.*s] bits 0x%016" PRIx64
                        "\n  want kind %d cursor %zu token [%.*s] bits 0x%016" PRIx64 "\n",
                        line.c_str(), int(r1), c1, int(t1.size()), t1.data(), to_bits(v1), int(r2), c2,
                        int(t2.size()), t2.data(), to_bits(v2));
            std::exit(1);
        }
        if (r1 != NextFloat::number)
            return;
    }
}

std::string printed(double x, std::chars_format format, int precision) {
    char buf[400];
    auto r = precision < 0 ? std::to_chars(buf, buf + sizeof buf, x, format)
                           : std::to_chars(buf, buf + sizeof buf, x, format, precision);
    return std::string(buf, r.ptr);
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t cases = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20240611;
    std::mt19937_64 rng(seed);
    auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };

    // --- fields --------------------------------------------------------------
    const unsigned common[][2] = {{19, 16}, {11, 8}, {22, 15}, {16, 8}};
    auto field_shape = [&](unsigned& width, unsigned& precision) {
        if (below(2) == 0) {
            const auto& f = common[below(4)];
            width = f[0];
            precision = f[1];
        } else {
            precision = static_cast<unsigned>(below(22));
            width = static_cast<unsigned>(below(48));
        }
    };
    for (std::uint64_t k = 0; k < cases; ++k) {
        unsigned width, precision;
        field_shape(width, precision);
        double x;
        switch (k % 6) {
        case 0: // any bit pattern
            x = from_bits(rng());
            break;
        case 1: { // any magnitude the exact path covers, and a little beyond
            const int e = static_cast<int>(below(140)) - 120;
            x = std::ldexp(static_cast<double>(rng() >> 11), e - 53 + 1);
            break;
        }
        case 2: { // an exact tie at the last written digit: odd multiple of 2^-(P+1)
            const std::uint64_t odd = (rng() >> (11 + below(50))) | 1;
            x = std::ldexp(static_cast<double>(odd), -static_cast<int>(precision) - 1);
            break;
        }
        case 3: { // the neighbours of a tie
            const std::uint64_t odd = (rng() >> (11 + below(50))) | 1;
            x = std::ldexp(static_cast<double>(odd), -static_cast<int>(precision) - 1);
            x = below(2) ? std::nextafter(x, INFINITY) : std::nextafter(x, -INFINITY);
            break;
        }
        case 4: { // just below a power of ten or an integer: carries
            const double p = std::pow(10.0, static_cast<double>(below(20)));
            x = std::nextafter(p, 0.0);
            for (std::uint64_t steps = below(1 << 20); steps > 0; steps >>= 1)
                x = std::nextafter(x, 0.0);
            break;
        }
        default: // coordinates
            x = std::uniform_real_distribution<double>(-100.0, 100.0)(rng);
            break;
        }
        if (below(2))
            x = -x;
        check_field(x, width, precision);
    }
    // Fixed values at the edges of the exact path.
    const double edges[] = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 0.5, 1.5, 2.5, 0.05, 0.95,
                            9.5, 99.5, 999999999.5, 0x1p53, 0x1p53 - 1, 0x1p63, 0x1p64, 0x1p64 - 2048, 0x1p65,
                            1e19, 1e20, 1.8446744073709552e19, 0.999999999999999999, 0.99999999995, 1e-8,
                            5e-9, 4.999999999999999e-9, 1e300, std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double x : edges)
        for (unsigned precision = 0; precision <= 24; ++precision)
            for (unsigned width : {0u, 1u, 11u, 16u, 19u, 22u, 32u, 33u, 40u, 70u}) {
                check_field(x, width, precision);
                check_field(-x, width, precision);
            }

    // --- numerals ------------------------------------------------------------
    const char* separators[] = {" ", "  ", "\t", " \r\n", "\x0c", "\n"};
    auto random_token = [&]() -> std::string {
        switch (below(5)) {
        case 0: { // printed from a double in the forms files use
            double x = below(4) == 0 ? from_bits(rng())
                                     : std::uniform_real_distribution<double>(-20.0, 20.0)(rng) *
                                           std::pow(10.0, static_cast<double>(below(40)) - 20.0);
            if (!std::isfinite(x))
                x = 1.0;
            switch (below(5)) {
            case 0: return printed(x, std::chars_format::fixed, static_cast<int>(below(20)));
            case 1: return printed(x, std::chars_format::scientific, static_cast<int>(below(20)));
            case 2: return printed(x, std::chars_format::general, -1);
            case 3: return printed(x, std::chars_format::scientific, -1);
            default: {
                std::string t = printed(x, std::chars_format::scientific, static_cast<int>(below(12)));
                for (char& c : t)
                    if (c == 'e')
                        c = 'E';
                return t;
            }
            }
        }
        case 1:
        case 2: { // digit strings of any length up to 24, the point anywhere, any exponent
            std::string t = below(3) == 0 ? "-" : "";
            const std::uint64_t n = 1 + below(24);
            std::string digits;
            if (below(3) == 0) {
                // 2^53 + small, written out and shifted
                digits = std::to_string((std::uint64_t{1} << 53) + below(5) - 2);
            } else {
                for (std::uint64_t i = 0; i < n; ++i)
                    digits += static_cast<char>('0' + below(10));
            }
            const std::uint64_t point = below(digits.size() + 2);
            if (point <= digits.size() && below(4) != 0)
                digits.insert(point, ".");
            t += digits;
            if (below(2)) {
                t += below(2) ? "e" : "E";
                const std::uint64_t form = below(3);
                if (form == 0)
                    t += "-";
                else if (form == 1)
                    t += "+";
                t += std::to_string(below(2) ? below(30) : below(400));
            }
            return t;
        }
        case 3: {
            if (below(2) == 0) {
                // A midpoint between two adjacent doubles, (2m + 1) * 2^t with
                // m in [2^52, 2^53), written out exactly (at most 19 digits),
                // or one unit of its last digit away; the point is then moved
                // and made up for by an exponent.
                const int t = static_cast<int>(below(13)) - 3;
                const std::uint64_t odd = 2 * ((std::uint64_t{1} << 52) + below(std::uint64_t{1} << 52)) + 1;
                std::uint64_t digits_value = t >= 0 ? odd << t : odd;
                for (int i = 0; i < -t; ++i)
                    digits_value *= 5;
                digits_value += below(3) - 1;
                std::string digits = std::to_string(digits_value);
                long long point = static_cast<long long>(digits.size()) - (t < 0 ? -t : 0);
                const long long move = static_cast<long long>(below(digits.size() + 1));
                std::string t_text = digits.substr(0, static_cast<std::size_t>(move)) + "." +
                                     digits.substr(static_cast<std::size_t>(move));
                t_text += "e" + std::to_string(point - move);
                return (below(2) ? "-" : "") + t_text;
            }
            // length boundaries of the short-numeral path, and exponent limits
            static const char* fixed[] = {"1234567.12345678", "-9999999.99999999", "12345678.1234567",
                                          "1234567.123456789", "123456789012345", "1234567890123456",
                                          "-0.00000000", ".12345678", "12345678.", "0.000000000", "1.5 123456789",
                                          "1.2 3.456789012", "1e22", "1e23", "1e-22", "1e-23", "9007199254740992e22",
                                          "9007199254740993", "9007199254740992", "9007199254740993e-22",
                                          "1234567890123456789", "12345678901234567890", "0.0000000000000000001",
                                          "1e0000", "1e00005", "1e99999", "1e-99999", "0e400", "-0e-400",
                                          "-0", "0.", ".0", "123.", ".5e3", "1.0e+22", "4.9406564584124654e-324",
                                          "1.7976931348623157e308", "00000000000000000000000001",
                                          "1.00000000000000000000000000e5", "12345678.12345678", "87654321.9"};
            return fixed[below(sizeof fixed / sizeof fixed[0])];
        }
        default: { // invalid or unusual tokens
            static const char* odd[] = {"+1.5", "+", "-", ".", "-.", "e5", "1e", "1e+", "1.5x", "1.5.2",
                                        "12345678x", "1234567812345678x", "nan", "-Inf", "infinity", "1d5",
                                        "0x10", "1_000", "--1", "+-1", "1e5e5", "1.2345678e", "\x0b", "1\x0b2",
                                        "\xc2\xa0", "1e+-5", "1.e5", "-.5E-3", "1234567890123456789e-22"};
            return odd[below(sizeof odd / sizeof odd[0])];
        }
        }
    };
    for (std::uint64_t k = 0; k < cases; ++k) {
        std::string line;
        const std::uint64_t count = 1 + below(4);
        if (below(2))
            line += separators[below(6)];
        for (std::uint64_t i = 0; i < count; ++i) {
            if (i > 0)
                line += separators[below(6)];
            line += random_token();
        }
        if (below(2))
            line += separators[below(6)];
        check_line(line);
        // The same numerals with the line cut right after a token and inside one.
        check_line(line.substr(0, below(line.size() + 1)));
    }
    std::printf("textrules_check: %" PRIu64 " cases agree (%s, %s)\n", checked, kFixedPath, kNumeralPath);
}
