// Cell-list neighbour search: the entry points and the search itself, as the
// sequence of steps `search` runs. Each step lives in a file named for it:
//   grid       cell geometry, bin counts under the cap, search reach;
//   binning    coordinates, bins and cell shifts, atoms sorted into bin runs;
//   images     the image table of small cells (one bin, many images);
//   search     the context of one search, which the passes work on;
//   passes     the count and fill passes over the home bins, and
//   kernels    the vector kernels they run, compiled per instruction set and
//              chosen at run time (dispatch);
//   records    where records are written; filters: the element-pair and
//              radii variants' record filters;
//   failures   the failure texts.
//
// Bit-exactness. Every floating-point expression keeps the grouping of the
// definition of the search (no fused multiply-add: the build uses
// -ffp-contract=off, and vector lanes round like scalars). Values computed
// once and reused are pure functions of the same inputs (the image shift of a
// translation), and translations formed in double lanes are exact integers, so
// no shortcut changes a bit.
#include "pairscan/cell_list.hpp"

#include <algorithm>
#include <cmath>

#include "pairscan/arithmetic.hpp"
#include "pairscan/binning.hpp"
#include "pairscan/failures.hpp"
#include "pairscan/filters.hpp"
#include "pairscan/grid.hpp"
#include "pairscan/images.hpp"
#include "pairscan/records.hpp"
#include "pairscan/search.hpp"

namespace velkor::pairscan {

std::size_t cell_list_filtered_bin_order_bytes = std::size_t{8} << 20;

namespace {

/// A filtered result gives back the unused ends of its arrays from this size on.
constexpr std::size_t kShrinkBytes = std::size_t{4} << 20;

/// Turns the counts of the count pass into each atom's block of the result:
/// the records of atom i start after those of all lower indices. Leaves in
/// per_slot the start of each slot's block and returns the number of records.
std::size_t place_blocks(Search& search) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < search.natoms; ++i) {
        const std::size_t s = search.slot_of[i];
        const std::size_t n = search.per_slot[s];
        search.per_slot[s] = total;
        total = checked_add(total, n);
    }
    return total;
}

/// The fill order. Centres are visited bin by bin, as the count pass visits
/// them: the neighbours of a bin's atoms then stay in cache, and each atom's
/// records go to its own block of the result. Visiting them in index order
/// would write the result as plain streams but fetch every atom's neighbours
/// afresh when the input is not in bin order, which measures slower at every
/// size. A filtered result filled bin by bin is written whole before it is
/// packed, which pays only while it is small: larger ones are filled atom by
/// atom and packed as they are written.
bool fill_by_bin(const Search& search, std::size_t total) {
    return search.out.filter == nullptr || checked_mul(total, kRecordBytes) <= cell_list_filtered_bin_order_bytes;
}

/// A filtered result keeps its survivors; its arrays keep their blocks unless
/// much of them is left over: shrinking a block may copy it, which costs more
/// than a little unused tail.
void keep_survivors(NeighborListResult& result, std::size_t survivors) {
    const std::size_t total = result.count;
    result.count = survivors;
    if ((total - survivors) * kRecordBytes >= kShrinkBytes) {
        result.i.shrink(survivors);
        result.j.shrink(survivors);
        result.d.shrink(survivors);
        result.D.shrink(3 * survivors);
        result.S.shrink(3 * survivors);
    }
}

/// The search; with a filter, only the records it keeps are returned (in
/// order), as if the search's result had been filtered afterwards.
Outcome<NeighborListResult> search(std::array<bool, 3> pbc, ArrayView<double, 2> cell, ArrayView<double, 2> positions,
                                   double cutoff, bool self_interaction, bool use_scaled_positions,
                                   std::uint64_t max_nbins, RecordFilter* filter) {
    // Empty input, cap, shapes.
    if (positions.rows() == 0)
        return allocate_result(0);
    if (max_nbins == 0)
        return max_nbins_failure();
    const Cell c = Cell::read(cell);
    expect(positions.cols() >= 3, "positions must have at least 3 columns");

    // Singular cell (Cartesian input only; a NaN determinant passes).
    double inv[3][3] = {};
    if (!use_scaled_positions) {
        if (std::fabs(c.det) < 1e-15)
            return singular_cell_failure(c.det);
        c.inverse(inv);
    }
    // A NaN, zero or negative cutoff accepts no pair (d2 < cutoff^2 fails even
    // for d2 = 0 at cutoff 0; a negative cutoff means no neighbour at all).
    if (!(cutoff > 0.0))
        return allocate_result(0);
    const double cc = cutoff * cutoff;

    auto made = make_grid(c, pbc, cutoff, max_nbins);
    if (!made)
        return Failure{made.failure()};
    Grid& grid = made.value();
    if (grid.no_offsets)
        return allocate_result(0);

    Binning binning(grid, c, inv, positions, use_scaled_positions);
    const ImageTable table(grid, c, inv, binning, positions, use_scaled_positions, cutoff);
    if (!table.used)
        make_shift_table(grid, c.a, binning.shift_table);
    Search search{.grid = &grid,
                  .bins = &binning.bins,
                  .images = table.used ? &table.images : nullptr,
                  .cell = &c,
                  .cc = cc,
                  .self_interaction = self_interaction,
                  .natoms = binning.natoms,
                  .linear = binning.linear,
                  .slot_of = binning.slot_of,
                  .per_slot = binning.per_slot};

    std::fill(search.per_slot, search.per_slot + search.natoms, std::size_t{0});
    count_pass(search);
    const std::size_t total = place_blocks(search);
    NeighborListResult result = allocate_result(total);
    search.out = Output{result.i.data(), result.j.data(), result.d.data(), result.D.data(), result.S.data(), filter};
    search.by_bin = fill_by_bin(search, total);
    fill_pass(search);
    if (filter != nullptr && filter->next < total)
        keep_survivors(result, filter->next);
    return result;
}

} // namespace

Outcome<NeighborListResult> build_neighbor_list(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                ArrayView<double, 2> positions, double cutoff, bool self_interaction,
                                                bool use_scaled_positions, std::uint64_t max_nbins) {
    return search(pbc, cell, positions, cutoff, self_interaction, use_scaled_positions, max_nbins, nullptr);
}

Outcome<NeighborListResult> build_neighbor_list_scalar(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                       ArrayView<double, 2> positions, double cutoff,
                                                       bool self_interaction, bool use_scaled_positions,
                                                       std::uint64_t max_nbins) {
    if (positions.rows() > 0 && cutoff < 0.0)
        return negative_cutoff_failure(cutoff);
    return build_neighbor_list(pbc, cell, positions, cutoff, self_interaction, use_scaled_positions, max_nbins);
}

Outcome<NeighborListResult> build_neighbor_list_dict(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                     ArrayView<double, 2> positions, ArrayView<std::int64_t, 1> numbers,
                                                     std::span<const std::int64_t> zi_keys,
                                                     std::span<const std::int64_t> zj_keys,
                                                     std::span<const double> cutoff_vals, bool self_interaction,
                                                     bool use_scaled_positions, std::uint64_t max_nbins) {
    if (cutoff_vals.empty())
        return allocate_result(0);
    const double search_cutoff = largest_not_nan(cutoff_vals, cutoff_vals.size());
    PairCutoffs filter(numbers, zi_keys, zj_keys, cutoff_vals, positions.rows());
    auto found =
        search(pbc, cell, positions, search_cutoff, self_interaction, use_scaled_positions, max_nbins, &filter);
    if (found && filter.broken())
        internal_fault("zi_keys is longer than zj_keys or cutoff_vals");
    return found;
}

Outcome<NeighborListResult> build_neighbor_list_radii(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                      ArrayView<double, 2> positions, ArrayView<double, 1> radii,
                                                      bool self_interaction, bool use_scaled_positions,
                                                      std::uint64_t max_nbins) {
    if (radii.empty())
        return allocate_result(0);
    const double largest = largest_not_nan(radii, radii.size());
    RadiiSum filter(radii, positions.rows());
    return search(pbc, cell, positions, largest + largest, self_interaction, use_scaled_positions, max_nbins, &filter);
}

} // namespace velkor::pairscan
