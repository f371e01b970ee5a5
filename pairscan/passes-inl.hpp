// The pass over the bins, compiled per target with the kernels it calls
// (included once per target by dispatch.cpp).
//
// Record order. The result is ordered by centre atom i, then by neighbour-bin
// offset (oz, oy, ox), then by j. Every atom has exactly one home bin, so all
// records of one i come from the scan of that bin's neighbourhood; it yields
// them offset by offset and, for one offset, with j ascending (bin runs keep
// the atoms in index order). Scanning the atoms in index order and appending
// each one's records therefore gives the final order directly, with no sort
// of the records. This holds as well when one neighbour bin recurs under
// several offsets (reach at least the bin count on a periodic axis): the
// recurrences are distinct offsets, visited in order. On a non-periodic axis,
// offsets that leave the bin range are never visited: they would carry a
// non-zero wrap there, which no candidate can match.
//
// Neighbour runs: for one (oz, oy), consecutive x offsets whose bins are
// adjacent with one wrap are a single run of slots, scanned by the kernels.
//
// Extended grids. Where the search selects in single precision, binning lays
// the runs out over the grid extended by its halo (Binning::place_extended):
// the bins across a periodic face reappear beside it as images, so that every
// home bin is an inner bin whose rows are whole runs of consecutive slots, and
// every atom takes the lean path. A row's slots stay in (ox, j) order, the
// images of a bin in the order of the bin's own slots, so the records come out
// as from the bins across the cell. Rows reaching into the halo select entries
// that carry the wrap of each image; the others are selected and written as
// in the grid itself.

// Per-target include guard, in Highway's manner.
#if defined(VELKOR_PAIRSCAN_PASSES_INL_HPP_) == defined(HWY_TARGET_TOGGLE)
#ifdef VELKOR_PAIRSCAN_PASSES_INL_HPP_
#undef VELKOR_PAIRSCAN_PASSES_INL_HPP_
#else
#define VELKOR_PAIRSCAN_PASSES_INL_HPP_
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "pairscan/arithmetic.hpp"
#include "pairscan/kernels-inl.hpp"
#include "pairscan/search.hpp"

HWY_BEFORE_NAMESPACE();
namespace velkor::pairscan::HWY_NAMESPACE {

/// Candidates whose cell shifts may differ, too large for exact double
/// arithmetic: the translation S = e - c_j is formed per candidate in
/// integers. Writes the accepted ones from record m on, or stages them from
/// record m on when st is given (kStaged); returns the next record.
inline std::size_t scan_general(const Bins& bins, std::size_t b, std::size_t e, std::int64_t i, double xi, double yi,
                                double zi, const std::int64_t (&ei)[3], const double (&a)[3][3], double cc, Output out,
                                std::size_t m, const StageColumns* st) noexcept {
    for (std::size_t k = b; k < e; ++k) {
        const std::int64_t S[3] = {wrap_sub(ei[0], bins.cx[k]), wrap_sub(ei[1], bins.cy[k]),
                                   wrap_sub(ei[2], bins.cz[k])};
        const Shift sh = image_shift(S[0], S[1], S[2], a);
        double dx = (bins.x[k] - xi) + sh.v[0];
        double dy = (bins.y[k] - yi) + sh.v[1];
        double dz = (bins.z[k] - zi) + sh.v[2];
        double d2 = (dx * dx + dy * dy) + dz * dz;
        if (!(d2 < cc))
            continue;
        if (st == nullptr) {
            write_record(out, m++, i, bins.atom[k], std::sqrt(d2), dx, dy, dz, S);
        } else {
            st->j[m] = bins.atom[k];
            st->d2[m] = d2;
            st->x[m] = dx;
            st->y[m] = dy;
            st->z[m] = dz;
            st->sx[m] = S[0];
            st->sy[m] = S[1];
            st->sz[m] = S[2];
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

/// A bin wrap q and its image shift, the translation S = q of a run's
/// candidates when all cell shifts are zero.
struct Wrap {
    std::int64_t q[3];
    Shift sh;
};
/// Wraps in an array, as 8-byte words: the writers of selections load q and
/// the shift of each entry's wrap by word index.
constexpr std::int64_t kWrapWords = sizeof(Wrap) / 8;
static_assert(sizeof(Wrap) == 48 && offsetof(Wrap, sh) == 24, "wraps as six words, q then the shift");

/// One neighbour run of a home bin: the slots [b, e) of consecutive neighbour
/// bins along x that share the bin wrap.
struct NeighborRun {
    std::size_t b, e;
    const Wrap* wrap;
    bool has_self; ///< holds the zero offset: the home bin itself at q = 0
};

/// Neighbour runs gathered before an atom scans them; a bin with more runs
/// (very large reach) is scanned in several chunks, which keeps each atom's
/// records in offset order since its cursor carries over.
constexpr std::size_t kRunChunk = 128;

/// Where runs are gathered: the runs, the wraps of a bin near a periodic
/// boundary, and the zero wrap that every run of an inner bin shares.
struct RunBuffer {
    NeighborRun runs[kRunChunk];
    Wrap wraps[kRunChunk + 1]; ///< the last one is the zero wrap
    Wrap& zero() noexcept { return wraps[kRunChunk]; }
    const Wrap& zero() const noexcept { return wraps[kRunChunk]; }
};

/// The candidates of the atom in slot s in one neighbour run, the self
/// candidate (i, i, S = 0) left out unless `self_interaction`, written from
/// record m on, or staged from record m on when st is given (kStaged; with
/// zero_shifts, the atom's translations are all zero and are not staged); m
/// is then the next record.
HWY_INLINE void scan_run(const Search& search, std::size_t s, const NeighborRun& nrun, std::size_t& m,
                         const StageColumns* st, bool zero_shifts) {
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
    const std::int64_t (&q)[3] = nrun.wrap->q;
    if (bins.cx == nullptr) {
        // Every cell shift is zero, so S = q for all candidates.
        scan_ranges([&](std::size_t b, std::size_t e) {
            const Run run{b, e, xi, yi, zi, nrun.wrap->sh, cc};
            if constexpr (kStaged)
                m = zero_shifts ? stage_run<Shifts::kZero>(bins, run, q, *st, m)
                                : stage_run<Shifts::kUniform>(bins, run, q, *st, m);
            else
                m = fill_run(bins, run, i, q, out, m);
        });
        return;
    }
    const std::int64_t ei[3] = {wrap_add(bins.cx[s], q[0]), wrap_add(bins.cy[s], q[1]), wrap_add(bins.cz[s], q[2])};
    if (bins.cxd == nullptr) {
        scan_ranges(
            [&](std::size_t b, std::size_t e) { m = scan_general(bins, b, e, i, xi, yi, zi, ei, a, cc, out, m, st); });
        return;
    }
    const double ed[3] = {static_cast<double>(ei[0]), static_cast<double>(ei[1]), static_cast<double>(ei[2])};
    scan_ranges([&](std::size_t b, std::size_t e) {
        m = fill_shifted_run(bins, Run{b, e, xi, yi, zi, nrun.wrap->sh, cc}, i, ei, ed, a, out, m, st);
    });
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

/// Whether home bin (bx, by, bz) is an inner bin: no offset around it wraps
/// on any axis.
HWY_INLINE bool inner_bin(const Grid& grid, std::uint64_t bx, std::uint64_t by, std::uint64_t bz) {
    const std::uint64_t nx = grid.nbins[0], ny = grid.nbins[1], nz = grid.nbins[2];
    const std::uint64_t sx = grid.reach[0], sy = grid.reach[1], sz = grid.reach[2];
    return bx >= sx && sx < nx - bx && by >= sy && sy < ny - by && bz >= sz && sz < nz - bz;
}

/// Calls row(g, home_row) for the rows of inner home bin (bx, by, bz) in
/// (oz, oy) order: each row is the bins [g, g + 2 sx + 1) of the bin table,
/// home_row true for oz = oy = 0.
template <class Row>
HWY_INLINE void inner_rows(const Grid& grid, std::uint64_t bx, std::uint64_t by, std::uint64_t bz, Row&& row) {
    const std::uint64_t nx = grid.nbins[0], ny = grid.nbins[1];
    const std::uint64_t sx = grid.reach[0], sy = grid.reach[1], sz = grid.reach[2];
    std::uint64_t first = (bx - sx) + nx * ((by - sy) + ny * (bz - sz));
    for (std::uint64_t cz = 0; cz <= 2 * sz; ++cz, first += nx * ny) {
        std::uint64_t g = first;
        for (std::uint64_t cy = 0; cy <= 2 * sy; ++cy, g += nx)
            row(g, cz == sz && cy == sy);
    }
}

/// Gathers the neighbour runs of home bin (bx, by, bz) in (oz, oy, ox) order
/// and hands them to `scan(runs, count)` in chunks of at most kRunChunk.
///
/// For one (oz, oy), consecutive x offsets whose neighbour bins are adjacent
/// with the same wrap form one contiguous run of slots: bins are laid out
/// x-fastest and every bin holds its atoms in index order, so scanning the run
/// in slot order visits the candidates in (ox, j) order.
template <class Scan>
void gather_runs(const Search& search, std::uint64_t bx, std::uint64_t by, std::uint64_t bz, RunBuffer& buffer,
                 Scan&& scan) {
    const Grid& grid = *search.grid;
    const std::uint64_t* const start = search.bins->start;
    const std::uint64_t nx = grid.nbins[0], ny = grid.nbins[1], nz = grid.nbins[2];
    const std::uint64_t sx = grid.reach[0], sy = grid.reach[1], sz = grid.reach[2];
    NeighborRun* const runs = buffer.runs;
    std::size_t nr = 0;
    auto add = [&](std::size_t rb, std::size_t re, const Wrap* wrap, bool has_self) {
        runs[nr++] = {rb, re, wrap, has_self};
        if (nr == kRunChunk) {
            scan(runs, nr);
            nr = 0;
        }
    };
    if (inner_bin(grid, bx, by, bz)) {
        // No offset wraps: every run is one row of 2 sx + 1 bins.
        const std::uint64_t span = 2 * sx + 1;
        inner_rows(grid, bx, by, bz, [&](std::uint64_t g, bool home_row) {
            const std::size_t rb = start[g], re = start[g + span];
            if (rb != re)
                add(rb, re, &buffer.zero(), home_row);
        });
    } else {
        std::size_t nw = 0;
        const AxisRun z0 = axis_run(bz, nz, sz, grid.periodic[2]);
        const AxisRun y0 = axis_run(by, ny, sy, grid.periodic[1]);
        const AxisRun x0 = axis_run(bx, nx, sx, grid.periodic[0]);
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
                    const std::size_t rb = start[gyz + rx], re = start[gyz + rx + len];
                    if (rb != re) {
                        Wrap& w = buffer.wraps[nw];
                        nw = nw + 1 == kRunChunk ? 0 : nw + 1; // in step with the runs of a chunk
                        w = {{qx, qy, qz}, wrap_shift(grid, qx, qy, qz, search.cell->a)};
                        add(rb, re, &w, home_row && qx == 0 && rx <= bx && bx < rx + len);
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
    }
    if (nr > 0)
        scan(runs, nr);
}

/// Makes room in the result for `records` records, growing it by half at
/// least (a grown block moves, so the pointers of out are taken anew).
inline void make_room(Search& search, std::size_t records) {
    NeighborListResult& result = *search.result;
    const std::size_t room = result.i.size();
    if (records <= room)
        return;
    grow_result(result, std::max(records, room + room / 2));
    search.out.i = result.i.data();
    search.out.j = result.j.data();
    search.out.d = result.d.data();
    search.out.D = result.D.data();
    search.out.S = result.S.data();
}

/// The stage of the atom being scanned (kStaged): columns with room for every
/// candidate of its runs and a vector more.
class Stage {
public:
    StageColumns columns() noexcept {
        return {j_.data(), d2_.data(), x_.data(), y_.data(), z_.data(), sx_.data(), sy_.data(), sz_.data()};
    }
    /// Room for the slots of a selection in single precision: as many
    /// records as reserved, and a vector of them past the last (on the
    /// targets that select; null elsewhere).
    std::int32_t* narrow_slots() noexcept { return slots_.data(); }
    void reserve(std::size_t records) {
        if (records <= j_.size())
            return;
        records = std::max(records, 2 * j_.size());
        j_.grow(records);
        d2_.grow(records);
        x_.grow(records);
        y_.grow(records);
        z_.grow(records);
        sx_.grow(records);
        sy_.grow(records);
        sz_.grow(records);
        if constexpr (kSelected)
            slots_.grow(checked_add(records, hn::MaxLanes(DN())));
    }

private:
    Buffer<std::int32_t> slots_;
    Buffer<std::int64_t> j_, sx_, sy_, sz_;
    Buffer<double> d2_, x_, y_, z_;
};

/// Whether every run of runs[0, nr) has the zero wrap.
inline bool zero_wraps(const RunBuffer& buffer, const NeighborRun* runs, std::size_t nr) {
    bool zero = true;
    for (std::size_t k = 0; k < nr && zero; ++k) {
        const std::int64_t* q = runs[k].wrap->q;
        zero = runs[k].wrap == &buffer.zero() || (q[0] == 0 && q[1] == 0 && q[2] == 0);
    }
    return zero;
}

/// Fills the entries of sel from n to the next whole vector with slot s,
/// so that a writer loads whole vectors of valid slots.
template <typename Slot>
HWY_INLINE void pad_selection(Slot* sel, std::size_t n, std::size_t s) {
    if constexpr (sizeof(Slot) == 8)
        hn::StoreU(hn::Set(DI(), static_cast<std::int64_t>(s)), DI(), sel + n);
    else
        hn::StoreU(hn::Set(DNI(), static_cast<std::int32_t>(s)), DNI(), sel + n);
}

/// Writes the records of the atom in slot s (cell shifts held as doubles)
/// for the n slots it selected by wrapped coordinates, sel[0, n), with the
/// tags of their wraps' words in wraps where Tagged, from record m on;
/// returns the record after its last.
template <bool Tagged, typename Slot>
HWY_INLINE std::size_t write_shifted_selection(Search& search, std::size_t s, Slot* sel, std::int64_t* tags,
                                               const std::int64_t* wraps, std::size_t n, std::size_t m) {
    const Bins& bins = *search.bins;
    // Valid entries up to the next whole vector (the zero wrap's tag).
    const DI di;
    pad_selection(sel, n, s);
    if constexpr (Tagged)
        hn::StoreU(hn::Set(di, static_cast<std::int64_t>(kRunChunk) * kWrapWords), di, tags + n);
    make_room(search, checked_add(checked_add(m, n), kRoomAfter));
    const double cd[3] = {static_cast<double>(bins.cx[s]), static_cast<double>(bins.cy[s]),
                          static_cast<double>(bins.cz[s])};
    const Run r{0, 0, bins.x[s], bins.y[s], bins.z[s], {}, search.cc};
    return write_selected_shifted<Tagged>(bins, sel, tags, wraps, n, r, cd, search.cell->a, search.out, m,
                                          bins.atom[s]);
}

/// The records of the atom in slot s against runs[0, nr) (kSelected, cell
/// shifts held as doubles with wrapped coordinates), written from record m
/// on; returns the record after its last. The candidates are selected by
/// their wrapped coordinates run after run, which keeps every one that may
/// be accepted, each tagged with its run's wrap where the wraps differ
/// (Tagged); their records are then computed from p and c and written from
/// the selection.
template <bool Tagged>
std::size_t scan_shifted_atom(Search& search, Stage& stage, const RunBuffer& buffer, std::size_t s,
                              const NeighborRun* runs, std::size_t nr, std::size_t m) {
    const Bins& bins = *search.bins;
    // The selected slots in the stage's column j, their tags in sx.
    const StageColumns st = stage.columns();
    std::int64_t* const sel = st.j;
    std::int64_t* const tags = st.sx;
    const double *const x = bins.wx, *const y = bins.wy, *const z = bins.wz;
    std::size_t n = 0;
    for (std::size_t k = 0; k < nr; ++k) {
        const NeighborRun& run = runs[k];
        const Centre c{x[s], y[s], z[s], run.wrap->sh, search.cc_wrapped};
        // The tag: where the run's wrap lies in buffer.wraps, in words.
        const auto tag = static_cast<std::int64_t>(run.wrap - buffer.wraps) * kWrapWords;
        auto select = [&](std::size_t b, std::size_t e) {
            n = select_slots<false, Tagged>(x, y, z, c, b, e, 0, sel, n, tags, tag);
        };
        // The self candidate is slot s itself in the run at the zero offset.
        if (run.has_self && !search.self_interaction) {
            select(run.b, s);
            select(s + 1, run.e);
        } else {
            select(run.b, run.e);
        }
    }
    return write_shifted_selection<Tagged>(search, s, sel, tags, buffer.wraps[0].q, n, m);
}

/// The records of the atom in slot s against runs[0, nr), written from
/// record m on (through the stage where kStaged, by scan_shifted_atom with
/// Shifted); returns the record after its last.
template <bool Shifted>
std::size_t scan_atom(Search& search, Stage& stage, const RunBuffer& buffer, std::size_t s, const NeighborRun* runs,
                      std::size_t nr, std::size_t m) {
    std::size_t candidates = 0;
    for (std::size_t k = 0; k < nr; ++k)
        candidates += runs[k].e - runs[k].b;
    if constexpr (kStaged) {
        stage.reserve(checked_add(candidates, kRoomAfter));
        if constexpr (Shifted) {
            return zero_wraps(buffer, runs, nr) ? scan_shifted_atom<false>(search, stage, buffer, s, runs, nr, m)
                                                : scan_shifted_atom<true>(search, stage, buffer, s, runs, nr, m);
        } else {
            const StageColumns st = stage.columns();
            const bool zero_shifts = search.bins->cx == nullptr && zero_wraps(buffer, runs, nr);
            std::size_t n = 0;
            for (std::size_t k = 0; k < nr; ++k)
                scan_run(search, s, runs[k], n, &st, zero_shifts);
            make_room(search, checked_add(checked_add(m, n), kRoomAfter));
            write_staged(search.out, m, search.bins->atom[s], st, n, zero_shifts);
            return m + n;
        }
    } else {
        make_room(search, checked_add(m, candidates));
        for (std::size_t k = 0; k < nr; ++k)
            scan_run(search, s, runs[k], m, nullptr, false);
        return m;
    }
}

/// Never a linear bin index.
constexpr std::uint64_t kNoBin = std::numeric_limits<std::uint64_t>::max();

/// Most rows of an inner home bin.
constexpr std::size_t kMaxInnerRows = kRunChunk;

/// The rows of an inner home bin (no offset wraps, every cell shift zero),
/// gathered once for the atoms of that bin: the slots [b, e) of each
/// non-empty row in (oz, oy) order, which of them holds the home bin, and
/// the candidates of all of them. With Extended (a pass that may scan an
/// extended grid), whether the rows reach into the halo of a periodic axis,
/// and then where the wraps of each row change.
template <bool Extended>
struct InnerRows {
    std::size_t b[kMaxInnerRows], e[kMaxInnerRows];
    std::size_t count = 0, home = 0, candidates = 0;
    std::uint64_t bin = kNoBin; ///< the home bin gathered
    bool images = false;
    RowWraps wraps[Extended ? kMaxInnerRows : 1];
};

/// Whether the rows of the search's inner home bins fit in InnerRows.
inline bool inner_rows_fit(const Grid& grid) {
    const std::uint64_t sy = grid.reach[1], sz = grid.reach[2];
    return sy < kMaxInnerRows && sz < kMaxInnerRows && (2 * sy + 1) * (2 * sz + 1) <= kMaxInnerRows;
}

/// The wrap of extended coordinate e on an axis of the grid extended by s
/// bins on either side of its n + 2 s: -1 in the halo on the left, 1 in the
/// one on the right (empty where the axis is not periodic).
inline std::int64_t halo_wrap(std::uint64_t e, std::uint64_t extended, std::uint64_t s) {
    return e < s ? -1 : (e >= extended - s ? 1 : 0);
}

/// For the rows of home bin (bx, by, bz) of an extended grid, gathered in
/// rows: whether they reach into the halo of a periodic axis (rows from
/// bins within twice the reach of its edge), and then the codes of their
/// wraps and the slots where the wrap along x steps up.
inline void gather_images(const Search& search, std::uint64_t bx, std::uint64_t by, std::uint64_t bz,
                          InnerRows<true>& rows) {
    const Grid& grid = *search.grid;
    const std::uint64_t h[3] = {bx, by, bz};
    bool images = false;
    for (int k = 0; k < 3; ++k) {
        const std::uint64_t s2 = 2 * grid.reach[k];
        images = images || (grid.periodic[k] && (h[k] < s2 || h[k] >= grid.nbins[k] - s2));
    }
    rows.images = images;
    if (!images)
        return;
    const std::uint64_t* const start = search.bins->start;
    const std::uint64_t nx = grid.nbins[0];
    const std::uint64_t sx = grid.reach[0], sy = grid.reach[1], sz = grid.reach[2];
    const std::uint64_t span = 2 * sx + 1, x0 = bx - sx;
    // Bins of the row before the cell's own (the halo on the left) and
    // before the halo on the right, at most the row's span.
    const std::uint64_t left = sx > x0 ? sx - x0 : 0;
    const std::uint64_t right = std::min(nx - sx - x0, span);
    std::size_t count = 0;
    std::uint64_t y = by - sy, z = bz - sz; // the (y, z) of each row in turn
    inner_rows(grid, bx, by, bz, [&](std::uint64_t g, bool) {
        const std::size_t rb = start[g], re = start[g + span];
        const std::int64_t qy = grid.periodic[1] ? halo_wrap(y, grid.nbins[1], sy) : 0;
        const std::int64_t qz = grid.periodic[2] ? halo_wrap(z, grid.nbins[2], sz) : 0;
        rows.wraps[count] = {wrap_code(qy, qz), start[g + left], start[g + right]};
        count += rb != re;
        if (++y > by + sy) {
            y = by - sy;
            ++z;
        }
    });
}

/// Gathers the rows of inner home bin (bx, by, bz) into rows; empty rows
/// are left out without a branch.
template <bool Extended>
void gather_inner(const Search& search, std::uint64_t bx, std::uint64_t by, std::uint64_t bz,
                  InnerRows<Extended>& rows) {
    const std::uint64_t* const start = search.bins->start;
    const std::uint64_t span = 2 * search.grid->reach[0] + 1;
    std::size_t count = 0, home = 0, candidates = 0;
    inner_rows(*search.grid, bx, by, bz, [&](std::uint64_t g, bool home_row) {
        const std::size_t rb = start[g], re = start[g + span];
        home = home_row ? count : home;
        rows.b[count] = rb;
        rows.e[count] = re;
        candidates += re - rb;
        count += rb != re;
    });
    rows.count = count;
    rows.home = home;
    rows.candidates = candidates;
    rows.images = false;
    if constexpr (Extended) {
        if (search.bins->halo)
            gather_images(search, bx, by, bz, rows);
    }
}

/// The records of the atom in slot s of an inner home bin (kStaged), staged
/// or selected row by row and written from record m on; returns the record
/// after its last. The candidates' wraps are all zero; so are their
/// translations unless Shifted, whose candidates are selected by wrapped
/// coordinates and computed from p and c as in scan_shifted_atom.
template <bool Shifted>
std::size_t scan_inner_atom(Search& search, Stage& stage, const InnerRows<!Shifted>& rows, const Shift& zero,
                            std::size_t s, std::size_t m) {
    const Bins& bins = *search.bins;
    stage.reserve(checked_add(rows.candidates, kRoomAfter));
    const StageColumns st = stage.columns();
    const Centre c{bins.x[s], bins.y[s], bins.z[s], zero, search.cc};
    // The rows in order, the centre left out of the home row unless kept.
    auto rows_in_order = [&](auto&& scan) {
        for (std::size_t r = 0; r < rows.home; ++r)
            scan(std::false_type{}, rows.b[r], rows.e[r], r);
        if (search.self_interaction)
            scan(std::false_type{}, rows.b[rows.home], rows.e[rows.home], rows.home);
        else
            scan(std::true_type{}, rows.b[rows.home], rows.e[rows.home], rows.home);
        for (std::size_t r = rows.home + 1; r < rows.count; ++r)
            scan(std::false_type{}, rows.b[r], rows.e[r], r);
    };
    std::size_t n = 0;
    // The selection in single precision, twice the lanes a vector, where the
    // search made it (search.cc_narrow set): its slots, n of them.
    auto select_narrow_rows = [&]() {
        std::int32_t* const sel = stage.narrow_slots();
        const float cx = bins.fx[s], cy = bins.fy[s], cz = bins.fz[s];
        rows_in_order([&](auto self, std::size_t b, std::size_t e, std::size_t) {
            n = select_narrow<decltype(self)::value>(bins.fx, bins.fy, bins.fz, cx, cy, cz, search.cc_narrow, b, e, s,
                                                     sel, n);
        });
        return sel;
    };
    if constexpr (Shifted) {
        // Selected by the wrapped coordinates, every wrap zero; the records
        // computed from p and c (scan_shifted_atom).
        if (search.cc_narrow > 0.0f) {
            std::int32_t* const sel = select_narrow_rows();
            return write_shifted_selection<false>(search, s, sel, nullptr, nullptr, n, m);
        }
        std::int64_t* const sel = st.j;
        const Centre w{bins.wx[s], bins.wy[s], bins.wz[s], zero, search.cc_wrapped};
        rows_in_order([&](auto self, std::size_t b, std::size_t e, std::size_t) {
            n = select_slots<decltype(self)::value>(bins.wx, bins.wy, bins.wz, w, b, e, s, sel, n);
        });
        return write_shifted_selection<false>(search, s, sel, nullptr, nullptr, n, m);
    } else if constexpr (kSelected) {
        if (rows.images) {
            // Rows reaching into the halo of an extended grid: each entry
            // carries the wrap of its candidate (the grid is extended only
            // where the selection in single precision is made).
            std::int32_t* const sel = stage.narrow_slots();
            const float cx = bins.fx[s], cy = bins.fy[s], cz = bins.fz[s];
            rows_in_order([&](auto self, std::size_t b, std::size_t e, std::size_t r) {
                n = select_narrow<decltype(self)::value, true>(bins.fx, bins.fy, bins.fz, cx, cy, cz, search.cc_narrow,
                                                               b, e, s, sel, n, rows.wraps[r]);
            });
            pad_selection(sel, n, s);
            make_room(search, checked_add(checked_add(m, n), kRoomAfter));
            const Run r{0, 0, c.x, c.y, c.z, {}, search.cc};
            return write_selected_coded(bins, sel, n, r, search.cell->a, search.out, m, bins.atom[s]);
        }
        if (search.cc_narrow > 0.0f) {
            std::int32_t* const sel = select_narrow_rows();
            pad_selection(sel, n, s);
            make_room(search, checked_add(checked_add(m, n), kRoomAfter));
            return write_selected(bins, c, search.out, m, bins.atom[s], sel, n);
        }
        std::int64_t* const sel = st.j;
        rows_in_order([&](auto self, std::size_t b, std::size_t e, std::size_t) {
            n = select_slots<decltype(self)::value>(bins.x, bins.y, bins.z, c, b, e, s, sel, n);
        });
        pad_selection(sel, n, s);
        make_room(search, checked_add(checked_add(m, n), kRoomAfter));
        return write_selected(bins, c, search.out, m, bins.atom[s], sel, n);
    } else {
        const hn::Vec<DI> q = hn::Zero(DI());
        rows_in_order([&](auto self, std::size_t b, std::size_t e, std::size_t) {
            n = stage_slots<Shifts::kZero, decltype(self)::value>(bins, c, b, e, s, q, q, q, st, n);
        });
        make_room(search, checked_add(checked_add(m, n), kRoomAfter));
        write_staged(search.out, m, bins.atom[s], st, n, true);
    }
    return m + n;
}

/// The pass of fill_in_order, with Shifted for searches whose candidates
/// are selected by wrapped coordinates (kSelected, search.cc_wrapped set).
template <bool Shifted>
void fill_atoms(Search& search) {
    RunBuffer buffer;
    Stage stage;
    buffer.zero() = {{0, 0, 0}, wrap_shift(*search.grid, 0, 0, 0, search.cell->a)};
    const NeighborRun* const runs = buffer.runs;
    std::uint64_t cached = kNoBin;
    std::size_t cached_runs = 0;
    RecordFilter* const filter = search.out.filter;
    const std::uint64_t* const home = search.bins->home;
    // Inner home bins take the lean path where records are staged, in
    // searches whose cell shifts are all zero or (Shifted) are selected by
    // wrapped coordinates: their rows need no wraps, and the self candidate
    // is masked off rather than splitting the home row.
    const bool lean = kStaged && (Shifted || search.bins->cx == nullptr) && inner_rows_fit(*search.grid);
    InnerRows<!Shifted> inner;
    std::size_t m = 0;
    const std::uint64_t nx = search.grid->nbins[0], ny = search.grid->nbins[1];
    for (std::size_t i = 0; i < search.natoms; ++i) {
        const std::size_t s = search.slot_of[i];
        const std::uint64_t bx = home[3 * i], by = home[3 * i + 1], bz = home[3 * i + 2];
        const std::uint64_t h = bx + nx * (by + ny * bz); // the linear bin index
        const std::size_t first = m;
        if (lean && (h == inner.bin || inner_bin(*search.grid, bx, by, bz))) {
            if (h != inner.bin) {
                gather_inner<!Shifted>(search, bx, by, bz, inner);
                inner.bin = h;
            }
            m = scan_inner_atom<Shifted>(search, stage, inner, buffer.zero().sh, s, m);
        } else if (h == cached) {
            m = scan_atom<Shifted>(search, stage, buffer, s, runs, cached_runs, m);
        } else {
            std::size_t chunks = 0;
            gather_runs(search, bx, by, bz, buffer, [&](const NeighborRun* r, std::size_t nr) {
                ++chunks;
                cached_runs = nr;
                m = scan_atom<Shifted>(search, stage, buffer, s, r, nr, m);
            });
            cached = chunks == 1 ? h : kNoBin;
        }
        if (filter != nullptr)
            m = filter->compact(search.out, first, m);
    }
    search.result->count = m;
}

/// fill_atoms<true>, compiled apart so that the common pass keeps its own
/// register allocation.
HWY_NOINLINE inline void fill_shifted_atoms(Search& search) { fill_atoms<true>(search); }

/// The search over the bins in one pass, atom by atom in index order: each
/// atom's records are appended to the result, which grows as it fills, so
/// that no count pass is needed and the five arrays are written front to
/// back as plain streams, whatever the order of the atoms. With a filter,
/// each atom's survivors are packed right behind the ones before while they
/// are still in cache. Consecutive atoms of one home bin reuse its gathered
/// runs.
inline void fill_in_order(Search& search) {
    if constexpr (kSelected) {
        if (search.cc_wrapped > 0.0) {
            fill_shifted_atoms(search);
            return;
        }
    }
    fill_atoms<false>(search);
}

} // namespace velkor::pairscan::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif // per-target include guard
