// Unicode property lookups and case conversion over the generated tables.
#include "textrules/unicode.hpp"

#include "textrules/unicode_tables.hpp"

namespace velkor::unicode {

namespace {

// Answers property queries for single code points and lowercases UTF-8 text, both from the
// generated tables. append_lowercase drives the conversion: ASCII bytes are handled directly,
// anything else is decoded, mapped through its char_props record and encoded again. Capital sigma
// bypasses the tables because its form depends on its neighbours, so is_final_sigma scans the
// source text in both directions from it. Malformed input is not reported as an error: each bad
// byte turns into one U+FFFD and decoding resumes at the next byte.
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// `special` decides how `value` is read: as an index into kSpecialMappings, or as a signed delta.
// A delta of 32 takes U+0041 to U+0061, and a delta of 0 leaves `c` unchanged.
CaseMapping mapping_of(char32_t c, std::int32_t value, bool special) noexcept {
    if (special) {
        const detail::SpecialMapping& m = detail::kSpecialMappings[value];
        return {m.size, {m.chars[0], m.chars[1], m.chars[2]}};
    }
    return {1, {static_cast<char32_t>(static_cast<std::int32_t>(c) + value), 0, 0}};
}

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

/// Decodes the code point that ends just before byte `end` and moves `end` to
/// its first byte.
char32_t decode_utf8_backward(std::string_view text, std::size_t& end) noexcept {
    // Needs `end` > 0, or the subtraction wraps; is_final_sigma checks this before each call.
    std::size_t start = end - 1;
    // A well-formed sequence has at most three continuation bytes.
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
        --start;
    std::size_t pos = start;
    char32_t c = decode_utf8(text, pos);
    // For bytes 41 80 with `end` = 2, the walk back reaches 41, which decodes alone and leaves
    // `pos` at 1. The stray 80 then becomes U+FFFD and `end` moves to 1, so 41 is read by the next
    // call.
    if (pos != end) {
        // Not one well-formed sequence ending at `end`: take the last byte alone.
        start = end - 1;
        c = kReplacement;
    }
    end = start;
    return c;
}

/// True when the capital sigma at bytes [begin, end) of `text` ends a word:
/// skipping case-ignorable characters, a cased one comes before it and none
/// comes after it.
bool is_final_sigma(std::string_view text, std::size_t begin, std::size_t end) noexcept {
    std::size_t pos = begin;
    bool cased_before = false;
    while (pos > 0) {
        char32_t c = decode_utf8_backward(text, pos);
        // Ignorability is tested first, so a character that is both cased and case-ignorable is
        // skipped rather than deciding the result.
        if (!is_case_ignorable(c)) {
            cased_before = is_cased(c);
            break;
        }
    }
    if (!cased_before)
        return false;
    pos = end;
    while (pos < text.size()) {
        char32_t c = decode_utf8(text, pos);
        if (!is_case_ignorable(c))
            return !is_cased(c);
    }
    return true;
}

} // namespace

GeneralCategory general_category(char32_t c) noexcept {
    // The cast relies on the table's category numbers following the order of the GeneralCategory
    // enumerators.
    return static_cast<GeneralCategory>(detail::char_props(c).category);
}

bool is_grapheme_extend(char32_t c) noexcept { return detail::char_props(c).flags & detail::kGraphemeExtend; }

bool is_cased(char32_t c) noexcept { return detail::char_props(c).flags & detail::kCased; }

bool is_case_ignorable(char32_t c) noexcept { return detail::char_props(c).flags & detail::kCaseIgnorable; }

CaseMapping to_lower_full(char32_t c) noexcept {
    if (c > kMaxCodePoint)
        return {1, {c, 0, 0}};
    const detail::CharProps& p = detail::char_props(c);
    return mapping_of(c, p.lower, p.flags & detail::kLowerSpecial);
}

CaseMapping to_upper_full(char32_t c) noexcept {
    if (c > kMaxCodePoint)
        return {1, {c, 0, 0}};
    const detail::CharProps& p = detail::char_props(c);
    return mapping_of(c, p.upper, p.flags & detail::kUpperSpecial);
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Reads without a bounds check, so `pos` must be less than text.size().
    unsigned char b0 = s[pos];
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t c;
    char32_t min;
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so they
    // fall through to the replacement branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    if (n - pos < len) {
        ++pos;
        return kReplacement;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (!is_continuation(s[pos + k])) {
            // Skips only the lead byte, so E2 41 gives U+FFFD and then 'A' instead of swallowing
            // the letter.
            ++pos;
            return kReplacement;
        }
        c = (c << 6) | (s[pos + k] & 0x3F);
    }
    // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives the
    // surrogate D800 and is rejected too.
    if (c < min || c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF))
        c = kReplacement;
    char buf[4];
    std::size_t len;
    if (c < 0x80) {
        buf[0] = static_cast<char>(c);
        len = 1;
    } else if (c < 0x800) {
        // For example, U+03C2 becomes CF 82: C0 | 0F, then 80 | 02.
        buf[0] = static_cast<char>(0xC0 | (c >> 6));
        buf[1] = static_cast<char>(0x80 | (c & 0x3F));
        len = 2;
    } else if (c < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (c >> 12));
        buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (c & 0x3F));
        len = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (c >> 18));
        buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (c & 0x3F));
        len = 4;
    }
    out.append(buf, len);
}

// `text` must not view into `out`, whose buffer can be reallocated while it grows.
void append_lowercase(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
            ++pos;
            continue;
        }
        // decode_utf8 advances `pos`, so the start is kept for is_final_sigma, which needs both
        // ends of the sigma.
        const std::size_t begin = pos;
        const char32_t c = decode_utf8(text, pos);
        if (c == kCapitalSigma) {
            append_utf8(out, is_final_sigma(text, begin, pos) ? kFinalSigma : kSmallSigma);
            continue;
        }
        const CaseMapping m = to_lower_full(c);
        for (std::uint8_t k = 0; k < m.size; ++k)
            append_utf8(out, m.chars[k]);
    }
}

} // namespace velkor::unicode
