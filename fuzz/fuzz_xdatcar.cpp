// The XDATCAR coordinate block. Input: eight bytes of frame index, then the
// coordinate lines separated by LF. Values and messages must agree with the
// reference rules; a block that reads is written back as one configuration.
#include <string>

#include "coordblocks/vasp.hpp"
#include "fuzz/reference.hpp"

using namespace velkor;
using namespace velkor::coordblocks;

// The expected values and message are worked out first, then the reader's result is held against
// them; only a block that both sides accept reaches the writer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzref::Bytes in(data, size);
    const std::uint64_t index = in.u64();
    const std::string_view rest = in.rest();
    const auto lines = fuzzref::split_lines(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    const auto views = fuzzref::views(lines);

    std::string failure;
    std::vector<double> values;
    for (std::size_t i = 0; i < lines.size() && failure.empty(); ++i) {
        const auto t = fuzzref::tokens(lines[i]);
        for (std::size_t k = 0; k < 3 && failure.empty(); ++k) {
            double v;
            if (k >= t.size())
                failure = "XDATCAR: not enough fields on coordinate line " + std::to_string(i);
            else if (!fuzzref::reference_number(t[k], v))
                failure = "XDATCAR: cannot parse '" + std::string(t[k]) + "' on line " + std::to_string(i) +
                          ": invalid float literal";
            else
                values.push_back(v);
        }
    }

    auto got = parse_xdatcar_coords(views);
    if (!got) {
        FUZZ_CHECK(got.failure() == failure, got.failure() + " | " + failure);
        return 0;
    }
    // Guards the loop below, because `values` is incomplete after a reference failure.
    FUZZ_CHECK(failure.empty(), failure);
    const std::size_t n = lines.size();
    for (std::size_t k = 0; k < 3 * n; ++k)
        FUZZ_CHECK(fuzzref::same_bits(got.value()[k], values[k]), lines[k / 3]);

    ArrayView<double, 2> coords(reinterpret_cast<const char*>(got.value().data()), n, 3, 3 * sizeof(double),
                                sizeof(double));
    const std::string text(format_xdatcar_config(coords, index).view());
    std::string header = std::to_string(index);
    // Right-aligns the index in six columns: 42 gets four spaces, while 1234567 stays whole. The
    // size test also keeps the unsigned 6 - size from wrapping.
    if (header.size() < 6)
        header.insert(0, 6 - header.size(), ' ');
    header = "Direct configuration=" + header + "\n";
    // A text shorter than the header compares unequal too, so past this check `text` is not empty
    // and back() is valid.
    FUZZ_CHECK(text.compare(0, header.size(), header) == 0, text.substr(0, 40));
    std::size_t newlines = 0;
    for (char c : text)
        newlines += c == '\n';
    // One LF for the header and one per coordinate line, so an empty block must give the header
    // line alone.
    FUZZ_CHECK(newlines == n + 1 && text.back() == '\n', text);
    return 0;
}
