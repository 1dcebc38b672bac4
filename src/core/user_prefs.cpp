/*
 * Reads, checks and writes the user's preferences as JSON. Loading runs the file's text through
 * decode_user_prefs, which accepts an object or an array and hands each to its own decoder; saving
 * encodes the record and uses the same decoder to judge the file already in place. Decoding stops
 * at the first error, and only load_user_prefs turns errors into defaults.
 */
#include "core/user_prefs.hpp"

#include <boost/json.hpp>

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/json_keys.hpp"
#include "core/settings_file.hpp"
#include "base/decode.hpp"
#include "base/json.hpp"

namespace vx::core {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kRecordingDir = "recordingDir";
constexpr std::string_view kTtlDays = "transitDataTtlDays";
constexpr std::string_view kAgencyKeys = "transitAgencyKeys";

// An explicit null means the same as a missing key: no folder set.
Result<std::optional<std::string>> decode_recording_dir(const bj::value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = decode::string(v);
    if (!s) return std::move(s).take_error();
    return std::optional<std::string>{std::move(*s)};
}

Result<std::map<std::string, std::string>> decode_agency_keys(const bj::value& v) {
    if (!v.is_object()) return err(decode::invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& kv : v.get_object()) {
        auto s = decode::string(kv.value());
        if (!s) return std::move(s).take_error();
        out[std::string(kv.key())] = std::move(*s);
    }
    return out;
}

// A missing key leaves its default from UserPrefs, and keys other than the three are ignored here.
Result<UserPrefs> decode_object(const bj::object& o) {
    UserPrefs p;
    if (const auto* v = o.if_contains(kRecordingDir)) {
        auto r = decode_recording_dir(*v);
        if (!r) return std::move(r).take_error();
        p.recording_dir = std::move(*r);
    }
    if (const auto* v = o.if_contains(kTtlDays)) {
        auto r = decode::u64(*v);
        if (!r) return std::move(r).take_error();
        p.transit_data_ttl_days = *r;
    }
    if (const auto* v = o.if_contains(kAgencyKeys)) {
        auto r = decode_agency_keys(*v);
        if (!r) return std::move(r).take_error();
        p.transit_agency_keys = std::move(*r);
    }
    return p;
}

// Elements go by position, and a shorter array leaves the rest at their defaults: [null, 7] gives
// no folder, 7 days and no agency keys, while a fourth element is refused.
Result<UserPrefs> decode_array(const bj::array& a) {
    if (a.size() > 3) return err(fmt::format("invalid length {}, expected fewer elements in array", a.size()));
    UserPrefs p;
    if (a.size() > 0) {
        auto r = decode_recording_dir(a[0]);
        if (!r) return std::move(r).take_error();
        p.recording_dir = std::move(*r);
    }
    if (a.size() > 1) {
        auto r = decode::u64(a[1]);
        if (!r) return std::move(r).take_error();
        p.transit_data_ttl_days = *r;
    }
    if (a.size() > 2) {
        auto r = decode_agency_keys(a[2]);
        if (!r) return std::move(r).take_error();
        p.transit_agency_keys = std::move(*r);
    }
    return p;
}

}  // namespace

Result<UserPrefs> decode_user_prefs(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::move(value).take_error();
    if (const bj::object* o = value->if_object()) {
        // A parsed object holds each key once, so a repeated key can only be seen in the text
        // itself. Repeats of unknown keys pass; only a second one of ours is an error.
        auto keys = top_level_keys(text);
        if (!keys) return std::move(keys).take_error();
        std::set<std::string_view> seen;
        for (const auto& k : *keys) {
            const bool ours = k == kRecordingDir || k == kTtlDays || k == kAgencyKeys;
            if (ours && !seen.insert(k).second) return err(fmt::format("duplicate field `{}`", k));
        }
        return decode_object(*o);
    }
    if (const bj::array* a = value->if_array()) return decode_array(*a);
    return err(decode::invalid_type(*value, "struct UserPrefs"));
}

std::string encode_user_prefs(const UserPrefs& prefs) {
    bj::object o;
    if (prefs.recording_dir) o[kRecordingDir] = *prefs.recording_dir;
    o[kTtlDays] = prefs.transit_data_ttl_days;
    bj::object keys;
    for (const auto& [id, key] : prefs.transit_agency_keys) keys[id] = key;
    o[kAgencyKeys] = std::move(keys);
    return json::to_text_pretty(o);
}

UserPrefs load_user_prefs(const fs::path& data_root) {
    const fs::path file = data_root / kUserPrefsFile;
    std::error_code ec;
    // The error code overload keeps a failing status call from throwing.
    if (!fs::exists(fs::status(file, ec))) return {};
    auto text = read_settings_file(file);
    if (!text) return {};
    // A broken file looks the same to the caller as a missing one, so a load, change and save
    // cycle writes defaults for the fields not changed.
    return decode_user_prefs(*text).value_or(UserPrefs{});
}

Result<void> save_user_prefs(const fs::path& data_root, const UserPrefs& prefs, const Clock& clock) {
    ensure_data_root(data_root);
    SaveSettingsOptions options;
    options.log_tag = "prefs";
    // Judged by the same decoder as loading, so a file that load_user_prefs would replace with
    // defaults counts as unusable here too.
    options.usable = [](std::string_view bytes) { return decode_user_prefs(bytes).ok(); };
    options.clock = &clock;
    return save_settings_file(data_root / kUserPrefsFile, encode_user_prefs(prefs), options);
}

}  // namespace vx::core
