// The newest-first order of the broadcast's row lists without sorting whole rows.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "ships/ship.hpp"

namespace vx::ships {

// Orders `idx` (ascending indices into `seen`, the rows' lastSeen) newest first, ties kept in
// index order: the order a stable sort by lastSeen gives, found by a radix sort of the ages.
void order_newest_first(std::vector<std::uint32_t>& idx, std::span<const std::int64_t> seen);

// Appends copies of rows[i] for each i of `picks`, in that order. The rows lie scattered over the
// table's nodes, so each is fetched a few rows ahead of its copy.
void append_rows(std::vector<Ship>& out, std::span<const Ship* const> rows, std::span<const std::uint32_t> picks);

}  // namespace vx::ships
