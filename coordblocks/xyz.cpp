// Simple XYZ atom blocks.
#include "coordblocks/xyz.hpp"

#include <cstring>

#include "coordblocks/coordinates.hpp"
#include "coordblocks/failures.hpp"
#include "textrules/textrules.hpp"
#include "textrules/unicode.hpp"

namespace velkor::coordblocks {

namespace {

using detail::MessageBuilder;
using textrules::fixed_field_room;
using textrules::next_token;
using textrules::NextFloat;
using textrules::TextBuffer;
using textrules::write_fixed;

[[gnu::cold]] [[gnu::noinline]] Failure xyz_empty_line(std::size_t line) {
    return (MessageBuilder() << "XYZ: empty line at atom index " << line).done();
}

[[gnu::cold]] [[gnu::noinline]] Failure xyz_missing_coordinate(std::size_t line) {
    return (MessageBuilder() << "XYZ: not enough position fields on atom line " << line).done();
}

[[gnu::cold]] [[gnu::noinline]] Failure xyz_bad_coordinate(std::string_view token, std::size_t line) {
    return (MessageBuilder() << "XYZ: cannot parse coordinate '" << token << "' on line " << line << ": "
                             << textrules::kInvalidFloatLiteral)
        .done();
}

[[gnu::cold]] [[gnu::noinline]] Failure xyz_count_mismatch(std::size_t symbols, std::size_t rows) {
    return (MessageBuilder() << "format_xyz_block_rs: symbols length (" << symbols << ") != positions rows (" << rows
                             << ")")
        .done();
}

/// Bytes reserved per atom line (72 for a symbol of up to 2 characters and
/// values that fit their fields).
constexpr std::size_t kXyzLine = 75;
/// The most one line needs besides its symbol while it is written.
constexpr std::size_t kXyzFieldsRoom = 2 + 3 * (1 + fixed_field_room(22, 15)) + 1;

bool is_ascii(std::string_view text) noexcept {
    unsigned char any = 0;
    for (char c : text)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

/// Number of Unicode scalar values in well-formed UTF-8: every byte but the
/// continuation bytes starts one.
std::size_t count_chars(std::string_view text) noexcept {
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

[[gnu::noinline]] std::string normalize_symbol_unicode(std::string_view token) {
    std::string lower;
    lower.reserve(token.size() + 4);
    unicode::append_lowercase(lower, token);
    std::string result;
    result.reserve(lower.size() + 4);
    std::size_t rest = 0;
    const unicode::CaseMapping first = unicode::to_upper_full(unicode::decode_utf8(lower, rest));
    for (std::uint8_t k = 0; k < first.size; ++k)
        unicode::append_utf8(result, first.chars[k]);
    result.append(lower, rest);
    return result;
}

/// True when `token` is ASCII and already in the case normalize_symbol
/// gives: no lower-case letter first, no upper-case letter after it.
bool is_normal_ascii_symbol(std::string_view token) noexcept {
    if (token.empty())
        return true;
    unsigned char any = 0;
    bool upper_after_first = false;
    for (std::size_t k = 1; k < token.size(); ++k) {
        const auto c = static_cast<unsigned char>(token[k]);
        any |= c;
        upper_after_first |= c >= 'A' && c <= 'Z';
    }
    const auto first = static_cast<unsigned char>(token[0]);
    return (any | first) < 0x80 && !upper_after_first && !(first >= 'a' && first <= 'z');
}

} // namespace

std::string normalize_symbol(std::string_view token) {
    if (token.empty())
        return {};
    if (!is_ascii(token)) [[unlikely]]
        return normalize_symbol_unicode(token);
    std::string symbol(token);
    for (char& c : symbol)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    if (symbol[0] >= 'a' && symbol[0] <= 'z')
        symbol[0] = static_cast<char>(symbol[0] - ('a' - 'A'));
    return symbol;
}

Outcome<XyzBlock> parse_xyz_block(std::span<const std::string_view> lines) {
    const std::size_t n = lines.size();
    XyzBlock block;
    block.symbols.reserve(n);
    // Every coordinate is written before the block is handed back (a failure
    // hands back nothing), so the buffer needs no zero fill first.
    block.positions = Buffer<double>::uninitialized(3 * n);
    double* values = block.positions.data();
    for (std::size_t i = 0; i < n; ++i) {
        textrules::prefetch_line_ahead(lines, i);
        const std::string_view line = lines[i];
        std::size_t cursor = 0;
        auto symbol = next_token(line, cursor);
        if (!symbol) [[unlikely]]
            return xyz_empty_line(i);
        if (is_normal_ascii_symbol(*symbol)) [[likely]]
            block.symbols.push_back(*symbol);
        else
            block.symbols.push_back(normalize_symbol(*symbol));
        std::string_view token;
        const NextFloat found = detail::read_coordinates(line, cursor, values + 3 * i, token);
        if (found != NextFloat::number) [[unlikely]]
            return found == NextFloat::none ? xyz_missing_coordinate(i) : xyz_bad_coordinate(token, i);
    }
    return block;
}

Outcome<TextBuffer> format_xyz_block(std::span<const std::string_view> symbols, ArrayView<double, 2> positions) {
    const std::size_t n = positions.rows();
    if (symbols.size() != n)
        return xyz_count_mismatch(symbols.size(), n);
    detail::expect_three_columns(n, positions.cols(), "positions");
    TextBuffer out(kXyzLine * n + kXyzFieldsRoom);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view symbol = symbols[i];
        if (!is_ascii(symbol)) [[unlikely]]
            out.mark_non_ascii();
        char* p = out.room(symbol.size() + kXyzFieldsRoom);
        std::memcpy(p, symbol.data(), symbol.size());
        p += symbol.size();
        // A character takes at most 4 bytes, so only short symbols can be
        // narrower than 2 characters.
        const std::size_t width = symbol.size() > 4 ? 2 : count_chars(symbol);
        if (width < 2) {
            std::memcpy(p, "  ", 2);
            p += 2 - width;
        }
        for (std::size_t k = 0; k < 3; ++k) {
            *p++ = ' ';
            p = write_fixed<15>(p, positions(i, k), 22);
        }
        *p++ = '\n';
        out.commit(p);
    }
    return out;
}

} // namespace velkor::coordblocks
