// The count and fill passes over the home bins, compiled per target with the
// kernels they call (included once per target by dispatch.cpp).
//
// Record order. The result is ordered by centre atom i, then by neighbour-bin
// offset (oz, oy, ox), then by j. Every atom has exactly one home bin, so all
// records of one i come from the visit of that bin; inside it they are produced
// offset by offset and, for one offset, with j ascending (bin runs keep the
// atoms in index order). Collecting the records of each i in production order
// therefore gives the final order directly: the count pass sizes each atom's
// block of the result, the fill pass writes each atom's records into its block
// in production order, and no sort of the records is needed. This holds as
// well when one neighbour bin recurs under several offsets (reach at least the
// bin count on a periodic axis): the recurrences are distinct offsets, visited
// in order. On a non-periodic axis, offsets that leave the bin range are never
// visited: they would carry a non-zero wrap there, which no candidate can
// match.
//
// Neighbour runs: for one (oz, oy), consecutive x offsets whose bins are
// adjacent with one wrap are a single run of slots, scanned by the kernels.

// Per-target include guard, in Highway's manner.
#if defined(VELKOR_PAIRSCAN_PASSES_INL_HPP_) == defined(HWY_TARGET_TOGGLE)
#ifdef VELKOR_PAIRSCAN_PASSES_INL_HPP_
#undef VELKOR_PAIRSCAN_PASSES_INL_HPP_
#else
#define VELKOR_PAIRSCAN_PASSES_INL_HPP_
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "pairscan/arithmetic.hpp"
#include "pairscan/kernels-inl.hpp"
#include "pairscan/search.hpp"

HWY_BEFORE_NAMESPACE();
namespace velkor::pairscan::HWY_NAMESPACE {

/// Candidates whose cell shifts may differ, too large for exact double
/// arithmetic: the translation S = e - c_j is formed per candidate in
/// integers. Counts (Fill false) or writes (Fill true) the accepted ones.
template <bool Fill>
std::size_t scan_general(const Bins& bins, std::size_t b, std::size_t e, std::int64_t i, double xi, double yi,
                         double zi, const std::int64_t (&ei)[3], const double (&a)[3][3], double cc, Output out,
                         std::size_t m) noexcept {
    for (std::size_t k = b; k < e; ++k) {
        const std::int64_t S[3] = {wrap_sub(ei[0], bins.cx[k]), wrap_sub(ei[1], bins.cy[k]),
                                   wrap_sub(ei[2], bins.cz[k])};
        const Shift sh = image_shift(S[0], S[1], S[2], a);
        double dx = (bins.x[k] - xi) + sh.v[0];
        double dy = (bins.y[k] - yi) + sh.v[1];
        double dz = (bins.z[k] - zi) + sh.v[2];
        double d2 = (dx * dx + dy * dy) + dz * dz;
        if (d2 < cc) {
            if constexpr (Fill)
                write_record(out, m, i, bins.atom[k], std::sqrt(d2), dx, dy, dz, S);
            ++m;
        }
    }
    return m;
}

/// The offsets of one axis around home coordinate h, in ascending order: the
/// first neighbour coordinate r and bin wrap q, and how many offsets follow.
/// On a non-periodic axis only offsets that stay inside the bin range are
/// kept: any other would give a non-zero wrap there, which never matches the
/// zero cell shift of an atom on that axis.
struct AxisRun {
    std::uint64_t r;
    std::int64_t q;
    std::uint64_t count;
};
inline AxisRun axis_run(std::uint64_t h, std::uint64_t n, std::uint64_t ns, bool periodic) noexcept {
    if (h >= ns && ns < n - h)
        return {h - ns, 0, 2 * ns + 1}; // no wrap: the common interior case
    if (periodic) {
        // h - ns >= -2^63 + 1 since ns < 2^63 on periodic axes.
        auto t = static_cast<std::int64_t>(h) - static_cast<std::int64_t>(ns);
        FloorDiv w = floor_div(t, n);
        return {w.r, w.q, 2 * ns + 1};
    }
    std::uint64_t lo = h >= ns ? h - ns : 0;
    std::uint64_t hi = (n - 1 - h) >= ns ? h + ns : n - 1;
    return {lo, 0, hi - lo + 1};
}

/// One neighbour run of a home bin: the slots [b, e) of consecutive neighbour
/// bins along x that share the bin wrap q.
struct NeighborRun {
    std::size_t b, e;
    std::int64_t q[3];
    Shift sh;      ///< image shift of S = q, the translation when all cell shifts are zero
    bool has_self; ///< holds the zero offset: the home bin itself at q = 0
};

/// Neighbour runs gathered before the atoms of a home bin scan them; a bin
/// with more runs (very large reach) is scanned in several chunks, which keeps
/// each atom's records in offset order since its cursor carries over.
constexpr std::size_t kRunChunk = 128;

/// Where the scan of one atom goes: the count pass tallies its accepted
/// candidates, the fill pass writes them from its next record on.
template <bool Fill>
using Cursor = std::conditional_t<Fill, std::size_t, Tally>;

/// The candidates of one atom in one neighbour run, the self candidate
/// (i, i, S = 0) left out unless `self_interaction`: counted into m (Fill
/// false) or written from record m on, m then the next record (Fill true).
template <bool Fill>
HWY_INLINE void scan_run(const Search& search, std::size_t s, const NeighborRun& nrun, Cursor<Fill>& m) {
    const Bins& bins = *search.bins;
    const double (&a)[3][3] = search.cell->a;
    const double cc = search.cc;
    const Output& out = search.out;
    const std::int64_t i = bins.atom[s];
    const double xi = bins.x[s], yi = bins.y[s], zi = bins.z[s];
    // The self candidate is slot s itself in the run at the zero offset.
    const bool split = nrun.has_self && !search.self_interaction;
    auto scan_ranges = [&](auto&& scan) {
        if (split) {
            scan(nrun.b, s);
            scan(s + 1, nrun.e);
        } else {
            scan(nrun.b, nrun.e);
        }
    };
    if (bins.cx == nullptr) {
        // Every cell shift is zero, so S = q for all candidates.
        scan_ranges([&](std::size_t b, std::size_t e) {
            const Run run{b, e, xi, yi, zi, nrun.sh, cc};
            if constexpr (Fill)
                m = fill_run(bins, run, i, nrun.q, out, m);
            else
                count_run(bins, run, m);
        });
        return;
    }
    const std::int64_t ei[3] = {wrap_add(bins.cx[s], nrun.q[0]), wrap_add(bins.cy[s], nrun.q[1]),
                                wrap_add(bins.cz[s], nrun.q[2])};
    if (bins.cxd == nullptr) {
        scan_ranges([&](std::size_t b, std::size_t e) {
            if constexpr (Fill)
                m = scan_general<true>(bins, b, e, i, xi, yi, zi, ei, a, cc, out, m);
            else
                m.scalar = scan_general<false>(bins, b, e, i, xi, yi, zi, ei, a, cc, out, m.scalar);
        });
        return;
    }
    const double ed[3] = {static_cast<double>(ei[0]), static_cast<double>(ei[1]), static_cast<double>(ei[2])};
    scan_ranges([&](std::size_t b, std::size_t e) {
        const Run run{b, e, xi, yi, zi, nrun.sh, cc};
        if constexpr (Fill)
            m = fill_shifted_run(bins, run, i, ei, ed, a, out, m);
        else
            count_shifted_run(bins, run, ed, a, m);
    });
}

/// Scans the atoms of home slots [hb, he) against runs[0, nr), each atom in
/// turn, so that its records are written as one sequential stream.
template <bool Fill>
void scan_home(Search& search, std::size_t hb, std::size_t he, const NeighborRun* runs, std::size_t nr) {
    std::size_t* const per_slot = search.per_slot;
    const Output& out = search.out;
    for (std::size_t s = hb; s < he; ++s) {
        if constexpr (Fill) {
            std::size_t m = per_slot[s];
            for (std::size_t k = 0; k < nr; ++k)
                scan_run<true>(search, s, runs[k], m);
            // The atom's new records are still in cache: keep the survivors,
            // packed behind its earlier ones.
            if (out.filter != nullptr)
                m = out.filter->compact(out, per_slot[s], m);
            per_slot[s] = m;
        } else {
            Tally n;
            for (std::size_t k = 0; k < nr; ++k)
                scan_run<false>(search, s, runs[k], n);
            per_slot[s] += n.sum();
        }
    }
}

/// The image shift of wrap q: from the grid's table when it has one.
HWY_INLINE Shift wrap_shift(const Grid& grid, std::int64_t qx, std::int64_t qy, std::int64_t qz,
                            const double (&a)[3][3]) {
    if (grid.shift_table == nullptr)
        return image_shift(qx, qy, qz, a);
    return grid.shift_table[(static_cast<std::uint64_t>(qz - grid.q_low[2]) * grid.q_span[1] +
                             static_cast<std::uint64_t>(qy - grid.q_low[1])) *
                                grid.q_span[0] +
                            static_cast<std::uint64_t>(qx - grid.q_low[0])];
}

/// Gathers the neighbour runs of home bin (bx, by, bz) in (oz, oy, ox) order
/// and hands them to `scan(runs, count)` in chunks of at most kRunChunk.
///
/// For one (oz, oy), consecutive x offsets whose neighbour bins are adjacent
/// with the same wrap form one contiguous run of slots: bins are laid out
/// x-fastest and every bin holds its atoms in index order, so scanning the run
/// in slot order visits the candidates in (ox, j) order.
template <class Scan>
void gather_runs(const Search& search, std::uint64_t bx, std::uint64_t by, std::uint64_t bz, NeighborRun* runs,
                 Scan&& scan) {
    const Grid& grid = *search.grid;
    const Bins& bins = *search.bins;
    const std::uint64_t nx = grid.nbins[0], ny = grid.nbins[1], nz = grid.nbins[2];
    std::size_t nr = 0;
    const AxisRun z0 = axis_run(bz, nz, grid.reach[2], grid.periodic[2]);
    const AxisRun y0 = axis_run(by, ny, grid.reach[1], grid.periodic[1]);
    const AxisRun x0 = axis_run(bx, nx, grid.reach[0], grid.periodic[0]);
    std::uint64_t rz = z0.r;
    std::int64_t qz = z0.q;
    for (std::uint64_t cz = 0; cz < z0.count; ++cz) {
        std::uint64_t ry = y0.r;
        std::int64_t qy = y0.q;
        for (std::uint64_t cy = 0; cy < y0.count; ++cy) {
            const std::uint64_t gyz = nx * (ry + ny * rz);
            const bool home_row = ry == by && rz == bz && qy == 0 && qz == 0;
            std::uint64_t rx = x0.r;
            std::int64_t qx = x0.q;
            for (std::uint64_t left = x0.count; left > 0;) {
                const std::uint64_t len = std::min(left, nx - rx);
                const std::size_t rb = bins.start[gyz + rx], re = bins.start[gyz + rx + len];
                if (rb != re) {
                    const bool has_self = home_row && qx == 0 && rx <= bx && bx < rx + len;
                    runs[nr++] = {rb, re, {qx, qy, qz}, wrap_shift(grid, qx, qy, qz, search.cell->a), has_self};
                    if (nr == kRunChunk) {
                        scan(runs, nr);
                        nr = 0;
                    }
                }
                left -= len;
                rx += len;
                if (rx == nx) {
                    rx = 0;
                    qx = wrap_add(qx, 1);
                }
            }
            if (++ry == ny) {
                ry = 0;
                qy = wrap_add(qy, 1);
            }
        }
        if (++rz == nz) {
            rz = 0;
            qz = wrap_add(qz, 1);
        }
    }
    if (nr > 0)
        scan(runs, nr);
}

/// Visits the non-empty home bins in bin order: `visit(bx, by, bz, hb, he)`
/// with the slots [hb, he) of the bin.
template <class Visit>
void for_each_home_bin(const Search& search, Visit&& visit) {
    const Grid& grid = *search.grid;
    const Bins& bins = *search.bins;
    std::uint64_t h = 0;
    for (std::uint64_t bz = 0; bz < grid.nbins[2]; ++bz)
        for (std::uint64_t by = 0; by < grid.nbins[1]; ++by)
            for (std::uint64_t bx = 0; bx < grid.nbins[0]; ++bx, ++h) {
                const std::size_t hb = bins.start[h], he = bins.start[h + 1];
                if (hb != he)
                    visit(bx, by, bz, hb, he);
            }
}

/// Count pass: adds to per_slot[slot] the number of records of each atom.
/// Home bins are visited in bin order, the runs of a bin gathered once for all
/// its atoms.
inline void count_by_bin(Search& search) {
    NeighborRun runs[kRunChunk];
    for_each_home_bin(
        search, [&](std::uint64_t bx, std::uint64_t by, std::uint64_t bz, std::size_t hb, std::size_t he) {
            gather_runs(search, bx, by, bz, runs,
                        [&](const NeighborRun* r, std::size_t nr) { scan_home<false>(search, hb, he, r, nr); });
        });
}

/// Moves the survivors of each atom, [begin[s], cursor[s]) of its slot s,
/// behind those of the atoms before it (never ahead of where they are).
inline std::size_t pack_blocks(const Search& search, const std::size_t* begin) {
    const Output& out = search.out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < search.natoms; ++i) {
        const std::size_t s = search.slot_of[i];
        const std::size_t b = begin[s], n = search.per_slot[s] - b;
        if (b != next && n > 0) {
            std::memmove(out.i + next, out.i + b, n * sizeof(std::int64_t));
            std::memmove(out.j + next, out.j + b, n * sizeof(std::int64_t));
            std::memmove(out.d + next, out.d + b, n * sizeof(double));
            std::memmove(out.D + 3 * next, out.D + 3 * b, 3 * n * sizeof(double));
            std::memmove(out.S + 3 * next, out.S + 3 * b, 3 * n * sizeof(std::int64_t));
        }
        next += n;
    }
    return next;
}

/// Fill pass bin by bin: home bins in bin order, as the count pass, the runs
/// of a bin gathered once for all its atoms, whose neighbours then stay in
/// cache; each atom's records go to its own block of the result. With a
/// filter, blocks start where the unfiltered counts put them; the survivors
/// are moved together afterwards, in atom order.
inline void fill_by_bin(Search& search) {
    NeighborRun runs[kRunChunk];
    std::vector<std::size_t> begin; // filtered: where each slot's block starts
    if (search.out.filter != nullptr)
        begin.assign(search.per_slot, search.per_slot + search.natoms);
    for_each_home_bin(
        search, [&](std::uint64_t bx, std::uint64_t by, std::uint64_t bz, std::size_t hb, std::size_t he) {
            gather_runs(search, bx, by, bz, runs,
                        [&](const NeighborRun* r, std::size_t nr) { scan_home<true>(search, hb, he, r, nr); });
        });
    if (search.out.filter != nullptr)
        search.out.filter->next = pack_blocks(search, begin.data());
}

/// Fill pass atom by atom, for filtered results too large to be written whole
/// and packed afterwards: atoms in index order, so the five result arrays are
/// written front to back and, since a block starts right after the survivors
/// of the atoms before it, packed as they are written (the pages beyond the
/// survivors are never touched); consecutive atoms of one home bin reuse its
/// gathered runs.
inline void fill_by_atom(Search& search) {
    NeighborRun runs[kRunChunk];
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max(); // never a bin index
    std::uint64_t cached = kNone;
    std::size_t cached_runs = 0;
    RecordFilter* const filter = search.out.filter;
    const std::uint64_t* const home = search.bins->home;
    for (std::size_t i = 0; i < search.natoms; ++i) {
        const std::size_t s = search.slot_of[i];
        const std::uint64_t h = search.linear[i];
        if (filter != nullptr)
            search.per_slot[s] = filter->next;
        if (h == cached) {
            scan_home<true>(search, s, s + 1, runs, cached_runs);
        } else {
            std::size_t chunks = 0;
            gather_runs(search, home[3 * i], home[3 * i + 1], home[3 * i + 2], runs,
                        [&](const NeighborRun* r, std::size_t nr) {
                            ++chunks;
                            cached_runs = nr;
                            scan_home<true>(search, s, s + 1, r, nr);
                        });
            cached = chunks == 1 ? h : kNone;
        }
        if (filter != nullptr)
            filter->next = search.per_slot[s]; // scan_home packed them already
    }
}

} // namespace velkor::pairscan::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif // per-target include guard
