// The record filters of the element-pair and per-atom radii variants: each
// keeps, in order, the records of one search at the variant's largest cutoff
// that its own test accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/routine.hpp"
#include "pairscan/records.hpp"

namespace velkor::pairscan {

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
                std::span<const double> values, std::size_t natoms);

    /// zi_keys is longer than zj_keys or cutoff_vals: the call fails once the
    /// search has succeeded, as when the table is built after it.
    bool broken() const noexcept { return broken_; }

private:
    std::size_t keep(const Output& out, std::size_t begin, std::size_t end) override;

    std::vector<double> table_;
    std::vector<std::uint32_t> species_;
    std::size_t width_ = 1;
    bool broken_ = false;
};

/// Keeps a record when the sum of the two atoms' radii exceeds its distance.
class RadiiSum final : public RecordFilter {
public:
    /// The radii of the first `natoms` atoms, copied side by side.
    RadiiSum(ArrayView<double, 1> radii, std::size_t natoms);

private:
    std::size_t keep(const Output& out, std::size_t begin, std::size_t end) override;

    std::unique_ptr<double[]> radii_;
    std::size_t known_;
};

} // namespace velkor::pairscan
