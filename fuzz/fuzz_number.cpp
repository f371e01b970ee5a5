// The number grammar as a differential target. Input: one byte of field
// width, one of precision, then a line of text.
//  - parse_float_token accepts exactly the tokens of the grammar, and its
//    value agrees bit for bit with strtod on each of them;
//  - next_float walks the line exactly as next_token + parse_float_token do,
//    and its values (its own reading of short numerals included) agree bit
//    for bit with strtod;
//  - write_fixed agrees with printf's exact "%*.*f" on finite values and
//    writes NaN, inf and -inf right-aligned.
#include <cstdio>
#include <string>

#include "fuzz/reference.hpp"
#include "textrules/fixed_any_precision.hpp"
#include "textrules/textrules.hpp"

using namespace velkor::textrules;

namespace {

std::string fixed_text(double value, unsigned width, unsigned precision) {
    std::string room(fixed_field_room(width, precision), '\0');
    char* end = write_fixed(room.data(), value, width, precision);
    return room.substr(0, static_cast<std::size_t>(end - room.data()));
}

template <unsigned P>
std::string fixed_text(double value, unsigned width) {
    std::string room(fixed_field_room(width, P), '\0');
    char* end = write_fixed<P>(room.data(), value, width);
    return room.substr(0, static_cast<std::size_t>(end - room.data()));
}

std::string printf_fixed(double value, unsigned width, unsigned precision) {
    std::string want;
    if (std::isnan(value) || std::isinf(value)) {
        const char* word = std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf";
        const std::size_t n = std::strlen(word);
        want.assign(n < width ? width - n : 0, ' ');
        want += word;
    } else {
        want.resize(400 + precision);
        int n = std::snprintf(want.data(), want.size(), "%*.*f", static_cast<int>(width), static_cast<int>(precision),
                              value);
        want.resize(static_cast<std::size_t>(n));
    }
    return want;
}

void check_write_fixed(double value, unsigned width, unsigned precision) {
    const std::string got = fixed_text(value, width, precision);
    FUZZ_CHECK(got == printf_fixed(value, width, precision), got);
    // The writers' fixed precisions.
    FUZZ_CHECK(fixed_text<8>(value, width) == printf_fixed(value, width, 8), fixed_text<8>(value, width));
    FUZZ_CHECK(fixed_text<15>(value, width) == printf_fixed(value, width, 15), fixed_text<15>(value, width));
    FUZZ_CHECK(fixed_text<16>(value, width) == printf_fixed(value, width, 16), fixed_text<16>(value, width));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzref::Bytes in(data, size);
    const unsigned width = in.byte() % 48;
    const unsigned precision = in.byte() % 80;  // above 64 takes the long path
    const std::string_view line = in.rest();

    // The whole line as one token (separators included: never a number then).
    if (!line.empty()) {
        double got = 0, want = 0;
        const bool accepted = parse_float_token(line, got);
        const bool grammar = fuzzref::reference_number(line, want);
        FUZZ_CHECK(accepted == grammar, line);
        if (accepted) {
            FUZZ_CHECK(fuzzref::same_bits(got, want), line);
            check_write_fixed(got, width, precision);
        }
    }

    // Token by token: next_float against next_token + parse_float_token.
    std::size_t a = 0, b = 0;
    for (int guard = 0; guard <= static_cast<int>(line.size()) + 1; ++guard) {
        double fused = 0;
        std::string_view fused_token;
        const NextFloat kind = next_float(line, a, fused, fused_token);
        const auto token = next_token(line, b);
        FUZZ_CHECK((kind == NextFloat::none) == !token.has_value(), line);
        FUZZ_CHECK(a == b, line);
        if (!token)
            return 0;
        FUZZ_CHECK(fused_token == *token, *token);
        double separate = 0;
        const bool number = parse_float_token(*token, separate);
        FUZZ_CHECK(number == (kind == NextFloat::number), *token);
        if (number) {
            double want = 0;
            FUZZ_CHECK(fuzzref::reference_number(*token, want), *token);
            FUZZ_CHECK(fuzzref::same_bits(fused, want) && fuzzref::same_bits(separate, want), *token);
        }
        const auto expected = fuzzref::tokens(line.substr(0, b));
        FUZZ_CHECK(!expected.empty() && expected.back() == *token, *token);
    }
    fuzzref::fail("next_token never reached the end of the line", line);
}
