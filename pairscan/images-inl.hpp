// The scan of the image table of small cells (see images.hpp), compiled per
// target with the kernels it calls (included once per target by dispatch.cpp).
// Rows (oy, oz) of offsets are scanned eight offsets at a time for all atoms
// j (few atoms) or one offset at a time for eight atoms j (more atoms); a bit
// mask per offset and atom restores the (offset, j) order.

// Per-target include guard, in Highway's manner.
#if defined(VELKOR_PAIRSCAN_IMAGES_INL_HPP_) == defined(HWY_TARGET_TOGGLE)
#ifdef VELKOR_PAIRSCAN_IMAGES_INL_HPP_
#undef VELKOR_PAIRSCAN_IMAGES_INL_HPP_
#else
#define VELKOR_PAIRSCAN_IMAGES_INL_HPP_
#endif

#include <algorithm>
#include <bit>

#include "pairscan/images.hpp"
#include "pairscan/kernels-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace velkor::pairscan::HWY_NAMESPACE {

/// Lanes with any accepted atom in a block of offsets_block (bit l for lane l).
HWY_INLINE std::uint64_t lanes_of_block(std::uint64_t block) {
    block |= block >> 32;
    block |= block >> 16;
    block |= block >> 8;
    return block & 0xff;
}

/// The atoms accepted in lane l of a block (bit j for atom j).
HWY_INLINE std::uint64_t atoms_of_lane(std::uint64_t block, unsigned l, std::size_t natoms) {
    std::uint64_t atoms = 0;
    for (std::size_t j = 0; j < natoms; ++j)
        atoms |= ((block >> (8 * j + l)) & 1) << j;
    return atoms;
}

/// One pass over the image table: slots are atom indices here (one bin).
/// Counts the records of each atom into count[i] (Fill false), or writes them
/// in (offset, j) order (Fill true). The self candidate (zero offset, j = i)
/// is dropped unless self_interaction.
template <bool Fill>
void scan_images(const Bins& bins, std::size_t natoms, const Images& im, double cc, bool self_interaction,
                 std::size_t* count, Output out) {
    const bool along_atoms = natoms >= kAtomsAlongLanes;
    std::size_t m = 0;
    for (std::size_t i = 0; i < natoms; ++i) {
        if constexpr (Fill) {
            if (out.filter != nullptr && i > 0) {
                out.filter->apply(out, m);
                m = out.filter->next;
            }
        }
        const auto ci = static_cast<std::int64_t>(i);
        const double xi = bins.x[i], yi = bins.y[i], zi = bins.z[i];
        const std::uint64_t self_bit = self_interaction ? 0 : std::uint64_t{1} << i;
        // p_j - p_i of the atoms, for the offset blocks.
        double rel[3][8];
        if (!along_atoms)
            for (std::size_t j = 0; j < natoms; ++j) {
                rel[0][j] = bins.x[j] - xi;
                rel[1][j] = bins.y[j] - yi;
                rel[2][j] = bins.z[j] - zi;
            }
        std::size_t n = 0;
        // The records of offset (ox, oy, oz) with image shift h for the atoms j in `atoms`.
        auto emit = [&](std::int64_t ox, std::int64_t oy, std::int64_t oz, const double (&h)[3], std::uint64_t atoms) {
            if (ox == 0 && oy == 0 && oz == 0)
                atoms &= ~self_bit;
            if constexpr (Fill) {
                const std::int64_t S[3] = {ox, oy, oz};
                if (atoms != 0)
                    m = emit_atoms(bins, natoms, xi, yi, zi, h, atoms, ci, S, out, m);
            } else {
                n += static_cast<std::size_t>(std::popcount(atoms));
            }
        };
        std::int64_t lo[3], hi[3];
        offset_box(im, i, lo, hi);
        for (std::int64_t oz = lo[2]; oz <= hi[2]; ++oz) {
            const auto z = static_cast<std::size_t>(oz + im.reach[2]);
            const double hz[3] = {im.prod[2][0][z], im.prod[2][1][z], im.prod[2][2][z]};
            for (std::int64_t oy = lo[1]; oy <= hi[1]; ++oy) {
                const auto y = static_cast<std::size_t>(oy + im.reach[1]);
                const double hy[3] = {im.prod[1][0][y], im.prod[1][1][y], im.prod[1][2][y]};
                if (along_atoms) {
                    for (std::int64_t ox = lo[0]; ox <= hi[0]; ++ox) {
                        const auto x = static_cast<std::size_t>(ox + im.reach[0]);
                        const double h[3] = {(im.prod[0][0][x] + hy[0]) + hz[0], (im.prod[0][1][x] + hy[1]) + hz[1],
                                             (im.prod[0][2][x] + hy[2]) + hz[2]};
                        const std::uint64_t atoms = atoms_mask(bins, natoms, xi, yi, zi, h, cc);
                        if (atoms != 0)
                            emit(ox, oy, oz, h, atoms);
                    }
                    continue;
                }
                for (std::int64_t ox0 = lo[0]; ox0 <= hi[0]; ox0 += 8) {
                    const auto x0 = static_cast<std::size_t>(ox0 + im.reach[0]);
                    const double* const px[3] = {im.prod[0][0] + x0, im.prod[0][1] + x0, im.prod[0][2] + x0};
                    const auto lanes = static_cast<unsigned>(std::min<std::int64_t>(8, hi[0] - ox0 + 1));
                    const std::uint64_t valid = 0x0101010101010101u * ((1u << lanes) - 1);
                    const std::uint64_t block = offsets_block(px, hy, hz, rel, natoms, cc) & valid;
                    if (block == 0)
                        continue;
                    if constexpr (Fill) {
                        if (natoms == 1) {
                            auto mask = static_cast<unsigned>(block);
                            if (oy == 0 && oz == 0 && ox0 <= 0 && 0 < ox0 + 8)
                                mask &= ~static_cast<unsigned>(self_bit << -ox0);
                            if (mask != 0)
                                m = emit_offsets(out, m, mask, ci, px, hy, hz, rel, ox0, oy, oz);
                            continue;
                        }
                    }
                    // Lanes with any accepted atom, in offset order; per lane, the atoms in index order.
                    for (std::uint64_t any = lanes_of_block(block); any != 0; any &= any - 1) {
                        const auto l = static_cast<unsigned>(std::countr_zero(any));
                        const double h[3] = {(px[0][l] + hy[0]) + hz[0], (px[1][l] + hy[1]) + hz[1],
                                             (px[2][l] + hy[2]) + hz[2]};
                        emit(ox0 + l, oy, oz, h, atoms_of_lane(block, l, natoms));
                    }
                }
            }
        }
        if constexpr (!Fill)
            count[i] = n;
    }
    if constexpr (Fill) {
        if (out.filter != nullptr && natoms > 0)
            out.filter->apply(out, m);
    }
}

} // namespace velkor::pairscan::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif // per-target include guard
