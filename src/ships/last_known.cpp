#include "ships/last_known.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <span>
#include <mutex>

#include <fmt/format.h>

#include "base/flat_json_reader.hpp"
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "ships/ship_table.hpp"
#include "ships/ships_signals.hpp"

namespace vx::ships {
namespace fs = std::filesystem;
using flat::Field;
using flat::Kind;
using flat::Scalar;

namespace {

// About what one row takes in the file, to size the map before reading it.
constexpr std::size_t kTypicalRowBytes = 180;

enum F : int {
    f_mmsi, f_name, f_type, f_lat, f_lon, f_sog, f_cog, f_hdg, f_destination, f_eta, f_imo, f_callsign,
    f_length, f_beam, f_draft, f_nav, f_rot, f_acc, f_last_seen, f_source
};
constexpr std::array<Field, 20> kShipFields{{
    {"mmsi", Kind::integer, false},      {"name", Kind::string, true},       {"type", Kind::integer, true},
    {"lat", Kind::number, false},        {"lon", Kind::number, false},       {"sog", Kind::number, true},
    {"cog", Kind::number, true},         {"hdg", Kind::number, true},        {"destination", Kind::string, true},
    {"eta", Kind::string, true},         {"imo", Kind::integer, true},       {"callsign", Kind::string, true},
    {"lengthM", Kind::integer, true},    {"beamM", Kind::integer, true},     {"draftM", Kind::number, true},
    {"navStatus", Kind::integer, true},  {"rateOfTurn", Kind::number, true}, {"posAccuracy", Kind::boolean, true},
    {"lastSeen", Kind::integer, false},  {"source", Kind::string, true},
}};
constexpr std::array<Field, 1> kTopFields{{{"savedAt", Kind::integer, false}}};

class ShipSink {
public:
    static constexpr std::string_view array_key = "ships";
    explicit ShipSink(const std::function<void(Ship&&)>& take) : take_(take) {}
    std::span<const Field> top_fields() const { return kTopFields; }
    std::span<const Field> record_fields() const { return kShipFields; }
    void top(int, const Scalar&) {}  // savedAt is read and not used
    void begin_record() { row_ = {}; }
    void list_item(int, std::string_view) {}
    void field(int f, const Scalar& v) {
        if (v.type == Scalar::Type::null) return;  // an optional key given as null is absent
        switch (f) {
            case f_mmsi: row_.mmsi = v.i; break;
            case f_name: row_.name.emplace(v.s); break;
            case f_type: row_.type = v.i; break;
            case f_lat: row_.lat = v.d; break;
            case f_lon: row_.lon = v.d; break;
            case f_sog: row_.sog = v.d; break;
            case f_cog: row_.cog = v.d; break;
            case f_hdg: row_.hdg = v.d; break;
            case f_destination: row_.destination.emplace(v.s); break;
            case f_eta: row_.eta.emplace(v.s); break;
            case f_imo: row_.imo = v.i; break;
            case f_callsign: row_.callsign.emplace(v.s); break;
            case f_length: row_.length_m = v.i; break;
            case f_beam: row_.beam_m = v.i; break;
            case f_draft: row_.draft_m = v.d; break;
            case f_nav: row_.nav_status = v.i; break;
            case f_rot: row_.rate_of_turn = v.d; break;
            case f_acc: row_.pos_accuracy = v.b; break;
            case f_last_seen: row_.last_seen = v.i; break;
            case f_source: row_.source.emplace(v.s); break;
            default: break;
        }
    }
    std::string end_record() {
        take_(std::move(row_));
        return {};
    }

private:
    const std::function<void(Ship&&)>& take_;
    Ship row_;
};

struct ChangeMarker {
    std::mutex mutex;
    std::pair<std::size_t, std::int64_t> last{0, 0};
};
ChangeMarker& change_marker() {
    static ChangeMarker m;
    return m;
}

}  // namespace

std::atomic<bool>& skip_next_lastknown_save() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::string last_known_file_text(const ShipMap& rows, std::int64_t saved_at_ms) {
    std::string out;
    out.reserve(64 + rows.size() * 200);
    out += "{\"savedAt\":";
    out += std::to_string(saved_at_ms);
    out += ",\"ships\":[";
    bool first = true;
    for (const auto& [mmsi, s] : rows) {
        if (!first) out += ',';
        first = false;
        ship_record_json(s, out);
    }
    out += "]}";
    return out;
}

namespace {
// Each row of a store text to `take` in file order, as it is read.
Result<void> read_rows(std::string_view text, const std::function<void(Ship&&)>& take) {
    ShipSink sink(take);
    auto parsed = flat::read(text, sink);
    if (!parsed) return std::move(parsed).take_error();
    return ok();
}

// The same from the file, a megabyte at a time: the store's text is never held whole. `io_error`
// tells a file that could not be read from one that could not be parsed.
Result<void> read_rows_from(const fs::path& path, const std::function<void(Ship&&)>& take, bool& io_error) {
    io_error = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        io_error = true;
        return err(fmt::format("cannot open {}", path.string()));
    }
    ShipSink sink(take);
    auto parsed = flat::read_pieces(
        [&](std::span<char> into) -> std::size_t {
            in.read(into.data(), static_cast<std::streamsize>(into.size()));
            if (in.bad()) {
                io_error = true;
                return 0;
            }
            return static_cast<std::size_t>(in.gcount());
        },
        sink);
    if (io_error) return err(fmt::format("cannot read {}", path.string()));
    if (!parsed) return std::move(parsed).take_error();
    return ok();
}
}  // namespace

Result<std::vector<Ship>> parse_last_known_text(std::string_view text) {
    std::vector<Ship> rows;
    auto read = read_rows(text, [&](Ship&& row) { rows.push_back(std::move(row)); });
    if (!read) return std::move(read).take_error();
    return rows;
}

ShipMap load_last_known(const fs::path& path, std::int64_t now_ms, std::int64_t retention_ms, const Clock& clock) {
    return load_last_known(path, now_ms, retention_ms, StoredRowFilter{}, clock);
}

ShipMap load_last_known(const fs::path& path, std::int64_t now_ms, std::int64_t retention_ms,
                        const StoredRowFilter& keep, const Clock& clock) {
    ShipMap map;
    std::error_code type_ec;
    // A folder in the store's place is unreadable, not unparsable: it is left alone.
    if (!fs::is_regular_file(path, type_ec)) return map;
    std::error_code size_ec;
    const auto bytes = fs::file_size(path, size_ec);
    const std::int64_t r = std::min<std::int64_t>(std::max<std::int64_t>(retention_ms, 0), kLastKnownSaveRetentionMs);
    std::int64_t cutoff = now_ms - r;
    if (cutoff < 2) cutoff = 1;
    // Rows go into the map as they are read (no list of every row beside it); a text that turns
    // out unparsable gives back nothing.
    if (!size_ec) map.reserve(std::min(static_cast<std::size_t>(bytes) / kTypicalRowBytes, kLastKnownRowCeiling));
    std::size_t refused = 0;
    bool io_error = false;
    auto read = read_rows_from(path, [&](Ship&& row) {
        if (keep && !keep(row.mmsi, row.last_seen)) return;
        if (row.mmsi <= 0 || row.last_seen > now_ms + kLastKnownFutureToleranceMs || row.last_seen < cutoff) return;
        if (!gate_and_insert_ship(map, std::move(row), clock)) ++refused;
    }, io_error);
    if (!read && io_error) return ShipMap{};  // unreadable is not unparsable: the file is left alone
    if (!read) {
        map = ShipMap{};
        skip_next_lastknown_save().store(true);
        fs::path aside = path;
        aside.replace_extension(fmt::format("corrupt-{}", clock.unix_s()));
        std::error_code ec;
        fs::rename(path, aside, ec);
        if (!ec) {
            log::info("ships",
                      "ships-lastknown.json could NOT be parsed ({}) - kept as {} and skipping the next save. "
                      "Last-known positions start over from what is in memory.",
                      read.error(), aside.string());
        } else {
            log::info("ships",
                      "ships-lastknown.json could NOT be parsed ({}) AND could not be renamed aside ({}) - the "
                      "next save is skipped so nothing overwrites it.",
                      read.error(), ec.message());
        }
        return map;
    }
    if (refused > 0) {
        log::info("ships",
                  "registry load: {} rows dropped by the sanity gates (position sentinel / impossible speed) or "
                  "superseded by a newer duplicate of the same MMSI; gate-dropped rows will not be saved again",
                  refused);
    }
    return map;
}

Result<void> replace_file(const fs::path& tmp, const fs::path& target) {
    std::error_code first;
    fs::rename(tmp, target, first);
    if (!first) return ok();
    std::error_code again;
    fs::rename(tmp, target, again);
    if (!again) return ok();
    // The store stays whole: deleting it to make room would lose every row if the last rename
    // failed too. An empty leftover is removed; a written one is kept for inspection.
    std::error_code size_ec;
    const auto size = fs::file_size(tmp, size_ec);
    if (size_ec || size == 0) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
    }
    return err(fmt::format("cannot move {} to {}: {}", tmp.string(), target.string(), first.message()));
}

namespace {
// The save proper over rows that hold still for its whole length. A stored row is kept only where
// it is newer than the held one (equal times go to memory), so in a steady state almost nothing
// from disk is held beside the table.
Result<std::size_t> save_merged(const fs::path& store, const ShipMap& map, std::int64_t now_ms, const Clock& clock,
                                std::size_t row_ceiling) {
    const StoredRowFilter newer_than_held = [&](std::int64_t mmsi, std::int64_t last_seen) {
        auto it = map.find(mmsi);
        return it == map.end() || last_seen > it->second.last_seen;
    };
    ShipMap stored = load_last_known(store, now_ms, kLastKnownSaveRetentionMs, newer_than_held, clock);
    if (skip_next_lastknown_save().exchange(false)) {
        log::info("ships", "skipping this last-known save - the file was unreadable and must not be overwritten");
        return std::size_t{0};
    }

    const std::int64_t oldest = now_ms - kLastKnownSaveRetentionMs;
    const auto too_old = [&](std::int64_t last_seen) { return last_seen < oldest; };
    // Over the ceiling the oldest rows of the merge go.
    boost::unordered_flat_set<std::int64_t> doomed;
    const auto each_merged = [&](const auto& use) {
        for (const auto& [mmsi, row] : map) {
            if (!too_old(row.last_seen) && !stored.contains(mmsi)) use(row.last_seen, mmsi);
        }
        for (const auto& [mmsi, row] : stored) {
            if (!too_old(row.last_seen)) use(row.last_seen, mmsi);
        }
    };
    std::size_t merged = 0;
    each_merged([&](std::int64_t, std::int64_t) { ++merged; });
    if (merged > row_ceiling) {
        std::vector<std::pair<std::int64_t, std::int64_t>> order;
        order.reserve(merged);
        each_merged([&](std::int64_t seen, std::int64_t mmsi) { order.emplace_back(seen, mmsi); });
        const std::size_t n = merged - row_ceiling;
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n - 1), order.end());
        doomed.reserve(n);
        for (std::size_t i = 0; i < n; ++i) doomed.insert(order[i].second);
    }

    std::size_t written = 0;
    auto saved = write_file_atomic_streamed(store, [&](std::string& out, const std::function<void()>& spill) {
        out += "{\"savedAt\":";
        out += std::to_string(now_ms);
        out += ",\"ships\":[";
        const auto put = [&](const Ship& row) {
            if (written > 0) out += ',';
            ship_record_json(row, out);
            ++written;
            spill();
        };
        for (const auto& [mmsi, row] : map) {
            if (too_old(row.last_seen) || doomed.contains(mmsi) || stored.contains(mmsi)) continue;
            put(row);
        }
        for (const auto& [mmsi, row] : stored) {
            if (too_old(row.last_seen) || doomed.contains(mmsi)) continue;
            put(row);
        }
        out += "]}";
    });
    if (!saved) return std::move(saved).take_error();
    return written;
}
}  // namespace

Result<std::size_t> save_last_known(const fs::path& data_root, const ShipMap& held, std::int64_t now_ms,
                                    const Clock& clock, std::size_t row_ceiling) {
    return save_last_known(data_root, HeldShipsReader([&](const auto& use) { use(held); }), now_ms, clock,
                           row_ceiling);
}

Result<std::size_t> save_last_known(const fs::path& data_root, const HeldShipsReader& held, std::int64_t now_ms,
                                    const Clock& clock, std::size_t row_ceiling) {
    std::error_code ec;
    fs::create_directories(data_root, ec);
    if (ec) return err(fmt::format("cannot create {}: {}", data_root.string(), ec.message()));
    const fs::path store = data_root / kLastKnownFileName;

    // One read of the held rows covers the index, the merge with the file and the write: a row
    // that left the table between two reads (pruned, or the switch turned off) would be in
    // neither, its stored row dropped as older than the index and its held row gone by the write.
    Result<std::size_t> result = std::size_t{0};
    held([&](const ShipMap& map) { result = save_merged(store, map, now_ms, clock, row_ceiling); });
    return result;
}

bool last_known_changed(const ShipMap& held) {
    std::int64_t newest = 0;
    for (const auto& [mmsi, s] : held) newest = std::max(newest, s.last_seen);
    const std::pair<std::size_t, std::int64_t> now{held.size(), newest};
    auto& m = change_marker();
    std::lock_guard lock(m.mutex);
    if (now == m.last) return false;
    m.last = now;
    return true;
}

ShipMap load_last_known_job(const fs::path& data_root, const StoredRowFilter& keep, const Clock& clock) {
    const std::int64_t now = clock.unix_ms();
    const std::int64_t retention =
        std::clamp<std::int64_t>(ships_last_seen_window_ms.load(), kRestoreRetentionFloorMs, kLastKnownSaveRetentionMs);
    return load_last_known(data_root / kLastKnownFileName, now, retention, keep, clock);
}

}  // namespace vx::ships
