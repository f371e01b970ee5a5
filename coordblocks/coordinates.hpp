// The three coordinates of an atom line, as the POSCAR, XDATCAR and simple
// XYZ readers take them.
#pragma once

#include <cstddef>
#include <string_view>

#include "textrules/textrules.hpp"

namespace velkor::coordblocks::detail {

/// Reads the three numbers that follow `cursor` into row[0], row[1] and
/// row[2], token by token. Returns NextFloat::number when all three are
/// numbers; otherwise stops at the first token that is missing (none) or not
/// a number (invalid, with the token in `token`), as the readers' messages
/// need.
inline textrules::NextFloat read_coordinates(std::string_view line, std::size_t& cursor, double* row,
                                             std::string_view& token) noexcept {
    for (std::size_t k = 0; k < 3; ++k) {
        const textrules::NextFloat found = textrules::next_float(line, cursor, row[k], token);
        if (found != textrules::NextFloat::number) [[unlikely]]
            return found;
    }
    return textrules::NextFloat::number;
}

} // namespace velkor::coordblocks::detail
