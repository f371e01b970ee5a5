// Layout of the generated Unicode property tables (unicode_tables.cpp). Only
// unicode.cpp reads them; everyone else goes through unicode.hpp.
#pragma once

#include <cstdint>

namespace velkor::unicode::detail {

/// Bits of CharProps::flags.
enum : std::uint8_t {
    kGraphemeExtend = 1,
    kCased = 2,
    kCaseIgnorable = 4,
    kLowerSpecial = 8,  ///< `lower` indexes kSpecialMappings
    kUpperSpecial = 16, ///< `upper` indexes kSpecialMappings
};

/// The properties of one code point; many code points share one record.
struct CharProps {
    std::uint8_t category; ///< a GeneralCategory value
    std::uint8_t flags;
    std::int32_t lower; ///< code point delta, or special index (kLowerSpecial)
    std::int32_t upper; ///< code point delta, or special index (kUpperSpecial)
};

/// A case mapping to two or three code points.
struct SpecialMapping {
    std::uint8_t size;
    char32_t chars[3];
};

extern const SpecialMapping kSpecialMappings[];

/// Properties of `c`; values past U+10FFFF get those of an unassigned code point.
const CharProps& char_props(char32_t c) noexcept;

} // namespace velkor::unicode::detail
