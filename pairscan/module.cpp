// The _pairscan extension module: neighbour lists of periodic configurations.
#include "frame/frame.hpp"
#include "pairscan/cell_list.hpp"

namespace velkor::pairscan {
namespace {

namespace kind = frame::kind;
using frame::Parameter;

using Matrix = kind::Array<double, 2>;

// The parameters all three searches share: the configuration first, the
// options last.
constexpr Parameter<kind::BoolTriple> kPbc{"pbc"};
// Matrix fixes only the element type and the rank, here and for positions; the extent of three is
// no part of the type, so the type alone does not rule out a matrix of another shape.
constexpr Parameter<Matrix> kCell{"cell"};
constexpr Parameter<Matrix> kPositions{"positions"};
// False drops just the candidate that is the atom's own slot at zero wrap. An atom's periodic
// images are separate candidates, so (i, i) with shift (1, 0, 0) is still listed when it lies
// within the cutoff.
constexpr Parameter<kind::Bool> kSelfInteraction{"self_interaction", false};
constexpr Parameter<kind::Bool> kScaledPositions{"use_scaled_positions", false};
// The default leaves room for a grid of 100 x 100 x 100 bins. Records of one centre follow the
// neighbour-bin offsets, so a cap that changes the grid can also change their order within that
// centre, while the order by i stays.
constexpr Parameter<kind::U64> kMaxBins{"max_nbins", 1000000};

/// The five result arrays as the tuple (i, j, d, D, S).
PyObject* result_tuple(NeighborListResult&& r) {
    // The shape comes from the record count, not from the buffer sizes: make_room grows the arrays
    // by at least half, so room for 100 records becomes 150 when the 101st is needed, and the tail
    // past count holds no records.
    const auto m = static_cast<Py_ssize_t>(r.count);
    // Each buffer is moved into its array, so r must not be read for data afterwards. Callers
    // unpack the tuple by position, which makes this order part of the interface. For two pairs, D
    // and S have shape (2, 3).
    return frame::tuple({frame::array(std::move(r.i), {m}), frame::array(std::move(r.j), {m}),
                         frame::array(std::move(r.d), {m}), frame::array(std::move(r.D), {m, 3}),
                         frame::array(std::move(r.S), {m, 3})});
}

// Shared last step of the three entry points, so that failures and results reach Python in one way
// whichever search ran.
PyObject* finish(Outcome<NeighborListResult>&& outcome) {
    // The failure has to be handled first, since a failed outcome holds no result to convert.
    if (!outcome)
        return frame::raise_failure(outcome.failure());
    // The outcome is cast to an rvalue because result_tuple takes its argument by rvalue reference
    // and empties it.
    return result_tuple(std::move(outcome).value());
}

// The parameters stand in the order of the C++ function's arguments, the ones with defaults last.
// A change to either list needs the same change in the other.
constexpr frame::Function kPrimitive{
    "primitive_neighbor_list_rs",
    frame::Parameters{kPbc, kCell, kPositions, Parameter<kind::Float>{"cutoff"}, kSelfInteraction, kScaledPositions,
                      kMaxBins},
    "Compute the neighbour list of an atomic configuration (fast path).\n"
    "\n"
    "Implements the cell-list algorithm of the host toolkit's neighbour-list\n"
    "routine for the common case of one scalar float cutoff. All five\n"
    "quantities (i, j, d, D, S) are always computed and returned; the package's\n"
    "Python layer selects which of them to expose.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "pbc : sequence of three bool\n"
    "    Periodic flag of lattice axes 0, 1 and 2.\n"
    "cell : (3, 3) float64 ndarray\n"
    "    Lattice vectors as rows (cell[0] is the first). Any strides; with at\n"
    "    least one atom only the leading 3x3 block is used.\n"
    "positions : (N, 3) float64 ndarray\n"
    "    One row per atom (only the first three columns are used), Cartesian\n"
    "    unless use_scaled_positions is true. Any strides.\n"
    "cutoff : float\n"
    "    Neighbour cutoff radius, in the length unit of the positions; pairs\n"
    "    closer than it (strictly) are listed. Must not be negative.\n"
    "self_interaction : bool, default False\n"
    "    Include each atom's pair with itself at zero shift, (i, i, 0).\n"
    "use_scaled_positions : bool, default False\n"
    "    positions holds fractional (scaled) coordinates.\n"
    "max_nbins : unsigned integer, default 1000000\n"
    "    Maximum total number of spatial bins, a memory cap (at least 1).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "i, j : (M,) int64 ndarray\n"
    "    Centre and neighbour atom of each pair, ordered by i.\n"
    "d : (M,) float64 ndarray\n"
    "    Distance from atom i to the image of atom j.\n"
    "D : (M, 3) float64 ndarray\n"
    "    Vector from atom i to the image of atom j.\n"
    "S : (M, 3) int64 ndarray\n"
    "    Lattice shift of the image of atom j.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For a singular cell with Cartesian positions, a negative cutoff,\n"
    "    max_nbins of 0, or a cutoff too large for the cell along a periodic\n"
    "    axis.\n",
    "_NeighborList",
};

// The bound is strict: with a cutoff of 3.0, a pair exactly 3.0 apart is left out.
PyObject* primitive_neighbor_list_rs(std::array<bool, 3> pbc, ArrayView<double, 2> cell, ArrayView<double, 2> positions,
                                     double cutoff, bool self_interaction, bool scaled, std::uint64_t max_nbins) {
    // self_interaction and scaled are neighbouring bools, so swapping them would still compile and
    // silently change the result.
    return finish(build_neighbor_list_scalar(pbc, cell, positions, cutoff, self_interaction, scaled, max_nbins));
}

// Twice the largest radius bounds every sum radii[i] + radii[j], so the wider search misses no
// pair. With radii 1.0 and 0.5 it runs at 2.0; a pair of these two atoms at 1.7 is found, then
// dropped because 1.7 is not below 1.5. One large radius therefore widens the search for all
// atoms.
constexpr frame::Function kRadii{
    "primitive_neighbor_list_radii_rs",
    frame::Parameters{kPbc, kCell, kPositions, Parameter<kind::Array<double, 1>>{"radii"}, kSelfInteraction,
                      kScaledPositions, kMaxBins},
    "Neighbor list with per-atom radii cutoffs.\n"
    "\n"
    "Equivalent to the toolkit's neighbour-list routine when its cutoff is a 1-D array of per-atom radii.\n"
    "Atoms i,j are neighbors when d < radii[i] + radii[j].\n"
    "\n"
    "Uses the scalar fast path with max_cutoff = 2*max(radii) and post-filters.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "pbc, cell, positions, self_interaction, use_scaled_positions, max_nbins\n"
    "    As for primitive_neighbor_list_rs.\n"
    "radii : (N,) float64 ndarray\n"
    "    Radius of each atom, in the length unit of the positions; any stride.\n"
    "    NaN radii exclude their atom; an empty array gives an empty list.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(i, j, d, D, S)\n"
    "    As for primitive_neighbor_list_rs: the records of the search at\n"
    "    2*max(radii) that qualify, in the same order.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    As for primitive_neighbor_list_rs.\n",
    "_NeighborList",
};

// radii takes the place of the scalar cutoff and is indexed by atom, in the row order of
// positions.
PyObject* primitive_neighbor_list_radii_rs(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                           ArrayView<double, 2> positions, ArrayView<double, 1> radii,
                                           bool self_interaction, bool scaled, std::uint64_t max_nbins) {
    // Where a search carries a filter, fill_atoms compacts each atom's records before it scans the
    // next atom, so rejected candidates do not pile up in the result and the order of the
    // survivors is kept.
    return finish(build_neighbor_list_radii(pbc, cell, positions, radii, self_interaction, scaled, max_nbins));
}

// The mapping arrives as three parallel lists, entry k being (zi_keys[k], zj_keys[k]) with
// cutoff_vals[k]. For {(1, 8): 1.2, (8, 8): 3.0} these are [1, 8], [8, 8] and [1.2, 3.0]. The
// search runs at 3.0, a 1-8 pair at 2.0 is dropped against 1.2, and 1-1 pairs have no entry and
// are never listed.
constexpr frame::Function kDict{
    "primitive_neighbor_list_dict_rs",
    frame::Parameters{kPbc, kCell, kPositions, Parameter<kind::Array<std::int64_t, 1>>{"numbers"},
                      Parameter<kind::IntList>{"zi_keys"}, Parameter<kind::IntList>{"zj_keys"},
                      Parameter<kind::FloatList>{"cutoff_vals"}, kSelfInteraction, kScaledPositions, kMaxBins},
    "Neighbor list with element-pair (dict-style) cutoffs.\n"
    "\n"
    "Equivalent to the toolkit's neighbour-list routine when its cutoff is a mapping\n"
    "from `(Z_i, Z_j)` atomic-number pairs to cutoff distances.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "numbers  : (N,) int64 \u2014 atomic numbers per atom\n"
    "zi_keys  : cutoff dict keys (first element atomic number)\n"
    "zj_keys  : cutoff dict keys (second element atomic number)\n"
    "cutoff_vals : corresponding cutoff distances\n"
    "\n"
    "The lookup is symmetric: (Z_i, Z_j) and (Z_j, Z_i) are treated equally.\n"
    "\n"
    "Other Parameters\n"
    "----------------\n"
    "pbc, cell, positions, self_interaction, use_scaled_positions, max_nbins\n"
    "    As for primitive_neighbor_list_rs.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(i, j, d, D, S)\n"
    "    As for primitive_neighbor_list_rs: the records of the search at the\n"
    "    largest cutoff value that are closer than the cutoff of their element\n"
    "    pair, in the same order. Element pairs without an entry are never\n"
    "    neighbours; an empty cutoff_vals gives an empty list.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    As for primitive_neighbor_list_rs.\n",
    "_NeighborList",
};

// The spans and array views do not own their data, so the storage behind them must stay alive
// until the search returns.
PyObject* primitive_neighbor_list_dict_rs(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                          ArrayView<double, 2> positions, ArrayView<std::int64_t, 1> numbers,
                                          std::span<const std::int64_t> zi, std::span<const std::int64_t> zj,
                                          std::span<const double> values, bool self_interaction, bool scaled,
                                          std::uint64_t max_nbins) {
    // numbers is per atom, while zi, zj and values are per mapping entry, so their lengths are
    // unrelated to the number of atoms.
    return finish(
        build_neighbor_list_dict(pbc, cell, positions, numbers, zi, zj, values, self_interaction, scaled, max_nbins));
}

// Each entry ties a description to its function at compile time, as both are template arguments;
// the descriptions must therefore stay constexpr. A new search becomes callable from Python only
// once it has an entry here.
constexpr frame::FunctionEntry kFunctions[] = {
    frame::entry<kPrimitive, primitive_neighbor_list_rs>(),
    frame::entry<kRadii, primitive_neighbor_list_radii_rs>(),
    frame::entry<kDict, primitive_neighbor_list_dict_rs>(),
};

} // namespace
} // namespace velkor::pairscan

// This stands at global scope, hence the qualified table name; the unnamed namespace is still
// reachable within this translation unit. Python finds an extension's init function by module
// name, so _pairscan must match the name it is imported under.
VELKOR_MODULE(_pairscan, velkor::pairscan::kFunctions)
