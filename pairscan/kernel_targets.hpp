// The instruction sets the pair kernels are compiled for, fixed before
// Highway is included wherever its targets are named (the dispatching source
// and the native checks that run every target).
//
// Every target Highway can reach on this architecture, the portable one
// (EMU128) included, so that each level can be checked on any machine, less
// the x86 variants that add nothing to these kernels: SSSE3 (between SSE2 and
// SSE4) and the AVX-512 extensions beyond AVX3. A target the compiler already
// assumes (the baseline) is never dropped.
#pragma once

#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS                                                                                           \
    ((HWY_SSSE3 | HWY_AVX3_DL | HWY_AVX3_ZEN4 | HWY_AVX3_SPR | HWY_AVX10_2 | HWY_SVE_256 | HWY_SVE2_128) &             \
     ~HWY_BASELINE_TARGETS)
#endif
