// The column type codes of an extended-XYZ column layout: one byte per token
// position of an atom line, shared by the reader and the writer.
#pragma once

#include <cstdint>

namespace velkor::framelines {

inline constexpr std::uint8_t kRealCode = 'f';   ///< real: float64 column, field "%16.8f"
inline constexpr std::uint8_t kIntCode = 'i';    ///< integer: int64 column, field "%8d"
inline constexpr std::uint8_t kBoolCode = 'b';   ///< boolean: 0/1 column, field "T" or "F"
inline constexpr std::uint8_t kStringCode = 's'; ///< string: text column, the atom's symbol
// Every other byte value, the capitals included, is a code without a column
// type: its token is taken and discarded when reading, and nothing is written.

} // namespace velkor::framelines
