// Cell-list neighbour search over periodic (any subset of axes) triclinic
// configurations, and its element-pair and per-atom-radius filters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/routine.hpp"

namespace velkor::pairscan {

/// Five parallel arrays describing `count` ordered pairs (i, j, S): ordered by
/// `i` ascending and, within one `i`, by neighbour-bin offset then `j`.
struct NeighborListResult {
    std::size_t count = 0;
    Buffer<std::int64_t> i;  ///< centre atom, `count` entries
    Buffer<std::int64_t> j;  ///< neighbour atom, `count` entries
    Buffer<double> d;        ///< distance |D|, `count` entries
    Buffer<double> D;        ///< vector from i to the image of j, `count` x 3, row-major
    Buffer<std::int64_t> S;  ///< lattice shift of the image of j, `count` x 3, row-major
};

/// Every ordered pair of atoms (with the lattice shift of the image) closer than
/// `cutoff`. Fails only on a singular cell with Cartesian input; a cell smaller
/// than 3x3 or positions with fewer than 3 columns (with at least one atom) are
/// internal faults.
Outcome<NeighborListResult> build_neighbor_list(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                ArrayView<double, 2> positions, double cutoff,
                                                bool self_interaction, bool use_scaled_positions,
                                                std::uint64_t max_nbins);

/// The scalar-cutoff entry: the search above after the argument rule of the
/// scalar entry (with at least one atom, a negative cutoff is a failure).
Outcome<NeighborListResult> build_neighbor_list_scalar(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                       ArrayView<double, 2> positions, double cutoff,
                                                       bool self_interaction, bool use_scaled_positions,
                                                       std::uint64_t max_nbins);

} // namespace velkor::pairscan
