// Writing extended-XYZ atom lines.
#include "framelines/writer.hpp"

#include <cstring>
#include <new>
#include <vector>

namespace velkor::framelines {

using textrules::TextBuffer;

// ---------------------------------------------------------------------------
// Field formats
// ---------------------------------------------------------------------------

char* format_int_field(char* dst, std::int64_t value) noexcept {
    const unsigned negative = value < 0;
    // The magnitude in unsigned arithmetic: the smallest int64 has no positive
    // counterpart.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const unsigned digits = textrules::decimal_length(magnitude);
    const unsigned length = negative + digits;
    char* p = dst;
    if (length < kIntFieldWidth) {
        std::memcpy(p, "        ", kIntFieldWidth); // the text overwrites the surplus
        p += kIntFieldWidth - length;
    }
    *p = '-';
    p += negative;
    textrules::put_decimal(p, digits, magnitude);
    return p + digits;
}

namespace {

/// Writes the UTF-8 encoding of a code point that is a character.
char* put_utf8(char* p, std::uint32_t c) noexcept {
    if (c < 0x80) {
        *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (c >> 12));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | (c >> 18));
        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return p;
}

/// Spaces copied in one block for short paddings.
constexpr std::size_t kPadBlock = 16;
constexpr char kSpaces[kPadBlock + 1] = "                ";

} // namespace

char* write_symbol(char* dst, const ArrayView<std::uint32_t, 2>& symbols, std::size_t row, std::size_t width,
                   bool& non_ascii) {
    expect(row < symbols.rows(), "symbol row out of range");
    // Element by element through both strides: a row need not be one run of
    // adjacent code points (a strided or transposed array), and it still reads
    // as the same symbol.
    char* p = dst;
    std::size_t chars = 0;
    const std::size_t cols = symbols.cols();
    for (std::size_t k = 0; k < cols; ++k) {
        const std::uint32_t c = symbols(row, k);
        if (c == 0)
            break;
        if (c < 0x80) [[likely]] {
            *p++ = static_cast<char>(c);
            ++chars;
        } else if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
            p = put_utf8(p, c);
            ++chars;
            non_ascii = true;
        }
        // Surrogates and values above U+10FFFF are not characters: dropped
        // without trace.
    }
    // Padding counts characters (Unicode scalar values), not bytes.
    if (chars < width) {
        const std::size_t pad = width - chars;
        if (pad <= kPadBlock)
            std::memcpy(p, kSpaces, kPadBlock);
        else
            std::memset(p, ' ', pad);
        p += pad;
    }
    return p;
}

std::size_t symbol_room(std::size_t cols, std::size_t width) noexcept {
    // Four bytes per code point at most, the padding, and the surplus of the
    // block of spaces.
    if (cols > (SIZE_MAX - kPadBlock) / 8 || width > (SIZE_MAX - kPadBlock) / 2)
        return SIZE_MAX;
    return 4 * cols + width + kPadBlock;
}

// ---------------------------------------------------------------------------
// The atom block
// ---------------------------------------------------------------------------

namespace {

/// One field of a line: its code and the matrix column it reads (unused for
/// symbols). Codes without a column type write nothing and are left out.
struct Field {
    std::uint8_t code;
    std::size_t column;
    /// For a symbol: whether a space goes in front. Every symbol but one that
    /// opens the line gets one, so that it never runs into the field before
    /// it and the line reads back under the same layout.
    bool separated = false;
};

/// a * b + c without wrapping: SIZE_MAX stands for "too large".
std::size_t saturating_multiply_add(std::size_t a, std::size_t b, std::size_t c) {
    if (b != 0 && a > SIZE_MAX / b)
        return SIZE_MAX;
    const std::size_t product = a * b;
    return product > SIZE_MAX - c ? SIZE_MAX : product + c;
}

/// Bytes reserved for natoms lines of sym_width + 17 per real column + 9 per
/// integer column + 3 per boolean column + 2 bytes (SIZE_MAX: too large).
std::size_t reserve_estimate(const AtomBlock& block, std::size_t natoms) {
    std::size_t per_line = block.sym_width > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(block.sym_width);
    per_line = saturating_multiply_add(17, block.float_mat.cols(), per_line);
    per_line = saturating_multiply_add(9, block.int_mat.cols(), per_line);
    per_line = saturating_multiply_add(3, block.bool_mat.cols(), per_line);
    per_line = saturating_multiply_add(1, 2, per_line);
    return saturating_multiply_add(natoms, per_line, 0);
}

/// The text buffer with the estimated room. The reservation only saves
/// regrowing: when it cannot be had (a symbol width or matrix far larger than
/// anything written), the text grows as it is built instead.
TextBuffer reserved_buffer(std::size_t estimate) {
    if (estimate >= SIZE_MAX / 2)
        return TextBuffer();
    try {
        return TextBuffer(estimate);
    } catch (const std::bad_alloc&) {
        return TextBuffer();
    }
}

} // namespace

TextBuffer write_atom_lines(const AtomBlock& block) {
    const std::size_t natoms = block.sym_codepoints.rows();

    std::vector<Field> fields;
    fields.reserve(block.col_types.size());
    std::size_t n_f = 0, n_i = 0, n_b = 0, n_s = 0;
    for (std::uint8_t code : block.col_types) {
        switch (code) {
        case kRealCode:
            fields.push_back({code, n_f++});
            break;
        case kIntCode:
            fields.push_back({code, n_i++});
            break;
        case kBoolCode:
            fields.push_back({code, n_b++});
            break;
        case kStringCode:
            fields.push_back({code, n_s++, !fields.empty()});
            break;
        default:
            break;
        }
    }

    TextBuffer out = reserved_buffer(reserve_estimate(block, natoms));
    if (natoms == 0)
        return out;

    // Every matrix element the layout reads is checked here, once, so that the
    // loop below reads without bounds checks. A matrix whose type is not in
    // the layout is never read and may have any shape.
    if (n_f != 0)
        expect(block.float_mat.rows() >= natoms && block.float_mat.cols() >= n_f,
               "float_mat is too small for the layout");
    if (n_i != 0)
        expect(block.int_mat.rows() >= natoms && block.int_mat.cols() >= n_i, "int_mat is too small for the layout");
    if (n_b != 0)
        expect(block.bool_mat.rows() >= natoms && block.bool_mat.cols() >= n_b, "bool_mat is too small for the layout");
    if (n_s != 0)
        expect(block.sym_width <= kMaxSymbolWidth, "sym_width is above 65535");
    const auto sym_width = static_cast<std::size_t>(block.sym_width);

    // The most one line can take while it is written: room is asked for once
    // per line, and every field is then written with pointer stores.
    constexpr std::size_t kRealRoom = 1 + textrules::fixed_field_room(kRealFieldWidth, kRealFieldPrecision);
    constexpr std::size_t kIntRoom = 1 + 20;
    constexpr std::size_t kBoolRoom = 3;
    // A symbol may have its separating space in front.
    const std::size_t sym_room =
        n_s == 0 ? 0 : saturating_multiply_add(1, symbol_room(block.sym_codepoints.cols(), sym_width), 1);
    std::size_t line_room = 1;
    line_room = saturating_multiply_add(n_f, kRealRoom, line_room);
    line_room = saturating_multiply_add(n_i, kIntRoom, line_room);
    line_room = saturating_multiply_add(n_b, kBoolRoom, line_room);
    line_room = saturating_multiply_add(n_s, sym_room, line_room);
    expect(line_room < SIZE_MAX / 4, "atom line too long to write");

    bool non_ascii = false;
    for (std::size_t atom = 0; atom < natoms; ++atom) {
        char* p = out.room(line_room);
        for (const Field& field : fields) {
            switch (field.code) {
            case kRealCode:
                *p++ = ' ';
                p = textrules::write_fixed<kRealFieldPrecision>(p, block.float_mat(atom, field.column),
                                                                kRealFieldWidth);
                break;
            case kIntCode:
                *p++ = ' ';
                p = format_int_field(p, block.int_mat(atom, field.column));
                break;
            case kBoolCode:
                p[0] = ' ';
                p[1] = ' ';
                p[2] = format_bool_field(block.bool_mat(atom, field.column));
                p += 3;
                break;
            default: // kStringCode: the atom's one symbol, at every "s" code
                *p = ' ';
                p += field.separated;
                p = write_symbol(p, block.sym_codepoints, atom, sym_width, non_ascii);
                break;
            }
        }
        *p++ = '\n';
        out.commit(p);
    }
    if (non_ascii)
        out.mark_non_ascii();
    return out;
}

} // namespace velkor::framelines
