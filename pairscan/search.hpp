// The context of one neighbour search, and the passes that run over it:
// compiled once per instruction set and chosen at run time (dispatch.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pairscan/binning.hpp"
#include "pairscan/cell_list.hpp"
#include "pairscan/grid.hpp"
#include "pairscan/images.hpp"
#include "pairscan/records.hpp"

namespace velkor::pairscan {

/// Room for this many records at most is reserved before the search of a
/// result grown as it fills (see build_neighbor_list); a test hook: the
/// native checks run it from a room of one record.
extern std::size_t cell_list_first_room_limit;

/// Everything the passes of one search read and write, made by the steps of
/// build_neighbor_list (cell_list.cpp) in the order they run.
struct Search {
    const Grid* grid;           ///< bin counts, reach, periodic axes, shift table
    const Bins* bins;           ///< the atoms by slot, bin after bin
    const Images* images;       ///< the image table of a small cell; null when not used
    const Cell* cell;           ///< the cell's rows (a), in the groupings of image shifts
    double cc;                  ///< the cutoff squared: accepted iff d2 < cc
    double cc_wrapped;          ///< with bins.wx: every accepted candidate lies below it (0: not used)
    float cc_narrow;            ///< with bins.fx: every accepted candidate lies below it (0: not used)
    bool self_interaction;      ///< keep (i, i, S = 0)
    std::size_t natoms;         ///< atoms, at least one
    const std::size_t* slot_of; ///< slot by atom
    std::size_t* counts;        ///< records per atom, of the image table's count pass
    Output out{};               ///< where the fill pass writes, and the filter
    /// The result, whose count the fill pass sets to the records it wrote (and
    /// kept). Over the bins the pass grows it as it fills (out then points
    /// into it): its arrays have room for result->i.size() records.
    NeighborListResult* result = nullptr;
};

/// Whether the passes the processor runs select candidates by coordinates
/// in single precision (Binning::narrow) when they are made: in the inner
/// home bins of the grid (no offset around them wraps), if it has any.
bool narrow_selection(const Grid& grid);

/// Whether the passes the processor runs scan the grid extended by its halo
/// (Binning::halo) where binning can make it: they select candidates in
/// single precision, and the rows of every bin fit the lean path.
bool halo_selection(const Grid& grid);

/// The squared distance of single-precision coordinates below which every
/// accepted candidate lies, when each component of D formed from them is
/// within `error` + 2^-24 |D| of the exact one; 0 when the bound is unknown
/// or too loose to be of use (see cell_list.cpp).
float narrow_cutoff(double cutoff, double error);

/// Rounds p[0, n) to single precision into f[0, n) (unless f is null);
/// returns the largest magnitude among them (infinity when one is not a
/// number).
double narrow_coordinates(const double* p, float* f, std::size_t n);

/// Count pass of the image table: counts[i] = the number of records of atom i.
void count_pass(Search& search);

/// Fill pass: every record in order from record 0 on (with a filter, only the
/// survivors), their number in result->count. Over the image table it writes
/// into out, sized by the count pass; over the bins it grows *result.
void fill_pass(Search& search);

} // namespace velkor::pairscan
