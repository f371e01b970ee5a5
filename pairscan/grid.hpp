// Cell geometry, bins and reach: what the search knows of the cell before it
// looks at an atom.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/routine.hpp"

namespace velkor::pairscan {

struct Vec3 {
    double v[3];
    double operator[](int k) const noexcept { return v[k]; }
};

/// u x w, each component in the grouping a*b - c*d.
Vec3 cross(const Vec3& u, const Vec3& w) noexcept;

/// sqrt((w0*w0 + w1*w1) + w2*w2).
double norm(const Vec3& w) noexcept;

/// The leading 3x3 block of the cell, its rows and its signed determinant
/// (a0[0]*X + a0[1]*Y) + a0[2]*Z with (X, Y, Z) = a1 x a2.
struct Cell {
    double a[3][3];
    Vec3 a0, a1, a2;
    Vec3 x12; ///< a1 x a2
    double det;

    /// Inputs with fewer than 3 rows or columns are internal faults.
    static Cell read(ArrayView<double, 2> cell);

    /// The inverse cell: the adjugate times r = 1 / det, entry by entry.
    void inverse(double (&inv)[3][3]) const noexcept;
};

/// The lattice translation (Sx, Sy, Sz) as a Cartesian vector, grouped as
/// (Sx*a0 + Sy*a1) + Sz*a2.
struct Shift {
    double v[3];
};
inline Shift image_shift(std::int64_t sx, std::int64_t sy, std::int64_t sz, const double (&a)[3][3]) noexcept {
    auto fx = static_cast<double>(sx), fy = static_cast<double>(sy), fz = static_cast<double>(sz);
    return {{(fx * a[0][0] + fy * a[1][0]) + fz * a[2][0], (fx * a[0][1] + fy * a[1][1]) + fz * a[2][1],
             (fx * a[0][2] + fy * a[1][2]) + fz * a[2][2]}};
}

/// The binning of one search: bin counts, reach and periodicity per axis.
struct Grid {
    std::uint64_t nbins[3];
    std::uint64_t reach[3];
    bool periodic[3];
    double face[3];
    double bin_size;
    std::uint64_t total_bins;
    /// A non-periodic axis has a reach no signed offset range holds: as a
    /// signed count it leaves no offset, so the search finds no pair.
    bool no_offsets = false;
    /// Image shifts of every wrap q in the box [q_low, q_low + q_span) when it
    /// is small (null otherwise): shift_table[(qz' * span_y + qy') * span_x + qx'].
    const Shift* shift_table = nullptr;
    std::int64_t q_low[3] = {0, 0, 0};
    std::uint64_t q_span[3] = {1, 1, 1};
};

/// Face distances, bin size max(cutoff, 3), bin counts halved together until
/// their product is at most `max_nbins`, and the reach per axis. Fails when a
/// periodic axis needs a reach of 2^63 bins or more.
Outcome<Grid> make_grid(const Cell& cell, std::array<bool, 3> pbc, double cutoff, std::uint64_t max_nbins);

/// Largest number of wraps whose image shifts are tabulated.
constexpr std::size_t kMaxShiftTable = 343;

/// Fills `table` (room for kMaxShiftTable) with the image shift of every wrap
/// q the pair search can meet and records its box in `grid`; leaves the grid
/// without a table (shifts then computed per run) when the box is larger.
void make_shift_table(Grid& grid, const double (&a)[3][3], Shift* table);

} // namespace velkor::pairscan
