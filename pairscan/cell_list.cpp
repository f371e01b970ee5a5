// Provisional literal search, replaced by the optimised one.
#include "pairscan/cell_list.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace velkor::pairscan {

namespace {

std::uint64_t to_unsigned(double x) {
    if (!(x > 0))
        return 0;
    if (x >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}

std::int64_t to_signed(double x) {
    if (std::isnan(x))
        return 0;
    if (x >= 9223372036854775808.0)
        return INT64_MAX;
    if (x < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<std::int64_t>(x);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

struct Vec3 {
    double v[3];
};

Vec3 cross(const double* u, const double* w) {
    return {{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]}};
}

double norm(const Vec3& w) { return std::sqrt((w.v[0] * w.v[0] + w.v[1] * w.v[1]) + w.v[2] * w.v[2]); }

std::string scientific4(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 3);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    int exp = std::stoi(s.substr(e + 1));
    return mant + "e" + std::to_string(exp);
}

std::string repr(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

NeighborListResult empty_result() {
    NeighborListResult r;
    r.i = Buffer<std::int64_t>::uninitialized(0);
    r.j = Buffer<std::int64_t>::uninitialized(0);
    r.d = Buffer<double>::uninitialized(0);
    r.D = Buffer<double>::uninitialized(0);
    r.S = Buffer<std::int64_t>::uninitialized(0);
    return r;
}

} // namespace

Outcome<NeighborListResult> build_neighbor_list(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                ArrayView<double, 2> positions, double cutoff,
                                                bool self_interaction, bool use_scaled_positions,
                                                std::uint64_t max_nbins) {
    const std::size_t n = positions.rows();
    if (n == 0)
        return empty_result();
    if (max_nbins == 0)
        return Failure{"max_nbins must be at least 1"};
    expect(cell.rows() >= 3 && cell.cols() >= 3, "cell must be at least 3x3");
    expect(positions.cols() >= 3, "positions must have at least 3 columns");
    double a[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            a[r][c] = cell(r, c);
    Vec3 x12 = cross(a[1], a[2]);
    double det = (a[0][0] * x12.v[0] + a[0][1] * x12.v[1]) + a[0][2] * x12.v[2];
    double volume = std::fabs(det);
    double face[3] = {volume / norm(cross(a[1], a[2])), volume / norm(cross(a[2], a[0])),
                      volume / norm(cross(a[0], a[1]))};
    double bin = std::max(cutoff, 3.0);
    if (std::isnan(cutoff))
        bin = 3.0;
    std::uint64_t nb[3];
    for (int k = 0; k < 3; ++k)
        nb[k] = std::max<std::uint64_t>(to_unsigned(face[k] / bin), 1);
    auto product = [&] {
        unsigned __int128 p = (unsigned __int128)nb[0] * nb[1] * nb[2];
        return p > UINT64_MAX ? UINT64_MAX : (std::uint64_t)p;
    };
    while (product() > max_nbins)
        for (int k = 0; k < 3; ++k)
            nb[k] = std::max<std::uint64_t>(nb[k] / 2, 1);
    std::uint64_t ns[3];
    for (int k = 0; k < 3; ++k) {
        ns[k] = to_unsigned(std::ceil((static_cast<double>(nb[k]) * bin) / face[k]));
        if (!pbc[k] && nb[k] == 1)
            ns[k] = 0;
    }
    std::vector<double> s(3 * n), p(3 * n);
    if (use_scaled_positions) {
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) {
                double x0 = positions(i, 0), x1 = positions(i, 1), x2 = positions(i, 2);
                s[3 * i + k] = positions(i, k);
                p[3 * i + k] = ((0.0 + x0 * a[0][k]) + x1 * a[1][k]) + x2 * a[2][k];
            }
    } else {
        if (std::fabs(det) < 1e-15)
            return Failure{"Cell matrix is singular (det = " + scientific4(det) +
                           "). Cannot compute scaled positions."};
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
        for (std::size_t i = 0; i < n; ++i) {
            double x0 = positions(i, 0), x1 = positions(i, 1), x2 = positions(i, 2);
            for (int k = 0; k < 3; ++k) {
                p[3 * i + k] = positions(i, k);
                s[3 * i + k] = (x0 * inv[0][k] + x1 * inv[1][k]) + x2 * inv[2][k];
            }
        }
    }
    if (!(cutoff > 0))
        return empty_result();
    for (int k = 0; k < 3; ++k)
        if (pbc[k] && ns[k] > static_cast<std::uint64_t>(INT64_MAX))
            return Failure{"cutoff too large for the cell along periodic axis " + std::to_string(k) +
                           " (face distance " + repr(face[k]) + ", bin size " + repr(bin) + ")"};
    std::vector<std::int64_t> c(3 * n, 0), b(3 * n);
    std::vector<std::uint64_t> lin(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            std::int64_t nbk = static_cast<std::int64_t>(nb[k]);
            std::int64_t raw = to_signed(std::floor(static_cast<double>(nb[k]) * s[3 * i + k]));
            if (pbc[k]) {
                c[3 * i + k] = floor_div(raw, nbk);
                b[3 * i + k] = raw - c[3 * i + k] * nbk;
            } else {
                b[3 * i + k] = std::clamp<std::int64_t>(raw, 0, nbk - 1);
            }
        }
        lin[i] = b[3 * i] + nb[0] * (b[3 * i + 1] + nb[1] * b[3 * i + 2]);
    }
    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) { return lin[x] < lin[y]; });
    std::vector<std::vector<std::uint64_t>> bins(nb[0] * nb[1] * nb[2]);
    for (auto i : order)
        bins[lin[i]].push_back(i);
    std::vector<std::int64_t> ri, rj, rS;
    std::vector<double> rd, rD;
    const std::int64_t nbs[3] = {(std::int64_t)nb[0], (std::int64_t)nb[1], (std::int64_t)nb[2]};
    const std::int64_t nss[3] = {(std::int64_t)ns[0], (std::int64_t)ns[1], (std::int64_t)ns[2]};
    for (std::int64_t bz = 0; bz < nbs[2]; ++bz)
        for (std::int64_t by = 0; by < nbs[1]; ++by)
            for (std::int64_t bx = 0; bx < nbs[0]; ++bx) {
                auto& home = bins[bx + nbs[0] * (by + nbs[1] * bz)];
                if (home.empty())
                    continue;
                for (std::int64_t oz = -nss[2]; oz <= nss[2]; ++oz)
                    for (std::int64_t oy = -nss[1]; oy <= nss[1]; ++oy)
                        for (std::int64_t ox = -nss[0]; ox <= nss[0]; ++ox) {
                            std::int64_t t[3] = {bx + ox, by + oy, bz + oz}, q[3], rr[3];
                            for (int k = 0; k < 3; ++k) {
                                q[k] = floor_div(t[k], nbs[k]);
                                rr[k] = t[k] - q[k] * nbs[k];
                            }
                            auto& other = bins[rr[0] + nbs[0] * (rr[1] + nbs[1] * rr[2])];
                            for (auto i : home)
                                for (auto j : other) {
                                    std::int64_t e[3], S[3];
                                    bool skip = false, same = true;
                                    for (int k = 0; k < 3; ++k) {
                                        e[k] = c[3 * i + k] + q[k];
                                        if (!pbc[k] && e[k] != c[3 * j + k])
                                            skip = true;
                                        if (e[k] != c[3 * j + k])
                                            same = false;
                                    }
                                    if (skip || (i == j && !self_interaction && same))
                                        continue;
                                    double D[3];
                                    for (int k = 0; k < 3; ++k)
                                        S[k] = e[k] - c[3 * j + k];
                                    for (int k = 0; k < 3; ++k)
                                        D[k] = (p[3 * j + k] - p[3 * i + k]) +
                                               (((double)S[0] * a[0][k] + (double)S[1] * a[1][k]) +
                                                (double)S[2] * a[2][k]);
                                    double d2 = (D[0] * D[0] + D[1] * D[1]) + D[2] * D[2];
                                    if (d2 < cutoff * cutoff) {
                                        ri.push_back(i);
                                        rj.push_back(j);
                                        rd.push_back(std::sqrt(d2));
                                        rD.insert(rD.end(), D, D + 3);
                                        rS.insert(rS.end(), S, S + 3);
                                    }
                                }
                        }
            }
    std::size_t m = ri.size();
    std::vector<std::size_t> perm(m);
    std::iota(perm.begin(), perm.end(), 0);
    std::stable_sort(perm.begin(), perm.end(), [&](auto x, auto y) { return ri[x] < ri[y]; });
    NeighborListResult res;
    res.count = m;
    res.i = Buffer<std::int64_t>::uninitialized(m);
    res.j = Buffer<std::int64_t>::uninitialized(m);
    res.d = Buffer<double>::uninitialized(m);
    res.D = Buffer<double>::uninitialized(3 * m);
    res.S = Buffer<std::int64_t>::uninitialized(3 * m);
    for (std::size_t k = 0; k < m; ++k) {
        auto x = perm[k];
        res.i[k] = ri[x];
        res.j[k] = rj[x];
        res.d[k] = rd[x];
        for (int t = 0; t < 3; ++t) {
            res.D[3 * k + t] = rD[3 * x + t];
            res.S[3 * k + t] = rS[3 * x + t];
        }
    }
    return res;
}

Outcome<NeighborListResult> build_neighbor_list_scalar(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                       ArrayView<double, 2> positions, double cutoff,
                                                       bool self_interaction, bool use_scaled_positions,
                                                       std::uint64_t max_nbins) {
    if (positions.rows() > 0 && cutoff < 0)
        return Failure{"cutoff must be non-negative (got " + repr(cutoff) + ")"};
    return build_neighbor_list(pbc, cell, positions, cutoff, self_interaction, use_scaled_positions, max_nbins);
}

namespace {
template <class Keep>
NeighborListResult filtered(NeighborListResult&& all, Keep keep) {
    std::size_t count = 0;
    for (std::size_t r = 0; r < all.count; ++r)
        count += keep(all.i[r], all.j[r], all.d[r]);
    NeighborListResult out;
    out.count = count;
    out.i = Buffer<std::int64_t>::uninitialized(count);
    out.j = Buffer<std::int64_t>::uninitialized(count);
    out.d = Buffer<double>::uninitialized(count);
    out.D = Buffer<double>::uninitialized(3 * count);
    out.S = Buffer<std::int64_t>::uninitialized(3 * count);
    std::size_t w = 0;
    for (std::size_t r = 0; r < all.count; ++r) {
        if (!keep(all.i[r], all.j[r], all.d[r]))
            continue;
        out.i[w] = all.i[r];
        out.j[w] = all.j[r];
        out.d[w] = all.d[r];
        for (int t = 0; t < 3; ++t) {
            out.D[3 * w + t] = all.D[3 * r + t];
            out.S[3 * w + t] = all.S[3 * r + t];
        }
        ++w;
    }
    return out;
}

double largest_not_nan(const double* begin, std::size_t n, std::ptrdiff_t stride_bytes) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        double v = detail::load<double>(reinterpret_cast<const char*>(begin) + static_cast<std::ptrdiff_t>(k) * stride_bytes);
        if (!std::isnan(v) && v > best)
            best = v;
    }
    return best;
}
} // namespace

Outcome<NeighborListResult> build_neighbor_list_dict(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                     ArrayView<double, 2> positions,
                                                     ArrayView<std::int64_t, 1> numbers,
                                                     std::span<const std::int64_t> zi_keys,
                                                     std::span<const std::int64_t> zj_keys,
                                                     std::span<const double> cutoff_vals, bool self_interaction,
                                                     bool use_scaled_positions, std::uint64_t max_nbins) {
    if (cutoff_vals.empty())
        return empty_result();
    double search = largest_not_nan(cutoff_vals.data(), cutoff_vals.size(), sizeof(double));
    auto found = build_neighbor_list(pbc, cell, positions, search, self_interaction, use_scaled_positions, max_nbins);
    if (!found)
        return found;
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, double>> table;
    for (std::size_t k = 0; k < zi_keys.size(); ++k) {
        expect(k < zj_keys.size() && k < cutoff_vals.size(), "zi_keys is longer than zj_keys or cutoff_vals");
        table.push_back({{zi_keys[k], zj_keys[k]}, cutoff_vals[k]});
        table.push_back({{zj_keys[k], zi_keys[k]}, cutoff_vals[k]});
    }
    auto lookup = [&](std::int64_t a, std::int64_t b) {
        double c = std::numeric_limits<double>::quiet_NaN();
        for (auto& [key, value] : table)
            if (key.first == a && key.second == b)
                c = value;
        return c;
    };
    return filtered(std::move(found).value(), [&](std::int64_t i, std::int64_t j, double d) {
        expect(static_cast<std::size_t>(i) < numbers.size() && static_cast<std::size_t>(j) < numbers.size(),
               "a neighbour pair involves an atom without an atomic number");
        return lookup(numbers[i], numbers[j]) > d;
    });
}

Outcome<NeighborListResult> build_neighbor_list_radii(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                      ArrayView<double, 2> positions, ArrayView<double, 1> radii,
                                                      bool self_interaction, bool use_scaled_positions,
                                                      std::uint64_t max_nbins) {
    if (radii.empty())
        return empty_result();
    double g = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < radii.size(); ++k)
        if (!std::isnan(radii[k]) && radii[k] > g)
            g = radii[k];
    auto found = build_neighbor_list(pbc, cell, positions, g + g, self_interaction, use_scaled_positions, max_nbins);
    if (!found)
        return found;
    return filtered(std::move(found).value(), [&](std::int64_t i, std::int64_t j, double d) {
        expect(static_cast<std::size_t>(i) < radii.size() && static_cast<std::size_t>(j) < radii.size(),
               "a neighbour pair involves an atom without a radius");
        return radii[i] + radii[j] > d;
    });
}

} // namespace velkor::pairscan
