// The passes compiled once per instruction set and chosen at run time.
//
// Highway's foreach_target includes this file again for every target the
// build of the search library selects (HWY_COMPILE_ALL_ATTAINABLE and
// HWY_DISABLED_TARGETS, set in pairscan/CMakeLists.txt); each inclusion
// compiles the passes and the kernels they inline for that target, in its own
// namespace. The exported tables then route every call to the best target the
// processor supports (or to the one a test selects with
// hwy::SetSupportedTargetsForTest).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pairscan/dispatch.cpp"
#include "hwy/foreach_target.h" // IWYU pragma: keep

#include "hwy/highway.h"
#include "pairscan/images-inl.hpp"
#include "pairscan/passes-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace velkor::pairscan::HWY_NAMESPACE {

// Each pass over one kind of work is a function of its own, with its kernels
// inlined into it: the image scan of a one-atom cell then runs in a few
// kilobytes of code, not in one function that holds every pass (about 55 kB
// for AVX-512), whose size cost the small cells 3-6 % of their time. Each
// works on a copy of the context that nothing else can reach, so that the
// compiler knows the records it writes leave the cutoff, the arrays' places
// and the flags unchanged, and keeps them in registers.
//
// Builds with the sanitizers leave the passes unflattened: instrumented at
// -O1, the flattened passes took gcc 12 over 25 minutes for all the
// instruction sets (45 seconds unflattened), and what the sanitizers check of
// the passes does not depend on what is inlined.
#if defined(VELKOR_SANITIZED)
#define VELKOR_PASS_ATTRIBUTES [[gnu::noinline]]
#else
#define VELKOR_PASS_ATTRIBUTES [[gnu::flatten, gnu::noinline]]
#endif
template <void (*Pass)(Search&)>
VELKOR_PASS_ATTRIBUTES void run_pass(const Search& search) {
    Search local = search;
    Pass(local);
}

bool narrow_selection_target(const Grid& grid) {
    bool inner = inner_rows_fit(grid); // and some bin is inner: 2 reach < bins on every axis
    for (int k = 0; k < 3; ++k)
        inner = inner && grid.reach[k] < grid.nbins[k] && grid.reach[k] < grid.nbins[k] - grid.reach[k];
    return kSelected && inner;
}

bool halo_selection_target(const Grid& grid) { return kSelected && inner_rows_fit(grid); }

double narrow_target(const double* p, float* f, std::size_t n) { return narrow_column(p, f, n); }

void count_pass_target(Search& search) { run_pass<scan_images<false>>(search); }

void fill_pass_target(Search& search) {
    if (search.images != nullptr)
        run_pass<scan_images<true>>(search);
    else
        run_pass<fill_in_order>(search);
}

} // namespace velkor::pairscan::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velkor::pairscan {

HWY_EXPORT(narrow_selection_target);
HWY_EXPORT(halo_selection_target);
HWY_EXPORT(narrow_target);
HWY_EXPORT(count_pass_target);
HWY_EXPORT(fill_pass_target);

bool narrow_selection(const Grid& grid) { return HWY_DYNAMIC_DISPATCH(narrow_selection_target)(grid); }

bool halo_selection(const Grid& grid) { return HWY_DYNAMIC_DISPATCH(halo_selection_target)(grid); }

double narrow_coordinates(const double* p, float* f, std::size_t n) {
    return HWY_DYNAMIC_DISPATCH(narrow_target)(p, f, n);
}

void count_pass(Search& search) { HWY_DYNAMIC_DISPATCH(count_pass_target)(search); }

void fill_pass(Search& search) { HWY_DYNAMIC_DISPATCH(fill_pass_target)(search); }

} // namespace velkor::pairscan
#endif
