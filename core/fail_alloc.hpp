// Control of the allocation-failure test build (see core/fail_alloc.cpp).
#pragma once

#include <cstdint>

namespace velkor::detail {

/// Makes the next `skip` allocations of this module succeed and the `count`
/// after them fail (0 and 0: none fails); returns how many allocations were
/// counted since the previous call.
std::uint64_t arm_allocation_failures(std::uint64_t skip, std::uint64_t count) noexcept;

} // namespace velkor::detail
