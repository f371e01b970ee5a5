// Cell-list neighbour search: the entry points and the search itself, as the
// sequence of steps `search` runs. Each step lives in a file named for it:
//   grid       cell geometry, bin counts under the cap, search reach;
//   binning    coordinates, bins and cell shifts, atoms sorted into bin runs
//              (over the grid extended by its halo where the search selects
//              in single precision);
//   images     the image table of small cells (one bin, many images);
//   search     the context of one search, which the passes work on;
//   passes     the pass over the bins, atom by atom into a growing result, and
//   kernels    the vector kernels they run, compiled per instruction set and
//              chosen at run time (dispatch);
//   records    where records are written and the result's room; filters:
//              the element-pair and radii variants' record filters;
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
#include <new>

#include "pairscan/arithmetic.hpp"
#include "pairscan/binning.hpp"
#include "pairscan/failures.hpp"
#include "pairscan/filters.hpp"
#include "pairscan/grid.hpp"
#include "pairscan/images.hpp"
#include "pairscan/records.hpp"
#include "pairscan/search.hpp"

namespace velkor::pairscan {

std::size_t cell_list_first_room_limit = std::size_t{1} << 26;

namespace {

/// The room first reserved for a result grown as it fills: the records of
/// atoms at the density of the occupied bins within the cutoff (the self
/// candidates included), a quarter more, at most cell_list_first_room_limit.
/// Room never written costs no memory where the system maps pages on first
/// touch (it is only reserved); the result grows by half when it runs out,
/// and gives back what is left at the end.
std::size_t first_room(const Search& search, const Grid& grid, std::uint64_t occupied, double volume, double cutoff) {
    constexpr double kSphere = 4.18879020478639098; // 4 pi / 3
    const auto n = static_cast<double>(search.natoms);
    const double bin_volume = volume / static_cast<double>(grid.total_bins);
    const double density = n / (static_cast<double>(occupied) * bin_volume);
    double estimate = 1.25 * n * (1.0 + density * (kSphere * cutoff * cutoff * cutoff));
    if (!(estimate >= 1.0))
        estimate = 1.0; // a NaN or zero volume, a NaN product
    const auto limit = static_cast<double>(std::max<std::size_t>(cell_list_first_room_limit, 1));
    return estimate < limit ? static_cast<std::size_t>(estimate) : static_cast<std::size_t>(limit);
}

/// A result with room for `records` records, or for as many as the system
/// grants when it refuses that many at once (halving down to one record):
/// an estimate too large to be reserved is only an estimate.
NeighborListResult first_result(std::size_t records) {
    for (;;) {
        try {
            return allocate_result(records);
        } catch (const std::bad_alloc&) {
            if (records <= 1)
                throw;
            records /= 2;
        }
    }
}

/// The squared distance of wrapped coordinates below which every accepted
/// candidate lies, when D' from them is within `error` of each record's D
/// component by component: |D'| < cutoff + sqrt(3) error, widened by far
/// more than the roundings of forming it. 0 when the bound is unknown (no
/// wrapped coordinates) or too loose to be of use.
double wrapped_cutoff(double cutoff, double error) {
    if (!(error <= cutoff))
        return 0.0;
    const double r = cutoff * (1.0 + 0x1p-40) + 2.0 * error;
    const double cc = r * r * (1.0 + 0x1p-40);
    return std::isfinite(cc) ? cc : 0.0;
}

} // namespace

/// The squared distance of single-precision coordinates below which every
/// accepted candidate lies, when each component of D formed from them is
/// within `error` + 2^-24 |D| of the exact one: |D| < cutoff + sqrt(3) error,
/// with room for the roundings of the squares and sums in single precision
/// (three of 2^-24 each) and of the threshold itself. 0 when the bound is
/// unknown or too loose to be of use, or the threshold is not a normal float
/// of at most 2^100 (so that squares overflowing or underflowing in single
/// precision cannot hide an accepted candidate).
float narrow_cutoff(double cutoff, double error) {
    if (!(error <= cutoff))
        return 0.0f;
    const double r = cutoff * (1.0 + 0x1p-20) + 2.0 * error;
    const double cc = r * r * (1.0 + 0x1p-20);
    return cc >= 0x1p-100 && cc <= 0x1p100 ? static_cast<float>(cc) : 0.0f;
}

namespace {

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

    // The grid extended by its halo where the search selects in single
    // precision, unless the cell is one bin that the image table may take.
    const bool halo = !(grid.total_bins == 1 && positions.rows() <= kMaxImageAtoms) && halo_selection(grid);
    Binning binning(grid, c, inv, positions, use_scaled_positions, halo ? cutoff : 0.0);
    const ImageTable table(grid, c, inv, binning, positions, use_scaled_positions, cutoff);
    if (!table.used) {
        make_shift_table(grid, c.a, binning.shift_table);
        if (!binning.bins.halo && narrow_selection(grid))
            binning.narrow();
    }
    const Grid scanned = binning.bins.halo ? binning.halo.scanned(grid) : grid;
    Search search{.grid = &scanned,
                  .bins = &binning.bins,
                  .images = table.used ? &table.images : nullptr,
                  .cell = &c,
                  .cc = cc,
                  .cc_wrapped = wrapped_cutoff(cutoff, binning.bins.wrap_error),
                  .cc_narrow = narrow_cutoff(cutoff, binning.bins.narrow_error),
                  .self_interaction = self_interaction,
                  .natoms = binning.natoms,
                  .slot_of = binning.slot_of,
                  .counts = nullptr};

    // The images of an extended grid are found by the selection alone.
    expect(!binning.bins.halo || search.cc_narrow > 0.0f, "the extended grid is scanned by its selection");
    NeighborListResult result;
    std::size_t counts[kMaxImageAtoms];
    if (table.used) {
        // Small cells: the records of each atom are counted first, so that
        // the result has exactly their room.
        search.counts = counts;
        count_pass(search);
        std::size_t total = 0;
        for (std::size_t i = 0; i < search.natoms; ++i)
            total = checked_add(total, search.counts[i]);
        result = allocate_result(total);
    } else {
        result = first_result(first_room(search, grid, binning.occupied_bins, std::fabs(c.det), cutoff));
    }
    search.result = &result;
    search.out = Output{result.i.data(), result.j.data(), result.d.data(), result.D.data(), result.S.data(), filter};
    fill_pass(search);
    trim_result(result, result.count);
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
