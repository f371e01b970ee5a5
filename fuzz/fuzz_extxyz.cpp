// Extended-XYZ atom lines under a random column layout. Input: a byte whose
// low four bits give the layout length, one byte per code (mapped mostly onto
// f, i, b, s, with the raw byte now and then so that codes without a column
// type and capitals occur), a byte of symbol width, then the atom lines
// separated by LF.
//  - the reader agrees with the reference rules on every value and on the
//    kind, row and token of every failure;
//  - the writer, fed the columns just read (and the first string column as
//    the symbols), writes one line per atom that reads back, under the same
//    layout whatever the order of its codes, to the same integers, booleans
//    and symbols and to the reals rounded to eight decimals, or stops with an
//    internal fault exactly when the symbol width is above 65535.
#include <charconv>
#include <cmath>
#include <string>

#include "framelines/reader.hpp"
#include "framelines/writer.hpp"
#include "fuzz/reference.hpp"
#include "textrules/unicode.hpp"

using namespace velkor;
using namespace velkor::framelines;

namespace {

std::string row_text(std::size_t row) { return "row " + std::to_string(row) + ": "; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzref::Bytes in(data, size);
    const std::size_t count = in.byte() % 16;
    std::vector<std::uint8_t> layout;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t b = in.byte();
        static const std::uint8_t common[] = {'f', 'i', 'b', 's', 'f', 's', 'x'};
        layout.push_back(b % 8 < 7 ? common[b % 8] : b);
    }
    const std::uint8_t width_byte = in.byte();
    const std::uint64_t sym_width = width_byte < 250 ? width_byte % 12 : 65535 + (width_byte - 249);
    const std::string_view rest = in.rest();
    const auto lines = fuzzref::split_lines(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    const auto views = fuzzref::views(lines);

    // The reference reading.
    std::string failure_prefix, failure_suffix;
    std::vector<double> floats;
    std::vector<std::int64_t> ints;
    std::vector<std::uint8_t> bools;
    std::vector<std::vector<std::string>> strs;
    std::size_t n_s = 0;
    for (std::uint8_t c : layout)
        n_s += c == 's';
    strs.resize(n_s);
    static const char* const reasons[] = {"", "invalid digit found in string", "number too large to fit in target type",
                                          "number too small to fit in target type"};
    for (std::size_t r = 0; r < lines.size() && failure_prefix.empty() && !layout.empty(); ++r) {
        const auto t = fuzzref::tokens(lines[r]);
        std::size_t s = 0;
        for (std::size_t k = 0; k < layout.size() && failure_prefix.empty(); ++k) {
            if (k >= t.size()) {
                failure_prefix = row_text(r) + "expected " + std::to_string(layout.size()) + " tokens, ran out";
                break;
            }
            switch (layout[k]) {
            case 'f': {
                double v;
                if (fuzzref::reference_number(t[k], v))
                    floats.push_back(v);
                else
                    failure_prefix = row_text(r) + "cannot parse \"", failure_suffix = "\" as float: invalid float literal";
                break;
            }
            case 'i': {
                std::int64_t v;
                if (int e = fuzzref::reference_int(t[k], v); e == 0)
                    ints.push_back(v);
                else
                    failure_prefix = row_text(r) + "cannot parse \"", failure_suffix = std::string("\" as int: ") + reasons[e];
                break;
            }
            case 'b': {
                const std::string_view w = t[k];
                if (w == "T" || w == "True" || w == "TRUE" || w == "true")
                    bools.push_back(1);
                else if (w == "F" || w == "False" || w == "FALSE" || w == "false")
                    bools.push_back(0);
                else
                    failure_prefix = row_text(r) + "cannot parse \"", failure_suffix = "\" as bool";
                break;
            }
            case 's':
                strs[s++].emplace_back(t[k]);
                break;
            default:
                break;
            }
        }
    }

    auto got = parse_atom_lines(views, layout);
    if (!got) {
        const std::string& message = got.failure();
        FUZZ_CHECK(!failure_prefix.empty(), message);
        if (failure_suffix.empty()) {
            FUZZ_CHECK(message == failure_prefix, message + " | " + failure_prefix);
        } else {
            // The quoted token itself is quote_token's business; around it the
            // message is fixed.
            FUZZ_CHECK(message.size() >= failure_prefix.size() + failure_suffix.size() &&
                           message.compare(0, failure_prefix.size(), failure_prefix) == 0 &&
                           message.compare(message.size() - failure_suffix.size(), failure_suffix.size(),
                                           failure_suffix) == 0,
                       message + " | " + failure_prefix + "..." + failure_suffix);
        }
        return 0;
    }
    FUZZ_CHECK(failure_prefix.empty(), failure_prefix);
    const ParsedColumns& columns = got.value();
    const std::size_t natoms = lines.size();
    if (layout.empty()) {
        FUZZ_CHECK(columns.n_f == 0 && columns.n_i == 0 && columns.n_b == 0 && columns.strs.empty(), "empty layout");
        return 0;
    }
    FUZZ_CHECK(columns.n_f * natoms == floats.size() && columns.n_i * natoms == ints.size() &&
                   columns.n_b * natoms == bools.size() && columns.strs.size() == n_s,
               "column counts");
    for (std::size_t k = 0; k < floats.size(); ++k)
        FUZZ_CHECK(fuzzref::same_bits(columns.floats[k], floats[k]), "float value");
    for (std::size_t k = 0; k < ints.size(); ++k)
        FUZZ_CHECK(columns.ints[k] == ints[k], "int value");
    for (std::size_t k = 0; k < bools.size(); ++k)
        FUZZ_CHECK(columns.bools[k] == bools[k], "bool value");
    for (std::size_t s = 0; s < n_s; ++s) {
        FUZZ_CHECK(columns.strs[s].size() == natoms, "string column length");
        for (std::size_t r = 0; r < natoms; ++r)
            FUZZ_CHECK(columns.strs[s][r] == strs[s][r], strs[s][r]);
    }

    // The writer, fed what was read. Symbols: the first string column decoded
    // to code points (zero-padded rows), or none.
    std::size_t sym_cols = 1;
    std::vector<std::vector<char32_t>> decoded(natoms);
    if (n_s > 0)
        for (std::size_t r = 0; r < natoms; ++r) {
            const std::string_view text = columns.strs[0][r];
            for (std::size_t pos = 0; pos < text.size();)
                decoded[r].push_back(unicode::decode_utf8(text, pos));
            sym_cols = std::max(sym_cols, decoded[r].size());
        }
    std::vector<std::uint32_t> symbols(natoms * sym_cols, 0);
    for (std::size_t r = 0; r < natoms; ++r)
        for (std::size_t c = 0; c < decoded[r].size(); ++c)
            symbols[r * sym_cols + c] = decoded[r][c];
    AtomBlock block;
    block.sym_codepoints = ArrayView<std::uint32_t, 2>(reinterpret_cast<const char*>(symbols.data()), natoms, sym_cols,
                                                       static_cast<std::ptrdiff_t>(sym_cols * 4), 4);
    block.sym_width = sym_width;
    block.float_mat = ArrayView<double, 2>(reinterpret_cast<const char*>(columns.floats.data()), natoms, columns.n_f,
                                           static_cast<std::ptrdiff_t>(columns.n_f * 8), 8);
    block.int_mat = ArrayView<std::int64_t, 2>(reinterpret_cast<const char*>(columns.ints.data()), natoms, columns.n_i,
                                               static_cast<std::ptrdiff_t>(columns.n_i * 8), 8);
    block.bool_mat = ArrayView<std::uint8_t, 2>(reinterpret_cast<const char*>(columns.bools.data()), natoms,
                                                columns.n_b, static_cast<std::ptrdiff_t>(columns.n_b), 1);
    block.col_types = layout;
    std::string text;
    try {
        text = write_atom_lines(block).view();
    } catch (const InternalFault&) {
        FUZZ_CHECK(sym_width > kMaxSymbolWidth && n_s > 0 && natoms > 0, "unexpected internal fault");
        return 0;
    }
    FUZZ_CHECK(!(sym_width > kMaxSymbolWidth && n_s > 0 && natoms > 0), "missing internal fault");
    std::vector<std::string> written;
    std::size_t begin = 0;
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n') {
            written.emplace_back(text.substr(begin, k - begin));
            begin = k + 1;
        }
    FUZZ_CHECK(written.size() == natoms && begin == text.size(), text);

    // Read back under the typed codes only (the others write nothing). The
    // written symbol is the first string column's text up to its first code
    // point zero, without surrogates and values above U+10FFFF; an empty one
    // writes no token and would shift the rest, so such a block is not read.
    std::vector<std::string> written_symbols(natoms);
    for (std::size_t r = 0; r < natoms && n_s > 0; ++r) {
        for (char32_t c : decoded[r]) {
            if (c == 0)
                break;
            if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF))
                unicode::append_utf8(written_symbols[r], c);
        }
        if (written_symbols[r].empty())
            return 0;
    }
    // Every layout reads back: a symbol after other fields has its own space.
    std::vector<std::uint8_t> typed;
    for (std::uint8_t c : layout)
        if (c == 'f' || c == 'i' || c == 'b' || c == 's')
            typed.push_back(c);
    auto back = parse_atom_lines(fuzzref::views(written), typed);
    FUZZ_CHECK(back.ok(), back.ok() ? text : back.failure() + " | " + text);
    const ParsedColumns& again = back.value();
    for (std::size_t k = 0; k < floats.size(); ++k) {
        // The real field holds the value to eight decimals ("NaN", "inf" and
        // "-inf" aside): what the reference reads from that text.
        char digits[400];
        std::string_view field;
        if (std::isnan(floats[k]))
            field = "NaN";
        else if (std::isinf(floats[k]))
            field = floats[k] < 0 ? "-inf" : "inf";
        else
            field = std::string_view(
                digits, static_cast<std::size_t>(
                            std::to_chars(digits, digits + sizeof digits, floats[k], std::chars_format::fixed, 8).ptr -
                            digits));
        double expected;
        FUZZ_CHECK(fuzzref::reference_number(field, expected), field);
        FUZZ_CHECK(fuzzref::same_bits(again.floats[k], expected), field);
    }
    for (std::size_t k = 0; k < ints.size(); ++k)
        FUZZ_CHECK(again.ints[k] == ints[k], "int round trip");
    for (std::size_t k = 0; k < bools.size(); ++k)
        FUZZ_CHECK(again.bools[k] == bools[k], "bool round trip");
    for (std::size_t s = 0; s < n_s; ++s)
        for (std::size_t r = 0; r < natoms; ++r)
            FUZZ_CHECK(again.strs[s][r] == written_symbols[r], written_symbols[r]);
    return 0;
}
