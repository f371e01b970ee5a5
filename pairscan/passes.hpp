// The count and fill passes of the search, dispatched at run time to the
// best instruction set of the processor (see dispatch.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pairscan/binning.hpp"
#include "pairscan/grid.hpp"
#include "pairscan/images.hpp"
#include "pairscan/records.hpp"

namespace velkor::pairscan {

/// Count pass: count[slot] += the number of records of the atom in that slot.
void count_pairs(const Grid& grid, const Bins& bins, const double (&a)[3][3], double cc, bool self_interaction,
                 std::size_t* count);

/// Fill pass: writes the records of each atom from cursor[slot] on, bin by
/// bin (`by_bin`) or atom by atom; with a filter, only the survivors, packed
/// in atom order up to out.filter->next.
void fill_pairs(const Grid& grid, const Bins& bins, const std::uint64_t* linear, const std::size_t* slot_of,
                std::size_t natoms, const double (&a)[3][3], double cc, bool self_interaction, std::size_t* cursor,
                Output out, bool by_bin);

/// Count pass of the image table: count[i] = the number of records of atom i.
void count_images(const Bins& bins, std::size_t natoms, const Images& im, double cc, bool self_interaction,
                  std::size_t* count);

/// Fill pass of the image table: every record in order from 0 on; with a
/// filter, only the survivors, up to out.filter->next.
void fill_images(const Bins& bins, std::size_t natoms, const Images& im, double cc, bool self_interaction, Output out);

} // namespace velkor::pairscan
