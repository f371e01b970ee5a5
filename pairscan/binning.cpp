// Binning of the atoms into runs of slots.
#include "pairscan/binning.hpp"

#include "pairscan/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velkor::pairscan {

namespace {

/// Bytes of the working arrays that live as long as the search, over
/// `natoms` atoms and `bins` bins (`bins` + 1 run boundaries).
std::size_t working_bytes(std::size_t natoms, std::size_t bins) {
    using A = Arena<8192>;
    const std::size_t padded = checked_add(natoms, kSlotPadding);
    std::size_t bytes = A::bytes_for<std::uint64_t>(checked_add(bins, 1));           // run starts
    bytes = checked_add(bytes, A::bytes_for<std::uint64_t>(checked_mul(natoms, 3))); // home bin coordinates
    bytes = checked_add(bytes, A::bytes_for<Shift>(kMaxShiftTable));                 // shift table
    bytes = checked_add(bytes, checked_mul(A::bytes_for<double>(padded), 3));        // p by slot
    bytes = checked_add(bytes, A::bytes_for<std::int64_t>(padded));                  // atom by slot
    bytes = checked_add(bytes, A::bytes_for<std::size_t>(natoms));                   // slot of atom
    bytes = checked_add(bytes, A::bytes_for<std::int64_t>(checked_mul(padded, 3)));  // c by slot
    return checked_add(bytes, A::bytes_for<double>(checked_mul(padded, 3)));         // c by slot, as doubles
}

/// Bytes of the arrays in atom order that binning fills and placing reads:
/// freed before the result is allocated, so they add nothing to the peak.
std::size_t scratch_bytes(std::size_t natoms) {
    using A = Arena<8192>;
    std::size_t bytes = checked_mul(A::bytes_for<double>(natoms), 3);              // p by atom
    bytes = checked_add(bytes, A::bytes_for<std::uint64_t>(natoms));               // linear bin of atom
    return checked_add(bytes, A::bytes_for<std::int64_t>(checked_mul(natoms, 3))); // c by atom
}

/// An extended grid holds at most twice the bins of the grid and twice its
/// atoms as images, and this many more: the halo of a small grid is most of
/// it, and costs little.
constexpr std::uint64_t kSmallHalo = 4096;

/// Cell shifts and wraps below 2^50 make S = e - c_j exact in double
/// arithmetic, so that translations can be formed in vector lanes.
constexpr std::uint64_t kExactShift = std::uint64_t{1} << 50;

/// Fractional coordinates s and Cartesian coordinates p of one input row.
void coordinates(const Cell& cell, const double (&inv)[3][3], ArrayView<double, 2> positions, std::size_t i,
                 bool use_scaled_positions, double (&s)[3], double (&p)[3]) {
    const double x0 = positions(i, 0), x1 = positions(i, 1), x2 = positions(i, 2);
    if (use_scaled_positions) {
        s[0] = x0;
        s[1] = x1;
        s[2] = x2;
        for (int k = 0; k < 3; ++k)
            p[k] = ((0.0 + x0 * cell.a[0][k]) + x1 * cell.a[1][k]) + x2 * cell.a[2][k];
    } else {
        p[0] = x0;
        p[1] = x1;
        p[2] = x2;
        for (int k = 0; k < 3; ++k)
            s[k] = (x0 * inv[0][k] + x1 * inv[1][k]) + x2 * inv[2][k];
    }
}

/// The bin of fractional coordinate s on an axis of n bins: raw bin
/// floor(n * s); on a periodic axis wrapped into [0, n) with the cell shift
/// c = floor(raw / n), on a non-periodic one clamped, with c = 0.
struct AxisBin {
    std::uint64_t bin;
    std::int64_t c;
};
AxisBin bin_on_axis(double s, std::uint64_t n, bool periodic) {
    const std::int64_t raw = saturating_i64(std::floor(static_cast<double>(n) * s));
    if (raw >= 0 && static_cast<std::uint64_t>(raw) < n)
        return {static_cast<std::uint64_t>(raw), 0};
    if (periodic) {
        const FloorDiv w = floor_div(raw, n);
        return {w.r, w.q};
    }
    return {raw < 0 ? 0 : n - 1, 0};
}

} // namespace

Binning::Binning(const Grid& grid, const Cell& cell, const double (&inv)[3][3], ArrayView<double, 2> positions,
                 bool use_scaled_positions, double halo_cutoff)
    : natoms(positions.rows()) {
    arena_.reserve(working_bytes(natoms, static_cast<std::size_t>(grid.total_bins)));
    Arena<8192> scratch;
    scratch.reserve(scratch_bytes(natoms));
    Located atoms;
    atoms.start = arena_.take<std::uint64_t>(static_cast<std::size_t>(grid.total_bins) + 1);
    atoms.linear = scratch.take<std::uint64_t>(natoms);
    atoms.px = scratch.take<double>(natoms);
    atoms.py = scratch.take<double>(natoms);
    atoms.pz = scratch.take<double>(natoms);
    atoms.c = scratch.take<std::int64_t>(3 * natoms);
    atoms.home = arena_.take<std::uint64_t>(3 * natoms);
    shift_table = arena_.take<Shift>(kMaxShiftTable);
    locate(grid, cell, inv, positions, use_scaled_positions, atoms);
    // A stable counting sort by linear bin index, so every run holds its
    // atoms in ascending index order: run starts, then every atom in place.
    for (std::size_t b = 0; b < grid.total_bins; ++b) {
        occupied_bins += atoms.start[b + 1] != 0;
        atoms.start[b + 1] += atoms.start[b];
    }
    if (halo_cutoff > 0.0 && plan_halo(grid, cell, atoms, halo_cutoff))
        place_extended(grid, cell, atoms);
    else
        place(grid, cell, atoms);
}

void Binning::locate(const Grid& grid, const Cell& cell, const double (&inv)[3][3], ArrayView<double, 2> positions,
                     bool use_scaled_positions, Located& atoms) {
    std::memset(atoms.start, 0, (static_cast<std::size_t>(grid.total_bins) + 1) * sizeof(std::uint64_t));
    for (std::size_t i = 0; i < natoms; ++i) {
        double s[3], p[3];
        coordinates(cell, inv, positions, i, use_scaled_positions, s, p);
        atoms.px[i] = p[0];
        atoms.py[i] = p[1];
        atoms.pz[i] = p[2];
        for (int k = 0; k < 3; ++k) {
            const AxisBin b = bin_on_axis(s[k], grid.nbins[k], grid.periodic[k]);
            atoms.home[3 * i + k] = b.bin;
            atoms.c[3 * i + k] = b.c;
            all_shifts_zero &= b.c == 0;
            const std::uint64_t size = b.c < 0 ? 0 - static_cast<std::uint64_t>(b.c) : static_cast<std::uint64_t>(b.c);
            atoms.largest_shift = std::max(atoms.largest_shift, size);
        }
        const std::uint64_t* bin = atoms.home + 3 * i;
        const std::uint64_t L = bin[0] + grid.nbins[0] * (bin[1] + grid.nbins[1] * bin[2]);
        atoms.linear[i] = L;
        ++atoms.start[L + 1];
    }
}

void Binning::place(const Grid& grid, const Cell& cell, Located& atoms) {
    const std::size_t padded = natoms + kSlotPadding;
    auto padded_array = [&](auto zero) {
        auto* p = arena_.take<decltype(zero)>(padded);
        std::fill(p + natoms, p + padded, zero);
        return p;
    };
    double* const xs = padded_array(0.0);
    double* const ys = padded_array(0.0);
    double* const zs = padded_array(0.0);
    std::int64_t* const atom = padded_array(std::int64_t{0});
    auto* slots = arena_.take<std::size_t>(natoms);
    // Cell shifts by slot, when any is non-zero; as doubles as well when all
    // shifts and reaches are small enough for exact vector arithmetic.
    std::int64_t* cs = nullptr;
    double* csd = nullptr;
    if (!all_shifts_zero) {
        cs = arena_.take<std::int64_t>(3 * padded);
        std::fill(cs, cs + 3 * padded, 0);
        if (atoms.largest_shift <= kExactShift && grid.reach[0] <= kExactShift && grid.reach[1] <= kExactShift &&
            grid.reach[2] <= kExactShift) {
            csd = arena_.take<double>(3 * padded);
            std::fill(csd, csd + 3 * padded, 0.0);
        }
    }
    std::uint64_t* const start = atoms.start;
    for (std::size_t i = 0; i < natoms; ++i) {
        const std::size_t slot = start[atoms.linear[i]]++;
        xs[slot] = atoms.px[i];
        ys[slot] = atoms.py[i];
        zs[slot] = atoms.pz[i];
        atom[slot] = static_cast<std::int64_t>(i);
        slots[i] = slot;
        for (std::size_t k = 0; cs != nullptr && k < 3; ++k)
            cs[k * padded + slot] = atoms.c[3 * i + k];
        for (std::size_t k = 0; csd != nullptr && k < 3; ++k)
            csd[k * padded + slot] = static_cast<double>(atoms.c[3 * i + k]);
    }
    // Placing advanced every start to the start of the next run; shift back.
    for (std::size_t b = grid.total_bins; b > 0; --b)
        start[b] = start[b - 1];
    start[0] = 0;

    slot_of = slots;
    auto column = [&](auto* p, std::size_t k) { return p != nullptr ? p + k * padded : nullptr; };
    bins = Bins{start,          xs,        ys, zs, atom, cs, column(cs, 1), column(cs, 2), csd, column(csd, 1),
                column(csd, 2), atoms.home};
    if (csd != nullptr)
        wrap(grid, cell, atoms, padded, csd);
}

bool Binning::plan_halo(const Grid& grid, const Cell& cell, const Located& atoms, double cutoff) {
    // Images carry cell shifts of magnitude one at most, which the records
    // form exactly.
    if (!all_shifts_zero)
        return false;
    Halo h;
    std::uint64_t total = 1;
    for (int k = 0; k < 3; ++k) {
        const std::uint64_t n = grid.nbins[k], s = grid.reach[k];
        // A reach beyond the bin count would need images of images.
        if (s > n || n > (std::uint64_t{1} << 40))
            return false;
        h.width[k] = s;
        h.nbins[k] = n + 2 * s; // at most 3 n
        total = saturating_mul(total, h.nbins[k]);
    }
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    if (total > (grid.total_bins <= (kMost - kSmallHalo) / 2 ? 2 * grid.total_bins + kSmallHalo : kMost))
        return false;
    h.total_bins = total;
    // The places of each coordinate on an axis: one in the cell and, on a
    // periodic axis, one in the halo on either side where the reach covers
    // it. The atoms of a bin are placed the product of its axes' times.
    auto places = [&](int k, std::uint64_t o) -> std::uint64_t {
        if (!grid.periodic[k])
            return 1;
        const std::uint64_t n = grid.nbins[k], s = grid.reach[k];
        return 1 + (o + s >= n ? 1 : 0) + (o < s ? 1 : 0);
    };
    std::size_t slots = 0;
    for (std::uint64_t z = 0, b = 0; z < grid.nbins[2]; ++z)
        for (std::uint64_t y = 0; y < grid.nbins[1]; ++y) {
            const std::uint64_t yz = places(1, y) * places(2, z);
            for (std::uint64_t x = 0; x < grid.nbins[0]; ++x, ++b)
                slots += static_cast<std::size_t>((atoms.start[b + 1] - atoms.start[b]) * (places(0, x) * yz));
        }
    // Slots are selected as 32-bit lanes, with the code of their wrap above
    // the lowest 26 bits.
    if (checked_add(slots, kSlotPadding) >= (std::size_t{1} << 26))
        return false;
    h.ghosts = slots - natoms;
    if (h.ghosts > 2 * natoms + kSmallHalo)
        return false;
    // The coordinates must be finite for the bound of the selection.
    double largest_p = 0.0;
    for (const double* col : {atoms.px, atoms.py, atoms.pz})
        largest_p = std::max(largest_p, narrow_coordinates(col, nullptr, natoms));
    if (!(largest_p <= std::numeric_limits<double>::max()))
        return false;
    // The selection's bound. The image of an atom at wrap q (|q| <= 1 on
    // every axis) has the coordinates w = p + T(q), T(q) = (q0 a0 + q1 a1)
    // + q2 a2 component by component, so |w| <= (P + A)(1 + 4 u) with P the
    // largest coordinate and A the largest sum of |a| over the rows for one
    // component; the atoms themselves have w = p. Rounded to single
    // precision, a component of D formed from them lies within 4 u' (P + A)
    // (u' = 2^-24) of the difference of the w they come from, but for u' |D|
    // (see narrow). That difference equals the record's D = (p_j - p_i) +
    // T(q) in exact arithmetic, and lies within the bound of wrap() of it
    // (the images as atoms of cell shift -q: the largest cell shift one, and
    // the reach in place of the wrap).
    double row_sum = 0.0;
    for (int m = 0; m < 3; ++m)
        row_sum = std::max(row_sum, (std::fabs(cell.a[0][m]) + std::fabs(cell.a[1][m])) + std::fabs(cell.a[2][m]));
    std::uint64_t reach = 0;
    for (int m = 0; m < 3; ++m)
        reach = grid.periodic[m] ? std::max(reach, grid.reach[m]) : reach;
    const double shifts = 1.0 + static_cast<double>(reach) + 1.0;
    const double error = 0x1p-22 * ((largest_p + row_sum) * (1.0 + 0x1p-40)) + 0x1p-47 * (largest_p + shifts * row_sum);
    if (!(narrow_cutoff(cutoff, error) > 0.0f))
        return false;
    h.error = error;
    halo = h;
    return true;
}

void Binning::place_extended(const Grid& grid, const Cell& cell, Located& atoms) {
    const std::size_t slots = natoms + halo.ghosts;
    const std::size_t padded = slots + kSlotPadding;
    using A = Arena<64>;
    std::size_t bytes = A::bytes_for<std::uint64_t>(checked_add(static_cast<std::size_t>(halo.total_bins), 1));
    bytes = checked_add(bytes, checked_mul(A::bytes_for<double>(padded), 3)); // p by slot
    bytes = checked_add(bytes, A::bytes_for<std::int64_t>(padded));           // atom by slot
    bytes = checked_add(bytes, checked_mul(A::bytes_for<float>(padded), 3));  // w in single precision
    extended_.reserve(bytes);
    auto* const start = extended_.take<std::uint64_t>(static_cast<std::size_t>(halo.total_bins) + 1);
    double* p[3];
    float* f[3];
    for (auto& col : p)
        col = extended_.take<double>(padded);
    auto* const atom = extended_.take<std::int64_t>(padded);
    for (auto& col : f)
        col = extended_.take<float>(padded);
    slot_of = arena_.take<std::size_t>(natoms);

    // Extended coordinate e of an axis: the bin o of the grid it shows and
    // its wrap q, or nothing (the halo of a non-periodic axis).
    struct Place {
        std::uint64_t o;
        std::int64_t q;
        bool used;
    };
    auto place_of = [&](int k, std::uint64_t e) -> Place {
        const std::uint64_t n = grid.nbins[k], s = halo.width[k];
        if (e < s)
            return {e + n - s, -1, grid.periodic[k]};
        if (e - s >= n)
            return {e - s - n, 1, grid.periodic[k]};
        return {e - s, 0, true};
    };
    // Every row of the extended grid shows one row of the grid (or none):
    // along x, the halo on the left shows the row's last bins at wrap -1,
    // the middle the whole row, the halo on the right its first bins at wrap
    // 1, each a run of consecutive bins. `segment(e, y, z, o, len, qx,
    // shows)` is called for each in order, e its first extended bin and
    // [o, o + len) the bins of the row it shows; len empty bins where it
    // shows none.
    const std::uint64_t n = grid.nbins[0], s = halo.width[0];
    auto rows = [&](auto&& segment) {
        std::uint64_t e = 0;
        for (std::uint64_t ez = 0; ez < halo.nbins[2]; ++ez) {
            const Place z = place_of(2, ez);
            for (std::uint64_t ey = 0; ey < halo.nbins[1]; ++ey, e += halo.nbins[0]) {
                const Place y = place_of(1, ey);
                if (!(y.used && z.used)) {
                    segment(e, y, z, 0, halo.nbins[0], 0, false);
                    continue;
                }
                segment(e, y, z, n - s, s, -1, grid.periodic[0]);
                segment(e + s, y, z, 0, n, 0, true);
                segment(e + s + n, y, z, 0, s, 1, grid.periodic[0]);
            }
        }
    };
    // Run starts: each bin holds the atoms of the bin it shows.
    std::size_t next = 0;
    rows([&](std::uint64_t e, const Place& y, const Place& z, std::uint64_t o, std::uint64_t len, std::int64_t,
             bool shows) {
        const std::uint64_t row = n * (y.o + grid.nbins[1] * z.o);
        for (std::uint64_t k = 0; k < len; ++k) {
            start[e + k] = next;
            if (shows)
                next += atoms.start[row + o + k + 1] - atoms.start[row + o + k];
        }
    });
    start[halo.total_bins] = next;
    expect(next == slots, "the extended grid holds every image");
    // The atoms into the runs of the bins of the cell, in index order.
    const std::uint64_t ex = halo.nbins[0], ey = halo.nbins[1];
    for (std::uint64_t z = 0, b = 0; z < grid.nbins[2]; ++z)
        for (std::uint64_t y = 0; y < grid.nbins[1]; ++y)
            for (std::uint64_t x = 0; x < n; ++x, ++b)
                atoms.start[b] = start[(x + s) + ex * ((y + halo.width[1]) + ey * (z + halo.width[2]))];
    const double* const ap[3] = {atoms.px, atoms.py, atoms.pz};
    for (std::size_t i = 0; i < natoms; ++i) {
        const std::size_t slot = atoms.start[atoms.linear[i]]++;
        for (int m = 0; m < 3; ++m)
            p[m][slot] = ap[m][i];
        atom[slot] = static_cast<std::int64_t>(i);
        slot_of[i] = slot;
    }
    // The images, copied from the runs of the cell's bins they show, and the
    // coordinates in single precision where the search meets the slots:
    // w = p + T(q) (w = p for the atoms themselves), run after run.
    rows([&](std::uint64_t e, const Place& y, const Place& z, std::uint64_t o, std::uint64_t len, std::int64_t qx,
             bool shows) {
        if (!shows || len == 0)
            return;
        const std::uint64_t shown = (o + s) + ex * ((y.o + halo.width[1]) + ey * (z.o + halo.width[2]));
        const std::size_t from = start[shown], count = start[shown + len] - from, to = start[e];
        if (qx == 0 && y.q == 0 && z.q == 0) {
            for (int m = 0; m < 3; ++m)
                for (std::size_t r = 0; r < count; ++r)
                    f[m][from + r] = static_cast<float>(p[m][from + r]);
            return;
        }
        const double q[3] = {static_cast<double>(qx), static_cast<double>(y.q), static_cast<double>(z.q)};
        for (int m = 0; m < 3; ++m) {
            std::memcpy(p[m] + to, p[m] + from, count * sizeof(double));
            const double t = (q[0] * cell.a[0][m] + q[1] * cell.a[1][m]) + q[2] * cell.a[2][m];
            for (std::size_t r = 0; r < count; ++r)
                f[m][to + r] = static_cast<float>(p[m][from + r] + t);
        }
        std::memcpy(atom + to, atom + from, count * sizeof(std::int64_t));
    });
    for (int m = 0; m < 3; ++m) {
        std::fill(p[m] + slots, p[m] + padded, 0.0);
        std::fill(f[m] + slots, f[m] + padded, 0.0f);
    }
    std::fill(atom + slots, atom + padded, std::int64_t{0});
    // Home bins in extended coordinates: the cell's bins sit past the halo.
    for (std::size_t i = 0; i < natoms; ++i)
        for (int m = 0; m < 3; ++m)
            atoms.home[3 * i + m] += halo.width[m];
    bins = Bins{start, p[0], p[1], p[2], atom, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, atoms.home};
    bins.fx = f[0];
    bins.fy = f[1];
    bins.fz = f[2];
    bins.narrow_error = halo.error;
    bins.halo = true;
}

Grid Halo::scanned(const Grid& grid) const {
    Grid g = grid;
    for (int k = 0; k < 3; ++k)
        g.nbins[k] = nbins[k];
    g.total_bins = total_bins;
    return g;
}

void Binning::narrow() {
    // Slots are selected as 32-bit lanes; from p where every cell shift is
    // zero, from the wrapped coordinates where they are made.
    const std::size_t padded = natoms + kSlotPadding;
    const bool wrapped = bins.wx != nullptr;
    if (!(all_shifts_zero || wrapped) || padded >= (std::size_t{1} << 31))
        return;
    narrowed_ = Buffer<float>::uninitialized(checked_mul(padded, 3));
    float* const col[3] = {narrowed_.data(), narrowed_.data() + padded, narrowed_.data() + 2 * padded};
    const double* const p[3] = {wrapped ? bins.wx : bins.x, wrapped ? bins.wy : bins.y, wrapped ? bins.wz : bins.z};
    double largest = 0.0; // infinite when a coordinate is not a number
    for (int m = 0; m < 3; ++m)
        largest = std::max(largest, narrow_coordinates(p[m], col[m], padded));
    // With u = 2^-24, each coordinate rounds to single precision within
    // u P of itself (P the largest coordinate), and their difference then
    // rounds within u of its size: one component of D formed in single
    // precision lies within 2 u P (1 + u) + u |D| of the exact difference of
    // the coordinates it was rounded from. The bound kept, 4 u P, leaves the
    // u |D| term to the cutoff's widening; from wrapped coordinates, their
    // own bound against the records is added.
    const double error = 0x1p-22 * largest + (wrapped ? bins.wrap_error : 0.0);
    bins.fx = col[0];
    bins.fy = col[1];
    bins.fz = col[2];
    bins.narrow_error = std::isfinite(error) ? error : HUGE_VAL;
}

void Binning::wrap(const Grid& grid, const Cell& cell, const Located& atoms, std::size_t padded, const double* csd) {
    // Translations S = (c_i + q) - c_j then stay below 2^51 in magnitude,
    // which the records convert from doubles to integers exactly.
    constexpr std::uint64_t kSmall = std::uint64_t{1} << 48;
    std::uint64_t reach = 0; // wraps are zero on non-periodic axes
    for (int m = 0; m < 3; ++m)
        reach = grid.periodic[m] ? std::max(reach, grid.reach[m]) : reach;
    if (atoms.largest_shift >= kSmall || reach >= kSmall)
        return;
    // A block of its own: only searches with cell shifts need it.
    wrapped_ = Buffer<double>::uninitialized(checked_mul(padded, 3));
    double* const col[3] = {wrapped_.data(), wrapped_.data() + padded, wrapped_.data() + 2 * padded};
    const double* const p[3] = {bins.x, bins.y, bins.z};
    double largest_p = 0.0; // NaN or infinite coordinates leave the bound unknown
    for (std::size_t k = 0; k < padded; ++k) {
        const double c0 = csd[k], c1 = csd[padded + k], c2 = csd[2 * padded + k];
        for (int m = 0; m < 3; ++m) {
            col[m][k] = p[m][k] - ((c0 * cell.a[0][m] + c1 * cell.a[1][m]) + c2 * cell.a[2][m]);
            const double size = std::fabs(p[m][k]);
            largest_p = size > largest_p || size != size ? size : largest_p;
        }
    }
    // Component by component, D = (p_j - p_i) + T(c_i + q - c_j) of a record
    // and D' = (w_j - w_i) + T(q) from the wrapped coordinates are equal in
    // exact arithmetic, T(S) = (S0 a0 + S1 a1) + S2 a2. With P the largest
    // coordinate, C the largest cell shift, Q the largest wrap (at most the
    // largest periodic reach plus one) and A the largest sum of |a| over the
    // rows for one component, every term either forms is at most
    // 2 (P + (C + Q) A) in magnitude and each is rounded once or twice, by
    // u = 2^-53 of it at most: both lie within 12 u (P + (C + Q) A) of the
    // exact value, and 64 u of it bounds |D' - D| with room to spare.
    double row_sum = 0.0;
    for (int m = 0; m < 3; ++m)
        row_sum = std::max(row_sum, (std::fabs(cell.a[0][m]) + std::fabs(cell.a[1][m])) + std::fabs(cell.a[2][m]));
    const double shifts = static_cast<double>(atoms.largest_shift) + static_cast<double>(reach) + 1.0;
    const double error = 0x1p-47 * (largest_p + shifts * row_sum);
    bins.wx = col[0];
    bins.wy = col[1];
    bins.wz = col[2];
    bins.wrap_error = std::isfinite(error) ? error : HUGE_VAL;
}

} // namespace velkor::pairscan
