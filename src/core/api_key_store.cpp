/*
 * Turns the key store into JSON and back, keeps it on disk, and picks out the keys of the active
 * profile. Two field tables drive both directions for the records, so decoding and encoding share
 * one list of names and members. Loading looks for a "profiles" member to tell the store form from
 * the flat form; a flat file becomes one profile, and is rewritten only once a copy of it is kept.
 * Saving hands the settings writer a check that follows the same choice of form. Decoding errors
 * travel up as results, and the loader turns them into an empty store.
 */
#include "core/api_key_store.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "core/settings_file.hpp"
#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace vx::core {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// One member of a record: a text or (for premiumEnabled) a boolean.
template <class R>
struct Field {
    std::string_view key;
    // Exactly one of text and flag must be set: decoding and encoding test text first and
    // otherwise use flag without checking it.
    std::string R::*text = nullptr;
    bool R::*flag = nullptr;
    // Asks only that the member is present when decoding; an empty text satisfies it. Encoding
    // ignores it.
    bool required = false;
};

using P = ApiKeyProfile;
// The order counts: a record given as a JSON array is matched to these entries by position, and
// the encoder writes members in this order. An entry put in the middle would shift the meaning of
// every later array element.
const Field<P> kProfileFields[] = {
    {"id", &P::id, nullptr, true},
    {"name", &P::name, nullptr, true},
    {"clientId", &P::client_id},
    {"clientSecret", &P::client_secret},
    {"aisStreamKey", &P::ais_stream_key},
    {"radarboxKey", &P::radarbox_key},
    {"flightawareKey", &P::flightaware_key},
    {"rapidApiAdsbxKey", &P::rapid_api_adsbx_key},
    {"premiumProvider", &P::premium_provider},
    {"premiumEnabled", nullptr, &P::premium_enabled},
    {"googleMapsKey", &P::google_maps_key},
    {"spaceTrackUser", &P::space_track_user},
    {"spaceTrackPass", &P::space_track_pass},
    {"ny511Key", &P::ny511_key},
    {"trafikverketKey", &P::trafikverket_key},
    {"asfinagKey", &P::asfinag_key},
    {"vegvesenUser", &P::vegvesen_user},
    {"vegvesenPass", &P::vegvesen_pass},
    {"uticKey", &P::utic_key},
    {"netraveldataUser", &P::netraveldata_user},
    {"netraveldataPass", &P::netraveldata_pass},
};

using C = Credentials;
// Nothing here is required, so {} and [] both decode to a Credentials with its default values.
// Positions differ from the profile table: element 0 is clientId here and id there.
const Field<C> kCredentialFields[] = {
    {"clientId", &C::client_id},
    {"clientSecret", &C::client_secret},
    {"aisStreamKey", &C::ais_stream_key},
    {"radarboxKey", &C::radarbox_key},
    {"flightawareKey", &C::flightaware_key},
    {"rapidApiAdsbxKey", &C::rapid_api_adsbx_key},
    {"premiumProvider", &C::premium_provider},
    {"premiumEnabled", nullptr, &C::premium_enabled},
    {"spaceTrackUser", &C::space_track_user},
    {"spaceTrackPass", &C::space_track_pass},
};

// Writes through the member pointer only after the value has decoded, so a value of the wrong type
// leaves that member of out as it was.
template <class R>
Result<void> decode_field(const Field<R>& f, const bj::value& v, R& out) {
    if (f.text) {
        auto s = decode::string(v);
        if (!s) return std::move(s).take_error();
        out.*f.text = std::move(*s);
    } else {
        auto b = decode::boolean(v);
        if (!b) return std::move(b).take_error();
        out.*f.flag = *b;
    }
    return ok();
}

std::string too_long(std::size_t n) { return fmt::format("invalid length {}, expected fewer elements in array", n); }

// Accepts a record as an object, matched by name, or as an array, matched by position. The first
// failure ends the decoding and the partly filled record is dropped; optional members that are
// absent keep the defaults of R.
template <class R>
Result<R> decode_fields(const bj::value& v, std::span<const Field<R>> fields, std::string_view struct_name) {
    R out;
    if (const bj::object* o = v.if_object()) {
        for (const auto& kv : *o) {
            auto f = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return f.key == kv.key(); });
            // Unknown members are skipped rather than refused. They are not carried in the record,
            // so encoding it again leaves them out.
            if (f == fields.end()) continue;
            if (auto r = decode_field(*f, kv.value(), out); !r) return std::move(r).take_error();
        }
        // Runs after all present members have decoded, so a wrong type is reported before a
        // missing member; of several missing ones the first in table order is named.
        for (const auto& f : fields) {
            if (f.required && !o->contains(f.key)) return err(decode::missing_field(f.key));
        }
        return out;
    }
    if (const bj::array* a = v.if_array()) {
        if (a->size() > fields.size()) return err(too_long(a->size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= a->size()) {
                // A short array may leave out optional fields only. For a profile, ["a"] fails at
                // i = 1 because name is required, with "invalid length 1, expected struct
                // ApiKeyProfile with 21 elements", while ["a","b"] decodes.
                if (!fields[i].required) continue;
                return err(fmt::format("invalid length {}, expected struct {} with {} elements", i, struct_name,
                                       fields.size()));
            }
            if (auto r = decode_field(fields[i], (*a)[i], out); !r) return std::move(r).take_error();
        }
        return out;
    }
    return err(decode::invalid_type(v, fmt::format("struct {}", struct_name)));
}

// Writes every field of the table, empty texts and false flags included.
template <class R>
bj::object encode_fields(const R& r, std::span<const Field<R>> fields) {
    bj::object o;
    o.reserve(fields.size());
    for (const auto& f : fields) {
        if (f.text) {
            o[f.key] = r.*f.text;
        } else {
            o[f.key] = r.*f.flag;
        }
    }
    return o;
}

// One profile that does not decode fails the whole list. Ids are not compared, so duplicates are
// let through and the lookup by id takes the first.
Result<std::vector<ApiKeyProfile>> decode_profiles(const bj::value& v) {
    const bj::array* a = v.if_array();
    if (!a) return err(decode::invalid_type(v, decode::kSequence));
    std::vector<ApiKeyProfile> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
        auto p = decode_record(e, std::type_identity<ApiKeyProfile>{});
        if (!p) return std::move(p).take_error();
        out.push_back(std::move(*p));
    }
    return out;
}

// The store's three members, decoded by the same rules as the records' fields.
Result<void> decode_store_member(std::size_t index, const bj::value& v, ApiKeyStore& out) {
    // The index is a position in kStoreKeys, and both callers keep it below the size of that
    // table. The default case stands for keyFailover, so a further key needs a case of its own.
    switch (index) {
        case 0: {
            auto s = decode::string(v);
            if (!s) return std::move(s).take_error();
            out.active_profile_id = std::move(*s);
            return ok();
        }
        case 1: {
            auto p = decode_profiles(v);
            if (!p) return std::move(p).take_error();
            out.profiles = std::move(*p);
            return ok();
        }
        default: {
            auto b = decode::boolean(v);
            if (!b) return std::move(b).take_error();
            out.key_failover = *b;
            return ok();
        }
    }
}

// The positions are shared by decode_store_member, the array form and the encoder; reordering the
// names means changing all of them.
constexpr std::string_view kStoreKeys[] = {"activeProfileId", "profiles", "keyFailover"};

// Fills only the members that Credentials has; the other keys of the profile keep their defaults.
ApiKeyProfile profile_from_credentials(std::string id, std::string name, const Credentials& c) {
    ApiKeyProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.client_id = c.client_id;
    p.client_secret = c.client_secret;
    p.ais_stream_key = c.ais_stream_key;
    p.radarbox_key = c.radarbox_key;
    p.flightaware_key = c.flightaware_key;
    p.rapid_api_adsbx_key = c.rapid_api_adsbx_key;
    p.premium_provider = c.premium_provider;
    p.premium_enabled = c.premium_enabled;
    p.space_track_user = c.space_track_user;
    p.space_track_pass = c.space_track_pass;
    return p;
}

// The pointer leads into store.profiles, so it holds only while the store lives and its list is
// unchanged. It is null only when there are no profiles.
const ApiKeyProfile* active_profile(const ApiKeyStore& store) {
    if (store.profiles.empty()) return nullptr;
    if (!store.active_profile_id.empty()) {
        for (const auto& p : store.profiles) {
            if (p.id == store.active_profile_id) return &p;
        }
    }
    return &store.profiles.front();
}

// Length of the Unicode white space (as UTF-8) at the start or end of s; 0 when there is none.
std::size_t space_at_front(std::string_view s) {
    // Each entry is two or three bytes long, which is why space_at_back tries just those lengths.
    static constexpr std::string_view wide[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    if (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
    for (auto w : wide) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}
std::size_t space_at_back(std::string_view s) {
    if (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) return 1;
    // Tests whether the last n bytes are exactly one wide space. The comparison with n matters:
    // for "a b" the two-byte tail " b" gives 1 from its leading blank, not 2, so the b is not cut
    // off.
    for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
        if (space_at_front(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

// Returns a view into the caller's text, with no copy. Both loops end because each pass shortens s
// and an empty s gives 0.
std::string_view trim(std::string_view s) {
    while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
    while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

// The parser's complaint with the line and column where it stopped.
std::string parse_error_text(std::string_view text) {
    // Parses the text a second time just to learn where it stops. If this parser accepts what
    // json::parse refused, the answer is "no error".
    bj::parser p;
    boost::system::error_code ec;
    std::size_t n = p.write(text.data(), text.size(), ec);
    if (!ec) return "no error";
    n = std::min(n, text.size());
    const std::string_view before = text.substr(0, n);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_nl = before.rfind('\n');
    const std::size_t column = last_nl == std::string_view::npos ? n + 1 : n - last_nl;
    return fmt::format("{} at line {} column {}", ec.message(), line, column);
}

// Looks at presence only: a "profiles" member of any type selects the store form, and a wrong type
// then fails in the decoding.
bool has_profiles_member(const bj::value& v) { return v.is_object() && v.get_object().contains("profiles"); }

// Whether the text would load as a store in either form; only other files are set aside.
bool usable_key_file(std::string_view text) {
    // Must choose the form as load_api_key_store does, or a file that loads could be judged
    // unusable when saving.
    auto v = json::parse(text);
    if (!v) return false;
    if (has_profiles_member(*v)) return decode_record(*v, std::type_identity<ApiKeyStore>{}).ok();
    return decode_record(*v, std::type_identity<Credentials>{}).ok();
}

}  // namespace

// The template argument is spelled out because R cannot be deduced through the conversion of the
// table array to a span.
void tag_invoke(bj::value_from_tag, bj::value& jv, const ApiKeyProfile& p) {
    jv = encode_fields<ApiKeyProfile>(p, kProfileFields);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const Credentials& c) {
    jv = encode_fields<Credentials>(c, kCredentialFields);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const ApiKeyStore& s) {
    bj::object o;
    o[kStoreKeys[0]] = s.active_profile_id;
    bj::array profiles;
    profiles.reserve(s.profiles.size());
    for (const auto& p : s.profiles) profiles.push_back(bj::value_from(p));
    o[kStoreKeys[1]] = std::move(profiles);
    o[kStoreKeys[2]] = s.key_failover;
    jv = std::move(o);
}

// The type_identity argument carries no data; it selects the overload, since return types alone
// cannot.
Result<ApiKeyProfile> decode_record(const bj::value& v, std::type_identity<ApiKeyProfile>) {
    return decode_fields<ApiKeyProfile>(v, kProfileFields, "ApiKeyProfile");
}

Result<Credentials> decode_record(const bj::value& v, std::type_identity<Credentials>) {
    return decode_fields<Credentials>(v, kCredentialFields, "Credentials");
}

// No member is required, so an absent one keeps its default and a short array simply ends early:
// ["p1"] sets only the active id.
Result<ApiKeyStore> decode_record(const bj::value& v, std::type_identity<ApiKeyStore>) {
    ApiKeyStore out;
    if (const bj::object* o = v.if_object()) {
        for (const auto& kv : *o) {
            auto k = std::find(std::begin(kStoreKeys), std::end(kStoreKeys), kv.key());
            if (k == std::end(kStoreKeys)) continue;
            const auto index = static_cast<std::size_t>(k - std::begin(kStoreKeys));
            if (auto r = decode_store_member(index, kv.value(), out); !r) return std::move(r).take_error();
        }
        return out;
    }
    if (const bj::array* a = v.if_array()) {
        if (a->size() > std::size(kStoreKeys)) return err(too_long(a->size()));
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (auto r = decode_store_member(i, (*a)[i], out); !r) return std::move(r).take_error();
        }
        return out;
    }
    return err(decode::invalid_type(v, "struct ApiKeyStore"));
}

std::string encode_api_key_store(const ApiKeyStore& store) { return json::to_text_pretty(bj::value_from(store)); }

Result<void> save_api_key_store(const fs::path& data_root, const ApiKeyStore& store, const Clock& clock) {
    // Comes first because the file is written into this directory.
    ensure_data_root(data_root);
    SaveSettingsOptions options;
    options.log_tag = "creds";
    options.usable = usable_key_file;
    // Owner read and write only, as the file holds the keys and passwords in plain text.
    options.mode = fs::perms::owner_read | fs::perms::owner_write;
    options.clock = &clock;
    return save_settings_file(data_root / kApiKeysFile, encode_api_key_store(store), options);
}

// Each failure to read, parse or decode returns an empty store without writing, so the file stays
// as it was. Only a flat file that decodes leads to a write.
ApiKeyStore load_api_key_store(const fs::path& data_root, const Clock& clock) {
    const fs::path file = data_root / kApiKeysFile;
    std::error_code ec;
    if (!fs::exists(fs::status(file, ec))) {
        log::info("creds", "no api-keys.json at {} — running blank (set keys via Settings > API Keys)",
                  file.string());
        return {};
    }
    auto text = read_settings_file(file);
    if (!text) {
        log::info("creds", "read {} failed: {}", file.string(), text.error());
        return {};
    }
    auto value = json::parse(*text);
    if (!value) {
        log::info("creds", "parse {} failed: {}", file.string(), parse_error_text(*text));
        return {};
    }
    if (has_profiles_member(*value)) {
        // A single member of the wrong type fails the whole decoding, and the empty store takes
        // its place.
        ApiKeyStore store = decode_record(*value, std::type_identity<ApiKeyStore>{}).value_or(ApiKeyStore{});
        log::info("creds", "loaded store with {} profile(s), active='{}'", store.profiles.size(),
                  store.active_profile_id);
        return store;
    }
    auto flat = decode_record(*value, std::type_identity<Credentials>{});
    if (!flat) return {};
    log::info("creds", "migrating legacy flat api-keys.json -> profile store");
    ApiKeyStore store;
    // Has to equal the id given to the profile on the next line, which is how the active profile
    // is found by id.
    store.active_profile_id = "default";
    store.profiles.push_back(profile_from_credentials("default", "Default", *flat));
    // Anything without a "profiles" member reads as the flat form ({}, [], a misspelt member), so
    // the file as it was is kept beside the new one before the conversion replaces it; without that
    // copy nothing is written and the conversion runs again at the next start.
    const fs::path kept = data_root / fmt::format("{}.before-profiles-{}", kApiKeysFile, clock.unix_s());
    // The copy is the text exactly as read, not an encoding of the decoded values, so members
    // unknown to the tables survive in it. With the clock at 1000 its name ends in
    // "before-profiles-1000".
    SaveSettingsOptions keep;
    keep.log_tag = "creds";
    keep.mode = fs::perms::owner_read | fs::perms::owner_write;
    // symlink_status does not follow links, so even a dangling link counts as taking the name, and
    // whatever is there is left alone.
    if (fs::exists(fs::symlink_status(kept, ec))) {
        log::info("creds", "kept the flat api-keys.json already as {}", kept.string());
    } else if (auto r = save_settings_file(kept, *text, keep); !r) {
        log::info("creds", "could not keep the flat api-keys.json ({}); not converting it on disk", r.error());
        // The converted keys still serve this run, though the disk keeps the flat form.
        return store;
    }
    // A failed write leaves the flat file, which is converted again at the next start.
    (void)save_api_key_store(data_root, store, clock);
    return store;
}

// The counterpart of profile_from_credentials: a member added to Credentials belongs in both
// copies and in kCredentialFields. Profile keys without a place in Credentials have to be read
// from the profile itself.
Credentials credentials_of_active_profile(const ApiKeyStore& store) {
    const ApiKeyProfile* p = active_profile(store);
    if (!p) return {};
    Credentials c;
    c.client_id = p->client_id;
    c.client_secret = p->client_secret;
    c.ais_stream_key = p->ais_stream_key;
    c.radarbox_key = p->radarbox_key;
    c.flightaware_key = p->flightaware_key;
    c.rapid_api_adsbx_key = p->rapid_api_adsbx_key;
    c.premium_provider = p->premium_provider;
    c.premium_enabled = p->premium_enabled;
    c.space_track_user = p->space_track_user;
    c.space_track_pass = p->space_track_pass;
    return c;
}

std::string resolve_ais_stream_key(const ApiKeyStore& store) {
    const ApiKeyProfile* active = active_profile(store);
    std::string key = active ? active->ais_stream_key : std::string();
    // The active key is returned as stored, without trimming.
    if (!key.empty() || !store.key_failover) return key;
    for (const auto& p : store.profiles) {
        // The view points into the profile, so the result is copied out of it. With failover on,
        // an empty active key and a list holding "", "  " and " k1 ", the result is "k1".
        const std::string_view t = trim(p.ais_stream_key);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

}  // namespace vx::core
