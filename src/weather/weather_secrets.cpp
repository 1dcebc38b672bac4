/*
 * Keeps named text values in one JSON object file under the data root. Reading and writing both
 * check the name first and then go through load, which turns the file into a name-to-text map. A
 * read picks one entry out of that map. A write changes one entry and saves the whole map again,
 * so the other loaded entries are carried along. No copy stays in memory between calls, and this
 * code takes no lock around the load and the save.
 */
#include "weather/weather_secrets.hpp"

#include <boost/json.hpp>

#include <map>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/settings_file.hpp"

namespace vx::weather {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t kMaxSecretBytes = 1024;

// The same condition load puts on the text, handed to the save as its test of a usable file: valid
// JSON with an object at the top.
bool usable(std::string_view bytes) {
    auto doc = json::parse(bytes);
    return doc && doc->is_object();
}

// Every stored secret; an absent file is none.
Result<std::map<std::string, std::string>> load(const fs::path& data_root) {
    std::map<std::string, std::string> out;
    const fs::path file = data_root / kWeatherSecretsFile;
    std::error_code ec;
    // The error_code form of status reports failure without throwing.
    if (!fs::exists(fs::status(file, ec))) return out;
    auto text = core::read_settings_file(file);
    if (!text) return err("the weather keys cannot be read: " + text.error());
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return err("the weather keys file is not a JSON object");
    for (const auto& kv : doc->as_object()) {
        // Values of other types are skipped, so a number stored under a name reads back as not
        // stored.
        if (kv.value().is_string()) out.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
    }
    return out;
}

}  // namespace

// Compares plain ASCII ranges, so the locale has no influence: "firmsMapKey" passes, while
// "firms-map-key" fails at its first "-".
bool valid_secret_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> read_weather_secret(const fs::path& data_root, std::string_view name) {
    if (!valid_secret_name(name)) return err("not a weather key name");
    auto all = load(data_root);
    if (!all) return err(all.error());
    auto it = all->find(std::string(name));
    // Trims here as well, since the file may hold a value that write_weather_secret did not put
    // there.
    return it == all->end() ? std::string() : std::string(trim_space(it->second));
}

Result<void> write_weather_secret(const fs::path& data_root, std::string_view name, std::string_view value) {
    if (!valid_secret_name(name)) return err("not a weather key name");
    const std::string_view v = trim_space(value);
    // The limit applies after trimming and counts bytes; exactly 1024 is accepted.
    if (v.size() > kMaxSecretBytes) return err("the key is longer than 1024 bytes");
    auto all = load(data_root);
    // A file that no longer reads is set aside by the save below, so the new key still lands.
    std::map<std::string, std::string> secrets = all ? std::move(*all) : std::map<std::string, std::string>{};
    // Erasing a name that is not stored does nothing, and the save still runs and reports success.
    if (v.empty()) secrets.erase(std::string(name));
    else secrets[std::string(name)] = std::string(v);
    std::map<std::string, bj::value> members;
    for (auto& [k, s] : secrets) members.emplace(k, bj::value(s));
    core::ensure_data_root(data_root);
    core::SaveSettingsOptions options;
    options.log_tag = "weather";
    options.usable = usable;
    options.mode = fs::perms::owner_read | fs::perms::owner_write;
    auto saved = core::save_settings_file(data_root / kWeatherSecretsFile,
                                          json::to_text_pretty(json::sorted_object(members)), options);
    if (!saved) return err("the weather key was not saved: " + saved.error());
    return ok();
}

}  // namespace vx::weather
