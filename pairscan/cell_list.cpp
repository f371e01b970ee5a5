// Cell-list neighbour search.
//
// The search runs in these steps (numbered in build_neighbor_list, at the end
// of this file):
//   1. empty input, cap and shape checks;
//   2. singular cell (Cartesian input), then the cutoff short-circuit;
//   3. face distances, bin size, capped bin counts, search reach (and the
//      failure for a reach no signed offset range can hold);
//   4. Cartesian and fractional coordinates, bin coordinates and cell shifts;
//   5. a stable counting sort of the atoms by linear bin index: every bin is a
//      run of slots holding its atoms in index order, coordinates side by side;
//   6. count pass: the number of records of every atom;
//   7. fill pass: every record written straight into its final place.
//
// Record order. The result is ordered by centre atom i, then by neighbour-bin
// offset (oz, oy, ox), then by j. Every atom has exactly one home bin, so all
// records of one i come from the visit of that bin; inside it they are produced
// offset by offset and, for one offset, with j ascending (bin runs keep the
// atoms in index order). Collecting the records of each i in production order
// therefore gives the final order directly: the count pass sizes each atom's
// block of the result, the fill pass visits the atoms in index order and
// appends, no sort of the records is needed. This holds as well when one
// neighbour bin recurs under several offsets (reach at least the bin count on a
// periodic axis): the recurrences are distinct offsets, visited in order. On a
// non-periodic axis, offsets that leave the bin range are never visited: they
// would carry a non-zero wrap there, which no candidate can match.
//
// Two ways of scanning, with the same records:
//  - neighbour runs: for one (oz, oy), consecutive x offsets whose bins are
//    adjacent with one wrap are a single run of slots, scanned by vector
//    kernels (AVX-512, AVX2 or portable, chosen once per call);
//  - image table: when every atom shares the single bin with zero cell shifts
//    (small periodic cells, many images), every candidate's translation is its
//    offset. The products o*a_k are tabulated per axis, and each row (oy, oz)
//    of offsets is scanned eight offsets at a time for all atoms j (few
//    atoms) or one offset at a time for eight atoms j (more atoms); a bit
//    mask per offset and atom restores the (offset, j) order.
//
// Records are written one at a time, or (AVX-512) eight candidates at a time:
// the accepted lanes are packed to the front and stored with masks, D and S
// interleaved into (x, y, z) triples by two-source permutes.
//
// Bit-exactness. Every floating-point expression keeps the grouping of the
// definition of the search (no fused multiply-add: the build uses
// -ffp-contract=off, and vector lanes round like scalars). Values computed
// once and reused are pure functions of the same inputs (the image shift of a
// translation), and translations formed in double lanes are exact integers, so
// no shortcut changes a bit.
#include "pairscan/cell_list.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velkor::pairscan {

/// Test hook, not part of the interface: the highest kernel level the search
/// may use (0 portable, 1 AVX2, 2 AVX-512; -1 means no limit), so that the
/// native harness can check every kernel on one machine.
int cell_list_kernel_limit = -1;

/// Test hook, not part of the interface: results up to this many bytes are
/// filled bin by bin, larger ones atom by atom (see fill_pairs).
std::size_t cell_list_bin_order_bytes = std::size_t{48} << 20;

namespace {

// ---------------------------------------------------------------------------
// Saturating conversions and integer helpers
// ---------------------------------------------------------------------------

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

/// Truncates toward zero; NaN and negative values give 0, values at or above
/// 2^64 give 2^64 - 1.
inline std::uint64_t saturating_u64(double x) noexcept {
    if (!(x > 0.0))
        return 0;
    if (x >= kTwo64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

/// Truncates toward zero; NaN gives 0, values outside the signed range
/// saturate at its ends.
inline std::int64_t saturating_i64(double x) noexcept {
    if (x != x)
        return 0;
    if (x >= kTwo63)
        return std::numeric_limits<std::int64_t>::max();
    if (x < -kTwo63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

/// Two's-complement addition and subtraction: cell shifts of atoms far outside
/// the cell (outside the contract) may overflow, which must not be undefined.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

/// Floor division of t by n >= 1: t = q * n + r with 0 <= r < n. Also correct
/// for n >= 2^63 (bin counts outside the contract).
struct FloorDiv {
    std::int64_t q;
    std::uint64_t r;
};
inline FloorDiv floor_div(std::int64_t t, std::uint64_t n) noexcept {
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        auto sn = static_cast<std::int64_t>(n);
        std::int64_t q = t / sn;
        std::int64_t r = t % sn;
        if (r < 0) {
            q -= 1;
            r += sn;
        }
        return {q, static_cast<std::uint64_t>(r)};
    }
    // n > |t| for every t except -2^63 with n = 2^63.
    if (t >= 0)
        return {0, static_cast<std::uint64_t>(t)};
    return {-1, static_cast<std::uint64_t>(t) + n};
}

/// a * b, or nothing when the product does not fit: every size of a working
/// array goes through here.
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b)
        throw std::bad_alloc();
    return a * b;
}
inline std::size_t checked_add(std::size_t a, std::size_t b) {
    if (a > std::numeric_limits<std::size_t>::max() - b)
        throw std::bad_alloc();
    return a + b;
}

// ---------------------------------------------------------------------------
// Failure texts (built only on failure)
// ---------------------------------------------------------------------------

/// `x` in scientific notation with four significant digits and a bare decimal
/// exponent: 2.500e-16, -0.000e0.
[[gnu::cold]] std::string format_determinant(double x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 3);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = text.find('e');
    if (e == std::string_view::npos)
        return std::string(text); // inf or nan: never a singular determinant
    std::string out(text.substr(0, e + 1));
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        if (exponent[0] == '-')
            out += '-';
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent[0] == '0')
        exponent.remove_prefix(1);
    out += exponent;
    return out;
}

/// `x` as Python's repr(float) writes it: the shortest digits that read back
/// exactly, positional for decimal exponents -4 to 15, otherwise scientific
/// with a signed exponent of at least two digits.
[[gnu::cold]] std::string format_python_float(double x) {
    if (x != x)
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (text[0] == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    std::string digits;
    for (char ch : text.substr(0, e))
        if (ch != '.')
            digits += ch;
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            auto whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
        out += '0';
    out += std::to_string(magnitude);
    return out;
}

[[gnu::cold]] [[gnu::noinline]] Failure singular_cell_failure(double det) {
    return Failure{"Cell matrix is singular (det = " + format_determinant(det) + "). Cannot compute scaled positions."};
}

[[gnu::cold]] [[gnu::noinline]] Failure reach_failure(int axis, double face_distance, double bin_size) {
    return Failure{"cutoff too large for the cell along periodic axis " + std::to_string(axis) + " (face distance " +
                   format_python_float(face_distance) + ", bin size " + format_python_float(bin_size) + ")"};
}

[[gnu::cold]] [[gnu::noinline]] Failure max_nbins_failure() { return Failure{"max_nbins must be at least 1"}; }

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

/// A result with room for exactly `count` records.
NeighborListResult allocate_result(std::size_t count) {
    std::size_t rows3 = checked_mul(count, 3);
    NeighborListResult r;
    r.count = count;
    r.i = Buffer<std::int64_t>::uninitialized(count);
    r.j = Buffer<std::int64_t>::uninitialized(count);
    r.d = Buffer<double>::uninitialized(count);
    r.D = Buffer<double>::uninitialized(rows3);
    r.S = Buffer<std::int64_t>::uninitialized(rows3);
    return r;
}

// ---------------------------------------------------------------------------
// Cell geometry
// ---------------------------------------------------------------------------

struct Vec3 {
    double v[3];
    double operator[](int k) const noexcept { return v[k]; }
};

inline Vec3 cross(const Vec3& u, const Vec3& w) noexcept {
    return {{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]}};
}

inline double norm(const Vec3& w) noexcept { return std::sqrt((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]); }

/// The lattice translation (Sx, Sy, Sz) as a Cartesian vector, grouped as
/// (Sx*a0 + Sy*a1) + Sz*a2.
struct Shift {
    double v[3];
};
inline Shift image_shift(std::int64_t sx, std::int64_t sy, std::int64_t sz, const double (&a)[3][3]) noexcept {
    auto fx = static_cast<double>(sx), fy = static_cast<double>(sy), fz = static_cast<double>(sz);
    return {{(fx * a[0][0] + fy * a[1][0]) + fz * a[2][0], (fx * a[0][1] + fy * a[1][1]) + fz * a[2][1],
             (fx * a[0][2] + fy * a[1][2]) + fz * a[2][2]}};
}

/// The binning of one search: bin counts, reach and periodicity per axis.
struct Grid {
    std::uint64_t nbins[3];
    std::uint64_t reach[3];
    bool periodic[3];
    double face[3];
    double bin_size;
    std::uint64_t total_bins;
    /// Image shifts of every wrap q in the box [q_low, q_low + q_span) when it
    /// is small (null otherwise): shift_table[(qz' * span_y + qy') * span_x + qx'].
    const Shift* shift_table = nullptr;
    std::int64_t q_low[3] = {0, 0, 0};
    std::uint64_t q_span[3] = {1, 1, 1};
};

/// a * b saturating at 2^64 - 1.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return b != 0 && a > kMax / b ? kMax : a * b;
}

// ---------------------------------------------------------------------------
// Working storage
// ---------------------------------------------------------------------------

/// One block carved into the working arrays of a call: `Local` bytes on the
/// stack for small systems, a single heap block otherwise.
template <std::size_t Local>
class Arena {
public:
    Arena() = default;
    explicit Arena(std::size_t bytes) { reserve(bytes); }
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

using WorkArena = Arena<8192>;

/// Largest number of wraps whose image shifts are tabulated.
constexpr std::size_t kMaxShiftTable = 343;

/// Fills `table` with the image shift of every wrap q the pair search can meet
/// and records its box in `grid`; returns null (shifts then computed per run)
/// when the box is larger than kMaxShiftTable.
const Shift* make_shift_table(Grid& grid, const double (&a)[3][3], Shift* table) {
    std::size_t size = 1;
    for (int k = 0; k < 3; ++k) {
        const std::uint64_t n = grid.nbins[k], ns = grid.reach[k];
        std::int64_t low = 0, high = 0;
        if (grid.periodic[k]) {
            if (ns > kMaxShiftTable || n > (std::uint64_t{1} << 62))
                return nullptr;
            low = floor_div(-static_cast<std::int64_t>(ns), n).q;
            high = floor_div(static_cast<std::int64_t>(n - 1 + ns), n).q;
        }
        grid.q_low[k] = low;
        grid.q_span[k] = static_cast<std::uint64_t>(high - low + 1);
        size *= grid.q_span[k];
        if (size > kMaxShiftTable)
            return nullptr;
    }
    std::size_t t = 0;
    for (std::uint64_t z = 0; z < grid.q_span[2]; ++z)
        for (std::uint64_t y = 0; y < grid.q_span[1]; ++y)
            for (std::uint64_t x = 0; x < grid.q_span[0]; ++x)
                table[t++] = image_shift(grid.q_low[0] + static_cast<std::int64_t>(x),
                                         grid.q_low[1] + static_cast<std::int64_t>(y),
                                         grid.q_low[2] + static_cast<std::int64_t>(z), a);
    return table;
}

/// The atoms sorted by bin: each bin is one run [start[b], start[b + 1]) of
/// slots holding the atoms of that bin in ascending index order, with their
/// Cartesian coordinates and cell shifts side by side.
struct Bins {
    const std::uint64_t* start; ///< total_bins + 1 run boundaries
    const double* x;            ///< Cartesian coordinates by slot
    const double* y;
    const double* z;
    const std::int64_t* atom; ///< atom index by slot
    const std::int64_t* cx;   ///< cell shifts by slot (null when all are zero)
    const std::int64_t* cy;
    const std::int64_t* cz;
    const double* cxd; ///< the same cell shifts as doubles, padded (null unless all
    const double* cyd; ///< are small enough for exact double arithmetic)
    const double* czd;
    const std::uint64_t* home; ///< bin coordinates (x, y, z) of each atom, by atom index
};

// ---------------------------------------------------------------------------
// Pair search kernels
// ---------------------------------------------------------------------------

class RecordFilter;

/// Where the fill pass writes, and the filter (if any) that the records of
/// each centre atom go through once written.
struct Output {
    std::int64_t* i;
    std::int64_t* j;
    double* d;
    double* D;
    std::int64_t* S;
    RecordFilter* filter = nullptr;
};

/// Keeps the records that pass a test, in order. The fill pass packs the
/// survivors of each centre atom as soon as they are written (`compact`, see
/// fill_pairs) or writes the atom's records from `next` on and calls `apply`,
/// which packs them there and advances `next` past them (scan_images).
class RecordFilter {
public:
    std::size_t next = 0; ///< where the records of the next centre atom go

    void apply(const Output& out, std::size_t end) { next = keep(out, next, end); }
    /// Compacts the records [begin, end) to their survivors from `begin` on;
    /// returns the survivors' end.
    std::size_t compact(const Output& out, std::size_t begin, std::size_t end) { return keep(out, begin, end); }

protected:
    ~RecordFilter() = default;
    /// Compacts the records [begin, end) to the survivors; returns their end.
    virtual std::size_t keep(const Output& out, std::size_t begin, std::size_t end) = 0;

    /// Moves record `from` to position `to` (to <= from).
    static void move_record(const Output& out, std::size_t from, std::size_t to) noexcept {
        out.i[to] = out.i[from];
        out.j[to] = out.j[from];
        out.d[to] = out.d[from];
        for (std::size_t k = 0; k < 3; ++k) {
            out.D[3 * to + k] = out.D[3 * from + k];
            out.S[3 * to + k] = out.S[3 * from + k];
        }
    }
};

/// One centre against a run of slots [b, e) that share one image shift.
struct Run {
    std::size_t b, e;
    double xi, yi, zi;
    Shift sh;
    double cc;
};

/// One accepted record.
/// The kernels take `out` by value: a local copy of the five pointers, which
/// the stores through them cannot change, so they stay in registers.
inline void write_record(const Output& out, std::size_t m, std::int64_t i, std::int64_t j, double d2, double dx,
                         double dy, double dz, const std::int64_t (&S)[3]) noexcept {
    std::int64_t* const oi = out.i;
    std::int64_t* const oj = out.j;
    double* const od = out.d;
    double* const oD = out.D + 3 * m;
    std::int64_t* const oS = out.S + 3 * m;
    oi[m] = i;
    oj[m] = j;
    od[m] = std::sqrt(d2);
    oD[0] = dx;
    oD[1] = dy;
    oD[2] = dz;
    oS[0] = S[0];
    oS[1] = S[1];
    oS[2] = S[2];
}

// The run kernels, once per instruction set. Each candidate is computed as
//   D = (p_j - p_i) + shift,  d2 = (D0*D0 + D1*D1) + D2*D2,  accepted iff d2 < cc,
// lane by lane in exactly this grouping (vector lanes round like scalars; the
// build forbids contraction into fused multiply-adds). Full vectors may read
// past e into the next run or the zero padding after the last slot; those
// lanes are masked off.

/// Portable kernels (SSE2 on x86-64).
struct ScalarKernels {
    static constexpr bool kVectorEmit = false;
    /// Candidates with their own cell shifts, held exactly as doubles: the
    /// translation S = e - c_j and its image shift are formed per candidate.
    static std::size_t count_shifted(const Bins& bins, const Run& r, const double (&ed)[3],
                                     const double (&a)[3][3]) noexcept {
        std::size_t n = 0;
        for (std::size_t k = r.b; k < r.e; ++k) {
            const double sx = ed[0] - bins.cxd[k], sy = ed[1] - bins.cyd[k], sz = ed[2] - bins.czd[k];
            double dx = (bins.x[k] - r.xi) + ((sx * a[0][0] + sy * a[1][0]) + sz * a[2][0]);
            double dy = (bins.y[k] - r.yi) + ((sx * a[0][1] + sy * a[1][1]) + sz * a[2][1]);
            double dz = (bins.z[k] - r.zi) + ((sx * a[0][2] + sy * a[1][2]) + sz * a[2][2]);
            n += static_cast<std::size_t>(((dx * dx + dy * dy) + dz * dz) < r.cc);
        }
        return n;
    }
    static std::size_t fill_shifted(const Bins& bins, const Run& r, std::int64_t i, const std::int64_t (&ei)[3],
                                    const double (&ed)[3], const double (&a)[3][3], Output out,
                                    std::size_t m) noexcept {
        for (std::size_t k = r.b; k < r.e; ++k) {
            const double sx = ed[0] - bins.cxd[k], sy = ed[1] - bins.cyd[k], sz = ed[2] - bins.czd[k];
            double dx = (bins.x[k] - r.xi) + ((sx * a[0][0] + sy * a[1][0]) + sz * a[2][0]);
            double dy = (bins.y[k] - r.yi) + ((sx * a[0][1] + sy * a[1][1]) + sz * a[2][1]);
            double dz = (bins.z[k] - r.zi) + ((sx * a[0][2] + sy * a[1][2]) + sz * a[2][2]);
            double d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 < r.cc) {
                const std::int64_t S[3] = {wrap_sub(ei[0], bins.cx[k]), wrap_sub(ei[1], bins.cy[k]),
                                           wrap_sub(ei[2], bins.cz[k])};
                write_record(out, m++, i, bins.atom[k], d2, dx, dy, dz, S);
            }
        }
        return m;
    }
    static std::size_t count(const Bins& bins, const Run& r) noexcept {
        std::size_t n = 0;
        for (std::size_t k = r.b; k < r.e; ++k) {
            double dx = (bins.x[k] - r.xi) + r.sh.v[0];
            double dy = (bins.y[k] - r.yi) + r.sh.v[1];
            double dz = (bins.z[k] - r.zi) + r.sh.v[2];
            double d2 = (dx * dx + dy * dy) + dz * dz;
            n += static_cast<std::size_t>(d2 < r.cc);
        }
        return n;
    }
    static std::size_t fill(const Bins& bins, const Run& r, std::int64_t i, const std::int64_t (&S)[3], Output out,
                            std::size_t m) noexcept {
        for (std::size_t k = r.b; k < r.e; ++k) {
            double dx = (bins.x[k] - r.xi) + r.sh.v[0];
            double dy = (bins.y[k] - r.yi) + r.sh.v[1];
            double dz = (bins.z[k] - r.zi) + r.sh.v[2];
            double d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 < r.cc)
                write_record(out, m++, i, bins.atom[k], d2, dx, dy, dz, S);
        }
        return m;
    }
    /// Eight consecutive offsets ox of one row (oy, oz) of the image table
    /// against the atoms j < n (n < 8): byte j of the result holds the
    /// accepted offsets of atom j, bit l for offset ox0 + l. The shift of
    /// lane l is (px[k][l] + hy[k]) + hz[k] component by component, px
    /// padded with NaN (never accepted) past the last offset; d[k][j] is
    /// p_j[k] - p_i[k].
    static std::uint64_t offsets_block(const double* const (&px)[3], const double (&hy)[3], const double (&hz)[3],
                                       const double (&d)[3][8], std::size_t n, double cc) noexcept {
        std::uint64_t block = 0;
        for (unsigned l = 0; l < 8; ++l) {
            const double sx = (px[0][l] + hy[0]) + hz[0], sy = (px[1][l] + hy[1]) + hz[1],
                         sz = (px[2][l] + hy[2]) + hz[2];
            for (std::size_t j = 0; j < n; ++j) {
                const double dx = d[0][j] + sx, dy = d[1][j] + sy, dz = d[2][j] + sz;
                block |= std::uint64_t{((dx * dx + dy * dy) + dz * dz) < cc} << (8 * j + l);
            }
        }
        return block;
    }
    /// Bit mask of the atoms j in [0, n) (n <= 64, one bin holding every atom)
    /// accepted from the centre (xi, yi, zi) at one image shift h.
    static std::uint64_t atoms_mask(const Bins& bins, std::size_t n, double xi, double yi, double zi,
                                    const double (&h)[3], double cc) noexcept {
        std::uint64_t mask = 0;
        for (std::size_t j = 0; j < n; ++j) {
            double dx = (bins.x[j] - xi) + h[0], dy = (bins.y[j] - yi) + h[1], dz = (bins.z[j] - zi) + h[2];
            mask |= static_cast<std::uint64_t>(((dx * dx + dy * dy) + dz * dz) < cc) << j;
        }
        return mask;
    }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELKOR_X86_KERNELS 1

/// AVX2: four candidates per step.
struct Avx2Kernels {
    static constexpr bool kVectorEmit = false;
    [[gnu::target("avx2,popcnt")]] static std::size_t count(const Bins& bins, const Run& r) noexcept {
        const __m256d xi = _mm256_set1_pd(r.xi), yi = _mm256_set1_pd(r.yi), zi = _mm256_set1_pd(r.zi);
        const __m256d sx = _mm256_set1_pd(r.sh.v[0]), sy = _mm256_set1_pd(r.sh.v[1]), sz = _mm256_set1_pd(r.sh.v[2]);
        const __m256d cc = _mm256_set1_pd(r.cc);
        std::size_t n = 0;
        for (std::size_t k = r.b; k < r.e; k += 4) {
            __m256d dx = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.x + k), xi), sx);
            __m256d dy = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.y + k), yi), sy);
            __m256d dz = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.z + k), zi), sz);
            __m256d d2 =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            unsigned mask = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d2, cc, _CMP_LT_OQ)));
            if (r.e - k < 4)
                mask &= (1u << (r.e - k)) - 1;
            n += static_cast<std::size_t>(std::popcount(mask));
        }
        return n;
    }
    [[gnu::target("avx2,popcnt")]] static std::size_t fill(const Bins& bins, const Run& r, std::int64_t i,
                                                           const std::int64_t (&S)[3], Output out,
                                                           std::size_t m) noexcept {
        const __m256d xi = _mm256_set1_pd(r.xi), yi = _mm256_set1_pd(r.yi), zi = _mm256_set1_pd(r.zi);
        const __m256d sx = _mm256_set1_pd(r.sh.v[0]), sy = _mm256_set1_pd(r.sh.v[1]), sz = _mm256_set1_pd(r.sh.v[2]);
        const __m256d cc = _mm256_set1_pd(r.cc);
        alignas(32) double bx[4], by[4], bz[4], b2[4];
        for (std::size_t k = r.b; k < r.e; k += 4) {
            __m256d dx = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.x + k), xi), sx);
            __m256d dy = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.y + k), yi), sy);
            __m256d dz = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.z + k), zi), sz);
            __m256d d2 =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            unsigned mask = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d2, cc, _CMP_LT_OQ)));
            if (r.e - k < 4)
                mask &= (1u << (r.e - k)) - 1;
            if (mask == 0)
                continue;
            _mm256_store_pd(bx, dx);
            _mm256_store_pd(by, dy);
            _mm256_store_pd(bz, dz);
            _mm256_store_pd(b2, d2);
            do {
                unsigned l = static_cast<unsigned>(std::countr_zero(mask));
                mask &= mask - 1;
                write_record(out, m++, i, bins.atom[k + l], b2[l], bx[l], by[l], bz[l], S);
            } while (mask);
        }
        return m;
    }
    [[gnu::target("avx2,popcnt")]] static std::uint64_t offsets_block(const double* const (&px)[3],
                                                                      const double (&hy)[3], const double (&hz)[3],
                                                                      const double (&d)[3][8], std::size_t n,
                                                                      double cc) noexcept {
        const __m256d c = _mm256_set1_pd(cc);
        std::uint64_t block = 0;
        for (unsigned h = 0; h < 8; h += 4) {
            const __m256d sx =
                _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(px[0] + h), _mm256_set1_pd(hy[0])), _mm256_set1_pd(hz[0]));
            const __m256d sy =
                _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(px[1] + h), _mm256_set1_pd(hy[1])), _mm256_set1_pd(hz[1]));
            const __m256d sz =
                _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(px[2] + h), _mm256_set1_pd(hy[2])), _mm256_set1_pd(hz[2]));
            for (std::size_t j = 0; j < n; ++j) {
                const __m256d dx = _mm256_add_pd(_mm256_set1_pd(d[0][j]), sx);
                const __m256d dy = _mm256_add_pd(_mm256_set1_pd(d[1][j]), sy);
                const __m256d dz = _mm256_add_pd(_mm256_set1_pd(d[2][j]), sz);
                const __m256d d2 =
                    _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
                const auto m = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d2, c, _CMP_LT_OQ)));
                block |= std::uint64_t{m} << (8 * j + h);
            }
        }
        return block;
    }
    /// Candidates with their own cell shifts (held exactly as doubles): the
    /// translation S = e - c_j and its image shift are formed per lane.
    [[gnu::target("avx2,popcnt")]] static std::size_t
    count_shifted(const Bins& bins, const Run& r, const double (&ed)[3], const double (&a)[3][3]) noexcept {
        const __m256d xi = _mm256_set1_pd(r.xi), yi = _mm256_set1_pd(r.yi), zi = _mm256_set1_pd(r.zi),
                      cc = _mm256_set1_pd(r.cc);
        const __m256d ex = _mm256_set1_pd(ed[0]), ey = _mm256_set1_pd(ed[1]), ez = _mm256_set1_pd(ed[2]);
        const __m256d a00 = _mm256_set1_pd(a[0][0]), a01 = _mm256_set1_pd(a[0][1]), a02 = _mm256_set1_pd(a[0][2]);
        const __m256d a10 = _mm256_set1_pd(a[1][0]), a11 = _mm256_set1_pd(a[1][1]), a12 = _mm256_set1_pd(a[1][2]);
        const __m256d a20 = _mm256_set1_pd(a[2][0]), a21 = _mm256_set1_pd(a[2][1]), a22 = _mm256_set1_pd(a[2][2]);
        std::size_t n = 0;
        for (std::size_t k = r.b; k < r.e; k += 4) {
            const __m256d sx = _mm256_sub_pd(ex, _mm256_loadu_pd(bins.cxd + k));
            const __m256d sy = _mm256_sub_pd(ey, _mm256_loadu_pd(bins.cyd + k));
            const __m256d sz = _mm256_sub_pd(ez, _mm256_loadu_pd(bins.czd + k));
            const __m256d hx =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(sx, a00), _mm256_mul_pd(sy, a10)), _mm256_mul_pd(sz, a20));
            const __m256d hy =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(sx, a01), _mm256_mul_pd(sy, a11)), _mm256_mul_pd(sz, a21));
            const __m256d hz =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(sx, a02), _mm256_mul_pd(sy, a12)), _mm256_mul_pd(sz, a22));
            const __m256d dx = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.x + k), xi), hx);
            const __m256d dy = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.y + k), yi), hy);
            const __m256d dz = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.z + k), zi), hz);
            const __m256d d2 =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            unsigned mask = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d2, cc, _CMP_LT_OQ)));
            if (r.e - k < 4)
                mask &= (1u << (r.e - k)) - 1;
            n += static_cast<std::size_t>(std::popcount(mask));
        }
        return n;
    }
    [[gnu::target("avx2,popcnt")]] static std::size_t fill_shifted(const Bins& bins, const Run& r, std::int64_t i,
                                                                   const std::int64_t (&ei)[3], const double (&ed)[3],
                                                                   const double (&a)[3][3], Output out,
                                                                   std::size_t m) noexcept {
        const __m256d xi = _mm256_set1_pd(r.xi), yi = _mm256_set1_pd(r.yi), zi = _mm256_set1_pd(r.zi),
                      cc = _mm256_set1_pd(r.cc);
        const __m256d ex = _mm256_set1_pd(ed[0]), ey = _mm256_set1_pd(ed[1]), ez = _mm256_set1_pd(ed[2]);
        const __m256d a00 = _mm256_set1_pd(a[0][0]), a01 = _mm256_set1_pd(a[0][1]), a02 = _mm256_set1_pd(a[0][2]);
        const __m256d a10 = _mm256_set1_pd(a[1][0]), a11 = _mm256_set1_pd(a[1][1]), a12 = _mm256_set1_pd(a[1][2]);
        const __m256d a20 = _mm256_set1_pd(a[2][0]), a21 = _mm256_set1_pd(a[2][1]), a22 = _mm256_set1_pd(a[2][2]);
        alignas(64) double bx[4], by[4], bz[4], b2[4];
        for (std::size_t k = r.b; k < r.e; k += 4) {
            const __m256d sx = _mm256_sub_pd(ex, _mm256_loadu_pd(bins.cxd + k));
            const __m256d sy = _mm256_sub_pd(ey, _mm256_loadu_pd(bins.cyd + k));
            const __m256d sz = _mm256_sub_pd(ez, _mm256_loadu_pd(bins.czd + k));
            const __m256d hx =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(sx, a00), _mm256_mul_pd(sy, a10)), _mm256_mul_pd(sz, a20));
            const __m256d hy =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(sx, a01), _mm256_mul_pd(sy, a11)), _mm256_mul_pd(sz, a21));
            const __m256d hz =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(sx, a02), _mm256_mul_pd(sy, a12)), _mm256_mul_pd(sz, a22));
            const __m256d dx = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.x + k), xi), hx);
            const __m256d dy = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.y + k), yi), hy);
            const __m256d dz = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.z + k), zi), hz);
            const __m256d d2 =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            unsigned mask = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d2, cc, _CMP_LT_OQ)));
            if (r.e - k < 4)
                mask &= (1u << (r.e - k)) - 1;
            if (mask == 0)
                continue;
            _mm256_store_pd(bx, dx);
            _mm256_store_pd(by, dy);
            _mm256_store_pd(bz, dz);
            _mm256_store_pd(b2, d2);
            do {
                const unsigned l = static_cast<unsigned>(std::countr_zero(mask));
                mask &= mask - 1;
                const std::int64_t S[3] = {wrap_sub(ei[0], bins.cx[k + l]), wrap_sub(ei[1], bins.cy[k + l]),
                                           wrap_sub(ei[2], bins.cz[k + l])};
                write_record(out, m++, i, bins.atom[k + l], b2[l], bx[l], by[l], bz[l], S);
            } while (mask);
        }
        return m;
    }
    [[gnu::target("avx2,popcnt")]] static std::uint64_t atoms_mask(const Bins& bins, std::size_t n, double xi,
                                                                   double yi, double zi, const double (&h)[3],
                                                                   double cc) noexcept {
        const __m256d x0 = _mm256_set1_pd(xi), y0 = _mm256_set1_pd(yi), z0 = _mm256_set1_pd(zi);
        const __m256d hx = _mm256_set1_pd(h[0]), hy = _mm256_set1_pd(h[1]), hz = _mm256_set1_pd(h[2]);
        const __m256d c = _mm256_set1_pd(cc);
        std::uint64_t mask = 0;
        for (std::size_t j = 0; j < n; j += 4) {
            __m256d dx = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.x + j), x0), hx);
            __m256d dy = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.y + j), y0), hy);
            __m256d dz = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(bins.z + j), z0), hz);
            __m256d d2 =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            std::uint64_t m = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d2, c, _CMP_LT_OQ)));
            if (n - j < 4)
                m &= (std::uint64_t{1} << (n - j)) - 1;
            mask |= m << j;
        }
        return mask;
    }
};

/// AVX-512 record writer: the accepted lanes of eight candidates, packed to
/// the front (vpcompress) and written with masked stores, so that nothing is
/// written past the records (the result arrays have their exact size).
struct Avx512Emit {
    /// The first c lanes (c <= 8) of x, y, z interleaved as (x, y, z) triples:
    /// 3c values from `dst` on.
    [[gnu::target("avx512f"), gnu::always_inline]] static inline void store3(double* dst, unsigned c, __m512d x,
                                                                             __m512d y, __m512d z) noexcept {
        const unsigned lanes = 3 * c;
        _mm512_mask_storeu_pd(dst, static_cast<__mmask8>(lanes >= 8 ? 0xffu : (1u << lanes) - 1),
                              _mm512_permutex2var_pd(_mm512_permutex2var_pd(x, a0(), y), b0(), z));
        if (lanes <= 8)
            return;
        _mm512_mask_storeu_pd(dst + 8, static_cast<__mmask8>(lanes >= 16 ? 0xffu : (1u << (lanes - 8)) - 1),
                              _mm512_permutex2var_pd(_mm512_permutex2var_pd(x, a1(), y), b1(), z));
        if (lanes <= 16)
            return;
        _mm512_mask_storeu_pd(dst + 16, static_cast<__mmask8>((1u << (lanes - 16)) - 1),
                              _mm512_permutex2var_pd(_mm512_permutex2var_pd(x, a2(), y), b2(), z));
    }
    /// The same for 64-bit integers: the interleave only moves bits, so it
    /// goes through the double form.
    [[gnu::target("avx512f"), gnu::always_inline]] static inline void store3(std::int64_t* dst, unsigned c, __m512i x,
                                                                             __m512i y, __m512i z) noexcept {
        store3(reinterpret_cast<double*>(dst), c, _mm512_castsi512_pd(x), _mm512_castsi512_pd(y),
               _mm512_castsi512_pd(z));
    }
    // Lane selections of the interleave: a* merges x and y, b* adds z.
    [[gnu::target("avx512f"), gnu::always_inline]] static inline __m512i a0() noexcept {
        return _mm512_setr_epi64(0, 8, 0, 1, 9, 0, 2, 10);
    }
    [[gnu::target("avx512f"), gnu::always_inline]] static inline __m512i b0() noexcept {
        return _mm512_setr_epi64(0, 1, 8, 3, 4, 9, 6, 7);
    }
    [[gnu::target("avx512f"), gnu::always_inline]] static inline __m512i a1() noexcept {
        return _mm512_setr_epi64(0, 3, 11, 0, 4, 12, 0, 5);
    }
    [[gnu::target("avx512f"), gnu::always_inline]] static inline __m512i b1() noexcept {
        return _mm512_setr_epi64(10, 1, 2, 11, 4, 5, 12, 7);
    }
    [[gnu::target("avx512f"), gnu::always_inline]] static inline __m512i a2() noexcept {
        return _mm512_setr_epi64(13, 0, 6, 14, 0, 7, 15, 0);
    }
    [[gnu::target("avx512f"), gnu::always_inline]] static inline __m512i b2() noexcept {
        return _mm512_setr_epi64(0, 13, 2, 3, 14, 5, 6, 15);
    }

    /// Writes the candidates of `mask` in lane order as records m, m + 1, ...
    /// with centre i, neighbours jv, squared distances d2, vectors (dx, dy, dz)
    /// and shifts (sx, sy, sz); returns the next record index.
    [[gnu::target("avx512f,popcnt"), gnu::always_inline]] static inline std::size_t
    write(const Output& out, std::size_t m, __mmask8 mask, std::int64_t i, __m512i jv, __m512d d2, __m512d dx,
          __m512d dy, __m512d dz, __m512i sx, __m512i sy, __m512i sz) noexcept {
        const auto c = static_cast<unsigned>(std::popcount(static_cast<unsigned>(mask)));
        const auto head = static_cast<__mmask8>((1u << c) - 1);
        std::int64_t* const oi = out.i + m;
        std::int64_t* const oj = out.j + m;
        double* const od = out.d + m;
        double* const oD = out.D + 3 * m;
        std::int64_t* const oS = out.S + 3 * m;
        _mm512_mask_storeu_epi64(oi, head, _mm512_set1_epi64(i));
        _mm512_mask_storeu_epi64(oj, head, _mm512_maskz_compress_epi64(mask, jv));
        _mm512_mask_storeu_pd(od, head, _mm512_maskz_sqrt_pd(head, _mm512_maskz_compress_pd(mask, d2)));
        store3(oD, c, _mm512_maskz_compress_pd(mask, dx), _mm512_maskz_compress_pd(mask, dy),
               _mm512_maskz_compress_pd(mask, dz));
        store3(oS, c, _mm512_maskz_compress_epi64(mask, sx), _mm512_maskz_compress_epi64(mask, sy),
               _mm512_maskz_compress_epi64(mask, sz));
        return m + c;
    }
};

/// AVX-512: eight candidates per step.
struct Avx512Kernels {
    static constexpr bool kVectorEmit = true;
    [[gnu::target("avx512f,popcnt")]] static std::size_t count(const Bins& bins, const Run& r) noexcept {
        const __m512d xi = _mm512_set1_pd(r.xi), yi = _mm512_set1_pd(r.yi), zi = _mm512_set1_pd(r.zi);
        const __m512d sx = _mm512_set1_pd(r.sh.v[0]), sy = _mm512_set1_pd(r.sh.v[1]), sz = _mm512_set1_pd(r.sh.v[2]);
        const __m512d cc = _mm512_set1_pd(r.cc);
        std::size_t n = 0;
        for (std::size_t k = r.b; k < r.e; k += 8) {
            __m512d dx = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.x + k), xi), sx);
            __m512d dy = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.y + k), yi), sy);
            __m512d dz = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.z + k), zi), sz);
            __m512d d2 =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
            unsigned mask = _mm512_cmp_pd_mask(d2, cc, _CMP_LT_OQ);
            if (r.e - k < 8)
                mask &= (1u << (r.e - k)) - 1;
            n += static_cast<std::size_t>(std::popcount(mask));
        }
        return n;
    }
    [[gnu::target("avx512f,popcnt")]] static std::size_t fill(const Bins& bins, const Run& r, std::int64_t i,
                                                              const std::int64_t (&S)[3], Output out,
                                                              std::size_t m) noexcept {
        const __m512d xi = _mm512_set1_pd(r.xi), yi = _mm512_set1_pd(r.yi), zi = _mm512_set1_pd(r.zi);
        const __m512d sx = _mm512_set1_pd(r.sh.v[0]), sy = _mm512_set1_pd(r.sh.v[1]), sz = _mm512_set1_pd(r.sh.v[2]);
        const __m512d cc = _mm512_set1_pd(r.cc);
        const __m512i qx = _mm512_set1_epi64(S[0]), qy = _mm512_set1_epi64(S[1]), qz = _mm512_set1_epi64(S[2]);
        for (std::size_t k = r.b; k < r.e; k += 8) {
            __m512d dx = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.x + k), xi), sx);
            __m512d dy = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.y + k), yi), sy);
            __m512d dz = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.z + k), zi), sz);
            __m512d d2 =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
            unsigned mask = _mm512_cmp_pd_mask(d2, cc, _CMP_LT_OQ);
            if (r.e - k < 8)
                mask &= (1u << (r.e - k)) - 1;
            if (mask == 0)
                continue;
            const auto lanes = static_cast<__mmask8>(mask);
            m = Avx512Emit::write(out, m, lanes, i, _mm512_maskz_loadu_epi64(lanes, bins.atom + k), d2, dx, dy, dz, qx,
                                  qy, qz);
        }
        return m;
    }
    /// Writes the records of one atom (n == 1, so j = i) for the offsets
    /// ox0 + l of `mask` in row (oy, oz), as the image-table scan found them.
    [[gnu::target("avx512f,popcnt")]] static std::size_t emit_offsets(Output out, std::size_t m, unsigned mask,
                                                                      std::int64_t i, const double* const (&px)[3],
                                                                      const double (&hy)[3], const double (&hz)[3],
                                                                      const double (&d)[3][8], std::int64_t ox0,
                                                                      std::int64_t oy, std::int64_t oz) noexcept {
        const __m512d dx = _mm512_add_pd(
            _mm512_set1_pd(d[0][0]),
            _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(px[0]), _mm512_set1_pd(hy[0])), _mm512_set1_pd(hz[0])));
        const __m512d dy = _mm512_add_pd(
            _mm512_set1_pd(d[1][0]),
            _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(px[1]), _mm512_set1_pd(hy[1])), _mm512_set1_pd(hz[1])));
        const __m512d dz = _mm512_add_pd(
            _mm512_set1_pd(d[2][0]),
            _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(px[2]), _mm512_set1_pd(hy[2])), _mm512_set1_pd(hz[2])));
        const __m512d d2 =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
        const __m512i sx = _mm512_add_epi64(_mm512_set1_epi64(ox0), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
        return Avx512Emit::write(out, m, static_cast<__mmask8>(mask), i, _mm512_set1_epi64(i), d2, dx, dy, dz, sx,
                                 _mm512_set1_epi64(oy), _mm512_set1_epi64(oz));
    }
    /// Writes the records of the atoms j in `atoms` (bit j) from the centre
    /// (xi, yi, zi) at image shift h and translation S.
    [[gnu::target("avx512f,popcnt")]] static std::size_t
    emit_atoms(const Bins& bins, std::size_t n, double xi, double yi, double zi, const double (&h)[3],
               std::uint64_t atoms, std::int64_t i, const std::int64_t (&S)[3], Output out, std::size_t m) noexcept {
        const __m512d x0 = _mm512_set1_pd(xi), y0 = _mm512_set1_pd(yi), z0 = _mm512_set1_pd(zi);
        const __m512d hx = _mm512_set1_pd(h[0]), hy = _mm512_set1_pd(h[1]), hz = _mm512_set1_pd(h[2]);
        const __m512i qx = _mm512_set1_epi64(S[0]), qy = _mm512_set1_epi64(S[1]), qz = _mm512_set1_epi64(S[2]);
        for (std::size_t j = 0; j < n && (atoms >> j) != 0; j += 8) {
            const auto mask = static_cast<__mmask8>(atoms >> j);
            if (mask == 0)
                continue;
            const __m512d dx = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.x + j), x0), hx);
            const __m512d dy = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.y + j), y0), hy);
            const __m512d dz = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.z + j), z0), hz);
            const __m512d d2 =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
            const __m512i jv = _mm512_add_epi64(_mm512_set1_epi64(static_cast<std::int64_t>(j)),
                                                _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
            m = Avx512Emit::write(out, m, mask, i, jv, d2, dx, dy, dz, qx, qy, qz);
        }
        return m;
    }
    [[gnu::target("avx512f,popcnt")]] static std::uint64_t offsets_block(const double* const (&px)[3],
                                                                         const double (&hy)[3], const double (&hz)[3],
                                                                         const double (&d)[3][8], std::size_t n,
                                                                         double cc) noexcept {
        const __m512d c = _mm512_set1_pd(cc);
        const __m512d sx =
            _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(px[0]), _mm512_set1_pd(hy[0])), _mm512_set1_pd(hz[0]));
        const __m512d sy =
            _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(px[1]), _mm512_set1_pd(hy[1])), _mm512_set1_pd(hz[1]));
        const __m512d sz =
            _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(px[2]), _mm512_set1_pd(hy[2])), _mm512_set1_pd(hz[2]));
        std::uint64_t block = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const __m512d dx = _mm512_add_pd(_mm512_set1_pd(d[0][j]), sx);
            const __m512d dy = _mm512_add_pd(_mm512_set1_pd(d[1][j]), sy);
            const __m512d dz = _mm512_add_pd(_mm512_set1_pd(d[2][j]), sz);
            const __m512d d2 =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
            block |= std::uint64_t{_mm512_cmp_pd_mask(d2, c, _CMP_LT_OQ)} << (8 * j);
        }
        return block;
    }
    /// Candidates with their own cell shifts (held exactly as doubles): the
    /// translation S = e - c_j and its image shift are formed per lane.
    [[gnu::target("avx512f,popcnt")]] static std::size_t
    count_shifted(const Bins& bins, const Run& r, const double (&ed)[3], const double (&a)[3][3]) noexcept {
        const __m512d xi = _mm512_set1_pd(r.xi), yi = _mm512_set1_pd(r.yi), zi = _mm512_set1_pd(r.zi),
                      cc = _mm512_set1_pd(r.cc);
        const __m512d ex = _mm512_set1_pd(ed[0]), ey = _mm512_set1_pd(ed[1]), ez = _mm512_set1_pd(ed[2]);
        const __m512d a00 = _mm512_set1_pd(a[0][0]), a01 = _mm512_set1_pd(a[0][1]), a02 = _mm512_set1_pd(a[0][2]);
        const __m512d a10 = _mm512_set1_pd(a[1][0]), a11 = _mm512_set1_pd(a[1][1]), a12 = _mm512_set1_pd(a[1][2]);
        const __m512d a20 = _mm512_set1_pd(a[2][0]), a21 = _mm512_set1_pd(a[2][1]), a22 = _mm512_set1_pd(a[2][2]);
        std::size_t n = 0;
        for (std::size_t k = r.b; k < r.e; k += 8) {
            const __m512d sx = _mm512_sub_pd(ex, _mm512_loadu_pd(bins.cxd + k));
            const __m512d sy = _mm512_sub_pd(ey, _mm512_loadu_pd(bins.cyd + k));
            const __m512d sz = _mm512_sub_pd(ez, _mm512_loadu_pd(bins.czd + k));
            const __m512d hx =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(sx, a00), _mm512_mul_pd(sy, a10)), _mm512_mul_pd(sz, a20));
            const __m512d hy =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(sx, a01), _mm512_mul_pd(sy, a11)), _mm512_mul_pd(sz, a21));
            const __m512d hz =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(sx, a02), _mm512_mul_pd(sy, a12)), _mm512_mul_pd(sz, a22));
            const __m512d dx = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.x + k), xi), hx);
            const __m512d dy = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.y + k), yi), hy);
            const __m512d dz = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.z + k), zi), hz);
            const __m512d d2 =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
            unsigned mask = _mm512_cmp_pd_mask(d2, cc, _CMP_LT_OQ);
            if (r.e - k < 8)
                mask &= (1u << (r.e - k)) - 1;
            n += static_cast<std::size_t>(std::popcount(mask));
        }
        return n;
    }
    [[gnu::target("avx512f,popcnt")]] static std::size_t fill_shifted(const Bins& bins, const Run& r, std::int64_t i,
                                                                      const std::int64_t (&ei)[3],
                                                                      const double (&ed)[3], const double (&a)[3][3],
                                                                      Output out, std::size_t m) noexcept {
        const __m512d xi = _mm512_set1_pd(r.xi), yi = _mm512_set1_pd(r.yi), zi = _mm512_set1_pd(r.zi),
                      cc = _mm512_set1_pd(r.cc);
        const __m512d ex = _mm512_set1_pd(ed[0]), ey = _mm512_set1_pd(ed[1]), ez = _mm512_set1_pd(ed[2]);
        const __m512d a00 = _mm512_set1_pd(a[0][0]), a01 = _mm512_set1_pd(a[0][1]), a02 = _mm512_set1_pd(a[0][2]);
        const __m512d a10 = _mm512_set1_pd(a[1][0]), a11 = _mm512_set1_pd(a[1][1]), a12 = _mm512_set1_pd(a[1][2]);
        const __m512d a20 = _mm512_set1_pd(a[2][0]), a21 = _mm512_set1_pd(a[2][1]), a22 = _mm512_set1_pd(a[2][2]);
        for (std::size_t k = r.b; k < r.e; k += 8) {
            const __m512d sx = _mm512_sub_pd(ex, _mm512_loadu_pd(bins.cxd + k));
            const __m512d sy = _mm512_sub_pd(ey, _mm512_loadu_pd(bins.cyd + k));
            const __m512d sz = _mm512_sub_pd(ez, _mm512_loadu_pd(bins.czd + k));
            const __m512d hx =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(sx, a00), _mm512_mul_pd(sy, a10)), _mm512_mul_pd(sz, a20));
            const __m512d hy =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(sx, a01), _mm512_mul_pd(sy, a11)), _mm512_mul_pd(sz, a21));
            const __m512d hz =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(sx, a02), _mm512_mul_pd(sy, a12)), _mm512_mul_pd(sz, a22));
            const __m512d dx = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.x + k), xi), hx);
            const __m512d dy = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.y + k), yi), hy);
            const __m512d dz = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.z + k), zi), hz);
            const __m512d d2 =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
            unsigned mask = _mm512_cmp_pd_mask(d2, cc, _CMP_LT_OQ);
            if (r.e - k < 8)
                mask &= (1u << (r.e - k)) - 1;
            if (mask == 0)
                continue;
            const __m512i ix = _mm512_set1_epi64(ei[0]), iy = _mm512_set1_epi64(ei[1]), iz = _mm512_set1_epi64(ei[2]);
            const auto lanes = static_cast<__mmask8>(mask);
            m = Avx512Emit::write(out, m, lanes, i, _mm512_maskz_loadu_epi64(lanes, bins.atom + k), d2, dx, dy, dz,
                                  _mm512_sub_epi64(ix, _mm512_maskz_loadu_epi64(lanes, bins.cx + k)),
                                  _mm512_sub_epi64(iy, _mm512_maskz_loadu_epi64(lanes, bins.cy + k)),
                                  _mm512_sub_epi64(iz, _mm512_maskz_loadu_epi64(lanes, bins.cz + k)));
        }
        return m;
    }
    [[gnu::target("avx512f,popcnt")]] static std::uint64_t atoms_mask(const Bins& bins, std::size_t n, double xi,
                                                                      double yi, double zi, const double (&h)[3],
                                                                      double cc) noexcept {
        const __m512d x0 = _mm512_set1_pd(xi), y0 = _mm512_set1_pd(yi), z0 = _mm512_set1_pd(zi);
        const __m512d hx = _mm512_set1_pd(h[0]), hy = _mm512_set1_pd(h[1]), hz = _mm512_set1_pd(h[2]);
        const __m512d c = _mm512_set1_pd(cc);
        std::uint64_t mask = 0;
        for (std::size_t j = 0; j < n; j += 8) {
            __m512d dx = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.x + j), x0), hx);
            __m512d dy = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.y + j), y0), hy);
            __m512d dz = _mm512_add_pd(_mm512_sub_pd(_mm512_loadu_pd(bins.z + j), z0), hz);
            __m512d d2 =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
            std::uint64_t m = _mm512_cmp_pd_mask(d2, c, _CMP_LT_OQ);
            if (n - j < 8)
                m &= (std::uint64_t{1} << (n - j)) - 1;
            mask |= m << j;
        }
        return mask;
    }
};
#endif

/// Extra zeroed slots after the last one, so that a full vector starting at
/// any slot stays inside the coordinate arrays.
constexpr std::size_t kSlotPadding = 8;

/// Candidates whose cell shifts may differ: the translation S = e - c_j is
/// formed per candidate. Counts (Fill false) or writes (Fill true) the
/// accepted ones.
template <bool Fill>
std::size_t scan_general(const Bins& bins, std::size_t b, std::size_t e, std::int64_t i, double xi, double yi,
                         double zi, const std::int64_t (&ei)[3], const double (&a)[3][3], double cc, Output out,
                         std::size_t m) noexcept {
    for (std::size_t k = b; k < e; ++k) {
        const std::int64_t S[3] = {wrap_sub(ei[0], bins.cx[k]), wrap_sub(ei[1], bins.cy[k]),
                                   wrap_sub(ei[2], bins.cz[k])};
        const Shift sh = image_shift(S[0], S[1], S[2], a);
        double dx = (bins.x[k] - xi) + sh.v[0];
        double dy = (bins.y[k] - yi) + sh.v[1];
        double dz = (bins.z[k] - zi) + sh.v[2];
        double d2 = (dx * dx + dy * dy) + dz * dz;
        if (d2 < cc) {
            if constexpr (Fill)
                write_record(out, m, i, bins.atom[k], d2, dx, dy, dz, S);
            ++m;
        }
    }
    return m;
}

/// The offsets of one axis around home coordinate h, in ascending order: the
/// first neighbour coordinate r and bin wrap q, and how many offsets follow.
/// On a non-periodic axis only offsets that stay inside the bin range are
/// kept: any other would give a non-zero wrap there, which never matches the
/// zero cell shift of an atom on that axis.
struct AxisRun {
    std::uint64_t r;
    std::int64_t q;
    std::uint64_t count;
};
inline AxisRun axis_run(std::uint64_t h, std::uint64_t n, std::uint64_t ns, bool periodic) noexcept {
    if (h >= ns && ns < n - h)
        return {h - ns, 0, 2 * ns + 1}; // no wrap: the common interior case
    if (periodic) {
        // h - ns >= -2^63 + 1 since ns < 2^63 on periodic axes.
        auto t = static_cast<std::int64_t>(h) - static_cast<std::int64_t>(ns);
        FloorDiv w = floor_div(t, n);
        return {w.r, w.q, 2 * ns + 1};
    }
    std::uint64_t lo = h >= ns ? h - ns : 0;
    std::uint64_t hi = (n - 1 - h) >= ns ? h + ns : n - 1;
    return {lo, 0, hi - lo + 1};
}

/// One neighbour run of a home bin: the slots [b, e) of consecutive neighbour
/// bins along x that share the bin wrap q.
struct NeighborRun {
    std::size_t b, e;
    std::int64_t q[3];
    Shift sh;      ///< image shift of S = q, the translation when all cell shifts are zero
    bool has_self; ///< holds the zero offset: the home bin itself at q = 0
};

/// Neighbour runs gathered before the atoms of a home bin scan them; a bin
/// with more runs (very large reach) is scanned in several chunks, which keeps
/// each atom's records in offset order since its cursor carries over.
constexpr std::size_t kRunChunk = 128;

/// Bytes of one record in the five result arrays.
constexpr std::size_t kRecordBytes = 72;
/// A filtered result gives back the unused ends of its arrays from this size on.
constexpr std::size_t kShrinkBytes = std::size_t{4} << 20;

/// Scans the atoms of home slots [hb, he) against runs[0, nr), each atom in
/// turn, so that its records are written as one sequential stream.
template <bool Fill, class Kernels>
void scan_home(const Bins& bins, std::size_t hb, std::size_t he, const NeighborRun* runs, std::size_t nr,
               const double (&a)[3][3], double cc, bool self_interaction, std::size_t* per_slot, Output out) {
    const bool uniform = bins.cx == nullptr;
    for (std::size_t s = hb; s < he; ++s) {
        const std::int64_t i = bins.atom[s];
        const double xi = bins.x[s], yi = bins.y[s], zi = bins.z[s];
        std::size_t m = per_slot[s];
        for (std::size_t k = 0; k < nr; ++k) {
            const NeighborRun& nrun = runs[k];
            // The self candidate (i, i, S = 0) is slot s itself in the run at the zero offset.
            const bool split = nrun.has_self && !self_interaction;
            if (uniform) {
                // Every cell shift is zero, so S = q for all candidates.
                Run run{nrun.b, nrun.e, xi, yi, zi, nrun.sh, cc};
                auto scan = [&](std::size_t b, std::size_t e) {
                    run.b = b;
                    run.e = e;
                    if constexpr (Fill)
                        m = Kernels::fill(bins, run, i, nrun.q, out, m);
                    else
                        m += Kernels::count(bins, run);
                };
                if (split) {
                    scan(nrun.b, s);
                    scan(s + 1, nrun.e);
                } else {
                    scan(nrun.b, nrun.e);
                }
            } else if (bins.cxd != nullptr) {
                const std::int64_t ei[3] = {wrap_add(bins.cx[s], nrun.q[0]), wrap_add(bins.cy[s], nrun.q[1]),
                                            wrap_add(bins.cz[s], nrun.q[2])};
                const double ed[3] = {static_cast<double>(ei[0]), static_cast<double>(ei[1]),
                                      static_cast<double>(ei[2])};
                Run run{nrun.b, nrun.e, xi, yi, zi, nrun.sh, cc};
                auto scan = [&](std::size_t b, std::size_t e) {
                    run.b = b;
                    run.e = e;
                    if constexpr (Fill)
                        m = Kernels::fill_shifted(bins, run, i, ei, ed, a, out, m);
                    else
                        m += Kernels::count_shifted(bins, run, ed, a);
                };
                if (split) {
                    scan(nrun.b, s);
                    scan(s + 1, nrun.e);
                } else {
                    scan(nrun.b, nrun.e);
                }
            } else {
                const std::int64_t ei[3] = {wrap_add(bins.cx[s], nrun.q[0]), wrap_add(bins.cy[s], nrun.q[1]),
                                            wrap_add(bins.cz[s], nrun.q[2])};
                if (split) {
                    m = scan_general<Fill>(bins, nrun.b, s, i, xi, yi, zi, ei, a, cc, out, m);
                    m = scan_general<Fill>(bins, s + 1, nrun.e, i, xi, yi, zi, ei, a, cc, out, m);
                } else {
                    m = scan_general<Fill>(bins, nrun.b, nrun.e, i, xi, yi, zi, ei, a, cc, out, m);
                }
            }
        }
        if constexpr (Fill) {
            // The atom's new records are still in cache: keep the survivors,
            // packed behind its earlier ones.
            if (out.filter != nullptr)
                m = out.filter->compact(out, per_slot[s], m);
        }
        per_slot[s] = m;
    }
}

/// Gathers the neighbour runs of home bin (bx, by, bz) in (oz, oy, ox) order
/// and hands them to `scan(runs, count)` in chunks of at most kRunChunk.
///
/// For one (oz, oy), consecutive x offsets whose neighbour bins are adjacent
/// with the same wrap form one contiguous run of slots: bins are laid out
/// x-fastest and every bin holds its atoms in index order, so scanning the run
/// in slot order visits the candidates in (ox, j) order.
template <class Scan>
void gather_runs(const Grid& grid, const Bins& bins, std::uint64_t bx, std::uint64_t by, std::uint64_t bz,
                 const double (&a)[3][3], NeighborRun* runs, Scan&& scan) {
    const std::uint64_t nx = grid.nbins[0], ny = grid.nbins[1], nz = grid.nbins[2];
    std::size_t nr = 0;
    const AxisRun z0 = axis_run(bz, nz, grid.reach[2], grid.periodic[2]);
    const AxisRun y0 = axis_run(by, ny, grid.reach[1], grid.periodic[1]);
    const AxisRun x0 = axis_run(bx, nx, grid.reach[0], grid.periodic[0]);
    std::uint64_t rz = z0.r;
    std::int64_t qz = z0.q;
    for (std::uint64_t cz = 0; cz < z0.count; ++cz) {
        std::uint64_t ry = y0.r;
        std::int64_t qy = y0.q;
        for (std::uint64_t cy = 0; cy < y0.count; ++cy) {
            const std::uint64_t gyz = nx * (ry + ny * rz);
            const bool home_row = ry == by && rz == bz && qy == 0 && qz == 0;
            std::uint64_t rx = x0.r;
            std::int64_t qx = x0.q;
            std::uint64_t left = x0.count;
            while (left > 0) {
                const std::uint64_t len = std::min(left, nx - rx);
                const std::size_t rb = bins.start[gyz + rx], re = bins.start[gyz + rx + len];
                if (rb != re) {
                    const Shift sh =
                        grid.shift_table
                            ? grid.shift_table[(static_cast<std::uint64_t>(qz - grid.q_low[2]) * grid.q_span[1] +
                                                static_cast<std::uint64_t>(qy - grid.q_low[1])) *
                                                   grid.q_span[0] +
                                               static_cast<std::uint64_t>(qx - grid.q_low[0])]
                            : image_shift(qx, qy, qz, a);
                    runs[nr++] = {rb, re, {qx, qy, qz}, sh, home_row && qx == 0 && rx <= bx && bx < rx + len};
                    if (nr == kRunChunk) {
                        scan(runs, nr);
                        nr = 0;
                    }
                }
                left -= len;
                rx += len;
                if (rx == nx) {
                    rx = 0;
                    qx = wrap_add(qx, 1);
                }
            }
            if (++ry == ny) {
                ry = 0;
                qy = wrap_add(qy, 1);
            }
        }
        if (++rz == nz) {
            rz = 0;
            qz = wrap_add(qz, 1);
        }
    }
    if (nr > 0)
        scan(runs, nr);
}

/// Count pass: adds to count[slot] the number of records of each atom. Home
/// bins are visited in bin order, the runs of a bin gathered once for all its
/// atoms.
template <class Kernels>
void count_pairs(const Grid& grid, const Bins& bins, const double (&a)[3][3], double cc, bool self_interaction,
                 std::size_t* count) {
    NeighborRun runs[kRunChunk];
    std::uint64_t h = 0;
    for (std::uint64_t bz = 0; bz < grid.nbins[2]; ++bz)
        for (std::uint64_t by = 0; by < grid.nbins[1]; ++by)
            for (std::uint64_t bx = 0; bx < grid.nbins[0]; ++bx, ++h) {
                const std::size_t hb = bins.start[h], he = bins.start[h + 1];
                if (hb == he)
                    continue;
                gather_runs(grid, bins, bx, by, bz, a, runs, [&](const NeighborRun* r, std::size_t nr) {
                    scan_home<false, Kernels>(bins, hb, he, r, nr, a, cc, self_interaction, count, Output{});
                });
            }
}

/// Fill pass: writes the records of each atom from cursor[slot] on.
///
/// Results up to cell_list_bin_order_bytes (48 MiB; filtered ones up to
/// 8 MiB) are filled bin by bin: they are written into memory that is still
/// cached, where blocks scattered over the result cost little and the shared
/// neighbour runs save much. Larger results are filled atom by atom, as
/// sequential streams into fresh pages.
///
/// By bin (`by_bin`): home bins in bin order, as the count pass, the runs of a
/// bin gathered once for all its atoms, whose neighbours then stay in cache;
/// each atom's records go to its own block of the result. By atom: atoms in
/// index order, so the five result arrays are written front to back as plain
/// sequential streams (first touch of fresh pages included); consecutive atoms
/// of one home bin reuse its gathered runs.
///
/// With a filter, scan_home packs the survivors of each atom to the front of
/// its block while they are still in cache. By atom, a block starts right
/// after the survivors of the atoms before it, so the result is packed as it
/// is written and the pages beyond the survivors are never touched. By bin,
/// blocks start where the unfiltered counts put them; the survivors are moved
/// together afterwards, in atom order.
template <class Kernels>
void fill_pairs(const Grid& grid, const Bins& bins, const std::uint64_t* linear, const std::size_t* slot_of,
                std::size_t natoms, const double (&a)[3][3], double cc, bool self_interaction, std::size_t* cursor,
                Output out, bool by_bin) {
    NeighborRun runs[kRunChunk];
    if (by_bin) {
        std::vector<std::size_t> begin; // filtered: where each slot's block starts
        if (out.filter != nullptr)
            begin.assign(cursor, cursor + natoms);
        std::uint64_t h = 0;
        for (std::uint64_t bz = 0; bz < grid.nbins[2]; ++bz)
            for (std::uint64_t by = 0; by < grid.nbins[1]; ++by)
                for (std::uint64_t bx = 0; bx < grid.nbins[0]; ++bx, ++h) {
                    const std::size_t hb = bins.start[h], he = bins.start[h + 1];
                    if (hb == he)
                        continue;
                    gather_runs(grid, bins, bx, by, bz, a, runs, [&](const NeighborRun* r, std::size_t nr) {
                        scan_home<true, Kernels>(bins, hb, he, r, nr, a, cc, self_interaction, cursor, out);
                    });
                }
        if (out.filter != nullptr) {
            // Survivors of each atom, [begin, cursor) of its slot, behind
            // those of the atoms before it (never ahead of where they are).
            std::size_t next = 0;
            for (std::size_t i = 0; i < natoms; ++i) {
                const std::size_t s = slot_of[i];
                const std::size_t b = begin[s], n = cursor[s] - b;
                if (b != next && n > 0) {
                    std::memmove(out.i + next, out.i + b, n * sizeof(std::int64_t));
                    std::memmove(out.j + next, out.j + b, n * sizeof(std::int64_t));
                    std::memmove(out.d + next, out.d + b, n * sizeof(double));
                    std::memmove(out.D + 3 * next, out.D + 3 * b, 3 * n * sizeof(double));
                    std::memmove(out.S + 3 * next, out.S + 3 * b, 3 * n * sizeof(std::int64_t));
                }
                next += n;
            }
            out.filter->next = next;
        }
        return;
    }
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max(); // never a bin index
    std::uint64_t cached = kNone;
    std::size_t cached_runs = 0;
    for (std::size_t i = 0; i < natoms; ++i) {
        const std::size_t s = slot_of[i];
        const std::uint64_t h = linear[i];
        if (out.filter != nullptr)
            cursor[s] = out.filter->next;
        if (h == cached) {
            scan_home<true, Kernels>(bins, s, s + 1, runs, cached_runs, a, cc, self_interaction, cursor, out);
        } else {
            const std::uint64_t bx = bins.home[3 * i], by = bins.home[3 * i + 1], bz = bins.home[3 * i + 2];
            std::size_t chunks = 0;
            gather_runs(grid, bins, bx, by, bz, a, runs, [&](const NeighborRun* r, std::size_t nr) {
                ++chunks;
                cached_runs = nr;
                scan_home<true, Kernels>(bins, s, s + 1, r, nr, a, cc, self_interaction, cursor, out);
            });
            cached = chunks == 1 ? h : kNone;
        }
        if (out.filter != nullptr)
            out.filter->next = cursor[s]; // scan_home packed them already
    }
}

/// The images of a cell whose atoms all share one bin with zero cell shifts:
/// then every candidate's translation is its offset, S = q = o, and the image
/// shift of an offset serves all pairs.
///
/// The shift of offset o is (ox*a0 + oy*a1) + oz*a2 component by component.
/// The products o*a_k are tabulated once per axis and offset, and each shift
/// is summed from them in that grouping where it is needed, which gives the
/// same bits as forming the shift on its own.
struct Images {
    bool used = false;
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

/// Largest number of offsets handled as an image table.
constexpr std::size_t kMaxImages = std::size_t{1} << 16;
/// Largest number of atoms handled by the image table (one mask bit per atom).
constexpr std::size_t kMaxImageAtoms = 64;

/// The per-axis products of a one-bin grid, carved from `arena` (not yet
/// reserved); an unused table when the offsets are too many.
template <std::size_t Local>
Images make_image_table(const Grid& grid, const double (&a)[3][3], Arena<Local>& arena) {
    Images im;
    std::size_t count = 1;
    for (int k = 0; k < 3 && count != 0; ++k)
        count = grid.reach[k] < kMaxImages ? count * (2 * grid.reach[k] + 1) : 0;
    if (count == 0 || count > kMaxImages)
        return im;
    std::size_t len[3];
    for (int axis = 0; axis < 3; ++axis) {
        im.reach[axis] = static_cast<std::int64_t>(grid.reach[axis]);
        len[axis] = 2 * grid.reach[axis] + 1 + (axis == 0 ? kSlotPadding : 0);
    }
    arena.reserve(checked_add(checked_add(checked_mul(Arena<Local>::template bytes_for<double>(len[0]), 3),
                                          checked_mul(Arena<Local>::template bytes_for<double>(len[1]), 3)),
                              checked_mul(Arena<Local>::template bytes_for<double>(len[2]), 3)));
    for (int axis = 0; axis < 3; ++axis)
        for (int k = 0; k < 3; ++k) {
            double* p = arena.template take<double>(len[axis]);
            const auto width = static_cast<std::size_t>(2 * im.reach[axis] + 1);
            for (std::size_t o = 0; o < width; ++o)
                p[o] = static_cast<double>(static_cast<std::int64_t>(o) - im.reach[axis]) * a[axis][k];
            for (std::size_t o = width; o < len[axis]; ++o)
                p[o] = std::numeric_limits<double>::quiet_NaN();
            im.prod[axis][k] = p;
        }
    im.used = true;
    return im;
}

/// Below this many atoms the image table is scanned along the offsets, eight
/// offsets of a row at a time for all atoms j; from it on, along the atoms for
/// each offset.
constexpr std::size_t kAtomsAlongLanes = 8;

/// One pass over the image table: slots are atom indices here (one bin).
/// Counts the records of each atom into count[i] (Fill false), or writes them
/// in (offset, j) order (Fill true). The self candidate (zero offset, j = i)
/// is dropped unless self_interaction.
template <bool Fill, class Kernels>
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
        const double xi = bins.x[i], yi = bins.y[i], zi = bins.z[i];
        const std::uint64_t self_bit = self_interaction ? 0 : std::uint64_t{1} << i;
        // p_j - p_i of the atoms, for the offset blocks.
        double d[3][8];
        if (!along_atoms)
            for (std::size_t j = 0; j < natoms; ++j) {
                d[0][j] = bins.x[j] - xi;
                d[1][j] = bins.y[j] - yi;
                d[2][j] = bins.z[j] - zi;
            }
        std::size_t n = 0;
        // The records of offset (ox, oy, oz) with image shift h for the atoms j in `atoms`.
        auto emit = [&](std::int64_t ox, std::int64_t oy, std::int64_t oz, const double (&h)[3], std::uint64_t atoms) {
            if (ox == 0 && oy == 0 && oz == 0)
                atoms &= ~self_bit;
            if constexpr (Fill && Kernels::kVectorEmit) {
                const std::int64_t S[3] = {ox, oy, oz};
                if (atoms != 0)
                    m = Kernels::emit_atoms(bins, natoms, xi, yi, zi, h, atoms, static_cast<std::int64_t>(i), S, out,
                                            m);
            } else if constexpr (Fill) {
                const std::int64_t S[3] = {ox, oy, oz};
                while (atoms != 0) {
                    const auto j = static_cast<std::size_t>(std::countr_zero(atoms));
                    atoms &= atoms - 1;
                    // Recomputed exactly as in the test: (p_j - p_i) + shift.
                    const double dx = (bins.x[j] - xi) + h[0];
                    const double dy = (bins.y[j] - yi) + h[1];
                    const double dz = (bins.z[j] - zi) + h[2];
                    write_record(out, m++, static_cast<std::int64_t>(i), static_cast<std::int64_t>(j),
                                 (dx * dx + dy * dy) + dz * dz, dx, dy, dz, S);
                }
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
                        const std::uint64_t atoms = Kernels::atoms_mask(bins, natoms, xi, yi, zi, h, cc);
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
                    const std::uint64_t block = Kernels::offsets_block(px, hy, hz, d, natoms, cc) & valid;
                    if (block == 0)
                        continue;
                    if constexpr (Fill && Kernels::kVectorEmit) {
                        if (natoms == 1) {
                            auto mask = static_cast<unsigned>(block);
                            if (oy == 0 && oz == 0 && ox0 <= 0 && 0 < ox0 + 8)
                                mask &= ~static_cast<unsigned>(self_bit << -ox0);
                            if (mask != 0)
                                m = Kernels::emit_offsets(out, m, mask, static_cast<std::int64_t>(i), px, hy, hz, d,
                                                          ox0, oy, oz);
                            continue;
                        }
                    }
                    // Lanes with any accepted atom, in offset order; per lane, the atoms in index order.
                    std::uint64_t any = block;
                    any |= any >> 32;
                    any |= any >> 16;
                    any |= any >> 8;
                    any &= 0xff;
                    while (any != 0) {
                        const auto l = static_cast<unsigned>(std::countr_zero(any));
                        any &= any - 1;
                        std::uint64_t atoms = 0;
                        for (std::size_t j = 0; j < natoms; ++j)
                            atoms |= ((block >> (8 * j + l)) & 1) << j;
                        const double h[3] = {(px[0][l] + hy[0]) + hz[0], (px[1][l] + hy[1]) + hz[1],
                                             (px[2][l] + hy[2]) + hz[2]};
                        emit(ox0 + l, oy, oz, h, atoms);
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

/// Which kernels this processor runs; a test hook may lower the choice
/// (0 portable, 1 AVX2, 2 AVX-512, -1 best available).
int kernel_level() noexcept {
#ifdef VELKOR_X86_KERNELS
    __builtin_cpu_init();
    int best = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    int best = 0;
#endif
    return cell_list_kernel_limit >= 0 ? std::min(best, cell_list_kernel_limit) : best;
}

// One fully inlined copy of each pass per instruction set: the kernels inline
// into the loops that call them only inside a function compiled for their
// instruction set.
#ifdef VELKOR_X86_KERNELS
[[gnu::target("avx512f,popcnt"), gnu::flatten]] void count_pairs_avx512(const Grid& grid, const Bins& bins,
                                                                        const double (&a)[3][3], double cc,
                                                                        bool self_interaction, std::size_t* count) {
    count_pairs<Avx512Kernels>(grid, bins, a, cc, self_interaction, count);
}
[[gnu::target("avx2,popcnt"), gnu::flatten]] void count_pairs_avx2(const Grid& grid, const Bins& bins,
                                                                   const double (&a)[3][3], double cc,
                                                                   bool self_interaction, std::size_t* count) {
    count_pairs<Avx2Kernels>(grid, bins, a, cc, self_interaction, count);
}
[[gnu::target("avx512f,popcnt"), gnu::flatten]] void
fill_pairs_avx512(const Grid& grid, const Bins& bins, const std::uint64_t* linear, const std::size_t* slot_of,
                  std::size_t natoms, const double (&a)[3][3], double cc, bool self_interaction, std::size_t* cursor,
                  Output out, bool by_bin) {
    fill_pairs<Avx512Kernels>(grid, bins, linear, slot_of, natoms, a, cc, self_interaction, cursor, out, by_bin);
}
[[gnu::target("avx2,popcnt"), gnu::flatten]] void
fill_pairs_avx2(const Grid& grid, const Bins& bins, const std::uint64_t* linear, const std::size_t* slot_of,
                std::size_t natoms, const double (&a)[3][3], double cc, bool self_interaction, std::size_t* cursor,
                Output out, bool by_bin) {
    fill_pairs<Avx2Kernels>(grid, bins, linear, slot_of, natoms, a, cc, self_interaction, cursor, out, by_bin);
}
template <bool Fill>
[[gnu::target("avx512f,popcnt"), gnu::flatten]] void scan_images_avx512(const Bins& bins, std::size_t natoms,
                                                                        const Images& im, double cc, bool self,
                                                                        std::size_t* count, Output out) {
    scan_images<Fill, Avx512Kernels>(bins, natoms, im, cc, self, count, out);
}
template <bool Fill>
[[gnu::target("avx2,popcnt"), gnu::flatten]] void scan_images_avx2(const Bins& bins, std::size_t natoms,
                                                                   const Images& im, double cc, bool self,
                                                                   std::size_t* count, Output out) {
    scan_images<Fill, Avx2Kernels>(bins, natoms, im, cc, self, count, out);
}
#endif

template <bool Fill>
void scan_images_dispatch(int level, const Bins& bins, std::size_t natoms, const Images& im, double cc, bool self,
                          std::size_t* count, Output out) {
#ifdef VELKOR_X86_KERNELS
    if (level == 2)
        return scan_images_avx512<Fill>(bins, natoms, im, cc, self, count, out);
    if (level == 1)
        return scan_images_avx2<Fill>(bins, natoms, im, cc, self, count, out);
#endif
    (void)level;
    scan_images<Fill, ScalarKernels>(bins, natoms, im, cc, self, count, out);
}

[[gnu::flatten]] void count_pairs_portable(const Grid& grid, const Bins& bins, const double (&a)[3][3], double cc,
                                           bool self_interaction, std::size_t* count) {
    count_pairs<ScalarKernels>(grid, bins, a, cc, self_interaction, count);
}
[[gnu::flatten]] void fill_pairs_portable(const Grid& grid, const Bins& bins, const std::uint64_t* linear,
                                          const std::size_t* slot_of, std::size_t natoms, const double (&a)[3][3],
                                          double cc, bool self_interaction, std::size_t* cursor, Output out,
                                          bool by_bin) {
    fill_pairs<ScalarKernels>(grid, bins, linear, slot_of, natoms, a, cc, self_interaction, cursor, out, by_bin);
}

void count_pairs_dispatch(int level, const Grid& grid, const Bins& bins, const double (&a)[3][3], double cc,
                          bool self_interaction, std::size_t* count) {
#ifdef VELKOR_X86_KERNELS
    if (level == 2)
        return count_pairs_avx512(grid, bins, a, cc, self_interaction, count);
    if (level == 1)
        return count_pairs_avx2(grid, bins, a, cc, self_interaction, count);
#endif
    (void)level;
    count_pairs_portable(grid, bins, a, cc, self_interaction, count);
}

void fill_pairs_dispatch(int level, const Grid& grid, const Bins& bins, const std::uint64_t* linear,
                         const std::size_t* slot_of, std::size_t natoms, const double (&a)[3][3], double cc,
                         bool self_interaction, std::size_t* cursor, Output out, bool by_bin) {
#ifdef VELKOR_X86_KERNELS
    if (level == 2)
        return fill_pairs_avx512(grid, bins, linear, slot_of, natoms, a, cc, self_interaction, cursor, out, by_bin);
    if (level == 1)
        return fill_pairs_avx2(grid, bins, linear, slot_of, natoms, a, cc, self_interaction, cursor, out, by_bin);
#endif
    (void)level;
    fill_pairs_portable(grid, bins, linear, slot_of, natoms, a, cc, self_interaction, cursor, out, by_bin);
}

} // namespace

// ---------------------------------------------------------------------------
// The search
// ---------------------------------------------------------------------------

namespace {

/// The search; with a filter, only the records it keeps are returned (in
/// order), as if the search's result had been filtered afterwards.
Outcome<NeighborListResult> search(std::array<bool, 3> pbc, ArrayView<double, 2> cell, ArrayView<double, 2> positions,
                                   double cutoff, bool self_interaction, bool use_scaled_positions,
                                   std::uint64_t max_nbins, RecordFilter* filter) {
    // 1. Empty input, cap, shapes.
    const std::size_t natoms = positions.rows();
    if (natoms == 0)
        return allocate_result(0);
    if (max_nbins == 0)
        return max_nbins_failure();
    expect(cell.rows() >= 3 && cell.cols() >= 3, "cell must have at least 3 rows and 3 columns");
    expect(positions.cols() >= 3, "positions must have at least 3 columns");

    double a[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            a[r][c] = cell(r, c);
    const Vec3 a0{{a[0][0], a[0][1], a[0][2]}}, a1{{a[1][0], a[1][1], a[1][2]}}, a2{{a[2][0], a[2][1], a[2][2]}};
    const Vec3 x12 = cross(a1, a2);
    const double det = (a0[0] * x12[0] + a0[1] * x12[1]) + a0[2] * x12[2];

    // 2. Singular cell (Cartesian input only; a NaN determinant passes).
    double inv[3][3] = {};
    if (!use_scaled_positions) {
        if (std::fabs(det) < 1e-15)
            return singular_cell_failure(det);
        const double r = 1.0 / det;
        inv[0][0] = (a1[1] * a2[2] - a1[2] * a2[1]) * r;
        inv[1][0] = (a1[2] * a2[0] - a1[0] * a2[2]) * r;
        inv[2][0] = (a1[0] * a2[1] - a1[1] * a2[0]) * r;
        inv[0][1] = (a0[2] * a2[1] - a0[1] * a2[2]) * r;
        inv[1][1] = (a0[0] * a2[2] - a0[2] * a2[0]) * r;
        inv[2][1] = (a0[1] * a2[0] - a0[0] * a2[1]) * r;
        inv[0][2] = (a0[1] * a1[2] - a0[2] * a1[1]) * r;
        inv[1][2] = (a0[2] * a1[0] - a0[0] * a1[2]) * r;
        inv[2][2] = (a0[0] * a1[1] - a0[1] * a1[0]) * r;
    }

    // Cutoff short-circuit: a NaN, zero or negative cutoff accepts no pair
    // (d2 < cutoff^2 fails even for d2 = 0 at cutoff 0; a negative cutoff
    // means no neighbour at all).
    if (!(cutoff > 0.0))
        return allocate_result(0);
    const double cc = cutoff * cutoff;

    // 3. Face distances, bin size, capped bin counts, search reach.
    Grid grid;
    {
        const double volume = std::fabs(det);
        grid.face[0] = volume / norm(x12);
        grid.face[1] = volume / norm(cross(a2, a0));
        grid.face[2] = volume / norm(cross(a0, a1));
        grid.bin_size = cutoff > 3.0 ? cutoff : 3.0;
        for (int k = 0; k < 3; ++k) {
            grid.nbins[k] = std::max<std::uint64_t>(saturating_u64(grid.face[k] / grid.bin_size), 1);
            grid.periodic[k] = pbc[k];
        }
        auto product = [&] { return saturating_mul(saturating_mul(grid.nbins[0], grid.nbins[1]), grid.nbins[2]); };
        while (product() > max_nbins)
            for (auto& n : grid.nbins)
                n = std::max<std::uint64_t>(n / 2, 1);
        grid.total_bins = product();
        for (int k = 0; k < 3; ++k) {
            grid.reach[k] =
                saturating_u64(std::ceil((static_cast<double>(grid.nbins[k]) * grid.bin_size) / grid.face[k]));
            if (!pbc[k] && grid.nbins[k] == 1)
                grid.reach[k] = 0;
        }
        for (int k = 0; k < 3; ++k) {
            if (grid.reach[k] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                // As a signed count this reach leaves no offset at all: a
                // periodic axis would silently lose every pair, so say why.
                if (pbc[k])
                    return reach_failure(k, grid.face[k], grid.bin_size);
                return allocate_result(0);
            }
        }
    }

    // 4. Coordinates, bin assignment and cell shifts, per atom in index order.
    // One working block holds every per-atom and per-bin array.
    const std::size_t nbin_slots = checked_add(static_cast<std::size_t>(grid.total_bins), 1);
    std::size_t bytes = 0;
    bytes = checked_add(bytes, WorkArena::bytes_for<std::uint64_t>(nbin_slots));      // run starts
    bytes = checked_add(bytes, WorkArena::bytes_for<std::uint64_t>(natoms));          // linear bin of atom
    bytes = checked_add(bytes, checked_mul(WorkArena::bytes_for<double>(natoms), 3)); // p by atom
    bytes =
        checked_add(bytes, checked_mul(WorkArena::bytes_for<double>(checked_add(natoms, kSlotPadding)), 3)); // by slot
    bytes =
        checked_add(bytes, checked_mul(WorkArena::bytes_for<std::int64_t>(natoms), 7)); // c by atom, c by slot, atom
    bytes = checked_add(
        bytes, checked_mul(WorkArena::bytes_for<double>(checked_add(natoms, kSlotPadding)), 3)); // c as doubles
    bytes =
        checked_add(bytes, checked_mul(WorkArena::bytes_for<std::size_t>(natoms), 2)); // slot of atom, per-slot count
    bytes = checked_add(bytes, WorkArena::bytes_for<std::uint64_t>(checked_mul(natoms, 3))); // home bin coordinates
    bytes = checked_add(bytes, WorkArena::bytes_for<Shift>(kMaxShiftTable));                 // shift table
    WorkArena arena(bytes);
    auto* start = arena.take<std::uint64_t>(nbin_slots);
    auto* linear = arena.take<std::uint64_t>(natoms);
    auto* px = arena.take<double>(natoms);
    auto* py = arena.take<double>(natoms);
    auto* pz = arena.take<double>(natoms);
    auto* c_atom = arena.take<std::int64_t>(3 * natoms);
    auto* home = arena.take<std::uint64_t>(3 * natoms);
    Shift* shift_table_space = arena.take<Shift>(kMaxShiftTable);
    bool all_shifts_zero = true;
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
                p[k] = ((0.0 + x0 * a[0][k]) + x1 * a[1][k]) + x2 * a[2][k];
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
        linear[i] = L;
        ++start[L + 1];
    }

    // 5. Bin runs: a stable counting sort by linear bin index, so every run
    // holds its atoms in ascending index order.
    for (std::size_t b = 0; b < grid.total_bins; ++b)
        start[b + 1] += start[b];
    const std::size_t padded = natoms + kSlotPadding;
    auto* xs = arena.take<double>(padded);
    auto* ys = arena.take<double>(padded);
    auto* zs = arena.take<double>(padded);
    for (std::size_t k = natoms; k < padded; ++k)
        xs[k] = ys[k] = zs[k] = 0.0;
    auto* atom = arena.take<std::int64_t>(natoms);
    auto* slot_of = arena.take<std::size_t>(natoms);
    auto* per_slot = arena.take<std::size_t>(natoms);
    std::int64_t* cs = nullptr;
    double* csd = nullptr;
    if (!all_shifts_zero) {
        cs = arena.take<std::int64_t>(3 * natoms);
        // With cell shifts and wraps below 2^50, S = e - c_j is exact in
        // double arithmetic, so the translations can be formed in vector lanes.
        constexpr std::uint64_t kExact = std::uint64_t{1} << 50;
        if (largest_shift <= kExact && grid.reach[0] <= kExact && grid.reach[1] <= kExact && grid.reach[2] <= kExact) {
            csd = arena.take<double>(3 * padded);
            std::fill(csd, csd + 3 * padded, 0.0);
        }
    }
    for (std::size_t i = 0; i < natoms; ++i) {
        const std::size_t slot = start[linear[i]]++;
        xs[slot] = px[i];
        ys[slot] = py[i];
        zs[slot] = pz[i];
        atom[slot] = static_cast<std::int64_t>(i);
        slot_of[i] = slot;
        if (cs) {
            cs[slot] = c_atom[3 * i];
            cs[natoms + slot] = c_atom[3 * i + 1];
            cs[2 * natoms + slot] = c_atom[3 * i + 2];
        }
        if (csd) {
            csd[slot] = static_cast<double>(c_atom[3 * i]);
            csd[padded + slot] = static_cast<double>(c_atom[3 * i + 1]);
            csd[2 * padded + slot] = static_cast<double>(c_atom[3 * i + 2]);
        }
    }
    // Placing advanced every start to the start of the next run; shift back.
    for (std::size_t b = grid.total_bins; b > 0; --b)
        start[b] = start[b - 1];
    start[0] = 0;

    Bins bins{start,
              xs,
              ys,
              zs,
              atom,
              cs,
              cs ? cs + natoms : nullptr,
              cs ? cs + 2 * natoms : nullptr,
              csd,
              csd ? csd + padded : nullptr,
              csd ? csd + 2 * padded : nullptr,
              home};

    // Small cells (every atom in one bin, inside the cell): one table of image
    // shifts, scanned per pair of atoms.
    const int level = kernel_level();
    Arena<4096> image_arena;
    Images images = (grid.total_bins == 1 && all_shifts_zero && natoms <= kMaxImageAtoms)
                        ? make_image_table(grid, a, image_arena)
                        : Images{};
    double frac[3 * kMaxImageAtoms];
    if (images.used) {
        // Offset pruning needs fractional coordinates accurate to far better
        // than the margin: only for cells that are not nearly flat.
        const double extent = norm(a0) + norm(a1) + norm(a2);
        const double thinnest = std::min({grid.face[0], grid.face[1], grid.face[2]});
        if (thinnest * 1e6 > extent && extent < 1e100) {
            for (std::size_t i = 0; i < natoms; ++i) {
                const double x0 = positions(i, 0), x1 = positions(i, 1), x2 = positions(i, 2);
                for (int k = 0; k < 3; ++k)
                    frac[3 * i + k] = use_scaled_positions ? (k == 0   ? x0
                                                              : k == 1 ? x1
                                                                       : x2)
                                                           : (x0 * inv[0][k] + x1 * inv[1][k]) + x2 * inv[2][k];
            }
            images.frac = frac;
            for (int k = 0; k < 3; ++k) {
                images.face[k] = grid.face[k];
                images.periodic[k] = grid.periodic[k];
            }
            // Rounding of coordinates, shifts and distances stays many orders
            // of magnitude below this margin.
            const double reach = static_cast<double>(std::max({grid.reach[0], grid.reach[1], grid.reach[2]}));
            images.limit = cutoff * (1.0 + 1e-9) + 1e-9 * (reach + 2.0) * extent;
        }
    }

    // 6. Count pass: the number of records of each atom.
    std::memset(per_slot, 0, natoms * sizeof(std::size_t));
    if (images.used) {
        scan_images_dispatch<false>(level, bins, natoms, images, cc, self_interaction, per_slot, Output{});
    } else {
        grid.shift_table = make_shift_table(grid, a, shift_table_space);
        count_pairs_dispatch(level, grid, bins, a, cc, self_interaction, per_slot);
    }

    // Each atom's records start after those of all lower indices.
    std::size_t total = 0;
    for (std::size_t i = 0; i < natoms; ++i) {
        const std::size_t s = slot_of[i];
        const std::size_t n = per_slot[s];
        per_slot[s] = total;
        total = checked_add(total, n);
    }

    // 7. Fill pass: every record straight into its final place (with a
    // filter: only the survivors, packed to the front). A filtered result
    // filled bin by bin is written whole before it is packed, which pays only
    // while it stays in cache: it goes bin by bin up to a sixth of the limit.
    const std::size_t bin_order_limit = filter == nullptr ? cell_list_bin_order_bytes : cell_list_bin_order_bytes / 6;
    NeighborListResult result = allocate_result(total);
    Output out{result.i.data(), result.j.data(), result.d.data(), result.D.data(), result.S.data(), filter};
    if (images.used)
        scan_images_dispatch<true>(level, bins, natoms, images, cc, self_interaction, per_slot, out);
    else
        fill_pairs_dispatch(level, grid, bins, linear, slot_of, natoms, a, cc, self_interaction, per_slot, out,
                            checked_mul(total, kRecordBytes) <= bin_order_limit);
    if (filter != nullptr && filter->next < total) {
        result.count = filter->next;
        // The arrays keep their blocks unless much of them is left over:
        // shrinking a block may copy it, which costs more than a little
        // unused tail.
        if ((total - result.count) * kRecordBytes >= kShrinkBytes) {
            result.i.shrink(result.count);
            result.j.shrink(result.count);
            result.d.shrink(result.count);
            result.D.shrink(3 * result.count);
            result.S.shrink(3 * result.count);
        }
    }
    return result;
}

} // namespace

Outcome<NeighborListResult> build_neighbor_list(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                ArrayView<double, 2> positions, double cutoff, bool self_interaction,
                                                bool use_scaled_positions, std::uint64_t max_nbins) {
    return search(pbc, cell, positions, cutoff, self_interaction, use_scaled_positions, max_nbins, nullptr);
}

} // namespace velkor::pairscan

// ---------------------------------------------------------------------------
// The entries: scalar cutoff, element-pair cutoffs, per-atom radii
// ---------------------------------------------------------------------------

namespace velkor::pairscan {

namespace {

/// The largest value that is not NaN; -inf when there is none.
template <class Values>
double largest_not_nan(const Values& values, std::size_t n) noexcept {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        const double v = values[k];
        if (v > best) // false for NaN
            best = v;
    }
    return best;
}

/// The element-pair table: entry k makes (zi[k], zj[k]) and (zj[k], zi[k])
/// neighbours below cutoff_vals[k], the last entry naming a pair winning.
/// Atomic numbers are mapped once to dense species indices, so each record
/// costs one indexed load; a pair without an entry reads NaN, which no
/// distance is below.
class PairCutoffs final : public RecordFilter {
public:
    PairCutoffs(ArrayView<std::int64_t, 1> numbers, std::span<const std::int64_t> zi, std::span<const std::int64_t> zj,
                std::span<const double> values, std::size_t natoms) {
        const std::size_t entries = std::min({zi.size(), zj.size(), values.size()});
        // A zi_keys longer than zj_keys or cutoff_vals is reported once the
        // search has succeeded, as when the table is built after it.
        broken_ = zi.size() > entries;
        std::unordered_map<std::int64_t, std::uint32_t> index;
        auto species_of = [&](std::int64_t z) {
            auto [it, added] = index.try_emplace(z, static_cast<std::uint32_t>(index.size()));
            return it->second;
        };
        for (std::size_t k = 0; k < entries; ++k) {
            species_of(zi[k]);
            species_of(zj[k]);
        }
        // One extra species for atomic numbers without any entry.
        width_ = index.size() + 1;
        table_.assign(width_ * width_, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t k = 0; k < entries; ++k) {
            const std::size_t a = index[zi[k]], b = index[zj[k]];
            table_[a * width_ + b] = values[k];
            table_[b * width_ + a] = values[k];
        }
        // Species of every atom that has an atomic number; atoms beyond
        // `numbers` get kNoNumber and stop the call if a record needs them.
        species_.resize(natoms);
        const std::size_t known = std::min(natoms, numbers.size());
        const auto unlisted = static_cast<std::uint32_t>(width_ - 1);
        // Atomic numbers below 256 through a direct table, others through the map.
        std::uint32_t direct[256];
        std::fill(std::begin(direct), std::end(direct), unlisted);
        for (const auto& [z, species] : index)
            if (z >= 0 && z < 256)
                direct[z] = species;
        for (std::size_t a = 0; a < known; ++a) {
            const std::int64_t z = numbers[a];
            if (z >= 0 && z < 256) {
                species_[a] = direct[z];
            } else {
                auto it = index.find(z);
                species_[a] = it == index.end() ? unlisted : it->second;
            }
        }
        std::fill(species_.begin() + static_cast<std::ptrdiff_t>(known), species_.end(), kNoNumber);
    }

    bool broken() const noexcept { return broken_; }

private:
    static constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();

    std::size_t keep(const Output& out, std::size_t begin, std::size_t end) override {
        if (broken_)
            return begin; // the call fails after the search; nothing to check
        std::size_t w = begin;
        for (std::size_t r = begin; r < end; ++r) {
            const std::uint32_t si = species_[static_cast<std::size_t>(out.i[r])];
            const std::uint32_t sj = species_[static_cast<std::size_t>(out.j[r])];
            if (si == kNoNumber || sj == kNoNumber) [[unlikely]]
                internal_fault("a neighbour pair involves an atom without an atomic number");
            // Branch-free: every record is copied to the write position,
            // which advances past the survivors only (survival is rarely
            // predictable).
            const bool survives = table_[si * width_ + sj] > out.d[r];
            move_record(out, r, w);
            w += survives;
        }
        return w;
    }

    std::vector<double> table_;
    std::vector<std::uint32_t> species_;
    std::size_t width_ = 1;
    bool broken_ = false;
};

/// Keeps a record when the sum of the two atoms' radii exceeds its distance.
class RadiiSum final : public RecordFilter {
public:
    /// The radii of the first `natoms` atoms, copied side by side.
    RadiiSum(ArrayView<double, 1> radii, std::size_t natoms) : known_(std::min(radii.size(), natoms)) {
        radii_ = std::make_unique_for_overwrite<double[]>(known_ > 0 ? known_ : 1);
        for (std::size_t k = 0; k < known_; ++k)
            radii_[k] = radii[k];
    }

private:
    std::size_t keep(const Output& out, std::size_t begin, std::size_t end) override {
        std::size_t w = begin;
        const double* radii = radii_.get();
        for (std::size_t r = begin; r < end; ++r) {
            const auto i = static_cast<std::size_t>(out.i[r]), j = static_cast<std::size_t>(out.j[r]);
            if (i >= known_ || j >= known_) [[unlikely]]
                internal_fault("a neighbour pair involves an atom without a radius");
            const bool survives = radii[i] + radii[j] > out.d[r]; // branch-free, as above
            move_record(out, r, w);
            w += survives;
        }
        return w;
    }

    std::unique_ptr<double[]> radii_;
    std::size_t known_;
};

} // namespace

Outcome<NeighborListResult> build_neighbor_list_scalar(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                       ArrayView<double, 2> positions, double cutoff,
                                                       bool self_interaction, bool use_scaled_positions,
                                                       std::uint64_t max_nbins) {
    if (positions.rows() > 0 && cutoff < 0.0)
        return Failure{"cutoff must be non-negative (got " + format_python_float(cutoff) + ")"};
    return build_neighbor_list(pbc, cell, positions, cutoff, self_interaction, use_scaled_positions, max_nbins);
}

Outcome<NeighborListResult> build_neighbor_list_dict(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                     ArrayView<double, 2> positions, ArrayView<std::int64_t, 1> numbers,
                                                     std::span<const std::int64_t> zi_keys,
                                                     std::span<const std::int64_t> zj_keys,
                                                     std::span<const double> cutoff_vals, bool self_interaction,
                                                     bool use_scaled_positions, std::uint64_t max_nbins) {
    if (cutoff_vals.empty())
        return allocate_result(0);
    const double search_cutoff = largest_not_nan(cutoff_vals, cutoff_vals.size());
    PairCutoffs filter(numbers, zi_keys, zj_keys, cutoff_vals, positions.rows());
    auto found =
        search(pbc, cell, positions, search_cutoff, self_interaction, use_scaled_positions, max_nbins, &filter);
    if (found && filter.broken())
        internal_fault("zi_keys is longer than zj_keys or cutoff_vals");
    return found;
}

Outcome<NeighborListResult> build_neighbor_list_radii(std::array<bool, 3> pbc, ArrayView<double, 2> cell,
                                                      ArrayView<double, 2> positions, ArrayView<double, 1> radii,
                                                      bool self_interaction, bool use_scaled_positions,
                                                      std::uint64_t max_nbins) {
    if (radii.empty())
        return allocate_result(0);
    const double largest = largest_not_nan(radii, radii.size());
    RadiiSum filter(radii, positions.rows());
    return search(pbc, cell, positions, largest + largest, self_interaction, use_scaled_positions, max_nbins, &filter);
}

} // namespace velkor::pairscan
