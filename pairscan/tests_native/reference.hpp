// Two independent oracles for the cell-list search, used only by the native
// harness:
//  - literal_neighbor_list: the search exactly as defined, step by step (bin
//    lists filled in a stable order, home-bin loop over all offsets, every
//    candidate test, records collected then stably sorted by i). The fast
//    routine must match it bit for bit and in order.
//  - brute_force_pairs: every (i, j, S) over a box of lattice translations,
//    no binning at all; it checks that the binning loses no pair.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/routine.hpp"

namespace reference {

using velkor::ArrayView;

/// One pair record, as plain values.
struct Record {
    // The atom whose home bin was being walked, and its neighbour; both are zero-based row numbers
    // of the position array.
    std::int64_t i, j;
    double d;
    // Vector from atom i to the image of atom j, in Cartesian units; d is its length.
    double D[3];
    // Whole-cell translation applied to j, so D = p[j] - p[i] + S * cell, with the cell vectors as
    // rows.
    std::int64_t S[3];
};

/// A result or a failure text, with the binning chosen (for checks of the
/// bin-count rules).
struct Result {
    // Stays true, with no records, for empty input and for a cutoff that is not positive; neither
    // counts as a failure.
    bool ok = true;
    std::string failure;
    std::vector<Record> records;
    // Filled as soon as the binning is chosen, so a singular cell or an unusable reach still
    // reports its bin counts, while the earlier exits leave zeros.
    std::uint64_t nbins[3] = {0, 0, 0};
    std::uint64_t reach[3] = {0, 0, 0};
};

// Saturating conversion, since casting an out-of-range double to an integer is undefined. The
// negated test sends NaN to 0 along with zero and negative values.
inline std::uint64_t to_u64(double x) {
    if (!(x > 0.0))
        return 0;
    if (x >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}
inline std::int64_t to_i64(double x) {
    if (std::isnan(x))
        return 0;
    if (x >= 9223372036854775808.0)
        return INT64_MAX;
    // The comparison is strict because -2^63 itself fits in the type and can be cast.
    if (x < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<std::int64_t>(x);
}
// Goes through unsigned so that overflow wraps; signed overflow would be undefined.
inline std::int64_t add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
// Floor division with 128-bit intermediates: slow and obviously right.
inline void floordiv(std::int64_t t, std::uint64_t n, std::int64_t& q, std::uint64_t& r) {
    __int128 tt = t, nn = static_cast<__int128>(n);
    __int128 qq = tt / nn;
    if (qq * nn > tt)
        qq -= 1;
    q = static_cast<std::int64_t>(qq);
    r = static_cast<std::uint64_t>(tt - qq * nn);
}

inline std::array<double, 3> cross(const double* u, const double* v) {
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}
inline double length(const std::array<double, 3>& w) { return std::sqrt((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]); }

// Rewrites the exponent without padding or a plus sign: 5e-17 prints as 5.000e-17, while 5e-05
// becomes 5.000e-5. Needs a finite value, because "inf" and "nan" have no exponent for stoi to
// parse.
inline std::string det_text(double det) {
    char buf[64];
    auto r = std::to_chars(buf, buf + 64, det, std::chars_format::scientific, 3);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    int ex = std::stoi(s.substr(e + 1));
    return mant + "e" + std::to_string(ex);
}

/// The search, step by step, with the project's rules for the cases the
/// definition leaves open (empty input first, max_nbins = 0, non-positive
/// cutoff, unrepresentable reach on a periodic axis).
inline Result literal_neighbor_list(std::array<bool, 3> pbc, ArrayView<double, 2> cell, ArrayView<double, 2> pos,
                                    double cutoff, bool self_interaction, bool scaled, std::uint64_t max_nbins) {
    Result res;
    const std::size_t N = pos.rows();
    // Tested before max_nbins, so an empty system succeeds even when max_nbins is 0.
    if (N == 0)
        return res;
    if (max_nbins == 0) {
        res.ok = false;
        res.failure = "max_nbins must be at least 1";
        return res;
    }
    if (cell.rows() < 3 || cell.cols() < 3 || pos.cols() < 3)
        velkor::internal_fault("shape");
    double a[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            a[r][c] = cell(r, c);
    // Step 2: face distances.
    auto X = cross(a[1], a[2]);
    // The bracketing here and below fixes the order of rounding. Floating-point addition is not
    // associative, so regrouping a sum could break the bit-for-bit comparison.
    double V = std::fabs((a[0][0] * X[0] + a[0][1] * X[1]) + a[0][2] * X[2]);
    // Distance between opposite faces: the cell volume divided by the area of the face spanned by
    // the other two vectors.
    double face[3] = {V / length(cross(a[1], a[2])), V / length(cross(a[2], a[0])), V / length(cross(a[0], a[1]))};
    // Step 3.
    double B = std::isnan(cutoff) ? 3.0 : std::max(cutoff, 3.0);
    // Step 4.
    std::uint64_t nb[3];
    for (int k = 0; k < 3; ++k)
        nb[k] = std::max<std::uint64_t>(to_u64(face[k] / B), 1);
    auto prod = [&] {
        unsigned __int128 p = static_cast<unsigned __int128>(nb[0]) * nb[1];
        // Clamping the first product to 64 bits keeps the second multiplication within 128 bits.
        p = std::min<unsigned __int128>(p, UINT64_MAX) * nb[2];
        return static_cast<std::uint64_t>(std::min<unsigned __int128>(p, UINT64_MAX));
    };
    // All three axes are halved together until the total fits: 10 x 10 x 10 with a limit of 200
    // becomes 5 x 5 x 5 = 125. The loop ends because max_nbins is at least 1 and the counts bottom
    // out at 1 x 1 x 1.
    while (prod() > max_nbins)
        for (auto& n : nb)
            n = std::max<std::uint64_t>(n / 2, 1);
    // Step 5.
    std::uint64_t ns[3];
    for (int k = 0; k < 3; ++k) {
        // Number of bins to look across on each side: B divided by the bin width face / nb,
        // rounded up. Face 10 with 3 bins gives 0.9 -> 1; a thin cell with face 2 and 1 bin gives
        // 1.5 -> 2, so several periodic images are visited.
        ns[k] = to_u64(std::ceil((static_cast<double>(nb[k]) * B) / face[k]));
        // With a single bin on an open axis, any nonzero offset would land in another image and be
        // rejected later, so none is tried.
        if (!pbc[k] && nb[k] == 1)
            ns[k] = 0;
        res.nbins[k] = nb[k];
        res.reach[k] = ns[k];
    }
    // Step 6.
    std::vector<std::array<double, 3>> s(N), p(N);
    if (scaled) {
        for (std::size_t i = 0; i < N; ++i) {
            double x0 = pos(i, 0), x1 = pos(i, 1), x2 = pos(i, 2);
            s[i] = {x0, x1, x2};
            // Adding to 0.0 turns a first product of -0.0 into +0.0, which matters when results
            // are compared by bits.
            for (int k = 0; k < 3; ++k)
                p[i][k] = ((0.0 + x0 * a[0][k]) + x1 * a[1][k]) + x2 * a[2][k];
        }
    } else {
        // Signed, unlike V, because the inverse needs the sign of a left-handed cell.
        double det = (a[0][0] * X[0] + a[0][1] * X[1]) + a[0][2] * X[2];
        if (std::fabs(det) < 1e-15) {
            res.ok = false;
            res.failure = "Cell matrix is singular (det = " + det_text(det) + "). Cannot compute scaled positions.";
            return res;
        }
        // One reciprocal multiplies every cofactor; dividing each cofactor by det instead could
        // round differently.
        double r = 1.0 / det;
        double inv[3][3];
        inv[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) * r;
        inv[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) * r;
        inv[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) * r;
        inv[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) * r;
        inv[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) * r;
        inv[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) * r;
        inv[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) * r;
        inv[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) * r;
        inv[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) * r;
        for (std::size_t i = 0; i < N; ++i) {
            double x0 = pos(i, 0), x1 = pos(i, 1), x2 = pos(i, 2);
            p[i] = {x0, x1, x2};
            for (int k = 0; k < 3; ++k)
                s[i][k] = (x0 * inv[0][k] + x1 * inv[1][k]) + x2 * inv[2][k];
        }
    }
    // Also catches NaN. It comes after the singular-cell test, so a singular cell with Cartesian
    // input fails whatever the cutoff is.
    if (!(cutoff > 0.0))
        return res;
    for (int k = 0; k < 3; ++k) {
        // Such a reach could not be turned into the signed loop bounds used in step 9.
        if (ns[k] > static_cast<std::uint64_t>(INT64_MAX) && pbc[k]) {
            res.ok = false;
            res.failure = "reach"; // the harness checks the exact text separately
            return res;
        }
    }
    // Step 7.
    std::vector<std::array<std::int64_t, 3>> c(N, {0, 0, 0});
    std::vector<std::array<std::uint64_t, 3>> bin(N);
    for (std::size_t i = 0; i < N; ++i) {
        for (int k = 0; k < 3; ++k) {
            std::int64_t raw = to_i64(std::floor(static_cast<double>(nb[k]) * s[i][k]));
            if (pbc[k]) {
                // Wraps the atom into the cell and remembers the shift: nb = 4 and s = -0.1 give
                // raw = -1, hence c = -1 and bin 3.
                floordiv(raw, nb[k], c[i][k], bin[i][k]);
            } else {
                // Atoms beyond an open boundary join the edge bin. Clamping never moves two atoms
                // further apart in bins, so it loses no pair.
                if (raw < 0)
                    bin[i][k] = 0;
                else if (static_cast<std::uint64_t>(raw) > nb[k] - 1)
                    bin[i][k] = nb[k] - 1;
                else
                    bin[i][k] = static_cast<std::uint64_t>(raw);
            }
        }
    }
    // Step 8.
    std::vector<std::uint64_t> L(N);
    for (std::size_t i = 0; i < N; ++i)
        L[i] = bin[i][0] + nb[0] * (bin[i][1] + nb[1] * bin[i][2]);
    std::vector<std::size_t> order(N);
    std::iota(order.begin(), order.end(), 0);
    // Atoms sharing a bin keep ascending index order, which feeds into the final record order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return L[x] < L[y]; });
    std::vector<std::vector<std::size_t>> lists(nb[0] * nb[1] * nb[2]);
    for (std::size_t i : order)
        lists[L[i]].push_back(i);
    // Step 9.
    std::vector<Record> recs;
    std::int64_t sns[3] = {static_cast<std::int64_t>(ns[0]), static_cast<std::int64_t>(ns[1]),
                           static_cast<std::int64_t>(ns[2])};
    for (std::uint64_t bz = 0; bz < nb[2]; ++bz)
        for (std::uint64_t by = 0; by < nb[1]; ++by)
            for (std::uint64_t bx = 0; bx < nb[0]; ++bx) {
                std::uint64_t h = bx + nb[0] * (by + nb[1] * bz);
                if (lists[h].empty())
                    continue;
                std::uint64_t home[3] = {bx, by, bz};
                // The nesting, z outermost and x innermost, is part of the expected output order,
                // since the last sort preserves it within each i.
                for (std::int64_t oz = -sns[2]; oz <= sns[2]; ++oz)
                    for (std::int64_t oy = -sns[1]; oy <= sns[1]; ++oy)
                        for (std::int64_t ox = -sns[0]; ox <= sns[0]; ++ox) {
                            std::int64_t o[3] = {ox, oy, oz};
                            std::int64_t q[3];
                            std::uint64_t r[3];
                            for (int k = 0; k < 3; ++k)
                                floordiv(static_cast<std::int64_t>(home[k]) + o[k], nb[k], q[k], r[k]);
                            std::uint64_t g = r[0] + nb[0] * (r[1] + nb[1] * r[2]);
                            if (lists[g].empty())
                                continue;
                            for (std::size_t i : lists[h])
                                for (std::size_t j : lists[g]) {
                                    std::int64_t e[3];
                                    for (int k = 0; k < 3; ++k)
                                        e[k] = add(c[i][k], q[k]);
                                    bool skip = false;
                                    for (int k = 0; k < 3; ++k)
                                        if (!pbc[k] && e[k] != c[j][k])
                                            skip = true;
                                    if (skip)
                                        continue;
                                    // Drops only the atom paired with itself at zero shift; its
                                    // periodic images remain valid neighbours.
                                    if (i == j && !self_interaction && e[0] == c[j][0] && e[1] == c[j][1] &&
                                        e[2] == c[j][2])
                                        continue;
                                    Record rec;
                                    rec.i = static_cast<std::int64_t>(i);
                                    rec.j = static_cast<std::int64_t>(j);
                                    for (int k = 0; k < 3; ++k)
                                        rec.S[k] = sub(e[k], c[j][k]);
                                    double S0 = static_cast<double>(rec.S[0]), S1 = static_cast<double>(rec.S[1]),
                                           S2 = static_cast<double>(rec.S[2]);
                                    for (int k = 0; k < 3; ++k)
                                        rec.D[k] = (p[j][k] - p[i][k]) + ((S0 * a[0][k] + S1 * a[1][k]) + S2 * a[2][k]);
                                    double d2 = (rec.D[0] * rec.D[0] + rec.D[1] * rec.D[1]) + rec.D[2] * rec.D[2];
                                    // Strict, so a pair exactly at the cutoff is left out, and a
                                    // NaN distance fails too.
                                    if (d2 < cutoff * cutoff) {
                                        rec.d = std::sqrt(d2);
                                        recs.push_back(rec);
                                    }
                                }
                        }
            }
    // Step 10.
    std::vector<std::size_t> perm(recs.size());
    std::iota(perm.begin(), perm.end(), 0);
    // Compares i alone; stability keeps the traversal order of step 9 among records of the same
    // atom.
    std::stable_sort(perm.begin(), perm.end(), [&](std::size_t x, std::size_t y) { return recs[x].i < recs[y].i; });
    res.records.reserve(recs.size());
    for (std::size_t k : perm)
        res.records.push_back(recs[k]);
    return res;
}

/// Every accepted (i, j, S) over a box of translations wide enough for the
/// cutoff and the spread of the atoms, sorted by (i, j, S). Finite inputs
/// only.
inline std::vector<Record> brute_force_pairs(std::array<bool, 3> pbc, const double (&a)[3][3],
                                             const std::vector<std::array<double, 3>>& p,
                                             const std::vector<std::array<double, 3>>& s, double cutoff,
                                             bool self_interaction) {
    auto X = cross(a[1], a[2]);
    double V = std::fabs((a[0][0] * X[0] + a[0][1] * X[1]) + a[0][2] * X[2]);
    double face[3] = {V / length(cross(a[1], a[2])), V / length(cross(a[2], a[0])), V / length(cross(a[0], a[1]))};
    std::int64_t R[3];
    for (int k = 0; k < 3; ++k) {
        if (!pbc[k]) {
            // Open axes allow no translation at all.
            R[k] = 0;
            continue;
        }
        // Starting from 0 can only widen the measured spread, which makes the box larger, never
        // too small.
        double lo = 0, hi = 0;
        for (auto& v : s) {
            lo = std::min(lo, v[k]);
            hi = std::max(hi, v[k]);
        }
        // An accepted shift cannot exceed cutoff / face plus the spread in scaled coordinates; 2
        // more is margin. Cutoff 5, face 4 and spread 0.9 give 2 + 1 + 2 = 5, so shifts -5 to 5
        // are tried.
        R[k] = static_cast<std::int64_t>(std::ceil(cutoff / face[k]) + std::ceil(hi - lo)) + 2;
    }
    std::vector<Record> out;
    const std::size_t N = p.size();
    // Every loop ascends, so the records come out already ordered and need no sort. Each ordered
    // pair is tested, so (i, j) and (j, i) both appear.
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j)
            for (std::int64_t sx = -R[0]; sx <= R[0]; ++sx)
                for (std::int64_t sy = -R[1]; sy <= R[1]; ++sy)
                    for (std::int64_t sz = -R[2]; sz <= R[2]; ++sz) {
                        if (i == j && sx == 0 && sy == 0 && sz == 0 && !self_interaction)
                            continue;
                        double S0 = static_cast<double>(sx), S1 = static_cast<double>(sy), S2 = static_cast<double>(sz);
                        Record rec{
                            static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), 0, {0, 0, 0}, {sx, sy, sz}};
                        for (int k = 0; k < 3; ++k)
                            rec.D[k] = (p[j][k] - p[i][k]) + ((S0 * a[0][k] + S1 * a[1][k]) + S2 * a[2][k]);
                        double d2 = (rec.D[0] * rec.D[0] + rec.D[1] * rec.D[1]) + rec.D[2] * rec.D[2];
                        if (d2 < cutoff * cutoff) {
                            rec.d = std::sqrt(d2);
                            out.push_back(rec);
                        }
                    }
    return out;
}

} // namespace reference
