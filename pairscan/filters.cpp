// The record filters of the element-pair and per-atom radii variants.
#include "pairscan/filters.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>

namespace velkor::pairscan {

namespace {
constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();
} // namespace

PairCutoffs::PairCutoffs(ArrayView<std::int64_t, 1> numbers, std::span<const std::int64_t> zi,
                         std::span<const std::int64_t> zj, std::span<const double> values, std::size_t natoms) {
    const std::size_t entries = std::min({zi.size(), zj.size(), values.size()});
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

std::size_t PairCutoffs::keep(const Output& out, std::size_t begin, std::size_t end) {
    if (broken_)
        return begin; // the call fails after the search; nothing to check
    std::size_t w = begin;
    for (std::size_t r = begin; r < end; ++r) {
        const std::uint32_t si = species_[static_cast<std::size_t>(out.i[r])];
        const std::uint32_t sj = species_[static_cast<std::size_t>(out.j[r])];
        if (si == kNoNumber || sj == kNoNumber) [[unlikely]]
            internal_fault("a neighbour pair involves an atom without an atomic number");
        // Branch-free: every record is copied to the write position, which
        // advances past the survivors only (survival is rarely predictable).
        const bool survives = table_[si * width_ + sj] > out.d[r];
        move_record(out, r, w);
        w += survives;
    }
    return w;
}

RadiiSum::RadiiSum(ArrayView<double, 1> radii, std::size_t natoms) : known_(std::min(radii.size(), natoms)) {
    radii_ = std::make_unique_for_overwrite<double[]>(known_ > 0 ? known_ : 1);
    for (std::size_t k = 0; k < known_; ++k)
        radii_[k] = radii[k];
}

std::size_t RadiiSum::keep(const Output& out, std::size_t begin, std::size_t end) {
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

} // namespace velkor::pairscan
