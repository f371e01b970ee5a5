// VASP text blocks: the atom lines of a POSCAR/CONTCAR file (positions and
// optional selective-dynamics flags) and the coordinate block of one XDATCAR
// frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/routine.hpp"
#include "textrules/textrules.hpp"

namespace velkor::coordblocks {

/// The arrays read from N POSCAR atom lines, both (N, 3) in C order.
struct PoscarPositions {
    std::size_t rows = 0;
    Buffer<double> positions;
    /// Selective-dynamics flags (true: the coordinate is held fixed, written
    /// "F"); present only when they were asked for.
    std::optional<Buffer<bool>> flags;
};

/// Reads the position block: three coordinates per line and, when `selective`,
/// up to three "T"/"F" flags (missing flags are false). Further tokens are
/// ignored.
Outcome<PoscarPositions> parse_poscar_positions(std::span<const std::string_view> lines, bool selective);

/// Writes one line per row of `coord`: three (19, 16) fields, each after one
/// space, then with `flags` three letters "F" (true) or "T" (false), each after
/// three spaces. Fails when `flags` has another shape than `coord`.
Outcome<textrules::TextBuffer> format_poscar_positions(ArrayView<double, 2> coord,
                                                       std::optional<ArrayView<bool, 2>> flags);

/// Reads the coordinate lines of one XDATCAR frame into an (N, 3) buffer.
Outcome<Buffer<double>> parse_xdatcar_coords(std::span<const std::string_view> lines);

/// Writes the frame block: "Direct configuration=" with `index` right-aligned
/// in 6 characters, then one line per row of three (11, 8) fields.
textrules::TextBuffer format_xdatcar_config(ArrayView<double, 2> scaled_positions, std::uint64_t index);

} // namespace velkor::coordblocks
