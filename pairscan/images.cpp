// The image table of small cells.
#include "pairscan/images.hpp"

#include <algorithm>
#include <limits>

namespace velkor::pairscan {

ImageTable::ImageTable(const Grid& grid, const Cell& cell, const double (&inv)[3][3], const Binning& binning,
                       ArrayView<double, 2> positions, bool use_scaled_positions, double cutoff) {
    // The scan takes slots as atom indices and offsets as whole cell translations, which needs a
    // single bin and unshifted atoms. It also keeps the accepted atoms as bits of one mask, hence
    // the limit on atoms.
    if (grid.total_bins != 1 || !binning.all_shifts_zero || binning.natoms > kMaxImageAtoms)
        return;
    std::size_t count = 1;
    // Each reach is bounded before it is doubled, so the product cannot wrap; a count of 0 marks a
    // reach that is too large. Reaches of 2, 2, 2 give 5 * 5 * 5 = 125 images.
    for (int k = 0; k < 3 && count != 0; ++k)
        count = grid.reach[k] < kMaxImages ? count * (2 * grid.reach[k] + 1) : 0;
    if (count == 0 || count > kMaxImages)
        return;
    tabulate(grid, cell.a);
    enable_pruning(grid, cell, inv, positions, use_scaled_positions, cutoff);
    used = true;
}

void ImageTable::tabulate(const Grid& grid, const double (&a)[3][3]) {
    std::size_t len[3];
    std::size_t bytes = 0;
    for (int axis = 0; axis < 3; ++axis) {
        images.reach[axis] = static_cast<std::int64_t>(grid.reach[axis]);
        // Only the x axis is read in blocks of offsets, so only its arrays need room past the last
        // one.
        len[axis] = 2 * grid.reach[axis] + 1 + (axis == 0 ? kSlotPadding : 0);
        bytes = checked_add(bytes, checked_mul(Arena<4096>::bytes_for<double>(len[axis]), 3));
    }
    arena_.reserve(bytes);
    for (int axis = 0; axis < 3; ++axis)
        for (int k = 0; k < 3; ++k) {
            double* p = arena_.take<double>(len[axis]);
            const auto width = static_cast<std::size_t>(2 * images.reach[axis] + 1);
            // Entry o belongs to offset o - reach: with reach 2 the factors run from -2 to 2, and
            // offset 0 sits at index 2.
            for (std::size_t o = 0; o < width; ++o)
                p[o] = static_cast<double>(static_cast<std::int64_t>(o) - images.reach[axis]) * a[axis][k];
            // NaN in the padding makes each distance computed from it fail the cutoff comparison.
            for (std::size_t o = width; o < len[axis]; ++o)
                p[o] = std::numeric_limits<double>::quiet_NaN();
            images.prod[axis][k] = p;
        }
}

void ImageTable::enable_pruning(const Grid& grid, const Cell& cell, const double (&inv)[3][3],
                                ArrayView<double, 2> positions, bool use_scaled_positions, double cutoff) {
    // Offset pruning needs fractional coordinates accurate to far better
    // than the margin: only for cells that are not nearly flat.
    const double extent = norm(cell.a0) + norm(cell.a1) + norm(cell.a2);
    const double thinnest = std::min({grid.face[0], grid.face[1], grid.face[2]});
    // Negated as a whole so that a NaN also returns. The table is still used then, only without
    // fractional coordinates.
    if (!(thinnest * 1e6 > extent && extent < 1e100))
        return;
    for (std::size_t i = 0; i < positions.rows(); ++i) {
        const double x[3] = {positions(i, 0), positions(i, 1), positions(i, 2)};
        for (int k = 0; k < 3; ++k)
            frac_[3 * i + k] = use_scaled_positions ? x[k] : (x[0] * inv[0][k] + x[1] * inv[1][k]) + x[2] * inv[2][k];
    }
    images.frac = frac_;
    for (int k = 0; k < 3; ++k) {
        images.face[k] = grid.face[k];
        images.periodic[k] = grid.periodic[k];
    }
    // Rounding of coordinates, shifts and distances stays many orders of
    // magnitude below this margin.
    const double reach = static_cast<double>(std::max({grid.reach[0], grid.reach[1], grid.reach[2]}));
    // The margin errs towards keeping an offset, as the distance test still decides. Cutoff 5,
    // reach 1 and extent 30 give about 5.000000095.
    images.limit = cutoff * (1.0 + 1e-9) + 1e-9 * (reach + 2.0) * extent;
}

} // namespace velkor::pairscan
