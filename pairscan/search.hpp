// The context of one neighbour search, and the two passes that run over it:
// compiled once per instruction set and chosen at run time (dispatch.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pairscan/binning.hpp"
#include "pairscan/grid.hpp"
#include "pairscan/images.hpp"
#include "pairscan/records.hpp"

namespace velkor::pairscan {

/// Results up to this many bytes are filled bin by bin when a filter keeps
/// only some records, larger ones atom by atom (see Search::by_bin). A test
/// hook: the native checks run both orders.
extern std::size_t cell_list_filtered_bin_order_bytes;

/// Everything the passes of one search read and write, made by the steps of
/// build_neighbor_list (cell_list.cpp) in the order they run.
struct Search {
    const Grid* grid;            ///< bin counts, reach, periodic axes, shift table
    const Bins* bins;            ///< the atoms by slot, bin after bin
    const Images* images;        ///< the image table of a small cell; null when not used
    const Cell* cell;            ///< the cell's rows (a), in the groupings of image shifts
    double cc;                   ///< the cutoff squared: accepted iff d2 < cc
    bool self_interaction;       ///< keep (i, i, S = 0)
    std::size_t natoms;          ///< atoms, at least one
    const std::uint64_t* linear; ///< linear bin index by atom
    const std::size_t* slot_of;  ///< slot by atom
    std::size_t* per_slot;       ///< counts of the count pass, then cursors of the fill pass
    Output out{};                ///< the result arrays and the filter, for the fill pass
    bool by_bin = true;          ///< fill pass in bin order (else in atom order)
};

/// Count pass: per_slot[slot] = the number of records of the atom in that
/// slot (per_slot zeroed before).
void count_pass(Search& search);

/// Fill pass: the records of each atom into its block of the result, from
/// per_slot[slot] on; with a filter, only the survivors, packed in atom order
/// up to out.filter->next.
void fill_pass(Search& search);

} // namespace velkor::pairscan
