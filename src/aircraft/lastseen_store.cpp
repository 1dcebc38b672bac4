/*
 * Turns the aircraft held in memory into rows on disk and back again. Going out, a snapshot taken
 * under the registry's read feeds a save that reloads the file, merges the two by id, trims by age
 * and count, and replaces the file. Coming in, the same load feeds a restore that sorts the rows
 * and hands them to the registry. Both ways run through load_last_seen_file, which tells the save
 * to stand down by a process-wide flag, so a save must load before it tests that flag.
 */
#include "aircraft/lastseen_store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "base/flat_json_reader.hpp"
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace vx::aircraft {
namespace fs = std::filesystem;

// One flag for the whole process, whichever data root is in use: a failed parse during a restore
// therefore also holds back a later save.
std::atomic<bool>& skip_next_lastseen_save() {
    static std::atomic<bool> flag{false};
    return flag;
}

fs::path last_seen_path(const fs::path& data_root) { return data_root / kLastSeenFileName; }

// The rows are built inside the registry's read callback and own their texts, so the slow file
// work can run after it has returned.
std::vector<LastSeenRow> snapshot_last_seen_rows(const AircraftRegistry& registry) {
    return registry.read([](const AircraftMap& map) {
        std::vector<LastSeenRow> rows;
        rows.reserve(map.size());
        for (const auto& [id, s] : map) {
            // Written as !(t > 0) rather than t <= 0 so that a NaN time is refused too, before it
            // is converted to an integer.
            if (!s.time_pos || !(*s.time_pos > 0)) continue;
            const std::int64_t ms = seconds_to_ms(*s.time_pos);
            if (ms <= 0 || id.empty() || !std::isfinite(s.lat) || !std::isfinite(s.lon)) continue;
            // The values go in by position, in the order LastSeenRow declares them. alt, vel and
            // hdg share a type, as do the three texts, so a swap would compile unnoticed.
            rows.push_back(LastSeenRow{std::string(id.view()), s.lat, s.lon, s.alt.optional(),
                                       s.vel.optional(), s.hdg.optional(), s.callsign.optional(),
                                       s.ac_type.optional(), s.category.optional(), ms, s.on_ground});
        }
        return rows;
    });
}

namespace {

using flat::Field;
using flat::Kind;
using flat::Scalar;

// Positions in kRowFields, and the numbers RowSink::field switches on. A new member needs its
// place here, an entry at the same place in the table and a case in field. An entry too few still
// compiles, as std::array fills the rest with empty ones.
enum RowField : int { id, lat, lon, alt, vel, hdg, callsign, ac_type, category, last_seen, on_ground, count };

// The keys must match those last_seen_file_text writes. The flag is true for exactly the six
// members that it leaves out when they are absent.
constexpr std::array<Field, RowField::count> kRowFields{{
    {"id", Kind::string, false},
    {"lat", Kind::number, false},
    {"lon", Kind::number, false},
    {"alt", Kind::number, true},
    {"vel", Kind::number, true},
    {"hdg", Kind::number, true},
    {"callsign", Kind::string, true},
    {"acType", Kind::string, true},
    {"category", Kind::string, true},
    {"lastSeen", Kind::integer, false},
    {"onGround", Kind::boolean, false},
}};
constexpr std::array<Field, 1> kTopFields{{{"savedAt", Kind::integer, false}}};

// Receives what flat::read finds and gathers one record at a time in row_, which end_record moves
// into the caller's vector. That vector is held by reference and must outlive the sink.
class RowSink {
public:
    static constexpr std::string_view array_key = "aircraft";

    explicit RowSink(std::vector<LastSeenRow>& rows) : rows_(rows) {}

    std::span<const Field> top_fields() const { return kTopFields; }
    std::span<const Field> record_fields() const { return kRowFields; }
    void top(int, const Scalar&) {}  // savedAt is read and not used
    // Starting from an empty row keeps a callsign or altitude of the previous record from showing
    // up in one that has none, and makes row_ usable again after end_record moved it away.
    void begin_record() { row_ = {}; }
    void list_item(int, std::string_view) {}

    // The Scalar member read in each case follows the kind declared in kRowFields. Texts are
    // copied into the row, because the loader drops the file's text before it uses the rows.
    void field(int f, const Scalar& v) {
        switch (f) {
            case RowField::id: row_.id.assign(v.s); break;
            case RowField::lat: row_.lat = v.d; break;
            case RowField::lon: row_.lon = v.d; break;
            case RowField::alt: row_.alt = v.d; break;
            case RowField::vel: row_.vel = v.d; break;
            case RowField::hdg: row_.hdg = v.d; break;
            case RowField::callsign: row_.callsign.emplace(v.s); break;
            case RowField::ac_type: row_.ac_type.emplace(v.s); break;
            case RowField::category: row_.category.emplace(v.s); break;
            case RowField::last_seen: row_.last_seen = v.i; break;
            case RowField::on_ground: row_.on_ground = v.b; break;
            default: break;
        }
    }

    std::string end_record() {
        rows_.push_back(std::move(row_));
        return {};
    }

private:
    std::vector<LastSeenRow>& rows_;
    LastSeenRow row_;
};

// Begins with a comma, so a member must already stand before it in the object. The key is written
// unescaped and must be a plain literal.
void append_optional(std::string& out, std::string_view key, const std::optional<double>& d) {
    if (!d) return;
    out += ",\"";
    out += key;
    out += "\":";
    json::append_number(out, *d);
}
void append_optional(std::string& out, std::string_view key, const std::optional<std::string>& s) {
    if (!s) return;
    out += ",\"";
    out += key;
    out += "\":";
    json::append_string(out, *s);
}

}  // namespace

// Rows come out in the hash map's order, which is unspecified; readers must not count on any
// sorting. The id is taken from the row, not from the map's key, so the two have to agree.
std::string last_seen_file_text(const LastSeenMap& rows, std::int64_t saved_at_ms) {
    std::string out;
    // A guess at the size to spare regrowth, not a limit: longer rows just make the string grow.
    out.reserve(64 + rows.size() * 160);
    out += "{\"savedAt\":";
    out += std::to_string(saved_at_ms);
    out += ",\"aircraft\":[";
    bool first = true;
    for (const auto& [key, r] : rows) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        json::append_string(out, r.id);
        out += ",\"lat\":";
        json::append_number(out, r.lat);
        out += ",\"lon\":";
        json::append_number(out, r.lon);
        append_optional(out, "alt", r.alt);
        append_optional(out, "vel", r.vel);
        append_optional(out, "hdg", r.hdg);
        append_optional(out, "callsign", r.callsign);
        append_optional(out, "acType", r.ac_type);
        append_optional(out, "category", r.category);
        out += ",\"lastSeen\":";
        out += std::to_string(r.last_seen);
        out += ",\"onGround\":";
        out += r.on_ground ? "true" : "false";
        out += '}';
    }
    out += "]}";
    return out;
}

LastSeenMap load_last_seen_file(const fs::path& path, std::int64_t now_ms, std::int64_t retention_ms,
                                const Clock& clock) {
    LastSeenMap map;
    // A folder or device in the store's place is unreadable, not unparsable: it is left alone.
    std::error_code type_ec;
    if (!std::filesystem::is_regular_file(path, type_ec)) return map;
    auto text = read_file(path);
    if (!text) return map;

    std::vector<LastSeenRow> rows;
    RowSink sink(rows);
    auto parsed = flat::read(*text, sink);
    // The rows own their strings by now, so the file's text is let go before the map is built and
    // the two don't add up in memory.
    text->clear();
    text->shrink_to_fit();
    if (!parsed) {
        // Set before the rename is tried, so the save is held back whether or not the file can be
        // moved.
        skip_next_lastseen_save().store(true, std::memory_order_release);
        fs::path aside = path;
        // Only the extension changes: at Unix second 1700000000 the file becomes
        // aircraft-lastseen.corrupt-1700000000 in the same folder.
        aside.replace_extension(fmt::format("corrupt-{}", clock.unix_s()));
        std::error_code ec;
        fs::rename(path, aside, ec);
        if (!ec) {
            log::info("aircraft",
                      "aircraft-lastseen.json could NOT be parsed ({}) - kept as {} and skipping the "
                      "next save. Last-seen history starts over from what is in memory.",
                      parsed.error(), aside.string());
        } else {
            log::info("aircraft",
                      "aircraft-lastseen.json could NOT be parsed ({}) AND could not be renamed aside "
                      "({}) - the next save is skipped so nothing overwrites it.",
                      parsed.error(), ec.message());
        }
        return map;
    }

    // Brings the retention into 0 to kLastSeenSaveRetentionMs. At 0 the cutoff is now_ms itself,
    // which leaves just rows dated from now up to the future tolerance.
    const std::int64_t r = std::min<std::int64_t>(std::max<std::int64_t>(retention_ms, 0),
                                                  kLastSeenSaveRetentionMs);
    std::int64_t cutoff = now_ms - r;
    // The cutoff is never below 1, so rows without a positive time are dropped however long the
    // retention. With now 5,000 and retention 10,000 it would be -5,000; it becomes 1, and a
    // last_seen of 0 is refused.
    if (cutoff < 2) cutoff = 1;
    map.reserve(rows.size());
    for (auto& row : rows) {
        if (row.id.empty() || row.last_seen < cutoff || !std::isfinite(row.lat) ||
            !std::isfinite(row.lon) || row.last_seen > now_ms + kLastSeenFutureToleranceMs)
            continue;
        // An id that occurs twice in the file keeps its newer row; on equal times the first one
        // read stays.
        auto it = map.find(row.id);
        if (it == map.end()) {
            // The key needs a string of its own, since the moved row takes its id along.
            std::string key = row.id;
            map.emplace(std::move(key), std::move(row));
        } else if (row.last_seen > it->second.last_seen) {
            it->second = std::move(row);
        }
    }
    return map;
}

// Merges, trims and writes, in that order. A failure to create the folder or to write comes back
// as an error; a skipped save is a success with 0 rows.
Result<std::size_t> save_last_seen_file(const fs::path& data_root, const std::vector<LastSeenRow>& held,
                                        std::int64_t now_ms, const Clock& clock, std::size_t row_ceiling) {
    std::error_code ec;
    fs::create_directories(data_root, ec);
    if (ec) return err(fmt::format("cannot create {}: {}", data_root.string(), ec.message()));

    const fs::path store = last_seen_path(data_root);
    // Loads with the longest retention, not the registry's display window, so a short window
    // doesn't cut the history on disk.
    LastSeenMap map = load_last_seen_file(store, now_ms, kLastSeenSaveRetentionMs, clock);
    // Tested after the load, which may have just set it, and cleared in the same step. If the bad
    // file was moved aside, the following save starts a new store; if it is still in place, the
    // next load fails and sets the flag again.
    if (skip_next_lastseen_save().exchange(false)) {
        log::info("aircraft",
                  "skipping this last-seen save - the registry file was unreadable and must not be "
                  "overwritten");
        return std::size_t{0};
    }

    for (const auto& row : held) {
        auto it = map.find(row.id);
        if (it == map.end()) {
            // On equal times the held row wins, so details learned since the last save for the
            // same position reach the disk.
            map.emplace(row.id, row);
        } else if (row.last_seen >= it->second.last_seen) {
            it->second = row;
        }
    }
    // Held rows haven't passed the loader's age check, so the merged map is trimmed again. A row
    // exactly as old as the retention stays.
    const std::int64_t oldest = now_ms - kLastSeenSaveRetentionMs;
    std::erase_if(map, [&](const auto& kv) { return kv.second.last_seen < oldest; });

    if (map.size() > row_ceiling) {
        // Points at the map's own keys to avoid copying every id; the pointers hold as long as
        // those entries are not erased.
        std::vector<std::pair<std::int64_t, const std::string*>> order;
        order.reserve(map.size());
        for (const auto& [id, row] : map) order.emplace_back(row.last_seen, &id);
        // Oldest first, with ties settled by id, so the choice of rows to drop doesn't depend on
        // the hash map's order. With a ceiling of 500,000 and 500,003 rows, the first three go.
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return *a.second < *b.second;
        });
        // The ids are copied out before anything is erased, because erasing an entry frees the key
        // that order points at, and would also change the map.size() this loop is bounded by.
        std::vector<std::string> doomed;
        doomed.reserve(map.size() - row_ceiling);
        for (std::size_t i = 0; i < map.size() - row_ceiling; ++i) doomed.push_back(*order[i].second);
        order.clear();
        for (const auto& id : doomed) map.erase(id);
    }

    const std::string text = last_seen_file_text(map, now_ms);
    // The replacement goes to a temporary file first, so the store is either the old one or the
    // new one, never a truncated mix.
    auto written = write_file_atomic(store, text);
    if (!written) return std::move(written).take_error();
    return map.size();
}

std::size_t restore_last_seen_rows(AircraftRegistry& registry, const fs::path& path, std::int64_t now_ms,
                                   std::int64_t retention_ms) {
    LastSeenMap map = load_last_seen_file(path, now_ms, retention_ms, registry.clock());
    std::vector<LastSeenRow> rows;
    rows.reserve(map.size());
    // The map's keys are const and can't be moved from, but each row carries its own id, so moving
    // the row is enough.
    for (auto& [id, row] : map) rows.push_back(std::move(row));
    map.clear();
    // insert_missing stops at the registry's ceiling, so the order decides who gets in: the latest
    // seen come first.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const LastSeenRow& a, const LastSeenRow& b) { return a.last_seen > b.last_seen; });
    std::vector<AircraftState> records;
    records.reserve(rows.size());
    for (auto& row : rows) {
        AircraftState s;
        s.id = std::move(row.id);
        s.lat = row.lat;
        s.lon = row.lon;
        s.alt = row.alt;
        s.vel = row.vel;
        s.hdg = row.hdg;
        s.on_ground = row.on_ground;
        s.callsign = std::move(row.callsign);
        s.ac_type = std::move(row.ac_type);
        s.category = std::move(row.category);
        // Back to the seconds the registry keeps, fraction included: 1,700,000,000,123 ms becomes
        // 1700000000.123. The position thus keeps its true age instead of looking fresh after a
        // restart.
        s.time_pos = static_cast<double>(row.last_seen) / 1000.0;
        records.push_back(std::move(s));
    }
    return registry.insert_missing(std::move(records));
}

// Takes the rows by value, so the registry may change while the file is written. held_count serves
// just the log line.
void persist_last_seen_job(const fs::path& data_root, std::vector<LastSeenRow> held, std::size_t held_count,
                           const Clock& clock) {
    const std::int64_t now = clock.unix_ms();
    auto saved = save_last_seen_file(data_root, held, now, clock);
    if (saved) {
        log::info("aircraft", "last-seen registry: {} held merged into {} rows on disk", held_count, *saved);
    } else {
        log::info("aircraft", "could NOT save the last-seen registry: {}", saved.error());
    }
}

// Reads the time from the registry's clock and the retention from its window, so rows too old for
// that window are not brought back.
void restore_last_seen_job(AircraftRegistry& registry, const fs::path& data_root) {
    const std::int64_t now = registry.clock().unix_ms();
    const std::int64_t retention = clamp_retention(registry.window_ms());
    const std::size_t n = restore_last_seen_rows(registry, last_seen_path(data_root), now, retention);
    if (n > 0) log::info("aircraft", "restored {} last-seen positions from disk", n);
}

}  // namespace vx::aircraft
