// The fixed-point field of any precision, for the checks and benchmarks that
// compare the writers' fields with it: its 19 exact writers (one per
// precision of the exact path) and their table stay out of the modules, whose
// writers use write_fixed<P> alone.
#include "textrules/fixed_any_precision.hpp"
#include "textrules/fixed_exact.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace velkor::textrules {

namespace {

#if defined(__SIZEOF_INT128__)
using ExactWriter = char* (*)(char*, double, unsigned) noexcept;

template <std::size_t... K>
constexpr std::array<ExactWriter, sizeof...(K)> make_exact_writers(std::index_sequence<K...>) noexcept {
    return {&detail::write_fixed_exact<static_cast<unsigned>(K + 1)>...};
}

/// write_fixed_exact<P> at index P - 1.
constexpr auto kExactWriters = make_exact_writers(std::make_index_sequence<detail::kExactPrecisionLimit>{});
#endif

} // namespace

char* write_fixed(char* dst, double value, unsigned width, unsigned precision) {
#if defined(__SIZEOF_INT128__)
    if (precision - 1 < detail::kExactPrecisionLimit) [[likely]] {
        char* end = kExactWriters[precision - 1](dst, value, width);
        if (end != nullptr) [[likely]]
            return end;
    }
#endif
    return detail::write_fixed_general(dst, value, width, precision);
}

} // namespace velkor::textrules
