// The newest-first order of the broadcast's row lists without sorting whole rows.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace vx::ships {

// Orders `idx` (ascending indices into `seen`, the rows' lastSeen) newest first, ties kept in
// index order: the order a stable sort by lastSeen gives, found by a radix sort of the ages.
void order_newest_first(std::vector<std::uint32_t>& idx, std::span<const std::int64_t> seen);

}  // namespace vx::ships
