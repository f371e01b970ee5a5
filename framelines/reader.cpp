// Typed reading of extended-XYZ atom lines.
#include "framelines/reader.hpp"

#include <charconv>
#include <limits>

#include "textrules/textrules.hpp"
#include "textrules/unicode.hpp"

namespace velkor::framelines {

// ---------------------------------------------------------------------------
// Token rules
// ---------------------------------------------------------------------------

std::string_view int_error_reason(IntTokenError error) noexcept {
    switch (error) {
    case IntTokenError::none:
        break;
    case IntTokenError::invalid_digit:
        return "invalid digit found in string";
    case IntTokenError::too_large:
        return "number too large to fit in target type";
    case IntTokenError::too_small:
        return "number too small to fit in target type";
    }
    return {};
}

IntTokenError parse_int_token(std::string_view token, std::int64_t& value) noexcept {
    const char* p = token.data();
    const char* const end = p + token.size();
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end)
        return IntTokenError::invalid_digit;

    // Fifteen digits stay below 10^15, far inside the int64 range, so they are
    // accumulated without overflow checks; the common short tokens never reach
    // the checked loop.
    constexpr std::ptrdiff_t kUncheckedDigits = 15;
    const char* const unchecked_end = end - p > kUncheckedDigits ? p + kUncheckedDigits : end;
    std::uint64_t magnitude = 0;
    for (; p != unchecked_end; ++p) {
        const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (digit > 9)
            return IntTokenError::invalid_digit;
        magnitude = magnitude * 10 + digit;
    }
    auto v = static_cast<std::int64_t>(magnitude);
    if (negative)
        v = -v;

    // Beyond that every digit is checked before it is applied, so the first
    // digit that leaves the range is reported even when a non-digit follows.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; p != end; ++p) {
        const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (digit > 9)
            return IntTokenError::invalid_digit;
        const auto d = static_cast<std::int64_t>(digit);
        if (negative) {
            // Integer division truncates towards zero, which is the ceiling for
            // the negative bound: v * 10 - d >= kMin exactly when this holds.
            if (v < (kMin + d) / 10)
                return IntTokenError::too_small;
            v = v * 10 - d;
        } else {
            if (v > (kMax - d) / 10)
                return IntTokenError::too_large;
            v = v * 10 + d;
        }
    }
    value = v;
    return IntTokenError::none;
}

bool parse_bool_token(std::string_view token, bool& value) noexcept {
    switch (token.size()) {
    case 1:
        if (token[0] == 'T' || token[0] == 'F') {
            value = token[0] == 'T';
            return true;
        }
        return false;
    case 4:
        if (token == "True" || token == "TRUE" || token == "true") {
            value = true;
            return true;
        }
        return false;
    case 5:
        if (token == "False" || token == "FALSE" || token == "false") {
            value = false;
            return true;
        }
        return false;
    default:
        return false;
    }
}

namespace {

/// True for the characters that a reader of a message could not see or tell
/// apart: controls, format characters, surrogates, private-use and unassigned
/// code points, line and paragraph separators, every space but U+0020, and
/// the marks that attach to the character before them.
bool shown_as_code_point(char32_t c) {
    using unicode::GeneralCategory;
    switch (unicode::general_category(c)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Cs:
    case GeneralCategory::Co:
    case GeneralCategory::Cn:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
        return true;
    case GeneralCategory::Zs:
        return c != U' ';
    default:
        return unicode::is_grapheme_extend(c);
    }
}

void append_code_point_escape(std::string& out, char32_t c) {
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16);
    (void)ec; // eight hexadecimal digits hold any code point
    out += "\\u{";
    out.append(digits, end);
    out += '}';
}

} // namespace

std::string quote_token(std::string_view token) {
    std::string out;
    out.reserve(token.size() + 2);
    out += '"';
    // Lines arrive as UTF-8 encoded from Python str objects and are cut only at
    // ASCII bytes, so every token is well-formed UTF-8.
    for (std::size_t pos = 0; pos < token.size();) {
        const std::size_t begin = pos;
        const char32_t c = unicode::decode_utf8(token, pos);
        switch (c) {
        case U'\\':
            out += "\\\\";
            break;
        case U'"':
            out += "\\\"";
            break;
        case U'\0':
            out += "\\0";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        default:
            if (shown_as_code_point(c))
                append_code_point_escape(out, c);
            else
                out.append(token.substr(begin, pos - begin));
        }
    }
    out += '"';
    return out;
}

// ---------------------------------------------------------------------------
// Reading atom lines
// ---------------------------------------------------------------------------

namespace {

void append_decimal(std::string& out, std::size_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    out.append(digits, end);
}

std::string row_prefix(std::size_t row) {
    std::string message = "row ";
    append_decimal(message, row);
    message += ": ";
    return message;
}

// Messages are built only when a line fails, out of the reading loop.

[[gnu::cold]] [[gnu::noinline]] Failure ran_out(std::size_t row, std::size_t count) {
    std::string message = row_prefix(row);
    message += "expected ";
    append_decimal(message, count);
    message += " tokens, ran out";
    return Failure{std::move(message)};
}

[[gnu::cold]] [[gnu::noinline]] Failure cannot_parse(std::size_t row, std::string_view token, std::string_view type,
                                                     std::string_view reason) {
    std::string message = row_prefix(row);
    message += "cannot parse ";
    message += quote_token(token);
    message += " as ";
    message += type;
    if (!reason.empty()) {
        message += ": ";
        message += reason;
    }
    return Failure{std::move(message)};
}

} // namespace

Outcome<ParsedColumns> parse_atom_lines(std::span<const std::string_view> lines,
                                        std::span<const std::uint8_t> col_types) {
    const std::size_t natoms = lines.size();
    ParsedColumns columns;
    std::size_t n_s = 0;
    for (std::uint8_t code : col_types) {
        columns.n_f += code == kRealCode;
        columns.n_i += code == kIntCode;
        columns.n_b += code == kBoolCode;
        n_s += code == kStringCode;
    }
    const std::size_t n_f = columns.n_f, n_i = columns.n_i, n_b = columns.n_b;

    // Everything is allocated at its final size before the first line, so the
    // loop below only writes in place. Every element is written before the
    // record is handed back (a failure hands back nothing), so the buffers
    // need no zero fill first.
    auto product = [natoms](std::size_t width) {
        if (width != 0 && natoms > SIZE_MAX / width)
            throw std::bad_alloc();
        return natoms * width;
    };
    columns.floats = Buffer<double>::uninitialized(product(n_f));
    columns.ints = Buffer<std::int64_t>::uninitialized(product(n_i));
    columns.bools = Buffer<std::uint8_t>::uninitialized(product(n_b));
    columns.strs.resize(n_s);
    for (auto& column : columns.strs)
        column.reserve(natoms);

    if (natoms == 0 || col_types.empty())
        return columns;

    double* real_out = columns.floats.data();
    std::int64_t* int_out = columns.ints.data();
    std::uint8_t* bool_out = columns.bools.data();
    for (std::size_t row = 0; row < natoms; ++row) {
        textrules::prefetch_line_ahead(lines, row);
        const std::string_view line = lines[row];
        std::size_t cursor = 0;
        RepeatedTexts* string_column = columns.strs.data();
        for (std::uint8_t code : col_types) {
            if (code == kRealCode) {
                // Finding the token and converting it in one pass over its text.
                std::string_view token;
                switch (textrules::next_float(line, cursor, *real_out, token)) {
                case textrules::NextFloat::number:
                    ++real_out;
                    continue;
                case textrules::NextFloat::none:
                    return ran_out(row, col_types.size());
                case textrules::NextFloat::invalid:
                    return cannot_parse(row, token, "float", textrules::kInvalidFloatLiteral);
                }
            }
            const auto token = textrules::next_token(line, cursor);
            if (!token) [[unlikely]]
                return ran_out(row, col_types.size());
            switch (code) {
            case kIntCode: {
                const IntTokenError error = parse_int_token(*token, *int_out);
                if (error != IntTokenError::none) [[unlikely]]
                    return cannot_parse(row, *token, "int", int_error_reason(error));
                ++int_out;
                break;
            }
            case kBoolCode: {
                bool value;
                if (!parse_bool_token(*token, value)) [[unlikely]]
                    return cannot_parse(row, *token, "bool", {});
                *bool_out++ = value ? 1 : 0;
                break;
            }
            case kStringCode:
                (string_column++)->push_back(*token);
                break;
            default:
                break; // a code without a column type only uses up its token
            }
        }
    }
    return columns;
}

} // namespace velkor::framelines
