// The neighbour search on small random configurations: random cells (well
// shaped, nearly singular, or made of extreme entries: zero, 1e-300, NaN,
// infinities), random periodic axes, cutoffs, bin caps and variants.
//  - every record is consistent: atom indices in range, ordered by i, no
//    repeated (i, j, S), S zero on open axes, D recomputed from the inputs
//    with the documented groupings, d = sqrt(D.D) and d < cutoff, bit for bit;
//  - on well-shaped cells the list is complete: a brute force over all images
//    finds no pair the search missed;
//  - the element-pair and radii variants equal the scalar search at their
//    largest cutoff with the non-qualifying records removed, in order;
//  - every kernel level (instruction set) this processor runs gives the same
//    outcome as the best one, all five arrays bit for bit.
// Inputs whose work has no useful bound (a reach of thousands of bins) are
// skipped; coordinates so large that their bin coordinates saturate (infinite
// ones included) are kept: the result is then anything, but never undefined
// behaviour.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/reference.hpp"
#include "hwy/targets.h"
#include "pairscan/cell_list.hpp"

using namespace velkor;
using namespace velkor::pairscan;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

double palette(std::uint8_t b) {
    static const double values[] = {0.0,    1.0,   -1.0,  2.5,     5.0,   10.0,  1e-8, 1e-300,
                                    1e4,    kNaN,  kInf,  -kInf,   3.0,   -0.0,  7.25, 1e-15};
    return values[b % 16];
}

struct Config {
    std::array<bool, 3> pbc{};
    double cell[3][3]{};
    std::vector<double> positions;  // n x 3
    std::size_t n = 0;
    double cutoff = 0;
    bool self_interaction = false, scaled = false;
    std::uint64_t max_nbins = 1;
    bool well_shaped = false;
};

void cross(const double* u, const double* w, double* out) {
    out[0] = u[1] * w[2] - u[2] * w[1];
    out[1] = u[2] * w[0] - u[0] * w[2];
    out[2] = u[0] * w[1] - u[1] * w[0];
}

double norm(const double* w) { return std::sqrt((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]); }

/// Face distances and determinant by the documented formulas.
void faces(const Config& c, double face[3], double& det) {
    double x12[3], x20[3], x01[3];
    cross(c.cell[1], c.cell[2], x12);
    cross(c.cell[2], c.cell[0], x20);
    cross(c.cell[0], c.cell[1], x01);
    det = (c.cell[0][0] * x12[0] + c.cell[0][1] * x12[1]) + c.cell[0][2] * x12[2];
    const double v = std::fabs(det);
    face[0] = v / norm(x12);
    face[1] = v / norm(x20);
    face[2] = v / norm(x01);
}

/// Fractional coordinates as the search computes them (Cartesian input).
bool fractional(const Config& c, double det, std::vector<double>& s) {
    s.resize(3 * c.n);
    if (c.scaled) {
        s = c.positions;
        return true;
    }
    if (!(std::fabs(det) >= 1e-15))
        return std::isnan(det);
    const double r = 1.0 / det;
    const auto& a = c.cell;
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
    for (std::size_t i = 0; i < c.n; ++i) {
        const double* x = &c.positions[3 * i];
        for (int k = 0; k < 3; ++k)
            s[3 * i + k] = (x[0] * inv[0][k] + x[1] * inv[1][k]) + x[2] * inv[2][k];
    }
    return true;
}

/// Cartesian position as the search computes it.
void cartesian(const Config& c, std::size_t i, double p[3]) {
    const double* x = &c.positions[3 * i];
    for (int k = 0; k < 3; ++k)
        p[k] = c.scaled ? ((0.0 + x[0] * c.cell[0][k]) + x[1] * c.cell[1][k]) + x[2] * c.cell[2][k] : x[k];
}

Config make_config(fuzzref::Bytes& in) {
    Config c;
    const std::uint8_t flags = in.byte();
    for (int k = 0; k < 3; ++k)
        c.pbc[k] = (flags >> k) & 1;
    c.self_interaction = (flags >> 3) & 1;
    c.scaled = (flags >> 4) & 1;
    c.n = in.byte() % 13;
    const std::uint8_t mode = in.byte();
    if (mode < 170) {  // well shaped: lengths 1..20 on the diagonal, shear up to +-3
        c.well_shaped = true;
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                c.cell[r][k] = r == k ? 1.0 + in.byte() * (19.0 / 255) : (in.byte() - 128) * (3.0 / 128);
    } else if (mode < 220) {  // nearly singular: the third row close to a mix of the first two
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 3; ++k)
                c.cell[r][k] = (in.byte() - 128) / 16.0;
        const double eps = std::ldexp(1.0, -static_cast<int>(in.byte() % 60));
        for (int k = 0; k < 3; ++k)
            c.cell[2][k] = c.cell[0][k] * 0.5 - c.cell[1][k] * 0.25 + eps * (in.byte() - 128) / 128.0;
    } else {  // extreme entries
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                c.cell[r][k] = palette(in.byte());
    }
    c.positions.resize(3 * c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
        double s[3];
        for (int k = 0; k < 3; ++k) {
            const std::uint8_t b = in.byte();
            s[k] = b == 255 ? kNaN : b == 254 ? in.raw_double() : b / 64.0 - 1.5;
        }
        if (c.scaled) {
            for (int k = 0; k < 3; ++k)
                c.positions[3 * i + k] = s[k];
        } else {
            for (int k = 0; k < 3; ++k)
                c.positions[3 * i + k] = (s[0] * c.cell[0][k] + s[1] * c.cell[1][k]) + s[2] * c.cell[2][k];
        }
    }
    const std::uint8_t cb = in.byte();
    c.cutoff = cb < 128 ? cb / 16.0 : palette(cb);
    static const std::uint64_t caps[] = {0, 1, 2, 7, 8, 27, 64, 1000};
    c.max_nbins = caps[in.byte() % 8];
    return c;
}

/// False when the configuration would run without a useful bound.
bool worth_running(const Config& c) {
    double face[3], det;
    faces(c, face, det);
    const double bin = std::isnan(c.cutoff) ? 3.0 : std::max(c.cutoff, 3.0);
    for (int k = 0; k < 3; ++k) {
        if (!c.pbc[k] || !std::isfinite(face[k]) || face[k] <= 0)
            continue;
        const double reach = bin / face[k];
        if (reach > 6.0 && reach < 1e19)
            return false;
    }
    return true;
}

using Record = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

void check_records(const Config& c, const NeighborListResult& r, double cutoff) {
    std::set<Record> seen;
    for (std::size_t m = 0; m < r.count; ++m) {
        const std::int64_t i = r.i[m], j = r.j[m];
        FUZZ_CHECK(i >= 0 && j >= 0 && static_cast<std::size_t>(i) < c.n && static_cast<std::size_t>(j) < c.n, "index");
        FUZZ_CHECK(m == 0 || r.i[m - 1] <= i, "order of i");
        const std::int64_t* S = &r.S[3 * m];
        for (int k = 0; k < 3; ++k)
            FUZZ_CHECK(c.pbc[k] || S[k] == 0, "shift on an open axis");
        FUZZ_CHECK(seen.insert({i, j, S[0], S[1], S[2]}).second, "repeated record");
        FUZZ_CHECK(c.self_interaction || i != j || S[0] != 0 || S[1] != 0 || S[2] != 0, "self pair");
        double pi[3], pj[3], D[3];
        cartesian(c, static_cast<std::size_t>(i), pi);
        cartesian(c, static_cast<std::size_t>(j), pj);
        for (int k = 0; k < 3; ++k)
            D[k] = (pj[k] - pi[k]) + ((static_cast<double>(S[0]) * c.cell[0][k] +
                                       static_cast<double>(S[1]) * c.cell[1][k]) +
                                      static_cast<double>(S[2]) * c.cell[2][k]);
        const double d2 = (D[0] * D[0] + D[1] * D[1]) + D[2] * D[2];
        for (int k = 0; k < 3; ++k)
            FUZZ_CHECK(fuzzref::same_bits(D[k], r.D[3 * m + k]), "D");
        FUZZ_CHECK(fuzzref::same_bits(std::sqrt(d2), r.d[m]), "d");
        FUZZ_CHECK(d2 < cutoff * cutoff, "d below the cutoff");
    }
}

/// Every pair the search must find, by brute force over the images near
/// each pair (well-shaped cells, finite inputs only); pairs within a
/// relative 1e-9 of the cutoff are left out.
void check_complete(const Config& c, const NeighborListResult& r) {
    if (!c.well_shaped || !(c.cutoff > 0) || !std::isfinite(c.cutoff))
        return;
    double face[3], det;
    faces(c, face, det);
    std::vector<double> s;
    if (!fractional(c, det, s))
        return;
    for (double x : s)
        if (!std::isfinite(x) || std::fabs(x) > 1e6)
            return;
    std::set<Record> found;
    for (std::size_t m = 0; m < r.count; ++m)
        found.insert({r.i[m], r.j[m], r.S[3 * m], r.S[3 * m + 1], r.S[3 * m + 2]});
    for (std::size_t i = 0; i < c.n; ++i)
        for (std::size_t j = 0; j < c.n; ++j) {
            std::int64_t lo[3], hi[3];
            for (int k = 0; k < 3; ++k) {
                const double span = c.cutoff / face[k] + 1.0;
                const double mid = s[3 * i + k] - s[3 * j + k];
                lo[k] = c.pbc[k] ? static_cast<std::int64_t>(std::floor(mid - span)) : 0;
                hi[k] = c.pbc[k] ? static_cast<std::int64_t>(std::ceil(mid + span)) : 0;
            }
            for (std::int64_t a = lo[0]; a <= hi[0]; ++a)
                for (std::int64_t b = lo[1]; b <= hi[1]; ++b)
                    for (std::int64_t e = lo[2]; e <= hi[2]; ++e) {
                        if (i == j && a == 0 && b == 0 && e == 0 && !c.self_interaction)
                            continue;
                        double pi[3], pj[3], D[3];
                        cartesian(c, i, pi);
                        cartesian(c, j, pj);
                        for (int k = 0; k < 3; ++k)
                            D[k] = (pj[k] - pi[k]) + ((static_cast<double>(a) * c.cell[0][k] +
                                                       static_cast<double>(b) * c.cell[1][k]) +
                                                      static_cast<double>(e) * c.cell[2][k]);
                        const double d2 = (D[0] * D[0] + D[1] * D[1]) + D[2] * D[2];
                        if (d2 < c.cutoff * c.cutoff * (1 - 1e-9))
                            FUZZ_CHECK(found.count({static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), a, b,
                                                    e}) == 1,
                                       "pair missed: " + std::to_string(i) + " " + std::to_string(j) + " S " +
                                           std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(e));
                    }
        }
}

/// The records of `all` that `keep(i, j, d)` accepts, in order, compared with
/// `got` record by record.
template <class Keep>
void check_filtered(const NeighborListResult& all, const NeighborListResult& got, Keep keep) {
    std::size_t w = 0;
    for (std::size_t m = 0; m < all.count; ++m) {
        if (!keep(all.i[m], all.j[m], all.d[m]))
            continue;
        FUZZ_CHECK(w < got.count, "filtered list too short");
        FUZZ_CHECK(got.i[w] == all.i[m] && got.j[w] == all.j[m] && fuzzref::same_bits(got.d[w], all.d[m]),
                   "filtered record");
        for (int k = 0; k < 3; ++k)
            FUZZ_CHECK(fuzzref::same_bits(got.D[3 * w + k], all.D[3 * m + k]) && got.S[3 * w + k] == all.S[3 * m + k],
                       "filtered record vectors");
        ++w;
    }
    FUZZ_CHECK(w == got.count, "filtered list too long");
}

/// The kernel levels this processor runs, best first.
const std::vector<std::int64_t>& kernel_levels() {
    static const std::vector<std::int64_t> levels = [] {
        std::vector<std::int64_t> v = hwy::SupportedAndGeneratedTargets();
        std::sort(v.begin(), v.end()); // lower bits are better targets
        return v;
    }();
    return levels;
}

bool same_outcome(Outcome<NeighborListResult>& x, Outcome<NeighborListResult>& y) {
    if (x.ok() != y.ok())
        return false;
    if (!x.ok())
        return x.failure() == y.failure();
    const NeighborListResult& a = x.value();
    const NeighborListResult& b = y.value();
    auto same = [](const void* p, const void* q, std::size_t n) { return n == 0 || std::memcmp(p, q, n) == 0; };
    return a.count == b.count && same(a.i.data(), b.i.data(), 8 * a.count) &&
           same(a.j.data(), b.j.data(), 8 * a.count) && same(a.d.data(), b.d.data(), 8 * a.count) &&
           same(a.D.data(), b.D.data(), 24 * a.count) && same(a.S.data(), b.S.data(), 24 * a.count);
}

/// `search()` at the best kernel level, after checking that every other
/// level gives the same outcome.
template <class Search>
Outcome<NeighborListResult> at_every_level(Search search) {
    const auto& levels = kernel_levels();
    hwy::SetSupportedTargetsForTest(levels.front());
    auto best = search();
    for (std::size_t k = 1; k < levels.size(); ++k) {
        hwy::SetSupportedTargetsForTest(levels[k]);
        auto other = search();
        FUZZ_CHECK(same_outcome(best, other),
                   std::string("kernel level ") + hwy::TargetName(levels[k]) + " differs from " +
                       hwy::TargetName(levels.front()));
    }
    hwy::SetSupportedTargetsForTest(levels.front());
    return best;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzref::Bytes in(data, size);
    Config c = make_config(in);
    if (!worth_running(c))
        return 0;
    const ArrayView<double, 2> cell(reinterpret_cast<const char*>(&c.cell[0][0]), 3, 3, 3 * sizeof(double),
                                    sizeof(double));
    const ArrayView<double, 2> positions(reinterpret_cast<const char*>(c.positions.data()), c.n, 3,
                                         3 * sizeof(double), sizeof(double));
    auto scalar = at_every_level([&] {
        return build_neighbor_list(c.pbc, cell, positions, c.cutoff, c.self_interaction, c.scaled, c.max_nbins);
    });
    if (!scalar)
        return 0;  // a singular cell, a cap of 0 or a reach beyond 2^63: messages, checked by the tests
    check_records(c, scalar.value(), c.cutoff);
    check_complete(c, scalar.value());
    if (c.n == 0 || in.empty())
        return 0;

    // Element pairs: numbers 1..3, up to four table entries.
    std::vector<std::int64_t> numbers(c.n);
    for (auto& z : numbers)
        z = 1 + in.byte() % 3;
    const std::size_t entries = in.byte() % 5;
    std::vector<std::int64_t> zi(entries), zj(entries);
    std::vector<double> values(entries);
    for (std::size_t k = 0; k < entries; ++k) {
        zi[k] = 1 + in.byte() % 3;
        zj[k] = 1 + in.byte() % 3;
        const std::uint8_t b = in.byte();
        values[k] = b < 200 ? b / 40.0 : palette(b);
    }
    const ArrayView<std::int64_t, 1> number_view(reinterpret_cast<const char*>(numbers.data()), c.n,
                                                 sizeof(std::int64_t));
    double largest = -kInf;
    for (double v : values)
        if (!std::isnan(v))
            largest = std::max(largest, v);
    Config wide = c;
    wide.cutoff = largest;
    if (!values.empty() && worth_running(wide)) {
        auto dict = at_every_level([&] {
            return build_neighbor_list_dict(c.pbc, cell, positions, number_view, zi, zj, values, c.self_interaction,
                                            c.scaled, c.max_nbins);
        });
        auto all = build_neighbor_list(c.pbc, cell, positions, largest, c.self_interaction, c.scaled, c.max_nbins);
        FUZZ_CHECK(dict.ok() == all.ok(), "dict outcome");
        if (dict) {
            check_filtered(all.value(), dict.value(), [&](std::int64_t i, std::int64_t j, double d) {
                double cut = kNaN;
                for (std::size_t k = 0; k < entries; ++k)
                    if ((zi[k] == numbers[i] && zj[k] == numbers[j]) || (zi[k] == numbers[j] && zj[k] == numbers[i]))
                        cut = values[k];
                return d < cut;
            });
        }
    }

    // Per-atom radii.
    std::vector<double> radii(c.n);
    for (auto& x : radii) {
        const std::uint8_t b = in.byte();
        x = b < 200 ? b / 50.0 : palette(b);
    }
    double g = -kInf;
    for (double x : radii)
        if (!std::isnan(x))
            g = std::max(g, x);
    wide.cutoff = g + g;
    if (worth_running(wide)) {
        const ArrayView<double, 1> radii_view(reinterpret_cast<const char*>(radii.data()), c.n, sizeof(double));
        auto by_radii = at_every_level([&] {
            return build_neighbor_list_radii(c.pbc, cell, positions, radii_view, c.self_interaction, c.scaled,
                                             c.max_nbins);
        });
        auto all = build_neighbor_list(c.pbc, cell, positions, g + g, c.self_interaction, c.scaled, c.max_nbins);
        FUZZ_CHECK(by_radii.ok() == all.ok(), "radii outcome");
        if (by_radii)
            check_filtered(all.value(), by_radii.value(),
                           [&](std::int64_t i, std::int64_t j, double d) { return radii[i] + radii[j] > d; });
    }
    return 0;
}
