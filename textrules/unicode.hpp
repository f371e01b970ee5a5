// Unicode character data used by the text rules: case mappings for chemical
// symbols, general categories and Grapheme_Extend for quoting tokens in
// messages. The tables are generated from the Unicode Character Database by
// textrules/unicode/generate_tables.py and committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::unicode {

/// Unicode general category of a code point (Cn for unassigned ones).
// clang-format off: grouped as the Unicode major classes
enum class GeneralCategory : std::uint8_t {
    Lu, Ll, Lt, Lm, Lo,
    Mn, Mc, Me,
    Nd, Nl, No,
    Pc, Pd, Ps, Pe, Pi, Pf, Po,
    Sm, Sc, Sk, So,
    Zs, Zl, Zp,
    Cc, Cf, Cs, Co, Cn,
};
// clang-format on

/// General category of `c`; values above U+10FFFF give Cn.
GeneralCategory general_category(char32_t c) noexcept;

/// True when `c` has the Grapheme_Extend property.
bool is_grapheme_extend(char32_t c) noexcept;

/// True when `c` has the Cased property.
bool is_cased(char32_t c) noexcept;

/// True when `c` has the Case_Ignorable property.
bool is_case_ignorable(char32_t c) noexcept;

/// A full case mapping: one to three code points.
struct CaseMapping {
    std::uint8_t size;
    char32_t chars[3];
};

/// Full lowercase mapping of `c` alone (U+03A3 gives U+03C3: the final form
/// depends on the context, which append_lowercase applies).
CaseMapping to_lower_full(char32_t c) noexcept;

/// Full uppercase mapping of `c` (U+00DF gives "SS"; not the titlecase).
CaseMapping to_upper_full(char32_t c) noexcept;

/// Decodes the code point of `text` that starts at byte `pos` and moves `pos`
/// past it. A byte that does not start a well-formed UTF-8 sequence decodes as
/// U+FFFD and is skipped alone.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;

/// Appends the UTF-8 encoding of `c` (a value past U+10FFFF or a surrogate is
/// written as U+FFFD).
void append_utf8(std::string& out, char32_t c);

/// Appends the full lowercase of the UTF-8 `text` to `out`, with the
/// language-independent Final_Sigma rule: U+03A3 becomes U+03C2 when a cased
/// letter comes before it and none after it, case-ignorable characters being
/// skipped on both sides, and U+03C3 otherwise. No language-dependent rule is
/// applied. ASCII bytes take a fast path.
void append_lowercase(std::string& out, std::string_view text);

} // namespace velkor::unicode
