// The passes compiled once per instruction set and chosen at run time.
//
// Highway's foreach_target includes this file again for every target of
// kernel_targets.hpp; each inclusion compiles the passes and the kernels they
// inline for that target, in its own namespace. The exported tables then
// route every call to the best target the processor supports (or to the one
// a test selects with hwy::SetSupportedTargetsForTest).
#include "pairscan/kernel_targets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pairscan/dispatch.cpp"
#include "hwy/foreach_target.h" // IWYU pragma: keep

#include "hwy/highway.h"
#include "pairscan/images-inl.hpp"
#include "pairscan/passes-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace velkor::pairscan::HWY_NAMESPACE {

void count_pairs_target(const Grid& grid, const Bins& bins, const double (&a)[3][3], double cc, bool self_interaction,
                        std::size_t* count) {
    count_pass(grid, bins, a, cc, self_interaction, count);
}

void fill_pairs_target(const Grid& grid, const Bins& bins, const std::uint64_t* linear, const std::size_t* slot_of,
                       std::size_t natoms, const double (&a)[3][3], double cc, bool self_interaction,
                       std::size_t* cursor, Output out, bool by_bin) {
    if (by_bin)
        fill_by_bin(grid, bins, slot_of, natoms, a, cc, self_interaction, cursor, out);
    else
        fill_by_atom(grid, bins, linear, slot_of, natoms, a, cc, self_interaction, cursor, out);
}

[[gnu::flatten]] void count_images_target(const Bins& bins, std::size_t natoms, const Images& im, double cc,
                                          bool self_interaction, std::size_t* count) {
    scan_images<false>(bins, natoms, im, cc, self_interaction, count, Output{});
}

[[gnu::flatten]] void fill_images_target(const Bins& bins, std::size_t natoms, const Images& im, double cc,
                                         bool self_interaction, Output out) {
    scan_images<true>(bins, natoms, im, cc, self_interaction, nullptr, out);
}

} // namespace velkor::pairscan::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velkor::pairscan {

HWY_EXPORT(count_pairs_target);
HWY_EXPORT(fill_pairs_target);
HWY_EXPORT(count_images_target);
HWY_EXPORT(fill_images_target);

void count_pairs(const Grid& grid, const Bins& bins, const double (&a)[3][3], double cc, bool self_interaction,
                 std::size_t* count) {
    HWY_DYNAMIC_DISPATCH(count_pairs_target)(grid, bins, a, cc, self_interaction, count);
}

void fill_pairs(const Grid& grid, const Bins& bins, const std::uint64_t* linear, const std::size_t* slot_of,
                std::size_t natoms, const double (&a)[3][3], double cc, bool self_interaction, std::size_t* cursor,
                Output out, bool by_bin) {
    HWY_DYNAMIC_DISPATCH(fill_pairs_target)(grid, bins, linear, slot_of, natoms, a, cc, self_interaction, cursor, out,
                                            by_bin);
}

void count_images(const Bins& bins, std::size_t natoms, const Images& im, double cc, bool self_interaction,
                  std::size_t* count) {
    HWY_DYNAMIC_DISPATCH(count_images_target)(bins, natoms, im, cc, self_interaction, count);
}

void fill_images(const Bins& bins, std::size_t natoms, const Images& im, double cc, bool self_interaction, Output out) {
    HWY_DYNAMIC_DISPATCH(fill_images_target)(bins, natoms, im, cc, self_interaction, out);
}

} // namespace velkor::pairscan
#endif
