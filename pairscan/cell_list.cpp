// Cell-list neighbour search: the entry points and the search itself, as the
// sequence of steps `search` runs. Each step lives in a file named for it:
//   grid       cell geometry, bin counts under the cap, search reach;
//   binning    coordinates, bins and cell shifts, atoms sorted into bin runs;
//   images     the image table of small cells (one bin, many images);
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

#include <cmath>

#include "pairscan/arithmetic.hpp"
#include "pairscan/binning.hpp"
#include "pairscan/failures.hpp"
#include "pairscan/filters.hpp"
#include "pairscan/grid.hpp"
#include "pairscan/images.hpp"
#include "pairscan/passes.hpp"
#include "pairscan/records.hpp"

namespace velkor::pairscan {

/// Test hook, not part of the interface: results up to this many bytes are
/// filled bin by bin, larger ones atom by atom (see fill_records).
std::size_t cell_list_bin_order_bytes = std::size_t{48} << 20;

namespace {

/// A filtered result gives back the unused ends of its arrays from this size on.
constexpr std::size_t kShrinkBytes = std::size_t{4} << 20;

/// Count pass, then each atom's block of the result: the records of atom i
/// start after those of all lower indices. Leaves in per_slot the start of
/// each slot's block and returns the number of records.
std::size_t count_records(Grid& grid, const Binning& binning, const ImageTable& table, const Cell& cell, double cc,
                          bool self_interaction) {
    std::size_t* per_slot = binning.per_slot;
    std::fill(per_slot, per_slot + binning.natoms, std::size_t{0});
    if (table.used) {
        count_images(binning.bins, binning.natoms, table.images, cc, self_interaction, per_slot);
    } else {
        make_shift_table(grid, cell.a, binning.shift_table);
        count_pairs(grid, binning.bins, cell.a, cc, self_interaction, per_slot);
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < binning.natoms; ++i) {
        const std::size_t s = binning.slot_of[i];
        const std::size_t n = per_slot[s];
        per_slot[s] = total;
        total = checked_add(total, n);
    }
    return total;
}

/// Fill pass: every record straight into its final place (with a filter: only
/// the survivors, packed to the front).
///
/// Results up to cell_list_bin_order_bytes (48 MiB) are filled bin by bin:
/// they are written into memory that is still cached, where blocks scattered
/// over the result cost little and the shared neighbour runs save much. Larger
/// results are filled atom by atom, as sequential streams into fresh pages. A
/// filtered result filled bin by bin is written whole before it is packed,
/// which pays only while it stays in cache: it goes bin by bin up to a sixth
/// of the limit.
void fill_records(const Grid& grid, const Binning& binning, const ImageTable& table, const Cell& cell, double cc,
                  bool self_interaction, std::size_t total, Output out) {
    if (table.used) {
        fill_images(binning.bins, binning.natoms, table.images, cc, self_interaction, out);
        return;
    }
    const std::size_t limit = out.filter == nullptr ? cell_list_bin_order_bytes : cell_list_bin_order_bytes / 6;
    fill_pairs(grid, binning.bins, binning.linear, binning.slot_of, binning.natoms, cell.a, cc, self_interaction,
               binning.per_slot, out, checked_mul(total, kRecordBytes) <= limit);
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

    const Binning binning(grid, c, inv, positions, use_scaled_positions);
    const ImageTable table(grid, c, inv, binning, positions, use_scaled_positions, cutoff);
    const std::size_t total = count_records(grid, binning, table, c, cc, self_interaction);
    NeighborListResult result = allocate_result(total);
    Output out{result.i.data(), result.j.data(), result.d.data(), result.D.data(), result.S.data(), filter};
    fill_records(grid, binning, table, c, cc, self_interaction, total, out);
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
