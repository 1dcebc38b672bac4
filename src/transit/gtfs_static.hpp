// The GTFS static import: every archive of one agency downloaded, four tables of each read as
// streams (stops, shapes, trips, routes; at once, in chunks of whole lines on up to four threads,
// giving what reading them line by line gives), merged over the archives (later wins) and
// written as the agency's four files; then the agency's stops and the route types go live.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vx::transit {

struct TransitDownloadSummary {
    std::string agency_id;
    std::uint64_t stops = 0;
    std::uint64_t shapes = 0;  // shape points
    std::string stopsPath, shapesPath;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TransitDownloadSummary& s);

inline constexpr std::size_t kArchiveBodyLimit = 512ull << 20;  // 512 MiB
inline constexpr std::uint64_t kMemberLimit = 2ull << 30;       // 2 GiB inflated
// A table's line is held whole while it is split; real lines are well below 1 KiB. A longer line
// is refused (a record: skipped; the header: the whole table) and the rest read on.
inline constexpr std::size_t kMaxTableLine = 1u << 20;  // 1 MiB
// A member's text is split and parsed in chunks of about this many bytes, cut after a line break,
// on up to four threads (fewer on a machine with fewer cores).
inline constexpr std::size_t kImportChunk = 1u << 20;  // 1 MiB

// What the archives of one import give, merged; and how to write it.
class GtfsMerge {
public:
    // `chunk_bytes` and `threads` (0: up to four, as the machine has cores) change how the work
    // is cut, never what is read.
    explicit GtfsMerge(std::size_t max_line = kMaxTableLine, std::size_t chunk_bytes = kImportChunk,
                       unsigned threads = 0);
    ~GtfsMerge();
    GtfsMerge(GtfsMerge&&) noexcept;
    GtfsMerge& operator=(GtfsMerge&&) noexcept;

    // Opens the bytes as a ZIP archive and merges its four tables. Error: the ZIP reader's text.
    Result<void> add_archive(std::string_view bytes);
    // The same for one table's text (tests and the benchmark).
    void add_tables(std::string_view stops, std::string_view shapes, std::string_view trips, std::string_view routes);

    std::size_t stop_count() const;
    std::size_t shape_point_count() const;
    std::size_t route_shape_count() const;
    std::size_t route_type_count() const;

    // The four files' compact JSON texts: stops, shapes, route-shapes, route-types.
    std::string stops_json() const;
    std::string shapes_json() const;
    std::string route_shapes_json() const;
    std::string route_types_json() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The command body: downloads, merges and writes one agency's data.
boost::asio::awaitable<Result<TransitDownloadSummary>> download_transit_static(
    std::filesystem::path data_root, std::string agency_id,
    std::shared_ptr<net::HttpTransport> transport = nullptr);

}  // namespace vx::transit
