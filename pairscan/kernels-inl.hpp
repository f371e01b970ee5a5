// The pair kernels, written once over Highway's vector operations and
// compiled for every instruction set the search dispatches to (included once
// per target by dispatch.cpp).
//
// Every candidate is computed as
//   D = (p_j - p_i) + shift,  d2 = (D0*D0 + D1*D1) + D2*D2,  accepted iff d2 < cc,
// lane by lane in exactly this grouping, with separate multiplications and
// additions (never MulAdd, which fuses on targets with FMA; the build also
// forbids contraction), so vector lanes round like the scalar definition on
// every target. Full vectors may read past the end of a run into the next run
// or into the zero padding after the last slot; those lanes are masked off.
// Records are written with stores of exactly their length: the result arrays
// have their exact size, and by bin the block of the next atom may follow.

// Per-target include guard, in Highway's manner.
#if defined(VELKOR_PAIRSCAN_KERNELS_INL_HPP_) == defined(HWY_TARGET_TOGGLE)
#ifdef VELKOR_PAIRSCAN_KERNELS_INL_HPP_
#undef VELKOR_PAIRSCAN_KERNELS_INL_HPP_
#else
#define VELKOR_PAIRSCAN_KERNELS_INL_HPP_
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "hwy/highway.h"
#include "pairscan/binning.hpp"
#include "pairscan/grid.hpp"
#include "pairscan/records.hpp"

HWY_BEFORE_NAMESPACE();
namespace velkor::pairscan::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

/// Candidates of runs: full vectors of doubles and their integer twins.
using DF = hn::ScalableTag<double>;
using DI = hn::RebindToSigned<DF>;
/// Offsets and atoms of the image path: at most eight lanes, one mask byte.
using D8 = hn::CappedTag<double, 8>;
static_assert(hn::MaxLanes(DF()) <= kSlotPadding, "slot padding shorter than a vector");

/// One centre against a run of slots [b, e) that share one image shift.
struct Run {
    std::size_t b, e;
    double xi, yi, zi;
    Shift sh;
    double cc;
};

/// (dx*dx + dy*dy) + dz*dz.
template <class V>
HWY_INLINE V squared_norm(V dx, V dy, V dz) {
    return hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
}

/// (sx*a0 + sy*a1) + sz*a2 for one Cartesian component.
template <class V>
HWY_INLINE V shift_component(V sx, V sy, V sz, V a0, V a1, V a2) {
    return hn::Add(hn::Add(hn::Mul(sx, a0), hn::Mul(sy, a1)), hn::Mul(sz, a2));
}

#if HWY_TARGET != HWY_SCALAR // whose vectors have one lane and no shuffles
/// Eight lanes of x, y, z interleaved as (x, y, z) triples: the 24 values as
/// three vectors, by two two-source permutes per vector (x and y, then z).
template <class D, class V = hn::Vec<D>>
HWY_INLINE void interleave_triples(D d, V x, V y, V z, V& o0, V& o1, V& o2) {
    static_assert(hn::MaxLanes(D()) == 8, "vectors of eight lanes");
    using TI = hwy::MakeSigned<hn::TFromD<D>>;
    alignas(64) static constexpr TI kXY[3][8] = {
        {0, 8, 0, 1, 9, 0, 2, 10}, {0, 3, 11, 0, 4, 12, 0, 5}, {13, 0, 6, 14, 0, 7, 15, 0}};
    alignas(64) static constexpr TI kZ[3][8] = {
        {0, 1, 8, 3, 4, 9, 6, 7}, {10, 1, 2, 11, 4, 5, 12, 7}, {0, 13, 2, 3, 14, 5, 6, 15}};
    auto lanes = [&](int k) {
        const V xy = hn::TwoTablesLookupLanes(d, x, y, hn::SetTableIndices(d, kXY[k]));
        return hn::TwoTablesLookupLanes(d, xy, z, hn::SetTableIndices(d, kZ[k]));
    };
    o0 = lanes(0);
    o1 = lanes(1);
    o2 = lanes(2);
}
#endif

/// The first c lanes of x, y, z interleaved as (x, y, z) triples: 3c values
/// from `dst` on, nothing beyond. Used where records are written packed:
/// vectors of eight lanes (AVX-512) interleave in registers, vectors of a
/// length known only at run time (SVE) through a buffer.
template <class D, typename T = hn::TFromD<D>>
HWY_INLINE void store_triples(D d, std::size_t c, hn::Vec<D> x, hn::Vec<D> y, hn::Vec<D> z, T* HWY_RESTRICT dst) {
    const std::size_t total = 3 * c;
#if HWY_TARGET != HWY_SCALAR
    if constexpr (!HWY_HAVE_SCALABLE && hn::MaxLanes(D()) == 8) {
        hn::Vec<D> o0, o1, o2;
        interleave_triples(d, x, y, z, o0, o1, o2);
        hn::StoreN(o0, d, dst, total);
        if (total > 8)
            hn::StoreN(o1, d, dst + 8, total - 8);
        if (total > 16)
            hn::StoreN(o2, d, dst + 16, total - 16);
        return;
    }
#endif
    HWY_ALIGN T buf[3 * hn::MaxLanes(D())];
    hn::StoreInterleaved3(x, y, z, d, buf);
    const std::size_t n = hn::Lanes(d);
    for (std::size_t k = 0; k < total; k += n)
        hn::StoreN(hn::Load(d, buf + k), d, dst + k, total - k);
}

/// How records leave the vectors. Where masked stores are native and vectors
/// long (AVX-512, SVE), the accepted lanes are packed to the front with
/// Compress and each column is stored with at most three stores. Elsewhere
/// (AVX2, SSE, NEON, the portable targets) a vector holds at most four
/// candidates, and writing the accepted lanes one by one measures faster.
#if (HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3) || HWY_TARGET_IS_SVE
constexpr bool kPackedRecords = true;
#else
constexpr bool kPackedRecords = false;
#endif

/// The mask of a vector of at most 64 lanes as bits, bit l for lane l.
/// Scalable vectors (SVE) have no BitsFromMask; their records are written
/// packed, so this form of theirs only has to compile.
template <class D>
HWY_INLINE std::uint64_t lane_bits(D d, hn::Mask<D> mask) {
#if HWY_HAVE_SCALABLE
    std::uint8_t bytes[hn::MaxLanes(D()) / 8 + 8] = {};
    hn::StoreMaskBits(d, mask, bytes);
    std::uint64_t bits;
    std::memcpy(&bits, bytes, sizeof bits);
    return bits;
#else
    return hn::BitsFromMask(d, mask);
#endif
}

/// The square roots of the first c lanes of d2, stored from `dst` on, for
/// vectors of the pair runs: they hold one or two accepted candidates most of
/// the time (about one candidate in six is accepted), and a square root costs
/// by the width it is taken over, so eight lanes are rooted only when more
/// than four are wanted. Square roots are correctly rounded at every width.
template <class D>
HWY_INLINE void store_roots(D d, std::size_t c, hn::Vec<D> d2, hn::Mask<D> head, double* HWY_RESTRICT dst) {
#if HWY_TARGET != HWY_SCALAR
    if constexpr (!HWY_HAVE_SCALABLE && hn::MaxLanes(D()) == 8) {
        const hn::Half<D> d4;
        const hn::Half<decltype(d4)> d2l;
        if (c <= 2) {
            hn::StoreN(hn::Sqrt(hn::LowerHalf(d2l, hn::LowerHalf(d4, d2))), d2l, dst, c);
            return;
        }
        if (c <= 4) {
            hn::StoreN(hn::Sqrt(hn::LowerHalf(d4, d2)), d4, dst, c);
            return;
        }
    }
#endif
    hn::StoreN(hn::MaskedSqrt(head, d2), d, dst, c);
}

/// Writes the candidates of `mask` in lane order as records m, m + 1, ...
/// with centre i, neighbours jv, squared distances d2, vectors (dx, dy, dz)
/// and shifts (sx, sy, sz); returns the next record index. Sparse: few lanes
/// accepted per vector (the pair runs), whose square roots are taken over
/// those lanes only; the image table's vectors are fuller.
template <bool Sparse, class D, class DInt = hn::RebindToSigned<D>>
HWY_INLINE std::size_t emit(D d, const Output& out, std::size_t m, hn::Mask<D> mask, std::int64_t i, hn::Vec<DInt> jv,
                            hn::Vec<D> d2, hn::Vec<D> dx, hn::Vec<D> dy, hn::Vec<D> dz, hn::Vec<DInt> sx,
                            hn::Vec<DInt> sy, hn::Vec<DInt> sz) {
    const DInt di;
    if constexpr (kPackedRecords) {
        const auto imask = hn::RebindMask(di, mask);
        const std::size_t c = hn::CountTrue(d, mask);
        const auto head = hn::FirstN(d, c);
        hn::StoreN(hn::Set(di, i), di, out.i + m, c);
        hn::StoreN(hn::Compress(jv, imask), di, out.j + m, c);
        if constexpr (Sparse)
            store_roots(d, c, hn::Compress(d2, mask), head, out.d + m);
        else
            hn::StoreN(hn::MaskedSqrt(head, hn::Compress(d2, mask)), d, out.d + m, c);
        store_triples(d, c, hn::Compress(dx, mask), hn::Compress(dy, mask), hn::Compress(dz, mask), out.D + 3 * m);
        store_triples(di, c, hn::Compress(sx, imask), hn::Compress(sy, imask), hn::Compress(sz, imask), out.S + 3 * m);
        return m + c;
    } else {
        constexpr std::size_t N = hn::MaxLanes(D());
        HWY_ALIGN double roots[N], x[N], y[N], z[N];
        HWY_ALIGN std::int64_t j[N], tx[N], ty[N], tz[N];
        hn::Store(Sparse ? d2 : hn::Sqrt(d2), d, roots); // squared distances when Sparse
        hn::Store(dx, d, x);
        hn::Store(dy, d, y);
        hn::Store(dz, d, z);
        hn::Store(jv, di, j);
        hn::Store(sx, di, tx);
        hn::Store(sy, di, ty);
        hn::Store(sz, di, tz);
        for (std::uint64_t bits = lane_bits(d, mask); bits != 0; bits &= bits - 1) {
            const std::size_t l = hwy::Num0BitsBelowLS1Bit_Nonzero64(bits);
            const double dist = Sparse ? std::sqrt(roots[l]) : roots[l];
            write_record(out, m++, i, j[l], dist, x[l], y[l], z[l], {tx[l], ty[l], tz[l]});
        }
        return m;
    }
}

/// Whether the pass over the bins stages each atom's records before it
/// writes them, on the targets that do not write records packed. A vector of
/// candidates with an accepted one stores its accepted lanes compressed to
/// the front at the next free place of each column of the stage, in stores
/// of the whole vector, and the next vector's lanes overwrite the ones past
/// them; no branch depends on which lanes are accepted, where writing lane by
/// lane mispredicts about once a record when neighbourhoods differ from atom
/// to atom (a liquid, atoms not in lattice order). Once the atom's runs are
/// scanned, its records leave the stage in whole vectors: the centre, the
/// roots of the squared distances, D and S interleaved.
constexpr bool kStaged = !kPackedRecords;

/// Whether the lean path of inner home bins selects instead of staging: it
/// appends only the slots of the accepted candidates, one compressed store a
/// vector with no branch on the distances, and then loads those candidates
/// again by slot to write their records in whole vectors. Measured faster on
/// AVX2 and SSE4 for atoms whose neighbourhoods differ (a liquid, atoms not
/// in lattice order), within a few per cent on lattices in lattice order;
/// slower on SSE2 and the portable targets (emulated 64-bit compares and
/// loads by index), which stage. NEON stages too: it is not measured here.
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4)
constexpr bool kSelected = true;
#else
constexpr bool kSelected = false;
#endif

/// The columns of a Stage, as plain pointers that a scan holds in registers.
struct StageColumns {
    std::int64_t* HWY_RESTRICT j;
    double* HWY_RESTRICT d2;
    double* HWY_RESTRICT x;
    double* HWY_RESTRICT y;
    double* HWY_RESTRICT z;
    std::int64_t* HWY_RESTRICT sx; ///< translations: staged unless every one of the atom is zero
    std::int64_t* HWY_RESTRICT sy;
    std::int64_t* HWY_RESTRICT sz;
};

/// How the translations of a scan reach the stage: not at all (every one of
/// the atom is zero), one per run (every cell shift zero), or one per lane.
enum class Shifts { kZero, kUniform, kPerLane };

/// The accepted lanes of one vector (mask), staged from record n on; returns
/// the next free record.
template <Shifts Mode>
HWY_INLINE std::size_t stage_lanes(const StageColumns& st, std::size_t n, hn::Mask<DF> mask, hn::Vec<DI> jv,
                                   hn::Vec<DF> d2, hn::Vec<DF> dx, hn::Vec<DF> dy, hn::Vec<DF> dz, hn::Vec<DI> sx,
                                   hn::Vec<DI> sy, hn::Vec<DI> sz) {
    const DF d;
    const DI di;
    const auto imask = hn::RebindMask(di, mask);
    hn::StoreU(hn::Compress(jv, imask), di, st.j + n);
    hn::StoreU(hn::Compress(d2, mask), d, st.d2 + n);
    hn::StoreU(hn::Compress(dx, mask), d, st.x + n);
    hn::StoreU(hn::Compress(dy, mask), d, st.y + n);
    hn::StoreU(hn::Compress(dz, mask), d, st.z + n);
    if constexpr (Mode == Shifts::kUniform) {
        hn::StoreU(sx, di, st.sx + n);
        hn::StoreU(sy, di, st.sy + n);
        hn::StoreU(sz, di, st.sz + n);
    } else if constexpr (Mode == Shifts::kPerLane) {
        hn::StoreU(hn::Compress(sx, imask), di, st.sx + n);
        hn::StoreU(hn::Compress(sy, imask), di, st.sy + n);
        hn::StoreU(hn::Compress(sz, imask), di, st.sz + n);
    }
    return n + hn::CountTrue(d, mask);
}

/// Stores whole vectors of records from record r on: centre i, neighbours
/// j, distances dist and D = (dx, dy, dz). (The broadcast of i is hoisted
/// out of the callers' loops once inlined.)
HWY_INLINE void store_records(const Output& out, std::size_t r, std::int64_t i, hn::Vec<DI> j, hn::Vec<DF> dist,
                              hn::Vec<DF> dx, hn::Vec<DF> dy, hn::Vec<DF> dz) {
    const DF d;
    const DI di;
    hn::StoreU(hn::Set(di, i), di, out.i + r);
    hn::StoreU(j, di, out.j + r);
    hn::StoreU(dist, d, out.d + r);
    hn::StoreInterleaved3(dx, dy, dz, d, out.D + 3 * r);
}

/// Stores a whole vector of zero translations from record r on.
HWY_INLINE void store_zero_shifts(const Output& out, std::size_t r) {
    const DI di;
    const std::size_t N = hn::Lanes(di);
    const auto zero = hn::Zero(di);
    hn::StoreU(zero, di, out.S + 3 * r);
    hn::StoreU(zero, di, out.S + 3 * r + N);
    hn::StoreU(zero, di, out.S + 3 * r + 2 * N);
}

/// Writes the n staged records of centre i as records m, m + 1, ... in whole
/// vectors (the result has room for a vector past them); translations from
/// the stage, or all zero.
HWY_INLINE void write_staged(const Output& out, std::size_t m, std::int64_t i, const StageColumns& st, std::size_t n,
                             bool zero_shifts) {
    const DF d;
    const DI di;
    const std::size_t N = hn::Lanes(d);
    for (std::size_t k = 0; k < n; k += N) {
        const std::size_t r = m + k;
        store_records(out, r, i, hn::LoadU(di, st.j + k), hn::Sqrt(hn::LoadU(d, st.d2 + k)), hn::LoadU(d, st.x + k),
                      hn::LoadU(d, st.y + k), hn::LoadU(d, st.z + k));
        if (zero_shifts)
            store_zero_shifts(out, r);
        else
            hn::StoreInterleaved3(hn::LoadU(di, st.sx + k), hn::LoadU(di, st.sy + k), hn::LoadU(di, st.sz + k), di,
                                  out.S + 3 * r);
    }
}

/// Records of room the result keeps past its last record, for the stores of
/// whole vectors.
constexpr std::size_t kRoomAfter = hn::MaxLanes(DF());

/// The lanes of `mask` whose candidates k + l are still before e.
template <class D>
HWY_INLINE hn::Mask<D> inside(D d, hn::Mask<D> mask, std::size_t k, std::size_t e) {
    return e - k < hn::Lanes(d) ? hn::And(mask, hn::FirstN(d, e - k)) : mask;
}

/// One centre against the candidates of a run that share its translation S
/// (every cell shift zero), written from record m on; returns the next record.
HWY_INLINE std::size_t fill_run(const Bins& bins, const Run& r, std::int64_t i, const std::int64_t (&S)[3], Output out,
                                std::size_t m) {
    const DF d;
    const DI di;
    const auto xi = hn::Set(d, r.xi), yi = hn::Set(d, r.yi), zi = hn::Set(d, r.zi);
    const auto sx = hn::Set(d, r.sh.v[0]), sy = hn::Set(d, r.sh.v[1]), sz = hn::Set(d, r.sh.v[2]);
    const auto cc = hn::Set(d, r.cc);
    const auto qx = hn::Set(di, S[0]), qy = hn::Set(di, S[1]), qz = hn::Set(di, S[2]);
    for (std::size_t k = r.b; k < r.e; k += hn::Lanes(d)) {
        const auto dx = hn::Add(hn::Sub(hn::LoadU(d, bins.x + k), xi), sx);
        const auto dy = hn::Add(hn::Sub(hn::LoadU(d, bins.y + k), yi), sy);
        const auto dz = hn::Add(hn::Sub(hn::LoadU(d, bins.z + k), zi), sz);
        const auto d2 = squared_norm(dx, dy, dz);
        const auto mask = inside(d, hn::Lt(d2, cc), k, r.e);
        if (hn::AllFalse(d, mask))
            continue;
        m = emit<true>(d, out, m, mask, i, hn::LoadU(di, bins.atom + k), d2, dx, dy, dz, qx, qy, qz);
    }
    return m;
}

/// One centre as its scans over shared-shift candidates see it: its
/// coordinates, the image shift, the cutoff squared. (Scalars: scalable
/// vectors cannot be members; the broadcasts are hoisted once inlined.)
struct Centre {
    double x, y, z;
    Shift sh;
    double cc;
};

/// D = (p - c) + shift of candidates at positions (px, py, pz) against
/// centre c, and their squared distances. (The broadcasts are hoisted out of
/// the callers' loops once inlined.)
HWY_INLINE hn::Vec<DF> centre_distances(const Centre& c, hn::Vec<DF> px, hn::Vec<DF> py, hn::Vec<DF> pz,
                                        hn::Vec<DF>& dx, hn::Vec<DF>& dy, hn::Vec<DF>& dz) {
    const DF d;
    dx = hn::Add(hn::Sub(px, hn::Set(d, c.x)), hn::Set(d, c.sh.v[0]));
    dy = hn::Add(hn::Sub(py, hn::Set(d, c.y)), hn::Set(d, c.sh.v[1]));
    dz = hn::Add(hn::Sub(pz, hn::Set(d, c.z)), hn::Set(d, c.sh.v[2]));
    return squared_norm(dx, dy, dz);
}

/// The candidates of slots k, k + 1, ... (positions x, y, z by slot) against
/// centre c: D, the squared distances, and the accepted ones among those
/// before e, slot `self` left out with Self (the centre itself, masked off
/// rather than splitting the slots in two).
template <bool Self>
HWY_INLINE hn::Mask<DF> accepted_slots(const double* HWY_RESTRICT x, const double* HWY_RESTRICT y,
                                       const double* HWY_RESTRICT z, const Centre& c, std::size_t k, std::size_t e,
                                       std::size_t self, hn::Vec<DF>& dx, hn::Vec<DF>& dy, hn::Vec<DF>& dz,
                                       hn::Vec<DF>& d2) {
    const DF d;
    const DI di;
    d2 = centre_distances(c, hn::LoadU(d, x + k), hn::LoadU(d, y + k), hn::LoadU(d, z + k), dx, dy, dz);
    auto mask = inside(d, hn::Lt(d2, hn::Set(d, c.cc)), k, e);
    if constexpr (Self) {
        const auto is_self =
            hn::Eq(hn::Iota(di, static_cast<std::int64_t>(k)), hn::Set(di, static_cast<std::int64_t>(self)));
        mask = hn::AndNot(hn::RebindMask(d, is_self), mask);
    }
    return mask;
}

/// The candidates of slots [b, e) against centre c, staged from record n on
/// with translations (qx, qy, qz); with Self, slot `self` is left out (the
/// centre itself, masked off rather than splitting the slots in two).
/// Returns the next free record.
template <Shifts Mode, bool Self>
HWY_INLINE std::size_t stage_slots(const Bins& bins, const Centre& c, std::size_t b, std::size_t e, std::size_t self,
                                   hn::Vec<DI> qx, hn::Vec<DI> qy, hn::Vec<DI> qz, const StageColumns& st,
                                   std::size_t n) {
    const DF d;
    const DI di;
    // The slot arrays in registers: stores elsewhere leave them unchanged.
    const double* HWY_RESTRICT const x = bins.x;
    const double* HWY_RESTRICT const y = bins.y;
    const double* HWY_RESTRICT const z = bins.z;
    const std::int64_t* HWY_RESTRICT const atom = bins.atom;
    for (std::size_t k = b; k < e; k += hn::Lanes(d)) {
        hn::Vec<DF> dx, dy, dz, d2;
        const auto mask = accepted_slots<Self>(x, y, z, c, k, e, self, dx, dy, dz, d2);
        if (hn::AllFalse(d, mask))
            continue;
        n = stage_lanes<Mode>(st, n, mask, hn::LoadU(di, atom + k), d2, dx, dy, dz, qx, qy, qz);
    }
    return n;
}

/// The candidates of slots [b, e) at positions (x, y, z) by slot against
/// centre c, with Self leaving slot `self` out: the slots of the accepted
/// ones are appended to sel from entry n on, with no branch on which are
/// accepted (each vector stores its accepted slots compressed to the front,
/// and the next vector's overwrite the ones past them); with Tagged, the
/// same entries of tags get `tag`. Returns the next free entry.
template <bool Self, bool Tagged = false>
HWY_INLINE std::size_t select_slots(const double* HWY_RESTRICT x, const double* HWY_RESTRICT y,
                                    const double* HWY_RESTRICT z, const Centre& c, std::size_t b, std::size_t e,
                                    std::size_t self, std::int64_t* HWY_RESTRICT sel, std::size_t n,
                                    std::int64_t* HWY_RESTRICT tags = nullptr, std::int64_t tag = 0) {
    const DF d;
    const DI di;
    for (std::size_t k = b; k < e; k += hn::Lanes(d)) {
        hn::Vec<DF> dx, dy, dz, d2;
        const auto mask = hn::RebindMask(di, accepted_slots<Self>(x, y, z, c, k, e, self, dx, dy, dz, d2));
        hn::StoreU(hn::Compress(hn::Iota(di, static_cast<std::int64_t>(k)), mask), di, sel + n);
        if constexpr (Tagged)
            hn::StoreU(hn::Set(di, tag), di, tags + n);
        n += hn::CountTrue(di, mask);
    }
    return n;
}

/// Candidates in single precision, twice the lanes of DF in vectors of the
/// same size where the search selects (elsewhere only compiled), and the
/// 32-bit slot numbers they select.
using DN = std::conditional_t<kSelected, hn::Repartition<float, DF>, hn::Rebind<float, DF>>;
using DNI = hn::RebindToSigned<DN>;

/// Rounds p[0, n) to single precision into f[0, n) (unless f is null);
/// returns the largest magnitude among them (infinity when one is not a
/// number).
inline double narrow_column(const double* HWY_RESTRICT p, float* HWY_RESTRICT f, std::size_t n) {
    const DF d;
    const hn::Rebind<float, DF> df;
    const std::size_t N = hn::Lanes(d);
    auto largest = hn::Zero(d);
    auto nan = hn::MaskFalse(d);
    std::size_t k = 0;
    for (; k + N <= n; k += N) {
        const auto v = hn::LoadU(d, p + k);
        if (f != nullptr)
            hn::StoreU(hn::DemoteTo(df, v), df, f + k);
        largest = hn::Max(largest, hn::Abs(v));
        nan = hn::Or(nan, hn::IsNaN(v));
    }
    double result = hn::AllFalse(d, nan) ? hn::ReduceMax(d, largest) : HUGE_VAL;
    for (; k < n; ++k) {
        if (f != nullptr)
            f[k] = static_cast<float>(p[k]);
        const double size = std::fabs(p[k]);
        result = size <= result ? result : size; // NaN: not finite either
    }
    return std::isnan(result) ? HUGE_VAL : result;
}

/// Entries of a selection over the rows of an extended grid that reach
/// into its halo: the slot in the low kCodeShift bits, and above them the
/// wrap q of the candidate (the image it is), two bits an axis holding
/// q + 1: x, then y, then z in the top bits.
constexpr int kCodeShift = 26;
constexpr std::int64_t kSlotBits = (std::int64_t{1} << kCodeShift) - 1;

/// The code of wrap (-1, qy, qz) in an entry (x steps up along a row).
constexpr std::uint32_t wrap_code(std::int64_t qy, std::int64_t qz) {
    return static_cast<std::uint32_t>(((qy + 1) << (kCodeShift + 2)) | ((qz + 1) << (kCodeShift + 4)));
}

/// The wrap along one axis (0: x, 1: y, 2: z) of entries held as 64-bit
/// lanes (sign-extended from 32 bits).
template <int Axis>
HWY_INLINE hn::Vec<DI> entry_wrap(hn::Vec<DI> entries) {
    const DI di;
    return hn::Sub(hn::And(hn::ShiftRight<kCodeShift + 2 * Axis>(entries), hn::Set(di, std::int64_t{3})),
                   hn::Set(di, std::int64_t{1}));
}

/// Where the wraps of one row of an extended grid change (Coded
/// selections): the entry code of its first slots (wrap_code, qx = -1, the
/// halo on the left), qx = 0 from slot `first` on (the cell's own bins) and
/// qx = 1 from `last` on (the halo on the right).
struct RowWraps {
    std::uint32_t code;
    std::size_t first, last;
};

/// The candidates of slots [b, e) at single-precision positions (x, y, z)
/// by slot against the centre (cx, cy, cz) there, with Self leaving slot
/// `self` out: the slots whose squared distance in single precision is below
/// cc are appended to sel from entry n on, as select_slots appends them;
/// with Coded, as entries carrying the wrap of each slot (see RowWraps).
/// Returns the next free entry.
template <bool Self, bool Coded = false>
HWY_INLINE std::size_t select_narrow(const float* HWY_RESTRICT x, const float* HWY_RESTRICT y,
                                     const float* HWY_RESTRICT z, float cx, float cy, float cz, float cc, std::size_t b,
                                     std::size_t e, std::size_t self, std::int32_t* HWY_RESTRICT sel, std::size_t n,
                                     const RowWraps& row = {}) {
    const DN d;
    const DNI di;
    const auto xi = hn::Set(d, cx), yi = hn::Set(d, cy), zi = hn::Set(d, cz), c = hn::Set(d, cc);
    const auto code = hn::Set(di, static_cast<std::int32_t>(row.code)),
               step = hn::Set(di, std::int32_t{1} << kCodeShift);
    const auto first = hn::Set(di, static_cast<std::int32_t>(row.first)),
               last = hn::Set(di, static_cast<std::int32_t>(row.last));
    for (std::size_t k = b; k < e; k += hn::Lanes(d)) {
        const auto dx = hn::Sub(hn::LoadU(d, x + k), xi);
        const auto dy = hn::Sub(hn::LoadU(d, y + k), yi);
        const auto dz = hn::Sub(hn::LoadU(d, z + k), zi);
        auto mask = hn::RebindMask(di, inside(d, hn::Lt(squared_norm(dx, dy, dz), c), k, e));
        const auto slots = hn::Iota(di, static_cast<std::int32_t>(k));
        if constexpr (Self)
            mask = hn::AndNot(hn::Eq(slots, hn::Set(di, static_cast<std::int32_t>(self))), mask);
        auto entries = slots;
        if constexpr (Coded) {
            entries = hn::Add(hn::Or(slots, code), hn::IfThenElseZero(hn::Ge(slots, first), step));
            entries = hn::Add(entries, hn::IfThenElseZero(hn::Ge(slots, last), step));
        }
        hn::StoreU(hn::Compress(entries, mask), di, sel + n);
        n += hn::CountTrue(di, mask);
    }
    return n;
}

/// Slots sel[0, N) of 32 or 64 bits as the 64-bit lanes of one vector.
template <class D, typename Slot>
HWY_INLINE hn::Vec<hn::RebindToSigned<D>> slot_lanes(D, const Slot* HWY_RESTRICT sel) {
    const hn::RebindToSigned<D> di;
    if constexpr (sizeof(Slot) == 8)
        return hn::LoadU(di, sel);
    else
        return hn::PromoteTo(di, hn::LoadU(hn::Rebind<Slot, D>(), sel));
}

/// The values of base at the slots sel[0, N) of one vector (slots of 32 or
/// 64 bits): by scalar loads on AVX2, whose gather instructions are slower
/// here, by the target's gather elsewhere.
/// With Coded, the entries of a coded selection (the slot in their low
/// kCodeShift bits).
template <bool Coded = false, class D, typename Slot>
HWY_INLINE hn::Vec<D> load_slots(D d, const hn::TFromD<D>* HWY_RESTRICT base, const Slot* HWY_RESTRICT sel) {
#if HWY_TARGET == HWY_AVX2
    const hn::Half<D> h;
    auto at = [&](int l) { return base[Coded ? sel[l] & kSlotBits : sel[l]]; };
    return hn::Combine(d, hn::Dup128VecFromValues(h, at(2), at(3)), hn::Dup128VecFromValues(h, at(0), at(1)));
#else
    auto slots = slot_lanes(d, sel);
    if constexpr (Coded)
        slots = hn::And(slots, hn::Set(hn::RebindToSigned<D>(), kSlotBits));
    return hn::GatherIndex(d, base, slots);
#endif
}

/// Packs the accepted lanes (mask) of a vector of candidates to the front:
/// squared distances, D and neighbours.
HWY_INLINE void keep_accepted(hn::Mask<DF> mask, hn::Vec<DF>& d2, hn::Vec<DF>& dx, hn::Vec<DF>& dy, hn::Vec<DF>& dz,
                              hn::Vec<DI>& j) {
    d2 = hn::Compress(d2, mask);
    dx = hn::Compress(dx, mask);
    dy = hn::Compress(dy, mask);
    dz = hn::Compress(dz, mask);
    j = hn::Compress(j, hn::RebindMask(DI(), mask));
}

/// Writes the records of centre i for the n selected slots sel[0, n) (of 32
/// or 64 bits, valid up to the next whole vector) as records m, m + 1, ...
/// in whole vectors (the result has room for a vector past them); returns
/// the next record. The candidates are loaded again by slot and computed as
/// select_slots computes them, so every value has the same bits, and
/// accepted with the exact cutoff: a selection keeps every accepted
/// candidate and nearly no other (in single precision) or none (in double),
/// so a vector whose candidates are all accepted is stored as it is, one
/// with a rejected candidate compressed. Translations all zero.
template <typename Slot>
HWY_INLINE std::size_t write_selected(const Bins& bins, const Centre& c, const Output& out, std::size_t m,
                                      std::int64_t i, const Slot* HWY_RESTRICT sel, std::size_t n) {
    const DF d;
    const DI di;
    const std::size_t N = hn::Lanes(d);
    const auto cc = hn::Set(d, c.cc);
    for (std::size_t k = 0; k < n; k += N) {
        const Slot* const at = sel + k;
        hn::Vec<DF> dx, dy, dz;
        auto d2 = centre_distances(c, load_slots(d, bins.x, at), load_slots(d, bins.y, at), load_slots(d, bins.z, at),
                                   dx, dy, dz);
        auto j = load_slots(di, bins.atom, at);
        const std::size_t wanted = std::min(N, n - k);
        const auto mask = hn::And(hn::Lt(d2, cc), hn::FirstN(d, wanted));
        const std::size_t accepted = hn::CountTrue(d, mask);
        if (HWY_UNLIKELY(accepted != wanted))
            keep_accepted(mask, d2, dx, dy, dz, j);
        store_records(out, m, i, j, hn::Sqrt(d2), dx, dy, dz);
        store_zero_shifts(out, m);
        m += accepted;
    }
    return m;
}

/// The same candidates as fill_run, staged from record n on; returns the
/// next free one.
template <Shifts Mode>
HWY_INLINE std::size_t stage_run(const Bins& bins, const Run& r, const std::int64_t (&S)[3], const StageColumns& st,
                                 std::size_t n) {
    const DI di;
    return stage_slots<Mode, false>(bins, Centre{r.xi, r.yi, r.zi, r.sh, r.cc}, r.b, r.e, 0, hn::Set(di, S[0]),
                                    hn::Set(di, S[1]), hn::Set(di, S[2]), st, n);
}

/// D = (p - centre) + T(S) of candidates at positions (px, py, pz) with
/// translations (sx, sy, sz) held exactly as doubles, T(S) grouped as
/// (sx*a0 + sy*a1) + sz*a2; returns the squared distances.
HWY_INLINE hn::Vec<DF> translated_distances(hn::Vec<DF> px, hn::Vec<DF> py, hn::Vec<DF> pz, hn::Vec<DF> sx,
                                            hn::Vec<DF> sy, hn::Vec<DF> sz, const Run& r, const double (&a)[3][3],
                                            hn::Vec<DF>& dx, hn::Vec<DF>& dy, hn::Vec<DF>& dz) {
    const DF d;
    auto component = [&](int c) {
        return shift_component(sx, sy, sz, hn::Set(d, a[0][c]), hn::Set(d, a[1][c]), hn::Set(d, a[2][c]));
    };
    dx = hn::Add(hn::Sub(px, hn::Set(d, r.xi)), component(0));
    dy = hn::Add(hn::Sub(py, hn::Set(d, r.yi)), component(1));
    dz = hn::Add(hn::Sub(pz, hn::Set(d, r.zi)), component(2));
    return squared_norm(dx, dy, dz);
}

/// Candidates with their own cell shifts, held exactly as doubles: the
/// translation S = e - c_j and its image shift are formed per lane. Sets D of
/// the candidates from slot k on and returns their squared distances. (The
/// broadcasts are hoisted out of the callers' loops once inlined.)
HWY_INLINE hn::Vec<DF> shifted_distances(const Bins& bins, std::size_t k, const Run& r, const double (&ed)[3],
                                         const double (&a)[3][3], hn::Vec<DF>& dx, hn::Vec<DF>& dy, hn::Vec<DF>& dz) {
    const DF d;
    return translated_distances(hn::LoadU(d, bins.x + k), hn::LoadU(d, bins.y + k), hn::LoadU(d, bins.z + k),
                                hn::Sub(hn::Set(d, ed[0]), hn::LoadU(d, bins.cxd + k)),
                                hn::Sub(hn::Set(d, ed[1]), hn::LoadU(d, bins.cyd + k)),
                                hn::Sub(hn::Set(d, ed[2]), hn::LoadU(d, bins.czd + k)), r, a, dx, dy, dz);
}

/// Writes from record m on, or stages from record m on when st is given
/// (kStaged); returns the next record.
HWY_INLINE std::size_t fill_shifted_run(const Bins& bins, const Run& r, std::int64_t i, const std::int64_t (&ei)[3],
                                        const double (&ed)[3], const double (&a)[3][3], Output out, std::size_t m,
                                        const StageColumns* st) {
    const DF d;
    const DI di;
    const auto cc = hn::Set(d, r.cc);
    const auto ix = hn::Set(di, ei[0]), iy = hn::Set(di, ei[1]), iz = hn::Set(di, ei[2]);
    for (std::size_t k = r.b; k < r.e; k += hn::Lanes(d)) {
        hn::Vec<DF> dx, dy, dz;
        const auto d2 = shifted_distances(bins, k, r, ed, a, dx, dy, dz);
        const auto mask = inside(d, hn::Lt(d2, cc), k, r.e);
        if (hn::AllFalse(d, mask))
            continue;
        // Integer translations, wrapping like the cell shifts they come from.
        const auto sx = hn::Sub(ix, hn::LoadU(di, bins.cx + k)), sy = hn::Sub(iy, hn::LoadU(di, bins.cy + k)),
                   sz = hn::Sub(iz, hn::LoadU(di, bins.cz + k));
        if constexpr (kStaged)
            m = stage_lanes<Shifts::kPerLane>(*st, m, mask, hn::LoadU(di, bins.atom + k), d2, dx, dy, dz, sx, sy, sz);
        else
            m = emit<true>(d, out, m, mask, i, hn::LoadU(di, bins.atom + k), d2, dx, dy, dz, sx, sy, sz);
    }
    return m;
}

/// Integers of magnitude below 2^51 held as doubles, as int64 lanes: exact
/// by the bits of v + 1.5 * 2^52, whose unit in the last place is one.
HWY_INLINE hn::Vec<DI> small_integers(hn::Vec<DF> v) {
    const DF d;
    const DI di;
    const auto magic = hn::Set(d, 0x1.8p52);
    return hn::Sub(hn::BitCast(di, hn::Add(v, magic)), hn::BitCast(di, magic));
}

/// The inverse: int64 lanes of magnitude below 2^51 as doubles, exactly.
HWY_INLINE hn::Vec<DF> small_doubles(hn::Vec<DI> v) {
    const DF d;
    const DI di;
    const auto magic = hn::Set(d, 0x1.8p52);
    return hn::Sub(hn::BitCast(d, hn::Add(v, hn::BitCast(di, magic))), magic);
}

/// Stores the candidates of one vector of a selection (the first `wanted`
/// lanes) that the exact cutoff accepts (d2 < cc) as records m, m + 1, ...
/// of centre i, with neighbours j, D = (dx, dy, dz) and translations (tx,
/// ty, tz), in whole vectors (the result has room for a vector past them);
/// returns the next record. A selection keeps nearly no candidate that is
/// not accepted, so a vector with one is compressed, a rare branch.
HWY_INLINE std::size_t store_translated(const Output& out, std::size_t m, std::int64_t i, std::size_t wanted,
                                        hn::Vec<DF> cc, hn::Vec<DF> d2, hn::Vec<DF> dx, hn::Vec<DF> dy, hn::Vec<DF> dz,
                                        hn::Vec<DI> j, hn::Vec<DI> tx, hn::Vec<DI> ty, hn::Vec<DI> tz) {
    const DF d;
    const DI di;
    const auto mask = hn::And(hn::Lt(d2, cc), hn::FirstN(d, wanted));
    const std::size_t c = hn::CountTrue(d, mask);
    if (HWY_UNLIKELY(c != wanted)) {
        const auto imask = hn::RebindMask(di, mask);
        keep_accepted(mask, d2, dx, dy, dz, j);
        tx = hn::Compress(tx, imask);
        ty = hn::Compress(ty, imask);
        tz = hn::Compress(tz, imask);
    }
    store_records(out, m, i, j, hn::Sqrt(d2), dx, dy, dz);
    hn::StoreInterleaved3(tx, ty, tz, di, out.S + 3 * m);
    return m + c;
}

/// Writes the records of centre i for the n selected slots sel[0, n) (sel,
/// and tags when Tagged, valid up to the next whole vector) as records m,
/// m + 1, ... in whole vectors (the result has room for a vector past
/// them); returns the next record. The candidates have their own cell
/// shifts, held exactly as doubles: S = (c + q) - c_j, with the centre's
/// cell shift c (cd, as doubles) and the wrap q of the candidate's run (at
/// the word of wraps its tag names, or zero), and D and d2 are formed as
/// fill_shifted_run forms them, so every value has the same bits. The slots
/// come from a selection by wrapped coordinates, which keeps every candidate
/// accepted here and nearly no other: a vector whose candidates are all
/// accepted is stored as it is, one with a rejected candidate compressed.
template <bool Tagged, typename Slot>
HWY_INLINE std::size_t
write_selected_shifted(const Bins& bins, const Slot* HWY_RESTRICT sel, const std::int64_t* HWY_RESTRICT tags,
                       const std::int64_t* wraps, std::size_t n, const Run& r, const double (&cd)[3],
                       const double (&a)[3][3], const Output& out, std::size_t m, std::int64_t i) {
    const DF d;
    const DI di;
    const std::size_t N = hn::Lanes(d);
    const auto cc = hn::Set(d, r.cc);
    for (std::size_t k = 0; k < n; k += N) {
        const Slot* const at = sel + k;
        auto ex = hn::Set(d, cd[0]), ey = hn::Set(d, cd[1]), ez = hn::Set(d, cd[2]);
        if constexpr (Tagged) {
            const std::int64_t* const tag = tags + k;
            ex = hn::Add(ex, small_doubles(load_slots(di, wraps, tag)));
            ey = hn::Add(ey, small_doubles(load_slots(di, wraps + 1, tag)));
            ez = hn::Add(ez, small_doubles(load_slots(di, wraps + 2, tag)));
        }
        const auto sx = hn::Sub(ex, load_slots(d, bins.cxd, at)), sy = hn::Sub(ey, load_slots(d, bins.cyd, at)),
                   sz = hn::Sub(ez, load_slots(d, bins.czd, at));
        hn::Vec<DF> dx, dy, dz;
        auto d2 = translated_distances(load_slots(d, bins.x, at), load_slots(d, bins.y, at), load_slots(d, bins.z, at),
                                       sx, sy, sz, r, a, dx, dy, dz);
        m = store_translated(out, m, i, std::min(N, n - k), cc, d2, dx, dy, dz, load_slots(di, bins.atom, at),
                             small_integers(sx), small_integers(sy), small_integers(sz));
    }
    return m;
}

/// Writes the records of centre i (centre r, every cell shift zero) for
/// the n entries sel[0, n) of a selection over rows reaching into the halo
/// of an extended grid (valid up to the next whole vector), as records m,
/// m + 1, ... in whole vectors; returns the next record. A candidate is the
/// image of atom j at the wrap q of its entry: its translation is S = q,
/// and D and d2 are formed from S as write_selected_shifted forms them, so
/// every value has the same bits as the records the bins across the cell
/// give. Accepted with the exact cutoff, as there.
HWY_INLINE std::size_t write_selected_coded(const Bins& bins, const std::int32_t* HWY_RESTRICT sel, std::size_t n,
                                            const Run& r, const double (&a)[3][3], const Output& out, std::size_t m,
                                            std::int64_t i) {
    const DF d;
    const DI di;
    const std::size_t N = hn::Lanes(d);
    const auto cc = hn::Set(d, r.cc);
    for (std::size_t k = 0; k < n; k += N) {
        const std::int32_t* const at = sel + k;
        const auto entries = slot_lanes(d, at);
        const auto tx = entry_wrap<0>(entries), ty = entry_wrap<1>(entries), tz = entry_wrap<2>(entries);
        hn::Vec<DF> dx, dy, dz;
        const auto d2 = translated_distances(load_slots<true>(d, bins.x, at), load_slots<true>(d, bins.y, at),
                                             load_slots<true>(d, bins.z, at), small_doubles(tx), small_doubles(ty),
                                             small_doubles(tz), r, a, dx, dy, dz);
        m = store_translated(out, m, i, std::min(N, n - k), cc, d2, dx, dy, dz, load_slots<true>(di, bins.atom, at), tx,
                             ty, tz);
    }
    return m;
}

/// The mask bits of at most eight lanes.
HWY_INLINE unsigned mask_byte(D8 d, hn::Mask<D8> mask) {
    std::uint8_t bits[8] = {};
    hn::StoreMaskBits(d, mask, bits);
    return bits[0];
}

/// Eight consecutive offsets ox of one row (oy, oz) of the image table
/// against the atoms j < n (n < 8): byte j of the result holds the accepted
/// offsets of atom j, bit l for offset ox0 + l. The shift of lane l is
/// (px[k][l] + hy[k]) + hz[k] component by component, px padded with NaN
/// (never accepted) past the last offset; rel[k][j] is p_j[k] - p_i[k].
HWY_INLINE std::uint64_t offsets_block(const double* const (&px)[3], const double (&hy)[3], const double (&hz)[3],
                                       const double (&rel)[3][8], std::size_t n, double cc) {
    const D8 d;
    const auto c = hn::Set(d, cc);
    std::uint64_t block = 0;
    for (std::size_t h = 0; h < 8; h += hn::Lanes(d)) {
        const auto sx = hn::Add(hn::Add(hn::LoadU(d, px[0] + h), hn::Set(d, hy[0])), hn::Set(d, hz[0]));
        const auto sy = hn::Add(hn::Add(hn::LoadU(d, px[1] + h), hn::Set(d, hy[1])), hn::Set(d, hz[1]));
        const auto sz = hn::Add(hn::Add(hn::LoadU(d, px[2] + h), hn::Set(d, hy[2])), hn::Set(d, hz[2]));
        for (std::size_t j = 0; j < n; ++j) {
            const auto dx = hn::Add(hn::Set(d, rel[0][j]), sx);
            const auto dy = hn::Add(hn::Set(d, rel[1][j]), sy);
            const auto dz = hn::Add(hn::Set(d, rel[2][j]), sz);
            block |= std::uint64_t{mask_byte(d, hn::Lt(squared_norm(dx, dy, dz), c))} << (8 * j + h);
        }
    }
    return block;
}

/// Bit mask of the atoms j in [0, n) (n <= 64, one bin holding every atom)
/// accepted from the centre (xi, yi, zi) at one image shift h.
HWY_INLINE std::uint64_t atoms_mask(const Bins& bins, std::size_t n, double xi, double yi, double zi,
                                    const double (&h)[3], double cc) {
    const D8 d;
    const auto x0 = hn::Set(d, xi), y0 = hn::Set(d, yi), z0 = hn::Set(d, zi);
    const auto hx = hn::Set(d, h[0]), hy = hn::Set(d, h[1]), hz = hn::Set(d, h[2]);
    const auto c = hn::Set(d, cc);
    std::uint64_t mask = 0;
    for (std::size_t j = 0; j < n; j += hn::Lanes(d)) {
        const auto dx = hn::Add(hn::Sub(hn::LoadU(d, bins.x + j), x0), hx);
        const auto dy = hn::Add(hn::Sub(hn::LoadU(d, bins.y + j), y0), hy);
        const auto dz = hn::Add(hn::Sub(hn::LoadU(d, bins.z + j), z0), hz);
        const auto accepted = inside(d, hn::Lt(squared_norm(dx, dy, dz), c), j, n);
        mask |= std::uint64_t{mask_byte(d, accepted)} << j;
    }
    return mask;
}

/// Writes the records of the atoms j in `atoms` (bit j) from the centre
/// (xi, yi, zi) at image shift h and translation S.
HWY_INLINE std::size_t emit_atoms(const Bins& bins, std::size_t n, double xi, double yi, double zi,
                                  const double (&h)[3], std::uint64_t atoms, std::int64_t i, const std::int64_t (&S)[3],
                                  Output out, std::size_t m) {
    const D8 d;
    const hn::RebindToSigned<D8> di;
    const std::size_t lanes = hn::Lanes(d);
    const auto x0 = hn::Set(d, xi), y0 = hn::Set(d, yi), z0 = hn::Set(d, zi);
    const auto hx = hn::Set(d, h[0]), hy = hn::Set(d, h[1]), hz = hn::Set(d, h[2]);
    const auto qx = hn::Set(di, S[0]), qy = hn::Set(di, S[1]), qz = hn::Set(di, S[2]);
    const std::uint64_t lanes_mask = lanes >= 8 ? 0xff : (std::uint64_t{1} << lanes) - 1;
    for (std::size_t j = 0; j < n && (atoms >> j) != 0; j += lanes) {
        const auto bits = static_cast<std::uint8_t>((atoms >> j) & lanes_mask);
        if (bits == 0)
            continue;
        const auto dx = hn::Add(hn::Sub(hn::LoadU(d, bins.x + j), x0), hx);
        const auto dy = hn::Add(hn::Sub(hn::LoadU(d, bins.y + j), y0), hy);
        const auto dz = hn::Add(hn::Sub(hn::LoadU(d, bins.z + j), z0), hz);
        m = emit<false>(d, out, m, hn::LoadMaskBits(d, &bits), i, hn::Iota(di, static_cast<std::int64_t>(j)),
                        squared_norm(dx, dy, dz), dx, dy, dz, qx, qy, qz);
    }
    return m;
}

/// Writes the records of one atom (n == 1, so j = i) for the offsets
/// ox0 + l of `mask` in row (oy, oz), as the image scan found them.
HWY_INLINE std::size_t emit_offsets(Output out, std::size_t m, unsigned mask, std::int64_t i,
                                    const double* const (&px)[3], const double (&hy)[3], const double (&hz)[3],
                                    const double (&rel)[3][8], std::int64_t ox0, std::int64_t oy, std::int64_t oz) {
    const D8 d;
    const hn::RebindToSigned<D8> di;
    const std::size_t lanes = hn::Lanes(d);
    const unsigned lanes_mask = lanes >= 8 ? 0xffu : (1u << lanes) - 1;
    for (std::size_t h = 0; h < 8; h += lanes) {
        const auto bits = static_cast<std::uint8_t>((mask >> h) & lanes_mask);
        if (bits == 0)
            continue;
        const auto dx = hn::Add(hn::Set(d, rel[0][0]),
                                hn::Add(hn::Add(hn::LoadU(d, px[0] + h), hn::Set(d, hy[0])), hn::Set(d, hz[0])));
        const auto dy = hn::Add(hn::Set(d, rel[1][0]),
                                hn::Add(hn::Add(hn::LoadU(d, px[1] + h), hn::Set(d, hy[1])), hn::Set(d, hz[1])));
        const auto dz = hn::Add(hn::Set(d, rel[2][0]),
                                hn::Add(hn::Add(hn::LoadU(d, px[2] + h), hn::Set(d, hy[2])), hn::Set(d, hz[2])));
        m = emit<false>(d, out, m, hn::LoadMaskBits(d, &bits), i, hn::Set(di, i), squared_norm(dx, dy, dz), dx, dy, dz,
                        hn::Iota(di, ox0 + static_cast<std::int64_t>(h)), hn::Set(di, oy), hn::Set(di, oz));
    }
    return m;
}

} // namespace velkor::pairscan::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif // per-target include guard
