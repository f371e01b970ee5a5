// Binning of the atoms into runs of slots.
#include "pairscan/binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velkor::pairscan {

namespace {

/// Bytes of every working array of a search over `natoms` atoms and `bins`
/// bins (`bins` + 1 run boundaries).
std::size_t working_bytes(std::size_t natoms, std::size_t bins) {
    using A = Arena<8192>;
    const std::size_t padded = checked_add(natoms, kSlotPadding);
    std::size_t bytes = A::bytes_for<std::uint64_t>(checked_add(bins, 1));           // run starts
    bytes = checked_add(bytes, A::bytes_for<std::uint64_t>(natoms));                 // linear bin of atom
    bytes = checked_add(bytes, checked_mul(A::bytes_for<double>(natoms), 3));        // p by atom
    bytes = checked_add(bytes, A::bytes_for<std::int64_t>(checked_mul(natoms, 3)));  // c by atom
    bytes = checked_add(bytes, A::bytes_for<std::uint64_t>(checked_mul(natoms, 3))); // home bin coordinates
    bytes = checked_add(bytes, A::bytes_for<Shift>(kMaxShiftTable));                 // shift table
    bytes = checked_add(bytes, checked_mul(A::bytes_for<double>(padded), 3));        // p by slot
    bytes = checked_add(bytes, A::bytes_for<std::int64_t>(padded));                  // atom by slot
    bytes = checked_add(bytes, checked_mul(A::bytes_for<std::size_t>(natoms), 2));   // slot of atom, per slot
    bytes = checked_add(bytes, A::bytes_for<std::int64_t>(checked_mul(padded, 3)));  // c by slot
    return checked_add(bytes, A::bytes_for<double>(checked_mul(padded, 3)));         // c by slot, as doubles
}

/// Cell shifts and wraps below 2^50 make S = e - c_j exact in double
/// arithmetic, so that translations can be formed in vector lanes.
constexpr std::uint64_t kExactShift = std::uint64_t{1} << 50;

} // namespace

Binning::Binning(const Grid& grid, const Cell& cell, const double (&inv)[3][3], ArrayView<double, 2> positions,
                 bool use_scaled_positions)
    : natoms(positions.rows()) {
    const std::size_t nbin_slots = checked_add(static_cast<std::size_t>(grid.total_bins), 1);
    arena_.reserve(working_bytes(natoms, static_cast<std::size_t>(grid.total_bins)));
    auto* start = arena_.take<std::uint64_t>(nbin_slots);
    auto* linear_bin = arena_.take<std::uint64_t>(natoms);
    auto* px = arena_.take<double>(natoms);
    auto* py = arena_.take<double>(natoms);
    auto* pz = arena_.take<double>(natoms);
    auto* c_atom = arena_.take<std::int64_t>(3 * natoms);
    auto* home = arena_.take<std::uint64_t>(3 * natoms);
    shift_table = arena_.take<Shift>(kMaxShiftTable);

    // Coordinates, bin assignment and cell shifts, per atom in index order.
    std::uint64_t largest_shift = 0; // magnitude of the largest cell shift
    const double nbf[3] = {static_cast<double>(grid.nbins[0]), static_cast<double>(grid.nbins[1]),
                           static_cast<double>(grid.nbins[2])};
    std::memset(start, 0, nbin_slots * sizeof(std::uint64_t));
    for (std::size_t i = 0; i < natoms; ++i) {
        const double x0 = positions(i, 0), x1 = positions(i, 1), x2 = positions(i, 2);
        double s[3], p[3];
        if (use_scaled_positions) {
            s[0] = x0;
            s[1] = x1;
            s[2] = x2;
            for (int k = 0; k < 3; ++k)
                p[k] = ((0.0 + x0 * cell.a[0][k]) + x1 * cell.a[1][k]) + x2 * cell.a[2][k];
        } else {
            p[0] = x0;
            p[1] = x1;
            p[2] = x2;
            for (int k = 0; k < 3; ++k)
                s[k] = (x0 * inv[0][k] + x1 * inv[1][k]) + x2 * inv[2][k];
        }
        px[i] = p[0];
        py[i] = p[1];
        pz[i] = p[2];
        std::uint64_t bin[3];
        for (int k = 0; k < 3; ++k) {
            const std::int64_t raw = saturating_i64(std::floor(nbf[k] * s[k]));
            const std::uint64_t n = grid.nbins[k];
            std::int64_t c = 0;
            if (raw >= 0 && static_cast<std::uint64_t>(raw) < n) {
                bin[k] = static_cast<std::uint64_t>(raw);
            } else if (grid.periodic[k]) {
                FloorDiv w = floor_div(raw, n);
                c = w.q;
                bin[k] = w.r;
            } else {
                bin[k] = raw < 0 ? 0 : n - 1;
            }
            c_atom[3 * i + k] = c;
            all_shifts_zero &= c == 0;
            largest_shift =
                std::max(largest_shift, c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c));
        }
        home[3 * i] = bin[0];
        home[3 * i + 1] = bin[1];
        home[3 * i + 2] = bin[2];
        const std::uint64_t L = bin[0] + grid.nbins[0] * (bin[1] + grid.nbins[1] * bin[2]);
        linear_bin[i] = L;
        ++start[L + 1];
    }

    // Bin runs: a stable counting sort by linear bin index, so every run
    // holds its atoms in ascending index order.
    for (std::size_t b = 0; b < grid.total_bins; ++b)
        start[b + 1] += start[b];
    const std::size_t padded = natoms + kSlotPadding;
    auto* xs = arena_.take<double>(padded);
    auto* ys = arena_.take<double>(padded);
    auto* zs = arena_.take<double>(padded);
    auto* atom = arena_.take<std::int64_t>(padded);
    std::fill(xs + natoms, xs + padded, 0.0);
    std::fill(ys + natoms, ys + padded, 0.0);
    std::fill(zs + natoms, zs + padded, 0.0);
    std::fill(atom + natoms, atom + padded, 0);
    auto* slots = arena_.take<std::size_t>(natoms);
    per_slot = arena_.take<std::size_t>(natoms);
    std::int64_t* cs = nullptr;
    double* csd = nullptr;
    if (!all_shifts_zero) {
        cs = arena_.take<std::int64_t>(3 * padded);
        std::fill(cs, cs + 3 * padded, 0);
        if (largest_shift <= kExactShift && grid.reach[0] <= kExactShift && grid.reach[1] <= kExactShift &&
            grid.reach[2] <= kExactShift) {
            csd = arena_.take<double>(3 * padded);
            std::fill(csd, csd + 3 * padded, 0.0);
        }
    }
    for (std::size_t i = 0; i < natoms; ++i) {
        const std::size_t slot = start[linear_bin[i]]++;
        xs[slot] = px[i];
        ys[slot] = py[i];
        zs[slot] = pz[i];
        atom[slot] = static_cast<std::int64_t>(i);
        slots[i] = slot;
        for (std::size_t k = 0; cs != nullptr && k < 3; ++k)
            cs[k * padded + slot] = c_atom[3 * i + k];
        for (std::size_t k = 0; csd != nullptr && k < 3; ++k)
            csd[k * padded + slot] = static_cast<double>(c_atom[3 * i + k]);
    }
    // Placing advanced every start to the start of the next run; shift back.
    for (std::size_t b = grid.total_bins; b > 0; --b)
        start[b] = start[b - 1];
    start[0] = 0;

    linear = linear_bin;
    slot_of = slots;
    bins = Bins{start,
                xs,
                ys,
                zs,
                atom,
                cs,
                cs ? cs + padded : nullptr,
                cs ? cs + 2 * padded : nullptr,
                csd,
                csd ? csd + padded : nullptr,
                csd ? csd + 2 * padded : nullptr,
                home};
}

} // namespace velkor::pairscan
