// Native test and benchmark harness of the cell-list search, run at every
// kernel level (instruction set) this processor has.
//
// A target of the native test project (tests/native/CMakeLists.txt), which the
// test suite builds and runs (tests/test_search_native.py); by hand:
//     pairscan/tests_native/run.sh            # optimised and sanitizer builds
//     <build>/cell_list_check test [rounds [level]]   # exit status 0 when all pass
//     <build>/cell_list_check digest [systems [level]] # one digest line per level
//     <build>/cell_list_check bench [filter [level]]   # benchmark table per level
//     <build>/cell_list_check profile filter cutoff calls [level] # one row, untimed
// A level is one of Highway's target names (AVX3, AVX2, SSE4, SSE2, NEON, SVE,
// SVE2, SCALAR or EMU128, ...); by default every one this processor runs.
// Benchmark columns: best time per call (thread CPU time, page faults included;
// best wall time for calls under 1 ms), ns and millions of pairs per second,
// and "floor": the time to obtain and write fresh result buffers of that size.
// NO_FLOOR=1 skips the floor column.
//
// Tests: edge cases with exact expectations; a differential test against a
// literal implementation of the search (all five arrays compared with memcmp,
// in order) and against a brute force over lattice translations (the same set
// of records), over many random cells, periodic flags, inputs and caps. The
// digest covers all five arrays over a fixed set of random systems, so that
// results on another processor (aarch64 under emulation) can be compared bit
// for bit with these.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include "hwy/targets.h"
#include "pairscan/binning.hpp"
#include "pairscan/cell_list.hpp"
#include "pairscan/grid.hpp"
#include "pairscan/search.hpp"
#include "pairscan/tests_native/reference.hpp"

using velkor::ArrayView;
using velkor::pairscan::build_neighbor_list;
using velkor::pairscan::NeighborListResult;

namespace {

int failures = 0;
int checks = 0;

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        ++checks;                                                                                                      \
        if (!(cond)) {                                                                                                 \
            ++failures;                                                                                                \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);                                                \
        }                                                                                                              \
    } while (0)

/// A row-major matrix with optional padding columns, viewed with its strides
/// (or transposed storage, to exercise column strides).
struct Matrix {
    std::vector<double> data;
    std::size_t rows = 0, cols = 0, stored_cols = 0;
    bool transposed = false;

    static Matrix make(std::size_t rows, std::size_t cols, std::size_t pad = 0, bool transposed = false) {
        Matrix m;
        m.rows = rows;
        m.cols = cols;
        m.stored_cols = cols + pad;
        m.transposed = transposed;
        m.data.assign(std::max<std::size_t>(1, rows * m.stored_cols), 0.0);
        return m;
    }
    double& at(std::size_t r, std::size_t c) { return transposed ? data[c * rows + r] : data[r * stored_cols + c]; }
    ArrayView<double, 2> view() const {
        auto d = reinterpret_cast<const char*>(data.data());
        if (transposed)
            return ArrayView<double, 2>(d, rows, cols, sizeof(double),
                                        static_cast<std::ptrdiff_t>(rows * sizeof(double)));
        return ArrayView<double, 2>(d, rows, cols, static_cast<std::ptrdiff_t>(stored_cols * sizeof(double)),
                                    sizeof(double));
    }
};

Matrix cell_of(const double (&a)[3][3]) {
    Matrix m = Matrix::make(3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m.at(r, c) = a[r][c];
    return m;
}

Matrix positions_of(const std::vector<std::array<double, 3>>& p, std::size_t pad = 0, bool transposed = false) {
    Matrix m = Matrix::make(p.size(), 3, pad, transposed);
    for (std::size_t i = 0; i < p.size(); ++i)
        for (int k = 0; k < 3; ++k)
            m.at(i, k) = p[i][k];
    return m;
}

struct Case {
    std::array<bool, 3> pbc{true, true, true};
    Matrix cell;
    Matrix pos;
    double cutoff = 3.0;
    bool self_interaction = false;
    bool scaled = false;
    std::uint64_t max_nbins = 1000000;
};

velkor::Outcome<NeighborListResult> run_fast(const Case& c) {
    return build_neighbor_list(c.pbc, c.cell.view(), c.pos.view(), c.cutoff, c.self_interaction, c.scaled, c.max_nbins);
}
reference::Result run_literal(const Case& c) {
    return reference::literal_neighbor_list(c.pbc, c.cell.view(), c.pos.view(), c.cutoff, c.self_interaction, c.scaled,
                                            c.max_nbins);
}

/// The records of a fast result, in its order.
std::vector<reference::Record> records_of(const NeighborListResult& r) {
    std::vector<reference::Record> out(r.count);
    for (std::size_t m = 0; m < r.count; ++m) {
        out[m].i = r.i[m];
        out[m].j = r.j[m];
        out[m].d = r.d[m];
        for (int k = 0; k < 3; ++k) {
            out[m].D[k] = r.D[3 * m + k];
            out[m].S[k] = r.S[3 * m + k];
        }
    }
    return out;
}

/// Bitwise equality of the five arrays of a fast result and the literal
/// records, in order.
bool same_bits(const NeighborListResult& r, const std::vector<reference::Record>& recs) {
    if (r.count != recs.size())
        return false;
    std::vector<std::int64_t> i(r.count), j(r.count), S(3 * r.count);
    std::vector<double> d(r.count), D(3 * r.count);
    for (std::size_t m = 0; m < r.count; ++m) {
        i[m] = recs[m].i;
        j[m] = recs[m].j;
        d[m] = recs[m].d;
        for (int k = 0; k < 3; ++k) {
            D[3 * m + k] = recs[m].D[k];
            S[3 * m + k] = recs[m].S[k];
        }
    }
    auto eq = [](const void* x, const void* y, std::size_t n) { return n == 0 || std::memcmp(x, y, n) == 0; };
    return eq(r.i.data(), i.data(), 8 * r.count) && eq(r.j.data(), j.data(), 8 * r.count) &&
           eq(r.d.data(), d.data(), 8 * r.count) && eq(r.D.data(), D.data(), 24 * r.count) &&
           eq(r.S.data(), S.data(), 24 * r.count);
}

bool same_record(const reference::Record& x, const reference::Record& y) {
    return x.i == y.i && x.j == y.j && std::memcmp(&x.d, &y.d, 8) == 0 && std::memcmp(x.D, y.D, 24) == 0 &&
           std::memcmp(x.S, y.S, 24) == 0;
}

bool key_less(const reference::Record& x, const reference::Record& y) {
    return std::tie(x.i, x.j, x.S[0], x.S[1], x.S[2]) < std::tie(y.i, y.j, y.S[0], y.S[1], y.S[2]);
}

/// Runs both implementations; true when they agree (failure texts included).
bool agree(const Case& c, std::string* why = nullptr) {
    auto fast = run_fast(c);
    auto lit = run_literal(c);
    if (fast.ok() != lit.ok) {
        if (why)
            *why = fast.ok() ? "fast ok, literal failed: " + lit.failure : "fast failed: " + fast.failure();
        return false;
    }
    if (!lit.ok) {
        if (lit.failure == "reach")
            return fast.failure().rfind("cutoff too large for the cell along periodic axis ", 0) == 0;
        if (why && fast.failure() != lit.failure)
            *why = fast.failure() + " vs " + lit.failure;
        return fast.failure() == lit.failure;
    }
    bool same = same_bits(fast.value(), lit.records);
    if (!same && why)
        *why = "records differ: fast " + std::to_string(fast.value().count) + " literal " +
               std::to_string(lit.records.size());
    return same;
}

// ---------------------------------------------------------------------------
// Edge cases with exact expectations
// ---------------------------------------------------------------------------

Case cubic_case(double edge, std::vector<std::array<double, 3>> p, double cutoff) {
    Case c;
    double a[3][3] = {{edge, 0, 0}, {0, edge, 0}, {0, 0, edge}};
    c.cell = cell_of(a);
    c.pos = positions_of(p);
    c.cutoff = cutoff;
    return c;
}

std::string failure_of(const Case& c) {
    auto r = run_fast(c);
    return r.ok() ? std::string("<ok>") : r.failure();
}

void test_empty_and_malformed() {
    // No atoms: the empty result whatever else is wrong.
    {
        Case c;
        c.cell = Matrix::make(2, 1);
        c.pos = Matrix::make(0, 1);
        c.cutoff = std::nan("");
        c.max_nbins = 0;
        auto r = run_fast(c);
        CHECK(r.ok() && r.value().count == 0);
        CHECK(r.ok() && r.value().i.data() && r.value().D.data() && r.value().S.data());
        double z[3][3] = {};
        c.cell = cell_of(z);
        auto r2 = run_fast(c);
        CHECK(r2.ok() && r2.value().count == 0);
    }
    // max_nbins = 0 with atoms.
    {
        Case c = cubic_case(5.0, {{0, 0, 0}}, 2.0);
        c.max_nbins = 0;
        CHECK(failure_of(c) == "max_nbins must be at least 1");
        double z[3][3] = {};
        c.cell = cell_of(z); // checked before the cell
        CHECK(failure_of(c) == "max_nbins must be at least 1");
    }
    // Shapes outside the contract: an internal fault, never a read past the end.
    for (int which = 0; which < 3; ++which) {
        Case c = cubic_case(5.0, {{0, 0, 0}}, 2.0);
        if (which == 0)
            c.cell = Matrix::make(2, 3);
        if (which == 1)
            c.cell = Matrix::make(3, 2);
        if (which == 2)
            c.pos = Matrix::make(1, 2);
        bool faulted = false;
        try {
            (void)run_fast(c);
        } catch (const velkor::InternalFault&) {
            faulted = true;
        }
        CHECK(faulted);
    }
    // Extra rows and columns are ignored.
    {
        Case c = cubic_case(4.0, {{0, 0, 0}, {1, 0, 0}}, 3.0);
        Case d = c;
        d.cell = Matrix::make(4, 5);
        for (int r = 0; r < 3; ++r)
            d.cell.at(r, r) = 4.0;
        d.cell.at(3, 0) = 99;
        d.cell.at(0, 4) = 99;
        d.pos = Matrix::make(2, 4);
        d.pos.at(1, 0) = 1.0;
        d.pos.at(0, 3) = 7.0;
        auto r1 = run_fast(c), r2 = run_fast(d);
        CHECK(r1.ok() && r2.ok() && same_bits(r2.value(), records_of(r1.value())));
    }
}

void test_singular_cell() {
    struct Row {
        double a[3][3];
        const char* text;
    };
    const double below = std::nextafter(1e-15, 0.0);
    const Row rows[] = {
        {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, "0.000e0"},
        {{{-1, -1, -1}, {0, 0, 0}, {0, 0, 0}}, "-0.000e0"},
        {{{2.5e-16, 0, 0}, {0, 1, 0}, {0, 0, 1}}, "2.500e-16"},
        {{{-1.23456e-20, 0, 0}, {0, 1, 0}, {0, 0, 1}}, "-1.235e-20"},
        {{{below, 0, 0}, {0, 1, 0}, {0, 0, 1}}, "1.000e-15"},
        {{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}, "0.000e0"},
        {{{9.9996e-16, 0, 0}, {0, 1, 0}, {0, 0, 1}}, "1.000e-15"},
    };
    for (const auto& row : rows) {
        Case c;
        c.cell = cell_of(row.a);
        c.pos = positions_of({{0, 0, 0}});
        c.cutoff = 2.0;
        CHECK(failure_of(c) ==
              std::string("Cell matrix is singular (det = ") + row.text + "). Cannot compute scaled positions.");
        // Before the cutoff short-circuit: a negative or -inf cutoff still fails.
        c.cutoff = -std::numeric_limits<double>::infinity();
        CHECK(failure_of(c) ==
              std::string("Cell matrix is singular (det = ") + row.text + "). Cannot compute scaled positions.");
        // No check with scaled input (non-periodic: a tiny face distance on a
        // periodic axis would give an enormous reach).
        c.scaled = true;
        c.pbc = {false, false, false};
        c.cutoff = 2.0;
        CHECK(run_fast(c).ok());
    }
    // Exactly 1e-15 passes; a NaN determinant passes (and gives no pair).
    {
        double a[3][3] = {{1e-15, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        Case c;
        c.cell = cell_of(a);
        c.pos = positions_of({{0, 0, 0}});
        c.pbc = {false, false, false};
        CHECK(run_fast(c).ok());
        c.pbc = {true, true, true};
        double n[3][3] = {{NAN, 0, 0}, {0, 5, 0}, {0, 0, 5}};
        c.cell = cell_of(n);
        c.pos = positions_of({{0, 0, 0}, {1, 0, 0}});
        c.self_interaction = true;
        auto r = run_fast(c);
        CHECK(r.ok() && r.value().count == 0);
        c.scaled = true;
        auto r2 = run_fast(c);
        CHECK(r2.ok() && r2.value().count == 0);
    }
}

void test_cutoff_rules() {
    const double inf = std::numeric_limits<double>::infinity();
    // Zero, negative, NaN and -inf cutoffs accept nothing, not even self pairs.
    for (double cutoff : {0.0, -0.0, -1.0, -2.9, -5.0, -inf, std::nan("")}) {
        Case c = cubic_case(4.0, {{0, 0, 0}, {1, 0, 0}}, cutoff);
        c.self_interaction = true;
        auto r = run_fast(c);
        CHECK(r.ok() && r.value().count == 0);
    }
    // Distance equal to the cutoff is excluded.
    {
        Case c = cubic_case(20.0, {{0, 0, 0}, {1.5, 0, 0}}, 1.5);
        c.pbc = {false, false, false};
        auto r = run_fast(c);
        CHECK(r.ok() && r.value().count == 0);
        c.cutoff = std::nextafter(1.5, 2.0);
        auto r2 = run_fast(c);
        CHECK(r2.ok() && r2.value().count == 2);
    }
    // An infinite cutoff: every pair without periodicity, a clear failure with it.
    {
        Case c = cubic_case(10.0, {{0, 0, 0}, {1, 2, 3}, {50, 0, 0}}, inf);
        c.pbc = {false, false, false};
        auto r = run_fast(c);
        CHECK(r.ok() && r.value().count == 6);
        c.pbc = {false, true, false};
        CHECK(failure_of(c) ==
              "cutoff too large for the cell along periodic axis 1 (face distance 10.0, bin size inf)");
    }
    // A flat cell with scaled input: zero face distance on a periodic axis.
    {
        double a[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
        Case c;
        c.cell = cell_of(a);
        c.pos = positions_of({{0.5, 0.5, 0}});
        c.scaled = true;
        c.cutoff = 1.0;
        CHECK(failure_of(c) == "cutoff too large for the cell along periodic axis 2 (face distance 0.0, bin size 3.0)");
        // Also a tiny face distance: reach beyond 2^63.
        double t[3][3] = {{1e-300, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        c.cell = cell_of(t);
        c.cutoff = 12.5;
        CHECK(failure_of(c) ==
              "cutoff too large for the cell along periodic axis 0 (face distance 1e-300, bin size 12.5)");
        // Non-periodic there: the axis needs no reach.
        c.pbc = {false, true, true};
        CHECK(run_fast(c).ok());
    }
}

void test_images_and_order() {
    // One atom, periodic cube of edge 2, cutoff 2.5: the six images in
    // (oz, oy, ox) order; the self pair in the middle with self_interaction.
    Case c = cubic_case(2.0, {{0.3, 0.2, 0.1}}, 2.5);
    const std::int64_t expect_S[6][3] = {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    auto r = run_fast(c);
    CHECK(r.ok() && r.value().count == 6);
    if (r.ok() && r.value().count == 6) {
        for (int m = 0; m < 6; ++m) {
            CHECK(r.value().i[m] == 0 && r.value().j[m] == 0 && r.value().d[m] == 2.0);
            for (int k = 0; k < 3; ++k) {
                CHECK(r.value().S[3 * m + k] == expect_S[m][k]);
                CHECK(r.value().D[3 * m + k] == 2.0 * static_cast<double>(expect_S[m][k]));
            }
        }
    }
    c.self_interaction = true;
    auto rs = run_fast(c);
    CHECK(rs.ok() && rs.value().count == 7);
    if (rs.ok() && rs.value().count == 7) {
        CHECK(rs.value().S[9] == 0 && rs.value().S[10] == 0 && rs.value().S[11] == 0 && rs.value().d[3] == 0.0);
    }
    // Atoms at fractional 1.0 and -0.25 are binned with a cell shift; D stays
    // the true vector between the positions given.
    {
        Case w = cubic_case(8.0, {{8.0, 1.0, 1.0}, {-2.0, 1.0, 1.0}}, 3.0);
        w.pbc = {true, true, true};
        auto rw = run_fast(w);
        CHECK(rw.ok());
        bool found = false;
        if (rw.ok())
            for (std::size_t m = 0; m < rw.value().count; ++m)
                if (rw.value().i[m] == 0 && rw.value().j[m] == 1 && rw.value().S[3 * m] == 1) {
                    found = rw.value().D[3 * m] == -2.0; // image of j at 6, i at 8
                }
        CHECK(found);
        CHECK(agree(w));
    }
    // Small cells scanned through the image table, pairs exactly at the cutoff
    // and one ulp inside it (offset pruning must never drop them).
    for (double edge : {4.0, 2.5}) {
        std::vector<std::array<double, 3>> line;
        for (int k = 0; k < 10; ++k)
            line.push_back({0.25 * k * edge / 2.5, 0.5 * (k % 3), 0.0});
        for (double cut : {2.0, std::nextafter(2.0, 3.0), std::nextafter(2.0, 0.0), 4.0, std::nextafter(4.0, 5.0)}) {
            Case e = cubic_case(edge, line, cut);
            for (int scaled = 0; scaled < 2; ++scaled) {
                if (scaled) {
                    e.scaled = true;
                    for (std::size_t k = 0; k < line.size(); ++k)
                        for (int m = 0; m < 3; ++m)
                            e.pos.at(k, static_cast<std::size_t>(m)) = line[k][static_cast<std::size_t>(m)] / edge;
                }
                CHECK(agree(e));
            }
        }
    }
    // Scaled input, zero cell: every ordered pair i != j with D = 0.
    {
        double z[3][3] = {};
        Case s;
        s.cell = cell_of(z);
        s.pos = positions_of({{0.1, 0.2, 0.3}, {0.5, 0.5, 0.5}, {0.9, 0.0, 0.7}});
        s.scaled = true;
        s.cutoff = 1.0;
        auto rz = run_fast(s);
        CHECK(rz.ok() && rz.value().count == 6);
        if (rz.ok())
            for (std::size_t m = 0; m < rz.value().count; ++m)
                CHECK(rz.value().i[m] != rz.value().j[m] && rz.value().d[m] == 0.0 && rz.value().S[3 * m] == 0);
        CHECK(agree(s));
    }
    // NaN coordinates: the atom is in no pair, not even its self pair.
    {
        Case n = cubic_case(6.0, {{1, 1, 1}, {NAN, 1, 1}, {2, 1, 1}}, 3.0);
        n.self_interaction = true;
        auto rn = run_fast(n);
        CHECK(rn.ok());
        if (rn.ok())
            for (std::size_t m = 0; m < rn.value().count; ++m)
                CHECK(rn.value().i[m] != 1 && rn.value().j[m] != 1);
        CHECK(agree(n));
    }
}

void test_bin_counts() {
    // Face distances 40 with cutoff 2: 13 bins per axis, halved to 6 under a
    // cap of 1000 (reach 1); a cap of 2197 is met exactly.
    Case c = cubic_case(40.0, {{1, 2, 3}, {20, 20, 20}, {39, 39, 39}, {2, 3, 4}}, 2.0);
    for (auto [cap, nb, ns] :
         {std::tuple{1000000ull, 13ull, 1ull}, std::tuple{1000ull, 6ull, 1ull}, std::tuple{2197ull, 13ull, 1ull},
          std::tuple{2196ull, 6ull, 1ull}, std::tuple{1ull, 1ull, 1ull}}) {
        c.max_nbins = cap;
        auto lit = run_literal(c);
        CHECK(lit.nbins[0] == nb && lit.nbins[2] == nb && lit.reach[1] == ns);
        CHECK(agree(c));
    }
    // max_nbins = 1 gives the same set of records as any larger cap.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 12.0);
    std::vector<std::array<double, 3>> p(60);
    for (auto& v : p)
        v = {u(rng), u(rng), u(rng)};
    Case big = cubic_case(12.0, p, 3.5);
    big.max_nbins = 1;
    auto r1 = run_fast(big);
    big.max_nbins = 1000000;
    auto r2 = run_fast(big);
    CHECK(r1.ok() && r2.ok());
    if (r1.ok() && r2.ok()) {
        auto a = records_of(r1.value()), b = records_of(r2.value());
        std::sort(a.begin(), a.end(), key_less);
        std::sort(b.begin(), b.end(), key_less);
        CHECK(a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_record));
    }
}

// ---------------------------------------------------------------------------
// Random differential tests
// ---------------------------------------------------------------------------

struct RandomCase {
    Case c;
    bool finite = true; ///< brute force applies
};

RandomCase random_case(std::mt19937_64& rng) {
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    RandomCase rc;
    Case& c = rc.c;
    for (int k = 0; k < 3; ++k)
        c.pbc[k] = pick(2);
    double a[3][3] = {};
    const int shape = pick(6);
    for (int k = 0; k < 3; ++k)
        a[k][k] = uni(1.0, shape == 0 ? 4.0 : 16.0);
    if (shape >= 2)
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                if (r != k)
                    a[r][k] = uni(-0.5, 0.5) * a[r][r] * (shape == 5 ? 2.0 : 1.0);
    if (shape == 1 && pick(3) == 0) { // nearly flat cell
        a[2][2] = uni(0.05, 0.5);
    }
    {
        // Keep the reach small: a nearly singular random cell would make the
        // search (and the literal one) run for ages.
        auto X = reference::cross(a[1], a[2]);
        double V = std::fabs((a[0][0] * X[0] + a[0][1] * X[1]) + a[0][2] * X[2]);
        double f0 = V / reference::length(reference::cross(a[1], a[2]));
        double f1 = V / reference::length(reference::cross(a[2], a[0]));
        double f2 = V / reference::length(reference::cross(a[0], a[1]));
        if (std::min({f0, f1, f2}) < 0.04)
            return random_case(rng);
    }
    const bool transposed_cell = pick(4) == 0;
    c.cell = Matrix::make(3, 3, pick(3) == 0 ? 2 : 0, transposed_cell);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            c.cell.at(r, k) = a[r][k];
    const int natoms = pick(4) == 0 ? pick(4) : pick(45);
    c.scaled = pick(2);
    const double spread = pick(3) == 0 ? 1.6 : 0.0;
    std::vector<std::array<double, 3>> s(static_cast<std::size_t>(natoms));
    for (auto& v : s) {
        for (int k = 0; k < 3; ++k)
            v[k] = uni(-spread, 1.0 + spread);
        if (pick(12) == 0)
            v[pick(3)] = static_cast<double>(pick(3)) - 1.0; // exactly on a face
        if (pick(20) == 0)
            v[pick(3)] = -0.25;
    }
    if (natoms >= 2 && pick(5) == 0)
        s[1] = s[0]; // a duplicate atom: a pair at distance 0
    std::vector<std::array<double, 3>> p(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        for (int k = 0; k < 3; ++k)
            p[i][k] = (s[i][0] * a[0][k] + s[i][1] * a[1][k]) + s[i][2] * a[2][k];
    c.pos = positions_of(c.scaled ? s : p, pick(3) == 0 ? 1 : 0, pick(4) == 0);
    if (natoms > 0 && pick(15) == 0) {
        c.pos.at(static_cast<std::size_t>(pick(natoms)), static_cast<std::size_t>(pick(3))) = NAN;
        rc.finite = false;
    }
    if (pick(40) == 0) {
        c.cell.at(static_cast<std::size_t>(pick(3)), static_cast<std::size_t>(pick(3))) = NAN;
        rc.finite = false;
    }
    const int cut = pick(10);
    if (cut == 0)
        c.cutoff = 0.0;
    else if (cut == 1)
        c.cutoff = uni(6.0, 14.0); // beyond the cell
    else if (cut == 2)
        c.cutoff = uni(0.5, 2.9);
    else
        c.cutoff = uni(2.0, 6.0);
    const std::uint64_t caps[] = {1, 2, 7, 8, 27, 64, 1000, 1000000};
    c.max_nbins = caps[pick(8)];
    c.self_interaction = pick(2);
    return rc;
}

void test_random(int rounds, bool with_brute_force) {
    std::mt19937_64 rng(20261215);
    int mismatches = 0, brute_mismatches = 0;
    for (int round = 0; round < rounds; ++round) {
        RandomCase rc = random_case(rng);
        std::string why;
        ++checks;
        if (!agree(rc.c, &why)) {
            ++failures;
            if (++mismatches <= 5)
                std::printf("FAIL random case %d: %s\n", round, why.c_str());
            continue;
        }
        if (!with_brute_force || !rc.finite || rc.c.pos.rows == 0)
            continue;
        auto fast = run_fast(rc.c);
        if (!fast.ok())
            continue;
        // Brute force over translations, with the coordinates the search uses.
        auto lit_cell = rc.c.cell.view();
        double a[3][3];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                a[r][k] = lit_cell(r, k);
        std::vector<std::array<double, 3>> p(rc.c.pos.rows), s(rc.c.pos.rows);
        auto pv = rc.c.pos.view();
        for (std::size_t i = 0; i < p.size(); ++i) {
            double x0 = pv(i, 0), x1 = pv(i, 1), x2 = pv(i, 2);
            if (rc.c.scaled) {
                s[i] = {x0, x1, x2};
                for (int k = 0; k < 3; ++k)
                    p[i][k] = ((0.0 + x0 * a[0][k]) + x1 * a[1][k]) + x2 * a[2][k];
            } else {
                p[i] = {x0, x1, x2};
                s[i] = {0, 0, 0};
            }
        }
        if (!rc.c.scaled) {
            // Fractional spread for the translation box, from a plain solve.
            auto X = reference::cross(a[1], a[2]);
            double det = (a[0][0] * X[0] + a[0][1] * X[1]) + a[0][2] * X[2];
            for (std::size_t i = 0; i < p.size(); ++i) {
                auto c0 = reference::cross(a[1], a[2]), c1 = reference::cross(a[2], a[0]),
                     c2 = reference::cross(a[0], a[1]);
                s[i][0] = (p[i][0] * c0[0] + p[i][1] * c0[1] + p[i][2] * c0[2]) / det;
                s[i][1] = (p[i][0] * c1[0] + p[i][1] * c1[1] + p[i][2] * c1[2]) / det;
                s[i][2] = (p[i][0] * c2[0] + p[i][1] * c2[1] + p[i][2] * c2[2]) / det;
            }
        }
        double cutoff = rc.c.cutoff > 0 ? rc.c.cutoff : 0.0;
        auto brute = reference::brute_force_pairs(rc.c.pbc, a, p, s, cutoff, rc.c.self_interaction);
        auto got = records_of(fast.value());
        std::sort(got.begin(), got.end(), key_less);
        ++checks;
        if (got.size() != brute.size() || !std::equal(got.begin(), got.end(), brute.begin(), same_record)) {
            ++failures;
            if (++brute_mismatches <= 5)
                std::printf("FAIL brute force case %d: fast %zu brute %zu\n", round, got.size(), brute.size());
        }
    }
}

/// The filtered variants equal the scalar search at their largest cutoff with
/// the other records removed, in the same order, bit for bit: radii, and
/// element-pair cutoffs over two atomic numbers.
void test_random_filtered(int rounds) {
    std::mt19937_64 rng(1215);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int mismatches = 0;
    for (int round = 0; round < rounds; ++round) {
        RandomCase rc = random_case(rng);
        Case& c = rc.c;
        const std::size_t n = c.pos.rows;
        if (!rc.finite || n == 0 || !(c.cutoff > 0))
            continue;
        std::vector<double> radii(n);
        std::vector<std::int64_t> numbers(n);
        for (std::size_t k = 0; k < n; ++k) {
            radii[k] = (0.25 + 0.75 * u(rng)) * (c.cutoff / 2);
            numbers[k] = 1 + static_cast<std::int64_t>(rng() % 2);
        }
        radii[rng() % n] = c.cutoff / 2; // the largest radius gives the search cutoff
        const std::int64_t zi[] = {1, 1, 2};
        const std::int64_t zj[] = {1, 2, 2};
        const double cut[] = {0.6 * c.cutoff, c.cutoff, 0.8 * c.cutoff};
        auto pair_cutoff = [&](std::int64_t a, std::int64_t b) { return cut[a == b ? (a == 1 ? 0 : 2) : 1]; };

        c.cutoff = c.cutoff / 2 + c.cutoff / 2;
        auto scalar = run_fast(c);
        if (!scalar.ok())
            continue;
        const auto all = records_of(scalar.value());
        std::vector<reference::Record> by_radii, by_pairs;
        for (const auto& r : all) {
            if (radii[static_cast<std::size_t>(r.i)] + radii[static_cast<std::size_t>(r.j)] > r.d)
                by_radii.push_back(r);
            if (pair_cutoff(numbers[static_cast<std::size_t>(r.i)], numbers[static_cast<std::size_t>(r.j)]) > r.d)
                by_pairs.push_back(r);
        }
        auto radii_view = ArrayView<double, 1>(reinterpret_cast<const char*>(radii.data()), n, sizeof(double));
        auto numbers_view =
            ArrayView<std::int64_t, 1>(reinterpret_cast<const char*>(numbers.data()), n, sizeof(std::int64_t));
        auto got_radii = velkor::pairscan::build_neighbor_list_radii(c.pbc, c.cell.view(), c.pos.view(), radii_view,
                                                                     c.self_interaction, c.scaled, c.max_nbins);
        auto got_pairs = velkor::pairscan::build_neighbor_list_dict(
            c.pbc, c.cell.view(), c.pos.view(), numbers_view, zi, zj, cut, c.self_interaction, c.scaled, c.max_nbins);
        checks += 2;
        const bool radii_ok = got_radii.ok() && same_bits(got_radii.value(), by_radii);
        const bool pairs_ok = got_pairs.ok() && same_bits(got_pairs.value(), by_pairs);
        if (!radii_ok || !pairs_ok) {
            failures += !radii_ok + !pairs_ok;
            if (++mismatches <= 5)
                std::printf("FAIL filtered case %d: radii %s, element pairs %s\n", round, radii_ok ? "ok" : "differ",
                            pairs_ok ? "ok" : "differ");
        }
    }
}

/// Relabelling the atoms relabels the records and keeps the set.
void test_permutation() {
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double a[3][3] = {{9, 0, 0}, {3, 8, 0}, {-2, 1, 10}};
    std::vector<std::array<double, 3>> s(80);
    for (auto& v : s)
        v = {u(rng), u(rng), u(rng)};
    std::vector<std::size_t> perm(s.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::array<double, 3>> t(s.size());
    for (std::size_t k = 0; k < s.size(); ++k)
        t[k] = s[perm[k]];
    Case c1, c2;
    c1.cell = cell_of(a);
    c2.cell = cell_of(a);
    c1.pos = positions_of(s);
    c2.pos = positions_of(t);
    c1.scaled = c2.scaled = true;
    c1.cutoff = c2.cutoff = 4.0;
    auto r1 = run_fast(c1), r2 = run_fast(c2);
    CHECK(r1.ok() && r2.ok() && agree(c2));
    if (r1.ok() && r2.ok()) {
        auto x = records_of(r1.value()), y = records_of(r2.value());
        for (auto& r : y) {
            r.i = static_cast<std::int64_t>(perm[static_cast<std::size_t>(r.i)]);
            r.j = static_cast<std::int64_t>(perm[static_cast<std::size_t>(r.j)]);
        }
        auto key = [](const reference::Record& r) { return std::tuple(r.i, r.j, r.S[0], r.S[1], r.S[2]); };
        std::vector<decltype(key(x[0]))> kx, ky;
        for (auto& r : x)
            kx.push_back(key(r));
        for (auto& r : y)
            ky.push_back(key(r));
        std::sort(kx.begin(), kx.end());
        std::sort(ky.begin(), ky.end());
        CHECK(kx == ky);
    }
}

/// Cutoffs below the bin width: neighbour bins too far from a centre are
/// skipped, which must never drop a pair. Atoms on and next to bin faces,
/// pairs exactly at the cutoff and one ulp inside it, cubic and skewed cells,
/// atoms outside the cell, caps that widen the bins.
void test_far_bins() {
    const double faces[] = {0.0, 1e-12, 0.4, 2.5, 3.0 - 1e-12, 3.0};
    std::vector<std::array<double, 3>> p;
    for (int k = 0; k < 4; ++k)
        for (double f : faces)
            p.push_back({3.0 * k + f, 3.0 * ((k + 1) % 4) + faces[(k + 2) % 6], 3.0 * ((k + 2) % 4) + f});
    p.push_back({-2.9, 31.5, 7.0}); // outside the cell on two axes
    // Pairs along each axis just inside a cutoff of 2.5 whose centre sits
    // just past where the next bin (3 wide) comes within reach.
    for (int axis = 0; axis < 3; ++axis)
        for (int sign : {1, -1}) {
            std::array<double, 3> centre = {4.4 + 6 * axis, 10.6 + 3 * sign, 19.7};
            centre[axis] = sign > 0 ? 15.0 + 0.5 + 1e-6 : 15.0 + 2.5 - 1e-6;
            std::array<double, 3> other = centre;
            other[axis] += sign * 2.5 * (1.0 - 1e-12);
            p.push_back(centre);
            p.push_back(other);
        }
    for (double cutoff : {2.5, std::nextafter(2.5, 0.0), 2.6, 0.4, 1e-12, 2.9999999, 3.0 - 1e-12}) {
        for (int skew = 0; skew < 2; ++skew) {
            Case c = cubic_case(30.0, p, cutoff);
            if (skew) {
                c.cell.at(1, 0) = 7.0;
                c.cell.at(2, 1) = -4.0;
            }
            for (std::uint64_t cap : {std::uint64_t{1000000}, std::uint64_t{64}}) {
                c.max_nbins = cap;
                for (int mask : {0, 3, 6, 7}) {
                    c.pbc = {bool(mask & 1), bool(mask & 2), bool(mask & 4)};
                    CHECK(agree(c));
                }
            }
        }
    }
}

/// Atoms far outside the cell along every axis, and far enough to saturate
/// raw bins: no crash, and agreement with the literal search where in range.
void test_far_atoms() {
    // Cell shifts up to 2e5 (exact as doubles) and beyond 2^50 (integer path).
    for (double far : {1e6, 6e15}) {
        Case c = cubic_case(5.0, {{1, 1, 1}, {1001, -2002, far + 2}, {-1e7, 3, 3}, {2, 2, 2}, {far, far, 1}}, 4.0);
        c.self_interaction = true;
        for (int mask = 0; mask < 8; ++mask) {
            c.pbc = {bool(mask & 1), bool(mask & 2), bool(mask & 4)};
            CHECK(agree(c));
        }
    }
    Case s = cubic_case(5.0, {{1, 1, 1}, {1e300, -1e300, 1e20}, {2, 2, 2}}, 4.0);
    for (int mask = 0; mask < 8; ++mask) {
        s.pbc = {bool(mask & 1), bool(mask & 2), bool(mask & 4)};
        auto r = run_fast(s); // outside the contract: only no crash / UB
        CHECK(r.ok());
    }
}

/// The literal search of c (more than `least` records) gives the distances
/// of every step-th record; with the cutoff at each of them and one ulp
/// either side, under each set of periodic axes in `masks` (bit k for axis
/// k), the search agrees with the literal one.
void check_cutoffs_at_records(Case c, std::size_t least, std::size_t step, std::initializer_list<int> masks) {
    const reference::Result found = run_literal(c);
    CHECK(found.ok && found.records.size() > least);
    for (std::size_t r = 0; found.ok && r < found.records.size(); r += step) {
        const double d = found.records[r].d;
        for (double cutoff : {d, std::nextafter(d, 0.0), std::nextafter(d, 10.0)}) {
            c.cutoff = cutoff;
            for (int mask : masks) {
                c.pbc = {bool(mask & 1), bool(mask & 2), bool(mask & 4)};
                CHECK(agree(c));
            }
        }
    }
}

/// Atoms many cells away from the cell, as in an unwrapped trajectory: their
/// candidates are found from coordinates wrapped into the cell, which round
/// differently from the records. Cutoffs at the distances of records and one
/// ulp either side keep and drop exactly the pairs the literal search does.
void test_unwrapped_cutoffs() {
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int far : {3, 100000}) {
        std::uniform_int_distribution<int> jump(-far, far);
        for (int skew = 0; skew < 2; ++skew) {
            double a[3][3] = {{20, 0, 0}, {0, 19, 0}, {0, 0, 21}};
            if (skew) {
                a[1][0] = 7.0;
                a[2][0] = -3.0;
                a[2][1] = 5.5;
            }
            std::vector<std::array<double, 3>> p;
            for (int n = 0; n < 200; ++n) {
                const double f[3] = {u(rng) + jump(rng), u(rng) + jump(rng), u(rng) + jump(rng)};
                std::array<double, 3> v;
                for (int k = 0; k < 3; ++k)
                    v[k] = (f[0] * a[0][k] + f[1] * a[1][k]) + f[2] * a[2][k];
                p.push_back(v);
            }
            Case c;
            c.cell = cell_of(a);
            c.pos = positions_of(p);
            c.cutoff = 4.0;
            check_cutoffs_at_records(c, 100, 37, {7, 3});
        }
    }
}

/// Atoms whose coordinates are large against the cutoff, inside the cell or
/// far from the origin on open axes: their candidates are found in single
/// precision, which rounds them by up to 2^-24 of their size. Cutoffs at the
/// distances of records and one ulp either side keep and drop exactly the
/// pairs the literal search does.
void test_single_precision_cutoffs() {
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    struct Layout {
        double edge, offset;
        int pbc;
    };
    for (const Layout& layout : {Layout{40.0, 0.0, 7}, Layout{40.0, 0.0, 3}, Layout{30.0, 3e5, 0}}) {
        for (int skew = 0; skew < 2; ++skew) {
            std::vector<std::array<double, 3>> p;
            for (int n = 0; n < 500; ++n)
                p.push_back({layout.offset + layout.edge * u(rng), layout.edge * u(rng) - 2 * layout.offset,
                             layout.edge * u(rng) + layout.offset});
            Case c = cubic_case(layout.edge, p, 4.0);
            if (skew) {
                c.cell.at(1, 0) = 9.0;
                c.cell.at(2, 1) = -6.5;
            }
            c.pbc = {bool(layout.pbc & 1), bool(layout.pbc & 2), bool(layout.pbc & 4)};
            check_cutoffs_at_records(c, 500, 41, {layout.pbc});
        }
    }
}

/// Whether the binning of c lays its runs out over the grid extended by its
/// halo (on the levels that select in single precision).
bool extends(const Case& c) {
    using namespace velkor::pairscan;
    const Cell cell = Cell::read(c.cell.view());
    double inv[3][3] = {};
    if (!c.scaled)
        cell.inverse(inv);
    auto grid = make_grid(cell, c.pbc, c.cutoff, c.max_nbins);
    if (!grid || !halo_selection(grid.value()))
        return false;
    Binning binning(grid.value(), cell, inv, c.pos.view(), c.scaled, c.cutoff);
    return binning.bins.halo;
}

/// Grids extended by their halo: cells of one to four bins a side (a halo
/// as wide as the cell, images on both sides of it), every set of periodic
/// axes, cubic and skewed, atoms on the faces and next to them, with and
/// without self pairs. Every record, its bits and its order, as the literal
/// search gives them; on the levels that extend, these grids are extended.
void test_extended_grid() {
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double edge : {3.5, 6.5, 9.5, 12.5}) {
        for (int skew = 0; skew < 2; ++skew) {
            double a[3][3] = {{edge, 0, 0}, {0, edge, 0}, {0, 0, edge}};
            if (skew) {
                a[1][0] = 0.3 * edge;
                a[2][0] = -0.2 * edge;
                a[2][1] = 0.25 * edge;
            }
            std::vector<std::array<double, 3>> s(40);
            for (auto& v : s)
                v = {u(rng), u(rng), u(rng)};
            s[0] = {0.0, 0.0, 0.0};
            s[1] = {std::nextafter(1.0, 0.0), 0.5, std::nextafter(1.0, 0.0)};
            s[2] = {0.5, 1e-12, 1.0 - 1e-12};
            Case c;
            c.cell = cell_of(a);
            c.pos = positions_of(s);
            c.scaled = true;
            for (double cutoff : {2.8, 4.9}) {
                c.cutoff = cutoff;
                for (int mask = 0; mask < 8; ++mask) {
                    c.pbc = {bool(mask & 1), bool(mask & 2), bool(mask & 4)};
                    for (bool self : {false, true}) {
                        c.self_interaction = self;
                        CHECK(agree(c));
                    }
                }
                c.pbc = {true, true, true};
                if (edge > 9.0 && cutoff < 3.0) {
                    using namespace velkor::pairscan;
                    const Cell cell = Cell::read(c.cell.view());
                    auto grid = make_grid(cell, c.pbc, c.cutoff, c.max_nbins);
                    CHECK(extends(c) == (grid && halo_selection(grid.value())));
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------

struct System {
    std::string name;
    std::array<bool, 3> pbc;
    double a[3][3];
    std::vector<std::array<double, 3>> p;
};

System fcc(int nx, int ny, int nz, double lattice = 3.615) {
    System s;
    s.name = "fcc Cu " + std::to_string(4 * nx * ny * nz);
    s.pbc = {true, true, true};
    double a[3][3] = {{nx * lattice, 0, 0}, {0, ny * lattice, 0}, {0, 0, nz * lattice}};
    std::memcpy(s.a, a, sizeof a);
    const double basis[4][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                for (auto& b : basis)
                    s.p.push_back({(x + b[0]) * lattice, (y + b[1]) * lattice, (z + b[2]) * lattice});
    return s;
}

System liquid(std::size_t n, std::uint64_t seed = 1) {
    System s;
    s.name = "liquid " + std::to_string(n);
    s.pbc = {true, true, true};
    double L = std::cbrt(static_cast<double>(n) / 0.1);
    double a[3][3] = {{L, 0, 0}, {0, L, 0}, {0, 0, L}};
    std::memcpy(s.a, a, sizeof a);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, L);
    for (std::size_t i = 0; i < n; ++i)
        s.p.push_back({u(rng), u(rng), u(rng)});
    return s;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// CPU time of this thread (user and system, page faults included): the
/// machine is shared, and wall time would count other processes' turns.
double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

/// Time to obtain and write fresh result buffers for `pairs` records: the
/// floor any search pays for its output.
double output_floor_seconds(std::size_t pairs) {
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        double t0 = now_seconds();
        auto i = velkor::Buffer<std::int64_t>::uninitialized(pairs);
        auto j = velkor::Buffer<std::int64_t>::uninitialized(pairs);
        auto d = velkor::Buffer<double>::uninitialized(pairs);
        auto D = velkor::Buffer<double>::uninitialized(3 * pairs);
        auto S = velkor::Buffer<std::int64_t>::uninitialized(3 * pairs);
        std::memset(i.data(), 1, 8 * pairs);
        std::memset(j.data(), 1, 8 * pairs);
        std::memset(d.data(), 1, 8 * pairs);
        std::memset(D.data(), 1, 24 * pairs);
        std::memset(S.data(), 1, 24 * pairs);
        asm volatile("" : : "r"(i.data()), "r"(j.data()), "r"(d.data()), "r"(D.data()), "r"(S.data()) : "memory");
        best = std::min(best, now_seconds() - t0);
    }
    return best;
}

void bench_bandwidth() {
    // Plain store bandwidth: 72 bytes are written per pair.
    const std::size_t n = std::size_t{8} << 20; // 8 Mi records, 576 MiB
    double fresh = output_floor_seconds(n);
    std::printf("fresh result buffers for 8 Mi records (576 MiB): %.2f GB/s, %.2f ns per 72 B record\n",
                72.0 * n / fresh / 1e9, fresh * 1e9 / n);
    std::vector<char> warm(72 * n);
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        double t0 = now_seconds();
        std::memset(warm.data(), rep, warm.size());
        asm volatile("" : : "r"(warm.data()) : "memory");
        best = std::min(best, now_seconds() - t0);
    }
    std::printf("memset of already-faulted memory: %.2f GB/s, %.2f ns per 72 B\n", 72.0 * n / best / 1e9,
                best * 1e9 / n);
}

/// Set while the rows run once untimed before the first level is measured.
bool warming_up = false;

/// Profile mode: only the rows at this cutoff, each called this many times,
/// untimed (for callgrind and sampling profilers).
double profile_cutoff = 0.0;
int profile_calls = 0;

void bench_row(const System& s, double cutoff, double budget = 0.3) {
    if (warming_up)
        budget = 0;
    Case c;
    c.pbc = s.pbc;
    c.cell = cell_of(s.a);
    c.pos = positions_of(s.p);
    c.cutoff = cutoff;
    if (profile_calls > 0) {
        if (cutoff != profile_cutoff)
            return;
        std::size_t pairs = 0;
        for (int k = 0; k < profile_calls; ++k) {
            auto r = run_fast(c);
            pairs = r.ok() ? r.value().count : 0;
        }
        std::printf("%s at %.1f: %zu pairs, %d calls\n", s.name.c_str(), cutoff, pairs, profile_calls);
        return;
    }
    std::size_t pairs = 0;
    double best = 1e30;
    double start = now_seconds();
    int reps = 0;
    double best_wall = 1e30;
    while (reps < 3 || (now_seconds() - start < budget && reps < 100000)) {
        double w0 = wall_seconds();
        double t0 = now_seconds();
        auto r = run_fast(c);
        double t1 = now_seconds();
        double w1 = wall_seconds();
        pairs = r.ok() ? r.value().count : 0;
        best = std::min(best, t1 - t0);
        best_wall = std::min(best_wall, w1 - w0);
        ++reps;
    }
    // Short calls: the thread clock is coarse, and the best of many wall
    // times is free of other processes' turns.
    if (best_wall < 1e-3)
        best = best_wall;
    if (warming_up)
        return;
    double floor = std::getenv("NO_FLOOR") ? 0.0 : output_floor_seconds(pairs);
    std::printf("%-28s %6.1f %9zu %11zu %10.3f %8.2f %9.1f %9.3f\n", s.name.c_str(), cutoff, s.p.size(), pairs,
                best * 1e3, pairs ? best * 1e9 / static_cast<double>(pairs) : 0.0,
                pairs ? static_cast<double>(pairs) / best / 1e6 : 0.0, floor * 1e3);
}

void run_benchmarks(const std::string& filter) {
    if (!warming_up)
        std::printf("%-28s %6s %9s %11s %10s %8s %9s %9s\n", "system", "cutoff", "atoms", "pairs", "best ms", "ns/pair",
                    "Mpairs/s", "floor ms");
    auto want = [&](const std::string& name) { return filter.empty() || name.find(filter) != std::string::npos; };
    // Small periodic cells.
    {
        System prim;
        prim.name = "fcc primitive 1";
        prim.pbc = {true, true, true};
        double h = 3.615 / 2;
        double a[3][3] = {{0, h, h}, {h, 0, h}, {h, h, 0}};
        std::memcpy(prim.a, a, sizeof a);
        prim.p = {{0, 0, 0}};
        System conv = fcc(1, 1, 1);
        conv.name = "fcc conventional 4";
        System si;
        si.name = "diamond Si 8";
        si.pbc = {true, true, true};
        double sa[3][3] = {{5.431, 0, 0}, {0, 5.431, 0}, {0, 0, 5.431}};
        std::memcpy(si.a, sa, sizeof sa);
        const double fb[4][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
        for (auto& b : fb)
            for (double o : {0.0, 0.25})
                si.p.push_back({(b[0] + o) * 5.431, (b[1] + o) * 5.431, (b[2] + o) * 5.431});
        System ten;
        ten.name = "triclinic 10";
        ten.pbc = {true, true, true};
        double ta[3][3] = {{4.8, 0, 0}, {1.1, 5.2, 0}, {-0.7, 0.9, 6.1}};
        std::memcpy(ten.a, ta, sizeof ta);
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> u(0, 1);
        for (int k = 0; k < 10; ++k) {
            double f[3] = {u(rng), u(rng), u(rng)};
            std::array<double, 3> v;
            for (int m = 0; m < 3; ++m)
                v[m] = (f[0] * ta[0][m] + f[1] * ta[1][m]) + f[2] * ta[2][m];
            ten.p.push_back(v);
        }
        for (const System* s : {&prim, &conv, &si, &ten})
            if (want(s->name))
                for (double cut : {3.0, 6.0, 12.0})
                    bench_row(*s, cut, 0.2);
    }
    for (int n : {2, 4, 6, 8, 16, 20, 29}) {
        System s = fcc(n, n, n);
        if (want(s.name))
            for (double cut : n == 2 ? std::vector<double>{3.0, 5.0, 6.0, 12.0} : std::vector<double>{3.0, 5.0, 6.0})
                bench_row(s, cut, n >= 16 ? 1.0 : 0.3);
    }
    for (std::size_t n : {1000, 10000, 30000, 100000}) {
        System s = liquid(n);
        if (want(s.name))
            for (double cut : {2.5, 3.0, 5.0, 6.0})
                bench_row(s, cut, n >= 100000 ? 1.5 : 0.3);
    }
    {
        // Non-periodic cluster: an fcc ball of radius 30 A in a 100 A box.
        System base = fcc(18, 18, 18);
        System s;
        s.name = "cluster (F,F,F)";
        s.pbc = {false, false, false};
        double a[3][3] = {{100, 0, 0}, {0, 100, 0}, {0, 0, 100}};
        std::memcpy(s.a, a, sizeof a);
        double ctr = 9 * 3.615;
        for (auto& v : base.p) {
            double dx = v[0] - ctr, dy = v[1] - ctr, dz = v[2] - ctr;
            if (dx * dx + dy * dy + dz * dz < 30.0 * 30.0)
                s.p.push_back({v[0] + 20, v[1] + 20, v[2] + 20});
        }
        s.name += " " + std::to_string(s.p.size());
        if (want(s.name))
            bench_row(s, 5.0, 1.0);
    }
    {
        // Slab: 12 x 12 x 8 fcc cells with 20 A of vacuum, periodic in-plane.
        System s = fcc(12, 12, 8);
        s.name = "slab (T,T,F) " + std::to_string(s.p.size());
        s.pbc = {true, true, false};
        s.a[2][2] += 20.0;
        if (want(s.name))
            bench_row(s, 6.0, 1.0);
    }
    {
        // Strongly skewed triclinic cell, liquid density.
        System s;
        s.name = "skewed liquid 20000";
        s.pbc = {true, true, true};
        double L = std::cbrt(20000 / 0.1);
        double a[3][3] = {{L, 0, 0}, {0.9 * L, L, 0}, {-0.6 * L, 0.7 * L, L}};
        std::memcpy(s.a, a, sizeof a);
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> u(0, 1);
        for (int k = 0; k < 20000; ++k) {
            double f[3] = {u(rng), u(rng), u(rng)};
            std::array<double, 3> v;
            for (int m = 0; m < 3; ++m)
                v[m] = (f[0] * a[0][m] + f[1] * a[1][m]) + f[2] * a[2][m];
            s.p.push_back(v);
        }
        if (want(s.name))
            bench_row(s, 6.0, 1.0);
    }
    {
        System s = fcc(16, 16, 16);
        std::mt19937_64 rng(11);
        std::shuffle(s.p.begin(), s.p.end(), rng);
        s.name = "fcc shuffled 16384";
        if (want(s.name))
            bench_row(s, 5.0, 1.0);
        // The order of the atoms must not matter: the lattices above, shuffled.
        for (int n : {20, 29}) {
            System l = fcc(n, n, n);
            std::shuffle(l.p.begin(), l.p.end(), rng);
            l.name = "fcc shuffled " + std::to_string(l.p.size());
            if (want(l.name))
                for (double cut : {3.0, 5.0})
                    bench_row(l, cut, 1.0);
        }
        System w = fcc(16, 16, 16);
        std::uniform_int_distribution<int> img(-3, 3);
        for (auto& v : w.p)
            for (int k = 0; k < 3; ++k)
                v[k] += img(rng) * w.a[k][k];
        w.name = "fcc unwrapped 16384";
        if (want(w.name))
            bench_row(w, 5.0, 1.0);
        // An unwrapped trajectory frame: a liquid whose atoms lie up to 20
        // cells away, as the Python benchmark's unwrapped rows.
        System u = liquid(30000, 5);
        std::uniform_int_distribution<int> jump(-20, 20);
        for (auto& v : u.p) {
            const int j[3] = {jump(rng), jump(rng), jump(rng)};
            for (int k = 0; k < 3; ++k)
                v[k] += j[k] * u.a[k][k];
        }
        u.name = "liquid unwrapped 30000";
        if (want(u.name))
            for (double cut : {3.0, 5.0})
                bench_row(u, cut, 1.0);
    }
}

/// The instruction sets the kernels were compiled for that this processor
/// runs, best first, or only the one named `only` (e.g. "SSE2").
std::vector<std::int64_t> kernel_targets(const std::string& only) {
    std::vector<std::int64_t> targets;
    for (std::int64_t t : hwy::SupportedAndGeneratedTargets())
        if (only.empty() || only == hwy::TargetName(t))
            targets.push_back(t);
    std::sort(targets.begin(), targets.end()); // lower bits are better targets
    return targets;
}

/// Every test at one kernel level; the random cases are most numerous, and
/// checked against the brute force as well, at the best level.
void run_tests(int rounds, bool best) {
    test_empty_and_malformed();
    test_singular_cell();
    test_cutoff_rules();
    test_images_and_order();
    test_bin_counts();
    test_permutation();
    test_far_bins();
    test_far_atoms();
    test_unwrapped_cutoffs();
    test_single_precision_cutoffs();
    test_extended_grid();
    test_random(best ? rounds / 2 : rounds / 8, best);
    test_random_filtered(best ? rounds / 4 : rounds / 16);
    // Results grown from a room of one record, by many small steps.
    const std::size_t first_room = velkor::pairscan::cell_list_first_room_limit;
    velkor::pairscan::cell_list_first_room_limit = 1;
    test_random(best ? rounds / 8 : rounds / 32, false);
    test_random_filtered(best ? rounds / 8 : rounds / 32);
    velkor::pairscan::cell_list_first_room_limit = first_room;
}

/// Digest (FNV-1a, 64 bits) of all five arrays of the search over a fixed
/// set of random systems, the same bits on every platform: coordinates and
/// cells come from raw generator bits, not from a library distribution.
std::uint64_t digest_of_systems(int systems) {
    std::uint64_t h = 0xcbf29ce484222325u;
    auto mix = [&](const void* p, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            h ^= static_cast<const unsigned char*>(p)[k];
            h *= 0x100000001b3u;
        }
    };
    std::mt19937_64 rng(20260101);
    auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
    for (int round = 0; round < systems; ++round) {
        Case c;
        double a[3][3];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                a[r][k] = r == k ? 4.0 + 12.0 * unit() : (unit() - 0.5) * 4.0;
        c.cell = cell_of(a);
        const std::size_t n = 1 + rng() % 120;
        std::vector<std::array<double, 3>> s(n);
        for (auto& v : s)
            for (double& x : v)
                x = unit() * 1.4 - 0.2; // some atoms outside the cell
        c.scaled = rng() % 2 == 0;
        if (!c.scaled)
            for (auto& v : s) {
                const std::array<double, 3> f = v;
                for (int k = 0; k < 3; ++k)
                    v[k] = (f[0] * a[0][k] + f[1] * a[1][k]) + f[2] * a[2][k];
            }
        c.pos = positions_of(s);
        for (bool& p : c.pbc)
            p = rng() % 4 != 0;
        c.cutoff = 1.0 + 7.0 * unit();
        c.self_interaction = rng() % 2 == 0;
        auto r = run_fast(c);
        if (!r.ok()) {
            mix(r.failure().data(), r.failure().size());
            continue;
        }
        const NeighborListResult& v = r.value();
        mix(&v.count, sizeof v.count);
        mix(v.i.data(), 8 * v.count);
        mix(v.j.data(), 8 * v.count);
        mix(v.d.data(), 8 * v.count);
        mix(v.D.data(), 24 * v.count);
        mix(v.S.data(), 24 * v.count);
    }
    return h;
}

} // namespace

// Usage: check test [rounds [target]] | check digest [systems] | check bench [filter [target]]
//        | check profile filter cutoff calls [target]
// A target is one of Highway's names ("AVX3", "AVX2", "SSE2", "NEON", "EMU128", ...); by
// default every target this processor runs.
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "test";
    const int level_arg = mode == "profile" ? 5 : 3;
    const std::vector<std::int64_t> targets = kernel_targets(argc > level_arg ? argv[level_arg] : "");
    if (targets.empty()) {
        std::printf("no such kernel target here\n");
        return 2;
    }
    if (mode == "bench") {
        if (argc <= 2)
            bench_bandwidth();
        // The first calls of a process pay for fresh pages until the allocator
        // keeps its freed blocks: run every row once untimed, so that the
        // first level measured is not charged for them.
        warming_up = true;
        run_benchmarks(argc > 2 ? argv[2] : "");
        warming_up = false;
        for (std::int64_t t : targets) {
            hwy::SetSupportedTargetsForTest(t);
            std::printf("== %s\n", hwy::TargetName(t));
            run_benchmarks(argc > 2 ? argv[2] : "");
        }
        return 0;
    }
    if (mode == "profile") {
        // profile <row filter> <cutoff> <calls> [level]: one row, called repeatedly.
        if (argc < 5) {
            std::printf("usage: profile FILTER CUTOFF CALLS [LEVEL]\n");
            return 2;
        }
        hwy::SetSupportedTargetsForTest(targets.front());
        profile_cutoff = std::atof(argv[3]);
        profile_calls = std::max(1, std::atoi(argv[4]));
        run_benchmarks(argv[2]);
        return 0;
    }
    if (mode == "digest") {
        const int systems = argc > 2 ? std::atoi(argv[2]) : 200;
        for (std::int64_t t : targets) {
            hwy::SetSupportedTargetsForTest(t);
            std::printf("%s %016llx\n", hwy::TargetName(t),
                        static_cast<unsigned long long>(digest_of_systems(systems)));
        }
        return 0;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3000;
    for (std::int64_t t : targets) {
        hwy::SetSupportedTargetsForTest(t);
        const int before = failures;
        run_tests(rounds, t == targets.front());
        std::printf("%s: %s\n", hwy::TargetName(t), failures == before ? "ok" : "FAILED");
    }
    hwy::SetSupportedTargetsForTest(0);
    std::printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
