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
#include "pairscan/search.hpp"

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

/// The image-table scan of one centre atom i: slots are atom indices here
/// (one bin). Counts its records (Fill false) or writes them in (offset, j)
/// order from record m on (Fill true). The self candidate (zero offset,
/// j = i) is dropped unless self_interaction.
template <bool Fill>
class ImageScan {
public:
    ImageScan(const Search& search, std::size_t i, std::size_t m)
        : bins_(*search.bins), natoms_(search.natoms), im_(*search.images), cc_(search.cc), out_(search.out), m_(m),
          i_(i), xi_(bins_.x[i]), yi_(bins_.y[i]), zi_(bins_.z[i]),
          self_bit_(search.self_interaction ? 0 : std::uint64_t{1} << i) {}

    /// Scans the offsets of the atom's box, row (oy, oz) by row; returns the
    /// number of records (Fill false) or the next record (Fill true).
    std::size_t run() {
        const bool along_atoms = natoms_ >= kAtomsAlongLanes;
        if (!along_atoms)
            for (std::size_t j = 0; j < natoms_; ++j) {
                rel_[0][j] = bins_.x[j] - xi_;
                rel_[1][j] = bins_.y[j] - yi_;
                rel_[2][j] = bins_.z[j] - zi_;
            }
        std::int64_t lo[3], hi[3];
        offset_box(im_, i_, lo, hi);
        for (std::int64_t oz = lo[2]; oz <= hi[2]; ++oz) {
            const auto z = static_cast<std::size_t>(oz + im_.reach[2]);
            const double hz[3] = {im_.prod[2][0][z], im_.prod[2][1][z], im_.prod[2][2][z]};
            for (std::int64_t oy = lo[1]; oy <= hi[1]; ++oy) {
                const auto y = static_cast<std::size_t>(oy + im_.reach[1]);
                const double hy[3] = {im_.prod[1][0][y], im_.prod[1][1][y], im_.prod[1][2][y]};
                if (along_atoms)
                    row_along_atoms(oy, oz, hy, hz, lo[0], hi[0]);
                else
                    row_of_offsets(oy, oz, hy, hz, lo[0], hi[0]);
            }
        }
        return Fill ? m_ : n_;
    }

private:
    /// Offsets ox in [lo, hi] of row (oy, oz), one at a time, against the
    /// atoms eight at a time.
    void row_along_atoms(std::int64_t oy, std::int64_t oz, const double (&hy)[3], const double (&hz)[3],
                         std::int64_t lo, std::int64_t hi) {
        for (std::int64_t ox = lo; ox <= hi; ++ox) {
            const auto x = static_cast<std::size_t>(ox + im_.reach[0]);
            const double h[3] = {(im_.prod[0][0][x] + hy[0]) + hz[0], (im_.prod[0][1][x] + hy[1]) + hz[1],
                                 (im_.prod[0][2][x] + hy[2]) + hz[2]};
            const std::uint64_t atoms = atoms_mask(bins_, natoms_, xi_, yi_, zi_, h, cc_);
            if (atoms != 0)
                record(ox, oy, oz, h, atoms);
        }
    }

    /// Offsets ox in [lo, hi] of row (oy, oz), eight at a time, against each
    /// of the few atoms (rel_ holds p_j - p_i).
    void row_of_offsets(std::int64_t oy, std::int64_t oz, const double (&hy)[3], const double (&hz)[3], std::int64_t lo,
                        std::int64_t hi) {
        for (std::int64_t ox0 = lo; ox0 <= hi; ox0 += kOffsetBlock) {
            const auto x0 = static_cast<std::size_t>(ox0 + im_.reach[0]);
            const double* const px[3] = {im_.prod[0][0] + x0, im_.prod[0][1] + x0, im_.prod[0][2] + x0};
            const auto lanes = static_cast<unsigned>(std::min<std::int64_t>(kOffsetBlock, hi - ox0 + 1));
            const std::uint64_t valid = 0x0101010101010101u * ((1u << lanes) - 1);
            const std::uint64_t block = offsets_block(px, hy, hz, rel_, natoms_, cc_) & valid;
            if (block == 0)
                continue;
            if constexpr (Fill) {
                if (natoms_ == 1) {
                    // The atom with its own images: straight from the block.
                    auto mask = static_cast<unsigned>(block);
                    if (oy == 0 && oz == 0 && ox0 <= 0 && 0 < ox0 + std::int64_t{kOffsetBlock})
                        mask &= ~static_cast<unsigned>(self_bit_ << -ox0);
                    if (mask != 0)
                        m_ = emit_offsets(out_, m_, mask, static_cast<std::int64_t>(i_), px, hy, hz, rel_, ox0, oy, oz);
                    continue;
                }
            }
            // Lanes with any accepted atom, in offset order; per lane, the atoms in index order.
            for (std::uint64_t any = lanes_of_block(block); any != 0; any &= any - 1) {
                const auto l = static_cast<unsigned>(std::countr_zero(any));
                const double h[3] = {(px[0][l] + hy[0]) + hz[0], (px[1][l] + hy[1]) + hz[1],
                                     (px[2][l] + hy[2]) + hz[2]};
                record(ox0 + l, oy, oz, h, atoms_of_lane(block, l, natoms_));
            }
        }
    }

    /// The records of offset (ox, oy, oz), image shift h, for the atoms j in
    /// `atoms` (bit j).
    void record(std::int64_t ox, std::int64_t oy, std::int64_t oz, const double (&h)[3], std::uint64_t atoms) {
        if (ox == 0 && oy == 0 && oz == 0)
            atoms &= ~self_bit_;
        if constexpr (Fill) {
            const std::int64_t S[3] = {ox, oy, oz};
            if (atoms != 0)
                m_ = emit_atoms(bins_, natoms_, xi_, yi_, zi_, h, atoms, static_cast<std::int64_t>(i_), S, out_, m_);
        } else {
            n_ += static_cast<std::size_t>(std::popcount(atoms));
        }
    }

    const Bins& bins_;
    std::size_t natoms_;
    const Images& im_;
    double cc_;
    Output out_;
    std::size_t m_;     ///< next record (Fill)
    std::size_t n_ = 0; ///< records counted (not Fill)
    std::size_t i_;
    double xi_, yi_, zi_;
    std::uint64_t self_bit_;
    double rel_[3][8]; ///< p_j - p_i, for fewer than kAtomsAlongLanes atoms
};

/// One pass over the image table, atom by atom: counts the records of each
/// atom into counts[i] (Fill false), or writes every record in order from 0
/// on, passing each atom's records through the filter if any (Fill true).
template <bool Fill>
void scan_images(Search& search) {
    std::size_t m = 0;
    const Output& out = search.out;
    for (std::size_t i = 0; i < search.natoms; ++i) {
        if constexpr (Fill) {
            m = ImageScan<true>(search, i, m).run();
            if (out.filter != nullptr) {
                out.filter->apply(out, m);
                m = out.filter->next;
            }
            search.result->count = m;
        } else {
            search.counts[i] = ImageScan<false>(search, i, 0).run();
        }
    }
}

} // namespace velkor::pairscan::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif // per-target include guard
