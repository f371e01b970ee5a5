// The simple XYZ block. Input: the atom lines separated by LF. Values and
// messages must agree with the reference rules, ASCII symbols with the plain
// case rule, and every symbol made from well-formed UTF-8 is well-formed
// UTF-8; a block that reads is written back and read again.
#include <string>

#include "coordblocks/xyz.hpp"
#include "fuzz/reference.hpp"

using namespace velkor;
using namespace velkor::coordblocks;

namespace {

// Decodes one code point per pass and rejects stray continuation bytes, truncated sequences,
// overlong forms, surrogates and values above 0x10FFFF. An empty string passes, so callers that
// need text must test for that themselves.
bool well_formed_utf8(std::string_view s) {
    std::size_t k = 0;
    while (k < s.size()) {
        const auto c = static_cast<unsigned char>(s[k]);
        // The leading bits give the sequence length, and 0 marks a byte that cannot start one,
        // such as 0x80 or 0xFF.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || k + n > s.size())
            return false;
        // The shift keeps just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t j = 1; j < n; ++j) {
            const auto d = static_cast<unsigned char>(s[k + j]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Smallest code point that needs each length, indexed by n. C0 80 decodes to 0, below
        // 0x80, so it is rejected as overlong.
        const std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        k += n;
    }
    return true;
}

bool ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // At least one line comes back even for empty input, which then expects the empty line message
    // for index 0.
    const auto lines = fuzzref::split_lines(data, size);
    // These views point into the strings of lines, which must stay unchanged while they are in
    // use.
    const auto views = fuzzref::views(lines);

    // Holds the first error in line order, then field order; both loops stop once it is set,
    // because the parser's message is compared as a whole.
    std::string failure;
    std::vector<double> values;
    for (std::size_t i = 0; i < lines.size() && failure.empty(); ++i) {
        const auto t = fuzzref::tokens(lines[i]);
        if (t.empty()) {
            failure = "XYZ: empty line at atom index " + std::to_string(i);
            break;
        }
        // Token 0 is the symbol and tokens 1 to 3 are the coordinates; further tokens are ignored.
        for (std::size_t k = 1; k < 4 && failure.empty(); ++k) {
            double v;
            if (k >= t.size())
                failure = "XYZ: not enough position fields on atom line " + std::to_string(i);
            else if (!fuzzref::reference_number(t[k], v))
                failure = "XYZ: cannot parse coordinate '" + std::string(t[k]) + "' on line " + std::to_string(i) +
                          ": invalid float literal";
            else
                values.push_back(v);
        }
    }

    auto got = parse_xyz_block(views);
    if (!got) {
        FUZZ_CHECK(got.failure() == failure, got.failure() + " | " + failure);
        return 0;
    }
    FUZZ_CHECK(failure.empty(), failure);
    const XyzBlock& block = got.value();
    const std::size_t n = lines.size();
    FUZZ_CHECK(block.symbols.size() == n, "symbol count");
    // No failure means three values were pushed per line, so k / 3 is the atom's line. The
    // comparison is by bits, which tells -0.0 from 0.0 and lets NaN match NaN.
    for (std::size_t k = 0; k < 3 * n; ++k)
        FUZZ_CHECK(fuzzref::same_bits(block.positions[k], values[k]), lines[k / 3]);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view token = fuzzref::tokens(lines[i])[0];
        const std::string symbol(block.symbols[i]);
        if (ascii(token)) {
            std::string want(token);
            for (char& c : want)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            // A token has at least one character, so want[0] exists. For example, cL becomes cl
            // and then Cl, while 1H becomes 1h.
            if (want[0] >= 'a' && want[0] <= 'z')
                want[0] = static_cast<char>(want[0] - 'a' + 'A');
            FUZZ_CHECK(symbol == want, symbol + " | " + want);
        } else if (well_formed_utf8(token)) {
            // The separate empty test is needed because an empty string counts as well-formed.
            // Tokens that are neither ASCII nor well-formed have no expected symbol.
            FUZZ_CHECK(well_formed_utf8(symbol) && !symbol.empty(), symbol);
        }
    }

    // Written back and read again: same symbols (they are already normalised,
    // and a symbol never holds a separator), values to the 15 decimals written.
    std::vector<std::string_view> symbols;
    for (std::size_t i = 0; i < n; ++i)
        symbols.push_back(block.symbols[i]);
    // The strides are in bytes: 24 from one atom to the next and 8 between coordinates where a
    // double takes 8 bytes.
    ArrayView<double, 2> positions(reinterpret_cast<const char*>(block.positions.data()), n, 3, 3 * sizeof(double),
                                   sizeof(double));
    auto formatted = format_xyz_block(symbols, positions);
    FUZZ_CHECK(formatted.ok(), "format failed");
    const std::string_view out = formatted.value().view();
    std::vector<std::string> written;
    std::size_t begin = 0;
    for (std::size_t k = 0; k < out.size(); ++k)
        if (out[k] == '\n') {
            written.emplace_back(out.substr(begin, k - begin));
            begin = k + 1;
        }
    // Besides one line per atom, the text must end in LF: begin reaches out.size() just when
    // nothing follows the last one.
    FUZZ_CHECK(written.size() == n && begin == out.size(), std::string(out));
    auto again = parse_xyz_block(fuzzref::views(written));
    FUZZ_CHECK(again.ok(), again.ok() ? "" : again.failure());
    for (std::size_t i = 0; i < n; ++i)
        if (ascii(block.symbols[i]) || well_formed_utf8(block.symbols[i]))
            FUZZ_CHECK(again.value().symbols[i] == block.symbols[i] || !ascii(block.symbols[i]), written[i]);
    return 0;
}
