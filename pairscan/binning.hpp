// Binning: Cartesian and fractional coordinates of the atoms, their bin
// coordinates and cell shifts, and a stable counting sort that lays every bin
// out as one run of slots, over the grid or over the grid extended by its
// halo of images.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "core/routine.hpp"
#include "pairscan/arithmetic.hpp"
#include "pairscan/grid.hpp"

namespace velkor::pairscan {

/// Zeroed slots after the last one in every slot array, so that a full
/// vector starting at any slot stays inside the array: the widest vectors
/// hold 8 doubles on x86-64 (AVX-512) and up to 32 elsewhere (2048-bit SVE).
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::size_t kSlotPadding = 8;
#else
constexpr std::size_t kSlotPadding = 32;
#endif

/// One block carved into the working arrays of a call: `Local` bytes on the
/// stack for small systems, a single heap block otherwise.
template <std::size_t Local>
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    /// Makes room for `bytes`; called once, before the first take.
    void reserve(std::size_t bytes) {
        if (bytes <= sizeof local_) {
            base_ = local_;
        } else {
            heap_.reset(static_cast<std::byte*>(::operator new(bytes, std::align_val_t{64})));
            base_ = heap_.get();
        }
    }
    /// The next `n` elements of type T, 64-byte aligned.
    template <class T>
    T* take(std::size_t n) {
        T* p = reinterpret_cast<T*>(base_ + used_);
        used_ += round_up(n * sizeof(T));
        return p;
    }
    /// Bytes needed for `n` elements of T.
    template <class T>
    static std::size_t bytes_for(std::size_t n) {
        return round_up(checked_mul(n, sizeof(T)));
    }

private:
    static std::size_t round_up(std::size_t b) { return checked_add(b, 63) & ~std::size_t{63}; }
    struct AlignedDelete {
        void operator()(std::byte* p) const noexcept { ::operator delete(p, std::align_val_t{64}); }
    };
    alignas(64) std::byte local_[Local];
    std::unique_ptr<std::byte, AlignedDelete> heap_;
    std::byte* base_ = nullptr;
    std::size_t used_ = 0;
};

/// The atoms sorted by bin: each bin is one run [start[b], start[b + 1]) of
/// slots holding the atoms of that bin in ascending index order, with their
/// Cartesian coordinates and cell shifts side by side. Every slot array is
/// followed by kSlotPadding zeroed slots.
struct Bins {
    const std::uint64_t* start; ///< total_bins + 1 run boundaries
    const double* x;            ///< Cartesian coordinates by slot
    const double* y;
    const double* z;
    const std::int64_t* atom; ///< atom index by slot
    const std::int64_t* cx;   ///< cell shifts by slot (null when all are zero)
    const std::int64_t* cy;
    const std::int64_t* cz;
    const double* cxd; ///< the same cell shifts as doubles (null unless all
    const double* cyd; ///< are small enough for exact double arithmetic)
    const double* czd;
    const std::uint64_t* home; ///< bin coordinates (x, y, z) of each atom, by atom index
    /// Where cell shifts are held as doubles: the coordinates wrapped into
    /// the cell, p - (c0 a0 + c1 a1 + c2 a2), by slot (null otherwise). They
    /// locate candidates cheaply; every record is computed from p and c.
    const double* wx = nullptr;
    const double* wy = nullptr;
    const double* wz = nullptr;
    /// A bound on how far any component of a candidate's D formed from the
    /// wrapped coordinates (and the wrap's image shift) lies from the D of
    /// its record: infinite when unknown or not finite.
    double wrap_error = HUGE_VAL;
    /// The coordinates rounded to single precision, by slot, where every
    /// cell shift is zero (of p) or wrapped coordinates are made (of w);
    /// null otherwise. Twice the lanes of a vector of doubles select the
    /// candidates of inner home bins; every record is computed from p.
    const float* fx = nullptr;
    const float* fy = nullptr;
    const float* fz = nullptr;
    /// A bound on how far any component of a candidate's D formed from them
    /// lies from the D of its record, but for 2^-24 |D|: infinite when
    /// unknown.
    double narrow_error = HUGE_VAL;
    /// The bins of the extended grid (Binning::halo): start runs over the
    /// extended bins, home holds extended bin coordinates, and the slots
    /// include the images of the atoms in the halo (every cell shift is
    /// zero, cx stays null). The search finds the wrap of an image from the
    /// place of its slot in its row; fx, fy, fz hold the coordinates of the
    /// images, p + T(q).
    bool halo = false;
};

/// The halo of a grid: every axis extended by its reach in bins on both
/// sides. On a periodic axis the halo holds the images of the bins across
/// the cell, on the other axes it stays empty, so that every bin of the cell
/// is an inner bin of the extended grid: its neighbour bins form whole rows
/// of consecutive bins, in the order of their offsets, with no wrap.
struct Halo {
    std::uint64_t width[3] = {0, 0, 0}; ///< bins added on each side of an axis
    std::uint64_t nbins[3] = {0, 0, 0}; ///< bin counts of the extended grid
    std::uint64_t total_bins = 0;
    std::size_t ghosts = 0;  ///< images placed in the halo
    double error = HUGE_VAL; ///< the selection's bound over it (Bins::narrow_error)

    /// The grid the search scans: `grid` with the extended bin counts.
    Grid scanned(const Grid& grid) const;
};

/// The working arrays of one search over `natoms` atoms (at least one), all
/// in one block: the binned atoms, and the bin coordinates of each atom and
/// its slot. The coordinates, linear bin indices and cell shifts in atom
/// order, read only while the atoms are placed, live in a block of their own
/// that is gone before the result is allocated.
class Binning {
public:
    /// Computes coordinates, bins and cell shifts (fractional coordinates
    /// through `inv` for Cartesian input) and sorts the atoms into bin runs.
    /// With a `halo_cutoff` (the search's cutoff, 0 for none) the runs are
    /// laid out over the grid extended by its halo (bins.halo) when every
    /// atom lies inside the cell and the images fit, with the coordinates in
    /// single precision made for a selection at that cutoff.
    Binning(const Grid& grid, const Cell& cell, const double (&inv)[3][3], ArrayView<double, 2> positions,
            bool use_scaled_positions, double halo_cutoff = 0.0);
    Binning(const Binning&) = delete;
    Binning& operator=(const Binning&) = delete;

    Bins bins{};
    std::size_t natoms = 0;
    std::size_t* slot_of = nullptr;  ///< slot by atom
    Shift* shift_table = nullptr;    ///< room for kMaxShiftTable image shifts
    bool all_shifts_zero = true;     ///< every atom inside the cell on periodic axes
    std::uint64_t occupied_bins = 0; ///< bins of the grid holding an atom
    Halo halo;                       ///< the extended grid, where bins.halo

    /// The coordinates in single precision by slot and their error bound
    /// (bins.fx ...), where every cell shift is zero or wrapped coordinates
    /// are made, and slots fit in 31 bits; nothing otherwise. For the
    /// searches that select by them.
    void narrow();

private:
    /// The atoms in index order, as binning finds them.
    struct Located {
        std::uint64_t* start;  ///< atoms per bin, then run starts
        std::uint64_t* linear; ///< linear bin index
        double* px;            ///< Cartesian coordinates
        double* py;
        double* pz;
        std::int64_t* c;               ///< cell shifts (x, y, z)
        std::uint64_t* home;           ///< bin coordinates (x, y, z)
        std::uint64_t largest_shift{}; ///< magnitude of the largest cell shift
    };
    /// Coordinates, bin and cell shift of every atom, and the number of
    /// atoms of each bin in start[b + 1].
    void locate(const Grid& grid, const Cell& cell, const double (&inv)[3][3], ArrayView<double, 2> positions,
                bool use_scaled_positions, Located& atoms);
    /// Every atom into the next slot of its bin's run (run starts in
    /// atoms.start), with its coordinates and cell shifts; sets `bins`.
    void place(const Grid& grid, const Cell& cell, Located& atoms);
    /// The halo of `grid` and the bound of a selection in single precision
    /// over it at `cutoff`, when the search can scan the extended grid
    /// (every atom inside the cell, widths and images within their limits,
    /// the bound of use); false otherwise.
    bool plan_halo(const Grid& grid, const Cell& cell, const Located& atoms, double cutoff);
    /// The runs of the extended grid (halo, as plan_halo made it): every
    /// atom into the next slot of its bin's run, then the images of the runs
    /// copied to the halo, with the coordinates in single precision where
    /// the search meets them; sets `bins` over them.
    void place_extended(const Grid& grid, const Cell& cell, Located& atoms);
    /// The wrapped coordinates by slot and their error bound (bins.wx ...),
    /// where cell shifts are held as doubles.
    void wrap(const Grid& grid, const Cell& cell, const Located& atoms, std::size_t padded, const double* csd);

    Arena<8192> arena_;
    Arena<64> extended_;     ///< the slot arrays of the extended grid, where used
    Buffer<double> wrapped_; ///< the wrapped coordinates, where made
    Buffer<float> narrowed_; ///< the single-precision coordinates, where made
};

} // namespace velkor::pairscan
