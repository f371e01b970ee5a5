// Simple XYZ atom lines: a chemical symbol and three coordinates per line.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/routine.hpp"
#include "textrules/textrules.hpp"

namespace velkor::coordblocks {

/// The symbols and the (N, 3) positions read from N atom lines.
struct XyzBlock {
    RepeatedTexts symbols; ///< one per line, normalised
    Buffer<double> positions;
};

/// Normalises the case of a symbol token: the full lowercase of the whole
/// token (with the final-sigma rule), then the full uppercase of its first
/// character. "FE", "fe" and "fE" all give "Fe".
std::string normalize_symbol(std::string_view token);

/// Reads N atom lines: a symbol, then x, y and z; further tokens are ignored.
Outcome<XyzBlock> parse_xyz_block(std::span<const std::string_view> lines);

/// Writes one line per atom: the symbol padded to 2 characters, then three
/// (22, 15) fields, each after one space. Fails when the symbol count differs
/// from the row count of `positions`.
Outcome<textrules::TextBuffer> format_xyz_block(std::span<const std::string_view> symbols,
                                                ArrayView<double, 2> positions);

} // namespace velkor::coordblocks
