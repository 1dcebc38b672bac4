/*
 * Turns the catalogue into JSON and back. Going out there are two key orders, the direct form and
 * the alphabetical value form, and each exists both as a boost::json tree and as text appended
 * without building one; the pairs must be changed together to keep their bytes equal. Coming in,
 * the readers take a record or a whole snapshot as an object or as a positional array and stop at
 * the first error. parse_json_strict is the step before them, refusing repeated keys that a
 * finished tree could no longer show.
 */
#include "core/satellites_snapshot.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <set>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "satellites/catalogue_text.hpp"

namespace vx::satellites {

namespace bj = boost::json;

void tag_invoke(bj::value_from_tag, bj::value& jv, const Tle& t) {
    bj::object o;
    o.reserve(4);
    // An object keeps its keys in insertion order, so these calls fix the key order of the text,
    // and append_snapshot_text has to write the same one.
    o.emplace("name", t.name);
    o.emplace("l1", t.l1);
    o.emplace("l2", t.l2);
    o.emplace("group", t.group);
    jv = std::move(o);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const SatellitesSnapshot& s) {
    bj::object o;
    o.emplace("fetchedAt", s.fetched_at);
    bj::array a;
    a.reserve(s.tles.size());
    for (const Tle& t : s.tles) a.push_back(bj::value_from(t));
    o.emplace("tles", std::move(a));
    jv = std::move(o);
}

namespace {

// Appends a record's pieces in one growth of the text.
template <std::size_t N>
void append_pieces(std::string& out, const std::string_view (&pieces)[N]) {
    std::size_t n = 0;
    for (std::string_view p : pieces) n += p.size();
    const std::size_t at = out.size();
    out.resize(at + n);
    // Taken after the resize, which may move the buffer. For the same reason no piece may be a
    // view into out.
    char* dst = out.data() + at;
    for (std::string_view p : pieces) {
        std::memcpy(dst, p.data(), p.size());
        dst += p.size();
    }
}

}  // namespace

void append_snapshot_text(std::string& out, const SatellitesSnapshot& s) {
    // Written straight from the records: a catalogue of 30,000 sets is several MB and is sent on
    // every publish, so no document is built for it.
    out.reserve(out.size() + 64 + s.tles.size() * 224);
    json::Writer w(out);
    w.begin_object();
    w.key("fetchedAt");
    w.integer(s.fetched_at);
    w.key("tles");
    w.begin_array();
    // The records go into out directly, past w, so the commas between them are kept by hand with
    // this flag.
    bool first = true;
    for (const Tle& t : s.tles) {
        // The common record, whose texts need no escaping, goes in as its pieces.
        if (json::is_plain(t.name) && json::is_plain(t.l1) && json::is_plain(t.l2) && json::is_plain(t.group)) {
            // The separating comma is part of the opening piece, so that a record remains a single
            // append.
            const std::string_view pieces[] = {first ? std::string_view("{\"name\":\"") : std::string_view(",{\"name\":\""),
                                               t.name, "\",\"l1\":\"", t.l1, "\",\"l2\":\"", t.l2,
                                               "\",\"group\":\"", t.group, "\"}"};
            append_pieces(out, pieces);
            first = false;
            continue;
        }
        // A record with a text that needs escaping comes here. It gets a Writer of its own,
        // leaving w inside the open array.
        if (!first) out += ',';
        first = false;
        json::Writer r(out);
        r.begin_object();
        r.key("name");
        r.string(t.name);
        r.key("l1");
        r.string(t.l1);
        r.key("l2");
        r.string(t.l2);
        r.key("group");
        r.string(t.group);
        r.end_object();
    }
    w.end_array();
    w.end_object();
}

std::string snapshot_text(const SatellitesSnapshot& s) {
    std::string out;
    append_snapshot_text(out, s);
    return out;
}

void append_tle_value_text(std::string& out, const Tle& t) {
    // Both branches must give the same bytes, since which one runs depends only on the texts; a
    // key changed in one has to change in the other and in tle_value.
    if (json::is_plain(t.group) && json::is_plain(t.l1) && json::is_plain(t.l2) && json::is_plain(t.name)) {
        const std::string_view pieces[] = {"{\"group\":\"", t.group, "\",\"l1\":\"", t.l1, "\",\"l2\":\"", t.l2,
                                           "\",\"name\":\"", t.name, "\"}"};
        append_pieces(out, pieces);
        return;
    }
    json::Writer w(out);
    w.begin_object();
    w.key("group");
    w.string(t.group);
    w.key("l1");
    w.string(t.l1);
    w.key("l2");
    w.string(t.l2);
    w.key("name");
    w.string(t.name);
    w.end_object();
}

void append_snapshot_value_text(std::string& out, const SatellitesSnapshot& s,
                                std::vector<std::pair<std::size_t, std::size_t>>* records) {
    // An estimate to avoid repeated growth, not a limit: 30,000 records reserve 6,720,064 bytes
    // beyond what out already holds.
    out.reserve(out.size() + 64 + s.tles.size() * 224);
    if (records) records->reserve(records->size() + s.tles.size());
    json::Writer w(out);
    w.begin_object();
    w.key("fetchedAt");
    w.integer(s.fetched_at);
    w.key("tles");
    w.begin_array();
    bool first = true;
    for (const Tle& t : s.tles) {
        if (!first) out += ',';
        first = false;
        // Taken after the comma, so a range covers the record from brace to brace and no
        // separator. Offsets count from the start of out, earlier content included, and stay right
        // when out reallocates. With an empty out and a fetchedAt of 5, the first record begins at
        // 23.
        const std::size_t at = out.size();
        append_tle_value_text(out, t);
        if (records) records->emplace_back(at, out.size());
    }
    w.end_array();
    w.end_object();
}

bj::value tle_value(const Tle& t, bj::storage_ptr sp) {
    bj::object o(std::move(sp));
    o.reserve(4);
    o.emplace("group", t.group);
    o.emplace("l1", t.l1);
    o.emplace("l2", t.l2);
    o.emplace("name", t.name);
    return o;
}

// An empty storage_ptr stands for the library's default memory resource.
bj::value tle_value(const Tle& t) { return tle_value(t, {}); }

bj::value serialize_satellites_snapshot(const SatellitesSnapshot& s) { return serialize_satellites_snapshot(s, {}); }

// If sp refers to an arena without owning it, the arena must outlive the returned value.
bj::value serialize_satellites_snapshot(const SatellitesSnapshot& s, bj::storage_ptr sp) {
    bj::object o(sp);
    o.emplace("fetchedAt", s.fetched_at);
    // The array uses the same storage as the object, so moving it in below hands over its memory;
    // with differing storage the move would copy each element.
    bj::array a(sp);
    a.reserve(s.tles.size());
    for (const Tle& t : s.tles) a.push_back(tle_value(t, sp));
    o.emplace("tles", std::move(a));
    return o;
}

namespace {

// A null v means the key was absent, which gets a different message from a wrong type.
Result<std::string> string_field(const bj::value* v, std::string_view key) {
    if (!v) return err(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return err(fmt::format("field `{}` is not a string", key));
    return std::string(v->get_string());
}

Result<std::int64_t> i64_field(const bj::value* v, std::string_view key) {
    if (!v) return err(fmt::format("missing field `{}`", key));
    // Only a number the parser stored as signed passes: 1.0 is held as a double and
    // 9223372036854775808 as unsigned, and both are refused.
    if (v->is_int64()) return v->get_int64();
    return err(fmt::format("field `{}` is not a signed 64-bit integer", key));
}

// The fields of a record read from an object by key or from an array by position.
template <std::size_t N>
Result<std::array<const bj::value*, N>> fields_of(const bj::value& v, const std::array<std::string_view, N>& keys,
                                                  std::string_view what) {
    std::array<const bj::value*, N> out{};
    if (const bj::object* o = v.if_object()) {
        // An absent key leaves a null pointer, which is no error yet; the caller's field checks
        // report it by name. Keys not asked for are ignored.
        for (std::size_t i = 0; i < N; ++i) out[i] = o->if_contains(keys[i]);
        return out;
    }
    if (const bj::array* a = v.if_array()) {
        // Positions carry no names, so the length must match exactly; a surplus element is refused
        // although a surplus key is not.
        if (a->size() != N) return err(fmt::format("{} array has {} elements, not {}", what, a->size(), N));
        for (std::size_t i = 0; i < N; ++i) out[i] = &(*a)[i];
        return out;
    }
    return err(fmt::format("{} is neither an object nor an array", what));
}

}  // namespace

Result<Tle> tle_from_json(const bj::value& v) {
    // This order is also the positional order of the array form, and dst and keys below run
    // parallel to it.
    auto f = fields_of<4>(v, {"name", "l1", "l2", "group"}, "Tle");
    if (!f) return std::move(f).take_error();
    Tle t;
    std::string* dst[4] = {&t.name, &t.l1, &t.l2, &t.group};
    const char* keys[4] = {"name", "l1", "l2", "group"};
    for (int i = 0; i < 4; ++i) {
        auto s = string_field((*f)[i], keys[i]);
        if (!s) return std::move(s).take_error();
        *dst[i] = std::move(*s);
    }
    return t;
}

Result<SatellitesSnapshot> snapshot_from_json(const bj::value& v) {
    auto f = fields_of<2>(v, {"fetchedAt", "tles"}, "SatellitesSnapshot");
    if (!f) return std::move(f).take_error();
    SatellitesSnapshot s;
    auto at = i64_field((*f)[0], "fetchedAt");
    if (!at) return std::move(at).take_error();
    s.fetched_at = *at;
    const bj::value* list = (*f)[1];
    if (!list) return err("missing field `tles`");
    if (!list->is_array()) return err("field `tles` is not an array");
    s.tles.reserve(list->get_array().size());
    // One bad record fails the whole snapshot, while an empty list is accepted.
    for (const bj::value& e : list->get_array()) {
        auto t = tle_from_json(e);
        if (!t) return std::move(t).take_error();
        s.tles.push_back(std::move(*t));
    }
    return s;
}

// The tag argument selects the overload, since a return type alone cannot.
Result<SatellitesSnapshot> decode_record(const bj::value& v, std::type_identity<SatellitesSnapshot>) {
    return snapshot_from_json(v);
}

namespace {

// Watches the keys of every open object while the document model is built.
struct DuplicateKeyCheck {
    // One set for each object still open, innermost last, so only a repeat within the same object
    // counts: {"a":{"a":1}} passes and {"a":1,"a":2} does not.
    std::vector<std::set<std::string, std::less<>>> open;
    std::string key;
    bool duplicate = false;

    void begin() { open.emplace_back(); }
    void end() { open.pop_back(); }
    void part(std::string_view s) { key.append(s); }
    // A long key may arrive in pieces; key gathers them, is compared once complete, and is emptied
    // for the next.
    void done(std::string_view s) {
        key.append(s);
        if (!open.empty() && !open.back().insert(key).second) duplicate = true;
        key.clear();
    }
};

// Only the object and key events feed the check; the others return true just to let the parser go
// on.
struct DuplicateKeyHandler : json::UnboundedHandler {
    DuplicateKeyCheck check;
    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { check.begin(); return true; }
    bool on_object_end(std::size_t, boost::system::error_code&) { check.end(); return true; }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) { check.part(s); return true; }
    bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
        check.done(s);
        // The parser needs an error code along with the false return to stop here. Its value does
        // not reach the caller, because parse_json_strict tests the duplicate flag before ec.
        if (check.duplicate) ec = bj::error::syntax;
        return !check.duplicate;
    }
    bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

Result<bj::value> parse_json_strict(std::string_view text) {
    // A SAX pass finds repeated keys (the document model keeps only one of them); the
    // document itself is built by the ordinary parser afterwards.
    bj::basic_parser<DuplicateKeyHandler> sax(bj::parse_options{});
    boost::system::error_code ec;
    // The false says that no more text follows, so a truncated document is an error. Parsing stops
    // at the document's end, and anything after it is left for json::parse to judge. n is the
    // count of characters consumed, reported as the offset.
    const std::size_t n = sax.write_some(false, text.data(), text.size(), ec);
    if (sax.handler().check.duplicate) return err(fmt::format("a key is given twice (offset {})", n));
    if (ec) return err(fmt::format("{} at offset {}", ec.message(), n));
    return json::parse(text);
}

}  // namespace vx::satellites
