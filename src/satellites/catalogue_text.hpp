// The catalogue's large texts written straight from the records with json::Writer, and its value
// form as text and in an arena: what a publish, the cache file and the recorder's fingerprint and
// frame use.
// Byte for byte what json::to_text gives for the value trees of core/satellites_snapshot.hpp.
#pragma once
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/satellites_snapshot.hpp"

namespace vx::satellites {

// The direct form {"fetchedAt","tles":[{"name","l1","l2","group"}...]}, appended to `out` (which a
// caller may reuse from publish to publish); snapshot_text gives the same bytes.
void append_snapshot_text(std::string& out, const SatellitesSnapshot& s);

// One record's value form {"group","l1","l2","name"}, appended to `out`: the text of tle_value(t).
void append_tle_value_text(std::string& out, const Tle& t);

// The catalogue's value form {"fetchedAt","tles":[{"group","l1","l2","name"}...]} appended to
// `out`: the text of serialize_satellites_snapshot(s), which the recorder's frame is. With
// `records`, the [begin, end) of each record's text in `out` is appended to it, in order.
void append_snapshot_value_text(std::string& out, const SatellitesSnapshot& s,
                                std::vector<std::pair<std::size_t, std::size_t>>* records = nullptr);

// The value forms with their values in `sp` (an arena, say).
boost::json::value tle_value(const Tle& t, boost::json::storage_ptr sp);
boost::json::value serialize_satellites_snapshot(const SatellitesSnapshot& s, boost::json::storage_ptr sp);

}  // namespace vx::satellites
