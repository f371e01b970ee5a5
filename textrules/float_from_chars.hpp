// Correctly rounded decimal text to double: std::from_chars where the standard
// library has it for floating types, fast_float's drop-in equivalent where it
// does not (older libc++ and Apple SDKs). CMake decides: it defines
// VELKOR_USE_FAST_FLOAT when a test program calling the floating
// std::from_chars does not build (see textrules/CMakeLists.txt).
#pragma once

#include <charconv>
#include <system_error>

#if defined(VELKOR_USE_FAST_FLOAT)
#include <fast_float/fast_float.h>
#endif

namespace velkor::textrules {

/// std::from_chars(first, last, value) with the general format: reads the
/// longest numeral [-]digits[.digits][(e|E)[+-]digits] (also "inf", "nan"),
/// never a leading "+" or white space. Both implementations round correctly,
/// so the value never depends on which one is built. They differ only for a
/// value out of range: std::from_chars reports result_out_of_range and leaves
/// `value` alone, older fast_float releases store the infinity or zero and
/// report success. The callers give the same result either way.
inline std::from_chars_result float_from_chars(const char* first, const char* last, double& value) noexcept {
#if defined(VELKOR_USE_FAST_FLOAT)
    const auto result = fast_float::from_chars(first, last, value);
    return {result.ptr, result.ec};
#else
    return std::from_chars(first, last, value);
#endif
}

} // namespace velkor::textrules
