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

[[gnu::flatten]] void count_pass_target(Search& search) {
    if (search.images != nullptr)
        scan_images<false>(search);
    else
        count_by_bin(search);
}

[[gnu::flatten]] void fill_pass_target(Search& search) {
    if (search.images != nullptr)
        scan_images<true>(search);
    else if (search.by_bin)
        fill_by_bin(search);
    else
        fill_by_atom(search);
}

} // namespace velkor::pairscan::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velkor::pairscan {

HWY_EXPORT(count_pass_target);
HWY_EXPORT(fill_pass_target);

void count_pass(Search& search) { HWY_DYNAMIC_DISPATCH(count_pass_target)(search); }

void fill_pass(Search& search) { HWY_DYNAMIC_DISPATCH(fill_pass_target)(search); }

} // namespace velkor::pairscan
#endif
