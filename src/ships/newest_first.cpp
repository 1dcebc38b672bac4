/*
 * Sorts row indices newest first by their ages below the newest row, so ascending radix passes
 * over small numbers stand in for comparisons. Short, equal-time and very widely spread lists take
 * earlier exits that give the same order.
 */
#include "ships/newest_first.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

namespace vx::ships {

void order_newest_first(std::vector<std::uint32_t>& idx, std::span<const std::int64_t> seen) {
    if (idx.size() < 2) return;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
    for (std::uint32_t i : idx) {
        lo = std::min(lo, seen[i]);
        hi = std::max(hi, seen[i]);
    }
    // Ages below the newest row: 0 is the newest; unsigned, so any span of lastSeen fits.
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span == 0) return;
    constexpr int kDigitBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    const int bits = 64 - std::countl_zero(span);
    // Four 11-bit passes reach ages below 2^44. A wider spread falls back to a comparison sort
    // with the same tie order.
    if (bits > 4 * kDigitBits) {
        std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) { return seen[a] > seen[b]; });
        return;
    }
    struct Item {
        std::uint64_t age;
        std::uint32_t index;
    };
    std::vector<Item> a(idx.size()), b(idx.size());
    for (std::size_t k = 0; k < idx.size(); ++k) {
        a[k] = {static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(seen[idx[k]]), idx[k]};
    }
    // Least significant digit first; each pass is stable, so equal ages keep the index order.
    for (int shift = 0; shift < bits; shift += kDigitBits) {
        std::array<std::uint32_t, kBuckets> start{};
        for (const Item& it : a) ++start[(it.age >> shift) & (kBuckets - 1)];
        std::uint32_t sum = 0;
        // Counts become start offsets: 2, 0, 3 turn into 0, 2, 2, the place in b where each
        // bucket's next item goes.
        for (auto& c : start) sum += std::exchange(c, sum);
        for (const Item& it : a) b[start[(it.age >> shift) & (kBuckets - 1)]++] = it;
        a.swap(b);
    }
    for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = a[k].index;
}

}  // namespace vx::ships
