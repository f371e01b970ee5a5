// Failure texts of the neighbour search, built only on failure.
#pragma once

#include <string>

#include "core/routine.hpp"

namespace velkor::pairscan {

/// "Cell matrix is singular (det = 2.500e-16). Cannot compute scaled positions."
Failure singular_cell_failure(double det);

/// A search reach no signed offset range can hold, on periodic axis `axis`.
Failure reach_failure(int axis, double face_distance, double bin_size);

/// A cap of zero bins, which no binning can meet.
Failure max_nbins_failure();

/// A negative cutoff given to the scalar entry.
Failure negative_cutoff_failure(double cutoff);

/// `x` as Python's repr(float) writes it: the shortest digits that read back
/// exactly, positional for decimal exponents -4 to 15, otherwise scientific
/// with a signed exponent of at least two digits.
std::string format_python_float(double x);

} // namespace velkor::pairscan
