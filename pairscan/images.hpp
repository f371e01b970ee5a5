// The small-cell image path: when every atom shares the single bin with zero
// cell shifts (small periodic cells, many images), every candidate's
// translation is its offset, S = q = o, and the image shift of an offset
// serves all pairs.
//
// The shift of offset o is (ox*a0 + oy*a1) + oz*a2 component by component.
// The products o*a_k are tabulated once per axis and offset, and each shift
// is summed from them in that grouping where it is needed, which gives the
// same bits as forming the shift on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/routine.hpp"
#include "pairscan/binning.hpp"
#include "pairscan/grid.hpp"

namespace velkor::pairscan {

/// Largest number of offsets handled as an image table.
constexpr std::size_t kMaxImages = std::size_t{1} << 16;
/// Largest number of atoms handled by the image table (one mask bit per atom).
constexpr std::size_t kMaxImageAtoms = 64;
/// Below this many atoms the image table is scanned along the offsets, eight
/// offsets of a row at a time for all atoms j; from it on, along the atoms for
/// each offset.
constexpr std::size_t kAtomsAlongLanes = 8;

/// The image table as the scans read it.
struct Images {
    std::int64_t reach[3] = {0, 0, 0};
    /// prod[axis][k][o + reach[axis]] = o * a_axis[k]; the x products are
    /// followed by NaN padding (never accepted) for whole vectors of offsets.
    const double* prod[3][3] = {};
    /// Offset pruning: fractional coordinates of the atoms, face distances,
    /// periodic axes and the distance beyond which a translated cell holds no
    /// neighbour; null `frac` when not used.
    const double* frac = nullptr;
    double face[3] = {0, 0, 0};
    bool periodic[3] = {false, false, false};
    double limit = 0;
};

/// The image table of a search, when the search qualifies for it.
class ImageTable {
public:
    /// A table for a one-bin grid whose atoms (at most kMaxImageAtoms) all
    /// have zero cell shifts and whose offsets are at most kMaxImages; an
    /// unused table otherwise.
    ImageTable(const Grid& grid, const Cell& cell, const double (&inv)[3][3], const Binning& binning,
               ArrayView<double, 2> positions, bool use_scaled_positions, double cutoff);
    ImageTable(const ImageTable&) = delete;
    ImageTable& operator=(const ImageTable&) = delete;

    bool used = false;
    Images images;

private:
    void tabulate(const Grid& grid, const double (&a)[3][3]);
    void enable_pruning(const Grid& grid, const Cell& cell, const double (&inv)[3][3], ArrayView<double, 2> positions,
                        bool use_scaled_positions, double cutoff);

    Arena<4096> arena_;
    double frac_[3 * kMaxImageAtoms];
};

/// The offsets of atom i worth scanning, as a box [lo, hi] per axis. With all
/// atoms inside the cell, the images of offset o lie in the translated cell,
/// whose points are at least face_k * gap_k away from atom i along each
/// periodic axis k (gap_k: fractional distance from s_ik to [o_k, o_k + 1]).
/// Offsets beyond `limit` on some axis hold no neighbour; NaN never prunes.
inline void offset_box(const Images& im, std::size_t i, std::int64_t (&lo)[3], std::int64_t (&hi)[3]) noexcept {
    for (int k = 0; k < 3; ++k) {
        const std::int64_t r = im.reach[k];
        lo[k] = -r;
        hi[k] = r;
        if (im.frac == nullptr || !im.periodic[k])
            continue;
        const double s = im.frac[3 * i + k];
        auto far = [&](std::int64_t o) {
            const double fo = static_cast<double>(o);
            const double gap = fo > s ? fo - s : (s > fo + 1.0 ? s - (fo + 1.0) : 0.0);
            return gap * im.face[k] > im.limit;
        };
        while (lo[k] < 0 && far(lo[k]))
            ++lo[k];
        while (hi[k] > 0 && far(hi[k]))
            --hi[k];
    }
}

} // namespace velkor::pairscan
