// The fixed-point field with its precision chosen at run time: the same field
// as write_fixed<P>, for any P. Only the checks, the fuzz target and the
// benchmarks link it (the target velkor_textrules_any_precision); the modules
// write their fields with write_fixed<P>.
#pragma once

#include "textrules/textrules.hpp"

namespace velkor::textrules {

/// write_fixed<P> with P = `precision`. `dst` must have room for
/// fixed_field_room(width, precision) bytes.
char* write_fixed(char* dst, double value, unsigned width, unsigned precision);

} // namespace velkor::textrules
