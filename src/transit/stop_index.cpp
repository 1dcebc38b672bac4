/*
 * Keeps two process-wide tables, stops per agency and route types per agency, and answers lookups
 * from them by copy under a shared lock. The loaders read and decode their JSON files before
 * taking the exclusive lock, so readers wait for the swap and not for the disk. Stops can be
 * replaced for one agency or all at once, while route types are rebuilt for the whole agency
 * table. Each table has its own mutex and no function here takes both. The CSV splitter at the end
 * shares only the trimming helper's file with them and keeps no state.
 */
#include "transit/stop_index.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include "base/log.hpp"
#include "transit/agency_table.hpp"

namespace vx::transit {

namespace bj = boost::json;

namespace {

struct StopIndex {
    std::shared_mutex mutex;
    AgencyStops stops;
};
// A function-local static is built on the first call, and the language makes that thread-safe, so
// there is no start-up order to respect.
StopIndex& stop_index() {
    static StopIndex i;
    return i;
}

// Looked up by views (a vehicle's route on every cycle) without making a string; the same hash
// as std::hash<std::string>.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using RouteTypesOf = std::unordered_map<std::string, std::uint8_t, TextHash, std::equal_to<>>;
using RouteTypes = std::unordered_map<std::string, RouteTypesOf, TextHash, std::equal_to<>>;
struct RouteTypeIndex {
    std::shared_mutex mutex;
    RouteTypes types;
};
RouteTypeIndex& route_type_index() {
    static RouteTypeIndex i;
    return i;
}

// An empty file gives an empty text, not nothing; parse_json then refuses it.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

// The error_code overload reports bad JSON without throwing. The text must be one value, with
// nothing but white space after it.
std::optional<bj::value> parse_json(std::string_view text) {
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

// Accepts both shapes of a stops file. A missing name leaves it empty, but a name of the wrong
// type refuses the whole entry. [40.5, -73.9] gives a stop without a name; [40.5, -73.9, 7] gives
// nothing.
std::optional<SubwayStop> decode_stop(const bj::value& v) {
    SubwayStop s;
    if (v.is_object()) {
        const auto& o = v.get_object();
        const bj::value* lat = o.if_contains("lat");
        const bj::value* lon = o.if_contains("lon");
        if (!lat || !lon || !lat->is_number() || !lon->is_number()) return std::nullopt;
        // to_number also converts integers, so a latitude written as 40 is accepted; the is_number
        // tests above rule out other kinds.
        s.lat = lat->to_number<double>();
        s.lon = lon->to_number<double>();
        if (const bj::value* name = o.if_contains("name")) {
            if (!name->is_string()) return std::nullopt;
            s.name = std::string(name->get_string());
        }
        return s;
    }
    if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.size() < 2 || a.size() > 3 || !a[0].is_number() || !a[1].is_number()) return std::nullopt;
        s.lat = a[0].to_number<double>();
        s.lon = a[1].to_number<double>();
        if (a.size() == 3) {
            if (!a[2].is_string()) return std::nullopt;
            s.name = std::string(a[2].get_string());
        }
        return s;
    }
    return std::nullopt;
}

// The zero-width space U+200B and the byte order mark U+FEFF are not in this set, so trim leaves
// them in place.
bool is_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Decodes one UTF-8 scalar at s[i]; invalid bytes count as themselves (one byte).
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return s[i++];
    int len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken as one byte, which keeps the reads below
    // inside s.
    if (len == 1 || i + len > s.size()) return s[i++];
    // The mask drops the length bits of the lead byte: 0x1f, 0x0f or 0x07 for two, three or four
    // bytes. For E3 80 80 it leaves 3, and two shifts by six give U+3000, a space.
    char32_t c = b & (0x3f >> (len - 1));
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    return c;
}

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t j = b;
        // The scalar is read through j, so b moves only once it is known to be a space.
        if (!is_space(next_scalar(s, j))) break;
        b = j;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the previous scalar.
        std::size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
        std::size_t j = k;
        // The scalar found must end exactly at e. In "a", space, stray 0x80, the step back lands
        // on the space, which ends one byte early, so the loop stops and cuts nothing.
        if (!is_space(next_scalar(s, j)) || j != e) break;
        e = k;
    }
    // The result is a view into s, and split_csv_record_into works out an offset from its data
    // pointer.
    return s.substr(b, e - b);
}

}  // namespace

// Bad entries are dropped one by one, unlike in the route-type files, where one bad value drops
// the file. An empty object gives an empty map, not nothing, so a reload from it leaves the agency
// with no stops.
std::optional<StopMap> load_stops_file(const std::filesystem::path& path) {
    auto text = read_whole(path);
    if (!text) return std::nullopt;
    auto v = parse_json(*text);
    if (!v || !v->is_object()) return std::nullopt;
    StopMap out;
    for (const auto& m : v->get_object()) {
        if (!m.key().empty() && m.key().front() == '_') continue;
        if (auto s = decode_stop(m.value())) out.insert_or_assign(std::string(m.key()), std::move(*s));
    }
    return out;
}

std::optional<SubwayStop> lookup_transit_stop(std::string_view agency_id, std::string_view stop_id) {
    // "127N" is looked up as "127", while a lone "N" stays whole. This holds for every agency, so
    // the index must be keyed by the id without the letter.
    if (stop_id.size() > 1 && (stop_id.back() == 'N' || stop_id.back() == 'S')) stop_id.remove_suffix(1);
    auto& idx = stop_index();
    std::shared_lock lock(idx.mutex);
    auto a = idx.stops.find(std::string(agency_id));
    if (a == idx.stops.end()) return std::nullopt;
    auto s = a->second.find(std::string(stop_id));
    if (s == a->second.end()) return std::nullopt;
    // Copied while the lock is still held; a reference could dangle after the next reload.
    return s->second;
}

void reload_agency_stops(const std::filesystem::path& folder, std::string_view agency_id) {
    auto stops = load_stops_file(folder / (std::string(agency_id) + "-stops.json"));
    // A failed load leaves the agency's present stops live.
    if (!stops) return;
    // Counted before the map is moved into the index.
    const std::size_t n = stops->size();
    {
        auto& idx = stop_index();
        std::unique_lock lock(idx.mutex);
        idx.stops.insert_or_assign(std::string(agency_id), std::move(*stops));
    }
    log::info("ground", "subway stops for {} reloaded: {} entries", agency_id, n);
}

void replace_stop_index(AgencyStops stops) {
    auto& idx = stop_index();
    std::unique_lock lock(idx.mutex);
    idx.stops = std::move(stops);
}

// The new index replaces the old one whole, so an agency whose file is missing or bad loses the
// types it had; reload_agency_stops keeps the old data in that case.
void load_route_type_index(const std::filesystem::path& folder) {
    RouteTypes fresh;
    for (const TransitAgency& a : transit_agency_table()) {
        auto text = read_whole(folder / (a.id + "-route-types.json"));
        if (!text) continue;
        auto v = parse_json(*text);
        if (!v || !v->is_object()) continue;
        RouteTypesOf routes;
        bool ok = true;
        for (const auto& m : v->get_object()) {
            const bj::value& t = m.value();
            std::int64_t n = -1;
            if (t.is_int64()) n = t.get_int64();
            else if (t.is_uint64()) n = t.get_uint64() > 255 ? 256 : static_cast<std::int64_t>(t.get_uint64());
            else { ok = false; break; }
            // One value outside 0 to 255, or one that is not an integer (3.0 included), drops the
            // whole agency.
            if (n < 0 || n > 255) { ok = false; break; }
            routes.insert_or_assign(std::string(m.key()), static_cast<std::uint8_t>(n));
        }
        if (ok) fresh.emplace(a.id, std::move(routes));
    }
    std::string items;
    // The summary is built here because fresh is moved away below, and so that the lock is not
    // held for formatting.
    for (const auto& [id, routes] : fresh) {
        if (!items.empty()) items += ' ';
        items += fmt::format("{}={}", id, routes.size());
    }
    {
        auto& idx = route_type_index();
        std::unique_lock lock(idx.mutex);
        idx.types = std::move(fresh);
    }
    log::info("ground", "route_types loaded: {}", items);
}

// An unknown agency and an unknown route both give nothing; transit_vehicle_mode then falls back
// on its other rules.
std::optional<std::uint8_t> lookup_route_type(std::string_view agency_id, std::string_view route_id) {
    auto& idx = route_type_index();
    std::shared_lock lock(idx.mutex);
    auto a = idx.types.find(agency_id);
    if (a == idx.types.end()) return std::nullopt;
    auto r = a->second.find(route_id);
    if (r == a->second.end()) return std::nullopt;
    return r->second;
}

// The list never shrinks: entries from the returned count onward may hold text of an earlier,
// longer line and must not be read. An empty line gives one empty field, and an unclosed quote
// takes in the rest of the line. The line a, "b ""x""", gives three fields: a, then b "x", then an
// empty one.
std::size_t split_csv_record_into(std::string_view line, std::vector<std::string>& fields) {
    std::size_t n = 0;
    auto field = [&]() -> std::string& {
        // Growing may move the strings, so a reference from field() holds only until the next
        // call; the loop fetches cur anew after each comma.
        if (n == fields.size()) fields.emplace_back();
        std::string& f = fields[n];
        f.clear();
        return f;
    };
    auto finish = [&](std::string& f) {
        std::string_view t = trim(f);
        if (t.size() != f.size()) {
            // Offset and length are taken first because erase invalidates the view t. For "  ab "
            // they are 2 and 2: erase leaves "ab " and resize cuts it to "ab".
            const std::size_t off = static_cast<std::size_t>(t.data() - f.data());
            const std::size_t len = t.size();
            f.erase(0, off);
            f.resize(len);
        }
        ++n;
    };
    // Plain fields (no quote) are copied in one piece.
    std::string* cur = &field();
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    *cur += '"';
                    // Skips the second quote of the pair, which would otherwise close the field.
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                *cur += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            finish(*cur);
            cur = &field();
        } else {
            const std::size_t stop = line.find_first_of(",\"", i);
            const std::size_t end = stop == std::string_view::npos ? line.size() : stop;
            cur->append(line.data() + i, end - i);
            // line[i] is neither comma nor quote, so end is at least i + 1 and the loop's own
            // increment lands on the separator itself.
            i = end - 1;
        }
    }
    // The last field has no comma to end it; this also makes "a," two fields.
    finish(*cur);
    return n;
}

std::vector<std::string> split_csv_record(std::string_view line) {
    std::vector<std::string> fields;
    fields.resize(split_csv_record_into(line, fields));
    return fields;
}

}  // namespace vx::transit
