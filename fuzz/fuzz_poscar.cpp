// The POSCAR position block. Input: one byte whose lowest bit turns selective
// dynamics on, then the atom lines separated by LF. The reader must agree with
// the reference rules on every value, flag and message; a block it read is
// written back and read again.
#include <cmath>
#include <string>

#include "coordblocks/vasp.hpp"
#include "fuzz/reference.hpp"

using namespace velkor;
using namespace velkor::coordblocks;

namespace {

// What the reference rules make of a block. When `failure` is set, the vectors hold only the
// fields read before the error, so they may be compared only after `failure` is known to be empty.
struct Expected {
    std::string failure;  // empty when the block reads
    std::vector<double> positions;
    std::vector<bool> flags;
};

// Walks the fields in reading order and returns at the first error, so on a line with both a bad
// coordinate and a bad flag the coordinate's message wins. Messages are compared whole: a change
// of wording in the reader must be repeated here. Fields beyond the third, or the sixth with
// selective dynamics, are ignored.
Expected reference_poscar(const std::vector<std::string>& lines, bool selective) {
    Expected e;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto t = fuzzref::tokens(lines[i]);
        for (std::size_t k = 0; k < 3; ++k) {
            if (k >= t.size()) {
                e.failure = "POSCAR: not enough fields on atom line " + std::to_string(i) + " (need 3 coordinates)";
                return e;
            }
            double v;
            if (!fuzzref::reference_number(t[k], v)) {
                e.failure = "POSCAR: cannot parse coordinate '" + std::string(t[k]) + "' on atom line " +
                            std::to_string(i) + ": invalid float literal";
                return e;
            }
            e.positions.push_back(v);
        }
        if (!selective)
            continue;
        // A missing flag is no error and counts as false, which keeps three flags per line: "0 0 0
        // F" gives true, false, false.
        for (std::size_t k = 3; k < 6; ++k) {
            if (k >= t.size()) {
                e.flags.push_back(false);
                continue;
            }
            if (t[k] != "T" && t[k] != "F") {
                e.failure = "POSCAR: expected selective dynamics flag 'T' or 'F', got '" + std::string(t[k]) +
                            "' on atom line " + std::to_string(i);
                return e;
            }
            // True stands for "F", so "T F T" is stored as false, true, false.
            e.flags.push_back(t[k] == "F");
        }
    }
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool selective = data[0] & 1;
    const auto lines = fuzzref::split_lines(data + 1, size - 1);
    const auto views = fuzzref::views(lines);
    const Expected want = reference_poscar(lines, selective);

    auto got = parse_poscar_positions(views, selective);
    if (!got) {
        FUZZ_CHECK(got.failure() == want.failure, got.failure() + " | " + want.failure);
        return 0;
    }
    // Must come before the value loops: after a reference failure `want.positions` can be shorter
    // than 3 * n.
    FUZZ_CHECK(want.failure.empty(), want.failure);
    PoscarPositions& block = got.value();
    const std::size_t n = lines.size();
    FUZZ_CHECK(block.rows == n && block.flags.has_value() == selective, "shape");
    for (std::size_t k = 0; k < 3 * n; ++k)
        FUZZ_CHECK(fuzzref::same_bits(block.positions[k], want.positions[k]), lines[k / 3]);
    if (selective)
        for (std::size_t k = 0; k < 3 * n; ++k)
            FUZZ_CHECK((*block.flags)[k] == want.flags[k], lines[k / 3]);

    // Written back and read again: the flags exactly, the values to the 16
    // decimals written.
    ArrayView<double, 2> coord(reinterpret_cast<const char*>(block.positions.data()), n, 3, 3 * sizeof(double),
                               sizeof(double));
    std::optional<ArrayView<bool, 2>> flags;
    if (selective)
        flags.emplace(reinterpret_cast<const char*>(block.flags->data()), n, 3, 3 * sizeof(bool), sizeof(bool));
    auto text = format_poscar_positions(coord, flags);
    FUZZ_CHECK(text.ok(), "format failed");
    std::vector<std::string> written;
    const std::string_view out = text.value().view();
    // The loop below collects a line only when it meets its LF, so an unterminated last line would
    // be dropped unnoticed without this check.
    FUZZ_CHECK(out.empty() || out.back() == '\n', std::string(out));
    std::size_t begin = 0;
    for (std::size_t k = 0; k < out.size(); ++k)
        if (out[k] == '\n') {
            // A minimum length without the LF, so longer lines pass; the three flags account for
            // the 12 extra characters.
            FUZZ_CHECK(k - begin >= (selective ? 72u : 60u), std::string(out.substr(begin, k - begin)));
            written.emplace_back(out.substr(begin, k - begin));
            begin = k + 1;
        }
    FUZZ_CHECK(written.size() == n, std::string(out));
    auto again = parse_poscar_positions(fuzzref::views(written), selective);
    FUZZ_CHECK(again.ok(), again.ok() ? "" : again.failure());
    for (std::size_t k = 0; k < 3 * n; ++k) {
        const double x = block.positions[k], y = again.value().positions[k];
        // Non-finite values need their own branch, since inf - inf is NaN and fails any `<=`. A
        // NaN may return with other bits, an infinity may not. For finite values the bound is half
        // a unit of the 16th decimal plus a relative term for rounding: x = 0.25 allows about
        // 1.08e-16.
        if (std::isnan(x) || std::isinf(x))
            FUZZ_CHECK(fuzzref::same_bits(x, y) || (std::isnan(x) && std::isnan(y)), written[k / 3]);
        else
            FUZZ_CHECK(std::fabs(x - y) <= 5.000001e-17 + std::fabs(x) * 2.3e-16, written[k / 3]);
        if (selective)
            FUZZ_CHECK((*again.value().flags)[k] == (*block.flags)[k], written[k / 3]);
    }
    return 0;
}
