// Cell-list neighbour search over periodic (any subset of axes) triclinic
// configurations, and its element-pair and per-atom-radius filters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/routine.hpp"

namespace velkor::pairscan {

/// Five parallel arrays describing `count` ordered pairs (i, j, S): ordered by
/// `i` ascending and, within one `i`, by neighbour-bin offset then `j`.
struct NeighborListResult {
    std::size_t count = 0;
    Buffer<std::int64_t> i; ///< centre atom, `count` entries
    Buffer<std::int64_t> j; ///< neighbour atom, `count` entries
    Buffer<double> d;       ///< distance |D|, `count` entries
    Buffer<double> D;       ///< vector from i to the image of j, `count` x 3, row-major
    Buffer<std::int64_t> S; ///< lattice shift of the image of j, `count` x 3, row-major
};

/// Every ordered pair of atoms (with the lattice shift of the image) closer than
/// `cutoff`. With at least one atom, fails on a cap `max_nbins` of 0, on a
/// singular cell with Cartesian input, and on a periodic axis whose search
/// reach (bins to each side) does not fit a signed 64-bit count (a face
/// distance tiny against the bin size, or an infinite cutoff); a cell smaller
/// than 3x3 or positions with fewer than 3 columns are internal faults.
Outcome<NeighborListResult> build_neighbor_list(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                ArrayView<double, 2> positions, double cutoff, bool self_interaction,
                                                bool use_scaled_positions, std::uint64_t max_nbins);

/// The scalar-cutoff entry: the search above after the argument rule of the
/// scalar entry (with at least one atom, a negative cutoff is a failure).
Outcome<NeighborListResult> build_neighbor_list_scalar(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                       ArrayView<double, 2> positions, double cutoff,
                                                       bool self_interaction, bool use_scaled_positions,
                                                       std::uint64_t max_nbins);

/// Neighbour list with element-pair cutoffs: entry k of the table says that
/// atoms with atomic numbers zi_keys[k] and zj_keys[k], in either order, are
/// neighbours closer than cutoff_vals[k] (the last entry naming a pair wins).
/// One search at the largest cutoff value, then only the records below their
/// pair's cutoff are kept, in search order.
Outcome<NeighborListResult> build_neighbor_list_dict(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                     ArrayView<double, 2> positions, ArrayView<std::int64_t, 1> numbers,
                                                     std::span<const std::int64_t> zi_keys,
                                                     std::span<const std::int64_t> zj_keys,
                                                     std::span<const double> cutoff_vals, bool self_interaction,
                                                     bool use_scaled_positions, std::uint64_t max_nbins);

/// Neighbour list with per-atom radii: atoms i and j are neighbours when their
/// distance is below radii[i] + radii[j]. One search at twice the largest
/// radius, then only the qualifying records are kept, in search order.
Outcome<NeighborListResult> build_neighbor_list_radii(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                      ArrayView<double, 2> positions, ArrayView<double, 1> radii,
                                                      bool self_interaction, bool use_scaled_positions,
                                                      std::uint64_t max_nbins);

} // namespace velkor::pairscan
