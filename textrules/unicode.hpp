// Unicode character data used by the text rules: case mappings for chemical
// symbols, general categories and Grapheme_Extend for quoting tokens in
// messages. The tables are generated from the Unicode Character Database by
// textrules/unicode/generate_tables.py and committed.
#pragma once

#include <cstdint>

namespace velkor::unicode {

/// Unicode general category of a code point (Cn for unassigned ones).
enum class GeneralCategory : std::uint8_t {
    Lu, Ll, Lt, Lm, Lo,
    Mn, Mc, Me,
    Nd, Nl, No,
    Pc, Pd, Ps, Pe, Pi, Pf, Po,
    Sm, Sc, Sk, So,
    Zs, Zl, Zp,
    Cc, Cf, Cs, Co, Cn,
};

/// General category of `c`; values above U+10FFFF give Cn.
GeneralCategory general_category(char32_t c) noexcept;

/// True when `c` has the Grapheme_Extend property.
bool is_grapheme_extend(char32_t c) noexcept;

} // namespace velkor::unicode
