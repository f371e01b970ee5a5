// The _pairscan extension module: neighbour lists of periodic configurations.
#include <charconv>
#include <string>

#include "frame/frame.hpp"
#include "pairscan/cell_list.hpp"

namespace velkor::pairscan {
namespace {

namespace kind = frame::kind;

using Matrix = kind::Array<double, 2>;
using SelfInteraction = kind::Or<kind::Bool, false>;
using ScaledPositions = kind::Or<kind::Bool, false>;
using MaxBins = kind::Or<kind::U64, std::uint64_t{1000000}>;

/// The five result arrays as the tuple (i, j, d, D, S).
PyObject* result_tuple(NeighborListResult&& r) {
    const auto m = static_cast<Py_ssize_t>(r.count);
    return frame::tuple({frame::array(std::move(r.i), {m}), frame::array(std::move(r.j), {m}),
                         frame::array(std::move(r.d), {m}), frame::array(std::move(r.D), {m, 3}),
                         frame::array(std::move(r.S), {m, 3})});
}

PyObject* finish(Outcome<NeighborListResult>&& outcome) {
    if (!outcome)
        return frame::raise_failure(outcome.failure());
    return result_tuple(std::move(outcome).value());
}

constexpr const char* kPrimitiveDoc =
    "primitive_neighbor_list_rs(pbc, cell, positions, cutoff, self_interaction=False, "
    "use_scaled_positions=False, max_nbins=1000000)\n"
    "--\n"
    "\n"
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
    "max_nbins : unsigned int, default 1000000\n"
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
    "    axis.\n";

PyObject* primitive_neighbor_list_rs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const frame::Signature<kind::BoolTriple, Matrix, Matrix, kind::Float, SelfInteraction, ScaledPositions,
                                  MaxBins>
        sig{"primitive_neighbor_list_rs",
            {"pbc", "cell", "positions", "cutoff", "self_interaction", "use_scaled_positions", "max_nbins"},
            4};
    return frame::call(sig, args, nargs, kwnames,
                       [](std::array<bool, 3> pbc, ArrayView<double, 2> cell, ArrayView<double, 2> positions,
                          double cutoff, bool self_interaction, bool scaled, std::uint64_t max_nbins) {
                           return finish(build_neighbor_list_scalar(pbc, cell, positions, cutoff, self_interaction,
                                                                    scaled, max_nbins));
                       });
}

constexpr frame::FunctionEntry kFunctions[] = {
    {"primitive_neighbor_list_rs", primitive_neighbor_list_rs, kPrimitiveDoc},
};

constexpr frame::ModuleDefinition kModule{
    "_pairscan",
    "velkor._pairscan.InternalError",
    "velkor._pairscan._OutputBuffer",
    kFunctions,
};

} // namespace
} // namespace velkor::pairscan

PyMODINIT_FUNC PyInit__pairscan(void) { return velkor::frame::initialise_module(velkor::pairscan::kModule); }
