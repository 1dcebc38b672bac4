/*
 * Keeps the downloaded data of each agency as four JSON files under one root, and reads,
 * describes, deletes and expires them. Writers fill a temporary file beside the target and then
 * rename it, so readers see either the old or the new content. The stops file stands for the whole
 * set: its presence and size decide whether an agency counts as downloaded, and its write time
 * gives the age that the sweep compares with the limit.
 */
#include "transit/data_store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/log.hpp"
#include "core/user_prefs.hpp"
#include "transit/stop_index.hpp"

namespace vx::transit {

namespace bj = boost::json;
namespace fs = std::filesystem;

void tag_invoke(bj::value_from_tag, bj::value& jv, const TransitAgencyInfo& i) {
    bj::object o;
    o["id"] = i.id;
    o["name"] = i.name;
    o["region"] = i.region;
    o["country"] = i.country;
    o["staticUrl"] = i.staticUrl;
    bj::array urls;
    for (const auto& u : i.staticUrls) urls.emplace_back(u);
    o["staticUrls"] = std::move(urls);
    o["downloaded"] = i.downloaded;
    o["stopsCount"] = i.stopsCount;
    o["stopsBytes"] = i.stopsBytes;
    o["shapesBytes"] = i.shapesBytes;
    o["modifiedTs"] = i.modifiedTs;
    o["realtimeFeedCount"] = i.realtimeFeedCount;
    o["keyedFeedCount"] = i.keyedFeedCount;
    o["keyHelp"] = i.keyHelp;
    o["keySignupUrl"] = i.keySignupUrl;
    o["hasUserKey"] = i.hasUserKey;
    jv = std::move(o);
}

// None of these path functions checks the id, so ids from outside must first be found in the
// agency table.
fs::path stops_path(const fs::path& root, std::string_view id) { return root / (std::string(id) + "-stops.json"); }
fs::path shapes_path(const fs::path& root, std::string_view id) { return root / (std::string(id) + "-shapes.json"); }
fs::path route_shapes_path(const fs::path& root, std::string_view id) {
    return root / (std::string(id) + "-route-shapes.json");
}
fs::path route_types_path(const fs::path& root, std::string_view id) {
    return root / (std::string(id) + "-route-types.json");
}

// Turns x-stops.json into x-stops.json.tmp in the same directory, which keeps the later rename
// within one file system.
fs::path temporary_path_of(const fs::path& target) {
    fs::path tmp = target;
    tmp.replace_extension("json.tmp");
    return tmp;
}

namespace {

std::string os_text(int e) { return std::strerror(e); }

// Closing is checked as well as writing, because buffered data may reach the disk only then and
// fail there.
Result<void> write_temporary(const fs::path& tmp, const std::string& content, std::string_view label) {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return err(fmt::format("{} write: {}", label, os_text(errno)));
    const bool wrote = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // Saved at once, since fclose can overwrite errno.
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) return err(fmt::format("{} write: {}", label, os_text(wrote ? errno : write_errno)));
    return {};
}

Result<void> rename_over(const fs::path& tmp, const fs::path& target, std::string_view label) {
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) return err(fmt::format("{} rename: {}", label, ec.message()));
    return {};
}

// An empty file gives an empty string; nullopt means that it could not be opened or read.
std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

// Objects with their members in byte order of keys, at every depth.
bj::value sorted(bj::value v) {
    if (v.is_array()) {
        for (auto& e : v.get_array()) e = sorted(std::move(e));
        return v;
    }
    if (!v.is_object()) return v;
    bj::object& o = v.get_object();
    // The views and pointers refer into o, which must stay unchanged until the last loop has moved
    // the values out.
    std::vector<std::pair<std::string_view, bj::value*>> members;
    members.reserve(o.size());
    for (auto& m : o) members.emplace_back(m.key(), &m.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bj::object out(o.storage());
    out.reserve(members.size());
    for (auto& [k, val] : members) out.emplace(k, sorted(std::move(*val)));
    return out;
}

// Accepts an array that starts with two numbers and ignores further elements; anything else gives
// nullopt.
std::optional<std::pair<double, double>> point_of(const bj::value& v) {
    if (!v.is_array()) return std::nullopt;
    const auto& a = v.get_array();
    if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return std::nullopt;
    return std::pair{a[0].to_number<double>(), a[1].to_number<double>()};
}

std::int64_t unix_seconds_of(fs::file_time_type t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace

Result<void> write_json_atomic(const fs::path& target, std::string content, std::string_view label) {
    const fs::path tmp = temporary_path_of(target);
    if (auto w = write_temporary(tmp, content, label); !w) return w;
    return rename_over(tmp, target, label);
}

// All temporary files are written before the first rename, so a full disk or a failed write leaves
// every target as it was.
Result<void> write_json_files_atomic(std::vector<PendingFile> files) {
    for (const PendingFile& f : files)
        if (auto w = write_temporary(temporary_path_of(f.target), f.content, f.label); !w) return w;
    for (const PendingFile& f : files)
        if (auto r = rename_over(temporary_path_of(f.target), f.target, f.label); !r) return r;
    return {};
}

// A missing, unreadable or malformed file reads as an empty object. Valid JSON of another type
// comes back as it is, so callers still test is_object.
bj::value read_geometry_file(const fs::path& path) {
    auto text = read_whole(path);
    if (!text) return bj::object();
    boost::system::error_code ec;
    bj::value v = bj::parse(*text, ec);
    if (ec) return bj::object();
    return v;
}

// Drops points closer than 50 m to the last kept one, but keeps both ends. At 111320 m per degree,
// a step of 0.0004 degrees of latitude is 44.5 m and goes, while 0.0005 is 55.7 m and stays. The
// line must not be empty, as front and back are read.
bj::array thin_polyline(const bj::array& p) {
    bj::array out;
    out.reserve(p.size() / 4 + 2);
    out.push_back(p.front());
    auto ref = point_of(p.front());
    for (std::size_t i = 1; i + 1 < p.size(); ++i) {
        if (!ref) continue;
        auto pt = point_of(p[i]);
        if (!pt) continue;
        const double dy = (pt->first - ref->first) * 111320.0;
        // A degree of longitude shrinks with the cosine of the latitude; the factor turns degrees
        // into radians.
        const double dx = (pt->second - ref->second) * 111320.0 * std::cos(ref->first * 0.017453292519943295);
        const double d = std::sqrt(dx * dx + dy * dy);
        if (d >= 50.0) {
            out.push_back(p[i]);
            // Distance is measured from the last kept point, so many short steps add up until one
            // is kept.
            ref = pt;
        }
    }
    out.push_back(p.back());
    return out;
}

Result<bj::value> build_transit_geometry(const fs::path& root, std::string_view agency_id) {
    if (!find_transit_agency(agency_id)) return err(fmt::format("unknown agency: {}", agency_id));
    bj::object o;
    o["agencyId"] = agency_id;
    o["stops"] = read_geometry_file(stops_path(root, agency_id));
    bj::value shapes = read_geometry_file(shapes_path(root, agency_id));
    if (shapes.is_object()) {
        // Lines of one or two points have nothing between their ends to drop.
        for (auto& m : shapes.get_object())
            if (m.value().is_array() && m.value().get_array().size() >= 3) m.value() = thin_polyline(m.value().get_array());
    }
    o["shapes"] = std::move(shapes);
    o["routeShapes"] = read_geometry_file(route_shapes_path(root, agency_id));
    o["routeTypes"] = read_geometry_file(route_types_path(root, agency_id));
    // Sorting gives the same member order for the same data, whatever order the files use.
    return sorted(std::move(o));
}

TransitAgencyInfo describe_transit_agency(const fs::path& root, const TransitAgency& row, const AgencyKeys& keys) {
    TransitAgencyInfo i;
    i.id = row.id;
    i.name = row.name;
    i.region = row.region;
    i.country = row.country;
    i.staticUrl = row.staticUrls.empty() ? std::string() : row.staticUrls.front();
    i.staticUrls = row.staticUrls;
    std::error_code ec;
    const fs::path stops = stops_path(root, row.id);
    const auto stops_size = fs::file_size(stops, ec);
    // Noted now because ec is used again for the shapes file.
    const bool stops_there = !ec;
    if (stops_there) {
        i.stopsBytes = stops_size;
        std::error_code tec;
        const auto t = fs::last_write_time(stops, tec);
        if (!tec) i.modifiedTs = std::max<std::int64_t>(0, unix_seconds_of(t));
    }
    const auto shapes_size = fs::file_size(shapes_path(root, row.id), ec);
    if (!ec) i.shapesBytes = shapes_size;
    // An empty stops file does not count as downloaded, though its time is still reported.
    i.downloaded = stops_there && stops_size > 0;
    if (i.downloaded) {
        bj::value v = read_geometry_file(stops);
        if (v.is_object()) i.stopsCount = v.get_object().size();
    }
    i.realtimeFeedCount = row.realtimeFeeds.size();
    i.keyedFeedCount = row.keyedFeeds.size();
    i.keyHelp = row.keyHelp;
    i.keySignupUrl = row.keySignupUrl;
    i.hasUserKey = agency_key_for(keys, row).has_value();
    return i;
}

Result<void> delete_agency_data(const fs::path& root, std::string_view agency_id) {
    if (!find_transit_agency(agency_id)) return err(fmt::format("unknown agency: {}", agency_id));
    std::string failure;
    for (const fs::path& p : {stops_path(root, agency_id), shapes_path(root, agency_id),
                              route_shapes_path(root, agency_id), route_types_path(root, agency_id)}) {
        std::error_code ec;
        fs::remove(p, ec);  // a missing file is no error
        // Goes on after a failure to remove as much as it can, and reports the first error.
        if (ec && failure.empty()) failure = fmt::format("{}: {}", p.filename().string(), ec.message());
    }
    // Runs after a failed removal too, since some files may be gone by then.
    load_route_type_index(root);
    if (!failure.empty()) return err(std::move(failure));
    log::info("transit-data", "deleted {} files", agency_id);
    return {};
}

// Returns the ids it deleted. With days at 7 the limit is 604800 s: a stops file of exactly that
// age stays, one a second older goes. Zero turns expiry off.
std::vector<std::string> sweep_transit_ttl(const fs::path& root, std::uint64_t days,
                                           std::chrono::system_clock::time_point now) {
    std::vector<std::string> removed;
    if (days == 0) return removed;
    // days x 86400 saturates: no count wraps into a short limit.
    constexpr std::uint64_t kDay = 86400;
    const double limit_s = days > UINT64_MAX / kDay ? static_cast<double>(UINT64_MAX)
                                                     : static_cast<double>(days * kDay);
    for (const TransitAgency& a : transit_agency_table()) {
        std::error_code ec;
        const auto t = fs::last_write_time(stops_path(root, a.id), ec);
        // No readable stops file means no known age, so the agency is skipped.
        if (ec) continue;
        const auto written = std::chrono::file_clock::to_sys(t);
        // A write time in the future, as after a clock change, never expires data.
        if (written > now) continue;
        const double age_s = std::chrono::duration<double>(now - written).count();
        if (!(age_s > limit_s)) continue;
        // One agency that cannot be deleted does not stop the others.
        if (auto d = delete_agency_data(root, a.id); !d) {
            log::info("transit-data", "TTL: failed to delete {}: {}", a.id, d.error());
            continue;
        }
        log::info("transit-data", "TTL: deleted {} (age {} days > limit {})", a.id,
                  static_cast<std::uint64_t>(age_s / 86400.0), days);
        removed.push_back(a.id);
    }
    return removed;
}

// Sweeps at once and then an hour after each round. The path is taken by value so that the
// coroutine owns it across waits. Cancelling the timer makes the wait throw, which ends the loop.
boost::asio::awaitable<void> transit_ttl_sweep_task(fs::path data_root) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // Loaded in each round, so a changed limit applies without a restart.
        const auto prefs = core::load_user_prefs(data_root);
        (void)sweep_transit_ttl(data_root, prefs.transit_data_ttl_days);
        timer.expires_after(std::chrono::seconds(3600));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace vx::transit
