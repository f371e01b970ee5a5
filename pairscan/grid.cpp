// Cell geometry, bins and reach.
#include "pairscan/grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pairscan/arithmetic.hpp"
#include "pairscan/failures.hpp"

namespace velkor::pairscan {

Vec3 cross(const Vec3& u, const Vec3& w) noexcept {
    return {{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]}};
}

double norm(const Vec3& w) noexcept { return std::sqrt((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]); }

Cell Cell::read(ArrayView<double, 2> cell) {
    // Checked before the copy, since the loops below read the full 3x3 block; further rows or
    // columns are ignored.
    expect(cell.rows() >= 3 && cell.cols() >= 3, "cell must have at least 3 rows and 3 columns");
    Cell c;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            c.a[r][k] = cell(r, k);
    c.a0 = {{c.a[0][0], c.a[0][1], c.a[0][2]}};
    c.a1 = {{c.a[1][0], c.a[1][1], c.a[1][2]}};
    c.a2 = {{c.a[2][0], c.a[2][1], c.a[2][2]}};
    c.x12 = cross(c.a1, c.a2);
    c.det = (c.a0[0] * c.x12[0] + c.a0[1] * c.x12[1]) + c.a0[2] * c.x12[2];
    return c;
}

void Cell::inverse(double (&inv)[3][3]) const noexcept {
    // Column k is the cross product of the other two rows over det, so a position as a row vector
    // times inv gives its fractional coordinates. Nothing is tested here: a zero det yields
    // infinite or NaN entries.
    const double r = 1.0 / det;
    inv[0][0] = (a1[1] * a2[2] - a1[2] * a2[1]) * r;
    inv[1][0] = (a1[2] * a2[0] - a1[0] * a2[2]) * r;
    inv[2][0] = (a1[0] * a2[1] - a1[1] * a2[0]) * r;
    inv[0][1] = (a0[2] * a2[1] - a0[1] * a2[2]) * r;
    inv[1][1] = (a0[0] * a2[2] - a0[2] * a2[0]) * r;
    inv[2][1] = (a0[1] * a2[0] - a0[0] * a2[1]) * r;
    inv[0][2] = (a0[1] * a1[2] - a0[2] * a1[1]) * r;
    inv[1][2] = (a0[2] * a1[0] - a0[0] * a1[2]) * r;
    inv[2][2] = (a0[0] * a1[1] - a0[1] * a1[0]) * r;
}

Outcome<Grid> make_grid(const Cell& cell, std::array<bool, 3> pbc, double cutoff, std::uint64_t max_nbins) {
    Grid grid;
    const double volume = std::fabs(cell.det);
    // Volume over the area of the face spanned by the other two vectors is the distance between
    // the two opposite faces.
    grid.face[0] = volume / norm(cell.x12);
    grid.face[1] = volume / norm(cross(cell.a2, cell.a0));
    grid.face[2] = volume / norm(cross(cell.a0, cell.a1));
    grid.bin_size = cutoff > 3.0 ? cutoff : 3.0;
    for (int k = 0; k < 3; ++k) {
        grid.nbins[k] = std::max<std::uint64_t>(saturating_u64(grid.face[k] / grid.bin_size), 1);
        grid.periodic[k] = pbc[k];
    }
    auto product = [&] { return saturating_mul(saturating_mul(grid.nbins[0], grid.nbins[1]), grid.nbins[2]); };
    // All three counts are halved in each round: 10 x 10 x 10 with a cap of 200 becomes 5 x 5 x 5
    // = 125. Counts stop at 1, so max_nbins must be at least 1 or the loop never ends.
    while (product() > max_nbins)
        for (auto& n : grid.nbins)
            n = std::max<std::uint64_t>(n / 2, 1);
    grid.total_bins = product();
    for (int k = 0; k < 3; ++k) {
        // A bin is face / nbins thick, so this many bins cover bin_size, which is at least the
        // cutoff. Face distance 2 and bin size 5 give one bin and ceil(5 / 2) = 3.
        grid.reach[k] = saturating_u64(std::ceil((static_cast<double>(grid.nbins[k]) * grid.bin_size) / grid.face[k]));
        // A single bin without periodic images has no other bin to visit. This comes before the
        // range check below, so such an axis never trips it.
        if (!pbc[k] && grid.nbins[k] == 1)
            grid.reach[k] = 0;
    }
    for (int k = 0; k < 3; ++k) {
        if (grid.reach[k] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            // As a signed count this reach leaves no offset at all: a
            // periodic axis would silently lose every pair, so say why.
            if (pbc[k])
                return reach_failure(k, grid.face[k], grid.bin_size);
            grid.no_offsets = true;
        }
    }
    return grid;
}

void make_shift_table(Grid& grid, const double (&a)[3][3], Shift* table) {
    std::size_t size = 1;
    for (int k = 0; k < 3; ++k) {
        const std::uint64_t n = grid.nbins[k], ns = grid.reach[k];
        std::int64_t low = 0, high = 0;
        if (grid.periodic[k]) {
            // These bounds keep the signed casts and the sum n - 1 + ns within 64 bits.
            if (ns > kMaxShiftTable || n > (std::uint64_t{1} << 62))
                return;
            // From bins 0 to n - 1, offsets of up to ns reach bins -ns to n - 1 + ns, and the
            // floor quotients are the wraps met. With n = 3 and ns = 1 they run from -1 to 1.
            low = floor_div(-static_cast<std::int64_t>(ns), n).q;
            high = floor_div(static_cast<std::int64_t>(n - 1 + ns), n).q;
        }
        grid.q_low[k] = low;
        grid.q_span[k] = static_cast<std::uint64_t>(high - low + 1);
        size *= grid.q_span[k];
        // Tested after each axis, so the product stays small before the next factor. One bin with
        // reach 3 on all axes gives 7 * 7 * 7 = 343, which still fits.
        if (size > kMaxShiftTable)
            return;
    }
    std::size_t t = 0;
    for (std::uint64_t z = 0; z < grid.q_span[2]; ++z)
        for (std::uint64_t y = 0; y < grid.q_span[1]; ++y)
            for (std::uint64_t x = 0; x < grid.q_span[0]; ++x)
                table[t++] = image_shift(grid.q_low[0] + static_cast<std::int64_t>(x),
                                         grid.q_low[1] + static_cast<std::int64_t>(y),
                                         grid.q_low[2] + static_cast<std::int64_t>(z), a);
    // Set last, so a non-null pointer means a filled table. The grid only borrows the memory,
    // which must outlive its use.
    grid.shift_table = table;
}

} // namespace velkor::pairscan
