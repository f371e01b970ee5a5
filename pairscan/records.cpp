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

void grow_result(NeighborListResult& result, std::size_t records) {
    const std::size_t rows3 = checked_mul(records, 3);
    result.i.grow(records);
    result.j.grow(records);
    result.d.grow(records);
    result.D.grow(rows3);
    result.S.grow(rows3);
}

namespace {
/// Gives back the room of one array beyond its first `used` elements when it
/// is mapped on its own (at least 32 MiB) and 4 MiB or more of it is unused:
/// the system then shrinks the mapping in place. A smaller block lives in
/// the allocator's heap, where its tail, once given back, would be handed out
/// and faulted in anew on every later call, and where the unused tail of a
/// fresh block was never touched.
template <class T>
void trim(Buffer<T>& block, std::size_t used) {
    constexpr std::size_t kMapped = std::size_t{32} << 20, kUnused = std::size_t{4} << 20;
    if (block.size() * sizeof(T) >= kMapped && (block.size() - used) * sizeof(T) >= kUnused)
        block.shrink(used);
}
} // namespace

void trim_result(NeighborListResult& result, std::size_t records) {
    result.count = records;
    trim(result.i, records);
    trim(result.j, records);
    trim(result.d, records);
    trim(result.D, 3 * records);
    trim(result.S, 3 * records);
}

} // namespace velkor::pairscan
