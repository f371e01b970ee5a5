// POSCAR position blocks and XDATCAR coordinate blocks.
#include "coordblocks/vasp.hpp"

#include <charconv>
#include <cstring>

#include "coordblocks/coordinates.hpp"
#include "coordblocks/failures.hpp"
#include "textrules/textrules.hpp"

namespace velkor::coordblocks {

namespace {

using detail::MessageBuilder;
using textrules::fixed_field_room;
using textrules::next_token;
using textrules::NextFloat;
using textrules::TextBuffer;
using textrules::write_fixed;

// Failure texts, built only when a line fails.

[[gnu::cold]] [[gnu::noinline]] Failure poscar_missing_coordinate(std::size_t line) {
    return (MessageBuilder() << "POSCAR: not enough fields on atom line " << line << " (need 3 coordinates)").done();
}

[[gnu::cold]] [[gnu::noinline]] Failure poscar_bad_coordinate(std::string_view token, std::size_t line) {
    return (MessageBuilder() << "POSCAR: cannot parse coordinate '" << token << "' on atom line " << line << ": "
                             << textrules::kInvalidFloatLiteral)
        .done();
}

[[gnu::cold]] [[gnu::noinline]] Failure poscar_bad_flag(std::string_view token, std::size_t line) {
    return (MessageBuilder() << "POSCAR: expected selective dynamics flag 'T' or 'F', got '" << token
                             << "' on atom line " << line)
        .done();
}

[[gnu::cold]] [[gnu::noinline]] Failure xdatcar_missing_coordinate(std::size_t line) {
    return (MessageBuilder() << "XDATCAR: not enough fields on coordinate line " << line).done();
}

[[gnu::cold]] [[gnu::noinline]] Failure xdatcar_bad_coordinate(std::string_view token, std::size_t line) {
    return (MessageBuilder() << "XDATCAR: cannot parse '" << token << "' on line " << line << ": "
                             << textrules::kInvalidFloatLiteral)
        .done();
}

/// Bytes of one POSCAR line whose values fit their fields, and the most one
/// line can need while it is written.
constexpr std::size_t kPoscarLine = 61;
constexpr std::size_t kPoscarLineWithFlags = 73;
constexpr std::size_t kPoscarLineRoom = 3 * (1 + fixed_field_room(19, 16)) + 3 * 4 + 1;
/// Bytes reserved per XDATCAR row (38 when the values fit) and for the
/// configuration line (28 with an index of up to six digits).
constexpr std::size_t kXdatcarRow = 40;
constexpr std::size_t kXdatcarHeader = 30;
constexpr std::size_t kXdatcarRowRoom = 1 + 3 * (1 + fixed_field_room(11, 8)) + 1;

} // namespace

Outcome<PoscarPositions> parse_poscar_positions(std::span<const std::string_view> lines, bool selective) {
    const std::size_t n = lines.size();
    PoscarPositions result;
    result.rows = n;
    // Every coordinate is written before the arrays are handed back (a
    // failure hands back nothing); only the flags rely on their zero fill.
    result.positions = Buffer<double>::uninitialized(3 * n);
    if (selective)
        result.flags = Buffer<bool>::zeroed(3 * n);
    double* positions = result.positions.data();
    bool* flags = selective ? result.flags->data() : nullptr;

    for (std::size_t i = 0; i < n; ++i) {
        textrules::prefetch_line_ahead(lines, i);
        const std::string_view line = lines[i];
        std::size_t cursor = 0;
        std::string_view token;
        const NextFloat found = detail::read_coordinates(line, cursor, positions + 3 * i, token);
        if (found != NextFloat::number) [[unlikely]]
            return found == NextFloat::none ? poscar_missing_coordinate(i) : poscar_bad_coordinate(token, i);
        if (!selective)
            continue;
        for (std::size_t k = 0; k < 3; ++k) {
            auto token = next_token(line, cursor);
            if (!token)
                break; // the flags left out are false
            if (*token == "F")
                flags[3 * i + k] = true;
            else if (*token != "T") [[unlikely]]
                return poscar_bad_flag(*token, i);
        }
    }
    return result;
}

Outcome<TextBuffer> format_poscar_positions(ArrayView<double, 2> coord, std::optional<ArrayView<bool, 2>> flags) {
    if (flags && (flags->rows() != coord.rows() || flags->cols() != coord.cols()))
        return Failure{"format_poscar_positions_rs: coord and flags must have the same shape"};
    const std::size_t n = coord.rows();
    detail::expect_three_columns(n, coord.cols(), "coord");
    TextBuffer out(n * (flags ? kPoscarLineWithFlags : kPoscarLine) + kPoscarLineRoom);
    // Flags are read as bytes: any non-zero byte counts as true.
    std::optional<ArrayView<std::uint8_t, 2>> flag_bytes;
    if (flags)
        flag_bytes.emplace(flags->data(), flags->rows(), flags->cols(), flags->row_stride(), flags->col_stride());
    for (std::size_t i = 0; i < n; ++i) {
        char* p = out.room(kPoscarLineRoom);
        for (std::size_t k = 0; k < 3; ++k) {
            *p++ = ' ';
            p = write_fixed<16>(p, coord(i, k), 19);
        }
        if (flag_bytes) {
            for (std::size_t k = 0; k < 3; ++k) {
                std::memcpy(p, (*flag_bytes)(i, k) != 0 ? "   F" : "   T", 4);
                p += 4;
            }
        }
        *p++ = '\n';
        out.commit(p);
    }
    return out;
}

Outcome<Buffer<double>> parse_xdatcar_coords(std::span<const std::string_view> lines) {
    const std::size_t n = lines.size();
    // Every value is written before the array is handed back (a failure
    // hands back nothing), so it needs no zero fill first.
    Buffer<double> coords = Buffer<double>::uninitialized(3 * n);
    double* values = coords.data();
    for (std::size_t i = 0; i < n; ++i) {
        textrules::prefetch_line_ahead(lines, i);
        std::size_t cursor = 0;
        std::string_view token;
        const NextFloat found = detail::read_coordinates(lines[i], cursor, values + 3 * i, token);
        if (found != NextFloat::number) [[unlikely]]
            return found == NextFloat::none ? xdatcar_missing_coordinate(i) : xdatcar_bad_coordinate(token, i);
    }
    return coords;
}

TextBuffer format_xdatcar_config(ArrayView<double, 2> scaled_positions, std::uint64_t index) {
    const std::size_t n = scaled_positions.rows();
    detail::expect_three_columns(n, scaled_positions.cols(), "scaled_positions");
    TextBuffer out(kXdatcarRow * n + kXdatcarHeader + kXdatcarRowRoom);
    out.append("Direct configuration=");
    char digits[24];
    const auto length = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof(digits), index).ptr - digits);
    if (length < 6)
        out.append(std::string_view("      ", 6 - length));
    out.append(std::string_view(digits, length));
    out.append("\n");
    for (std::size_t i = 0; i < n; ++i) {
        char* p = out.room(kXdatcarRowRoom);
        *p++ = ' ';
        for (std::size_t k = 0; k < 3; ++k) {
            *p++ = ' ';
            p = write_fixed<8>(p, scaled_positions(i, k), 11);
        }
        *p++ = '\n';
        out.commit(p);
    }
    return out;
}

} // namespace velkor::coordblocks
