// Failure texts of the neighbour search. They are built only on failure, out
// of line, so that none of this reaches the paths of a successful search.
#include "pairscan/failures.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace velkor::pairscan {

namespace {

/// `x` in scientific notation with four significant digits and a bare decimal
/// exponent: 2.500e-16, -0.000e0.
std::string format_determinant(double x) {
    // With three decimals the longest text is like -1.234e-308, eleven characters, so the buffer
    // cannot run out and the error code needs no look.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 3);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = text.find('e');
    if (e == std::string_view::npos)
        return std::string(text); // inf or nan: never a singular determinant
    std::string out(text.substr(0, e + 1));
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        if (exponent[0] == '-')
            out += '-';
        exponent.remove_prefix(1);
    }
    // The library pads the exponent to two digits. Stopping at one character keeps a zero exponent
    // readable: 1.000e+05 becomes 1.000e5, and 0.000e+00 becomes 0.000e0.
    while (exponent.size() > 1 && exponent[0] == '0')
        exponent.remove_prefix(1);
    out += exponent;
    return out;
}

} // namespace

[[gnu::cold]] std::string format_python_float(double x) {
    // NaN and the infinities must leave here: their texts hold no 'e', and the splitting below
    // relies on finding one.
    if (x != x)
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    // The sign goes out first, so that digits[0] is a digit in every layout below; negative zero
    // thus ends as -0.0.
    if (text[0] == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    // The significant digits without their point, to be placed again from the exponent: 1.25e+02
    // gives 125 and exponent 2.
    std::string digits;
    for (char ch : text.substr(0, e))
        if (ch != '.')
            digits += ch;
    int exponent = 0;
    // from_chars accepts a minus sign but rejects a plus, so a plus is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // For 2.5e-04 the digits are 25 and three zeros go in between, giving 0.00025.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            auto whole = static_cast<std::size_t>(exponent) + 1;
            // Digits that end before the decimal point are filled up with zeros: 1e15 has one
            // digit and whole = 16, so fifteen zeros and then .0 follow. With 125 and whole = 2
            // the other branch gives 12.5.
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    // Pads to two digits, as in 1e-05; larger exponents such as 1e+16 stay as they are.
    if (magnitude < 10)
        out += '0';
    out += std::to_string(magnitude);
    return out;
}

[[gnu::cold]] Failure singular_cell_failure(double det) {
    return Failure{"Cell matrix is singular (det = " + format_determinant(det) + "). Cannot compute scaled positions."};
}

[[gnu::cold]] Failure reach_failure(int axis, double face_distance, double bin_size) {
    return Failure{"cutoff too large for the cell along periodic axis " + std::to_string(axis) + " (face distance " +
                   format_python_float(face_distance) + ", bin size " + format_python_float(bin_size) + ")"};
}

[[gnu::cold]] Failure max_nbins_failure() { return Failure{"max_nbins must be at least 1"}; }

[[gnu::cold]] Failure negative_cutoff_failure(double cutoff) {
    return Failure{"cutoff must be non-negative (got " + format_python_float(cutoff) + ")"};
}

} // namespace velkor::pairscan
