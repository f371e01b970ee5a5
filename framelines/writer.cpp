// Writing extended-XYZ atom lines.
#include "framelines/writer.hpp"

#include <charconv>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "textrules/textrules.hpp"
#include "textrules/unicode.hpp"

namespace velkor::framelines {

// ---------------------------------------------------------------------------
// Field formats
// ---------------------------------------------------------------------------

void format_int_field(std::string& out, std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec; // 24 characters hold every int64
    const auto length = static_cast<std::size_t>(end - digits);
    if (length < kIntFieldWidth)
        out.append(kIntFieldWidth - length, ' ');
    out.append(digits, length);
}

void decode_symbol(std::string& out, const ArrayView<std::uint32_t, 2>& symbols, std::size_t row) {
    expect(row < symbols.rows(), "symbol row out of range");
    // Element by element through both strides: a row need not be one run of
    // adjacent code points (a strided or transposed array), and it still reads
    // as the same symbol.
    const std::size_t width = symbols.cols();
    for (std::size_t k = 0; k < width; ++k) {
        const std::uint32_t c = symbols(row, k);
        if (c == 0)
            break;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
            unicode::append_utf8(out, static_cast<char32_t>(c));
        }
        // Surrogates and values above U+10FFFF are not characters: dropped
        // without trace.
    }
}

void pad_symbol(std::string& out, std::size_t text_begin, std::size_t width) {
    // Characters are counted as scalar values: every byte that does not
    // continue a UTF-8 sequence starts one.
    std::size_t chars = 0;
    for (std::size_t k = text_begin; k < out.size(); ++k)
        chars += (static_cast<unsigned char>(out[k]) & 0xC0) != 0x80;
    if (chars < width)
        out.append(width - chars, ' ');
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
};

/// a * b + c without wrapping: SIZE_MAX stands for "too large".
std::size_t saturating_multiply_add(std::size_t a, std::size_t b, std::size_t c) {
    if (b != 0 && a > SIZE_MAX / b)
        return SIZE_MAX;
    const std::size_t product = a * b;
    return product > SIZE_MAX - c ? SIZE_MAX : product + c;
}

/// Reserves room for natoms lines of sym_width + 17 per real column + 9 per
/// integer column + 3 per boolean column + 2 bytes. The reservation only saves
/// regrowing: when it cannot be had (a symbol width or matrix far larger than
/// anything written), the text grows as it is built instead.
void reserve_estimate(std::string& out, const AtomBlock& block, std::size_t natoms) {
    std::size_t per_line = block.sym_width > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(block.sym_width);
    per_line = saturating_multiply_add(17, block.float_mat.cols(), per_line);
    per_line = saturating_multiply_add(9, block.int_mat.cols(), per_line);
    per_line = saturating_multiply_add(3, block.bool_mat.cols(), per_line);
    per_line = saturating_multiply_add(1, 2, per_line);
    const std::size_t estimate = saturating_multiply_add(natoms, per_line, 0);
    if (estimate >= out.max_size())
        return;
    try {
        out.reserve(estimate);
    } catch (const std::bad_alloc&) {
        return;
    } catch (const std::length_error&) {
        return;
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A block of a million lines is tens of megabytes written once from start to
    // end: huge pages take its page faults from thousands down to a few dozen.
    // The advice is a hint; its failure changes nothing.
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (out.capacity() >= 2 * kHugePage) {
        const auto start = reinterpret_cast<std::uintptr_t>(out.data());
        const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t end = (start + out.capacity()) & ~(kHugePage - 1);
        if (end > begin)
            (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
}

} // namespace

std::string write_atom_lines(const AtomBlock& block) {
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
            fields.push_back({code, n_s++});
            break;
        default:
            break;
        }
    }

    std::string out;
    reserve_estimate(out, block, natoms);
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
        expect(block.bool_mat.rows() >= natoms && block.bool_mat.cols() >= n_b,
               "bool_mat is too small for the layout");
    if (n_s != 0)
        expect(block.sym_width <= kMaxSymbolWidth, "sym_width is above 65535");
    const auto sym_width = static_cast<std::size_t>(block.sym_width);

    for (std::size_t atom = 0; atom < natoms; ++atom) {
        for (const Field& field : fields) {
            switch (field.code) {
            case kRealCode:
                out += ' ';
                textrules::write_fixed(out, block.float_mat(atom, field.column), kRealFieldWidth,
                                       kRealFieldPrecision);
                break;
            case kIntCode:
                out += ' ';
                format_int_field(out, block.int_mat(atom, field.column));
                break;
            case kBoolCode:
                out += "  ";
                format_bool_field(out, block.bool_mat(atom, field.column));
                break;
            default: { // kStringCode: the atom's one symbol, at every "s" code
                const std::size_t begin = out.size();
                decode_symbol(out, block.sym_codepoints, atom);
                pad_symbol(out, begin, sym_width);
                break;
            }
            }
        }
        out += '\n';
    }
    return out;
}

} // namespace velkor::framelines
