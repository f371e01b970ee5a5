// Pair records: where the fill pass writes them, and the filter interface
// through which the element-pair and radii variants keep their survivors.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "pairscan/cell_list.hpp"

namespace velkor::pairscan {

/// Bytes of one record in the five result arrays.
constexpr std::size_t kRecordBytes = 72;

/// A result with room for exactly `count` records.
NeighborListResult allocate_result(std::size_t count);

class RecordFilter;
struct Output;

/// Grows the five arrays of `result` to room for `records` records (at least
/// as many as they have), keeping what they hold.
void grow_result(NeighborListResult& result, std::size_t records);

/// Sets the result's count to `records` and gives back the room beyond them
/// in the arrays that the system can shrink in place.
void trim_result(NeighborListResult& result, std::size_t records);

/// Where the fill pass writes, and the filter (if any) that the records of
/// each centre atom go through once written.
struct Output {
    std::int64_t* i;
    std::int64_t* j;
    double* d;
    double* D;
    std::int64_t* S;
    RecordFilter* filter = nullptr;
};

/// Keeps the records that pass a test, in order. The fill pass packs the
/// survivors of each centre atom as soon as they are written (`compact`), or
/// writes the atom's records from `next` on and calls `apply`, which packs
/// them there and advances `next` past them (the image path).
class RecordFilter {
public:
    std::size_t next = 0; ///< where the records of the next centre atom go

    void apply(const Output& out, std::size_t end) { next = keep(out, next, end); }
    /// Compacts the records [begin, end) to their survivors from `begin` on;
    /// returns the survivors' end.
    std::size_t compact(const Output& out, std::size_t begin, std::size_t end) { return keep(out, begin, end); }

protected:
    ~RecordFilter() = default;
    /// Compacts the records [begin, end) to the survivors; returns their end.
    virtual std::size_t keep(const Output& out, std::size_t begin, std::size_t end) = 0;

    /// Moves record `from` to position `to` (to <= from).
    static void move_record(const Output& out, std::size_t from, std::size_t to) noexcept {
        out.i[to] = out.i[from];
        out.j[to] = out.j[from];
        out.d[to] = out.d[from];
        for (std::size_t k = 0; k < 3; ++k) {
            out.D[3 * to + k] = out.D[3 * from + k];
            out.S[3 * to + k] = out.S[3 * from + k];
        }
    }
};

/// One accepted record, written as record m: centre i, neighbour j,
/// distance d, vector (dx, dy, dz) and shift S.
inline void write_record(const Output& out, std::size_t m, std::int64_t i, std::int64_t j, double d, double dx,
                         double dy, double dz, const std::int64_t (&S)[3]) noexcept {
    std::int64_t* const oi = out.i;
    std::int64_t* const oj = out.j;
    double* const od = out.d;
    double* const oD = out.D + 3 * m;
    std::int64_t* const oS = out.S + 3 * m;
    oi[m] = i;
    oj[m] = j;
    od[m] = d;
    oD[0] = dx;
    oD[1] = dy;
    oD[2] = dz;
    oS[0] = S[0];
    oS[1] = S[1];
    oS[2] = S[2];
}

} // namespace velkor::pairscan
