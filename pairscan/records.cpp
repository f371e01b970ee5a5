// Pair records: the result arrays.
#include "pairscan/records.hpp"

#include "pairscan/arithmetic.hpp"

namespace velkor::pairscan {

NeighborListResult allocate_result(std::size_t count) {
    std::size_t rows3 = checked_mul(count, 3);
    NeighborListResult r;
    r.count = count;
    r.i = Buffer<std::int64_t>::uninitialized(count);
    r.j = Buffer<std::int64_t>::uninitialized(count);
    r.d = Buffer<double>::uninitialized(count);
    r.D = Buffer<double>::uninitialized(rows3);
    r.S = Buffer<std::int64_t>::uninitialized(rows3);
    return r;
}

} // namespace velkor::pairscan
