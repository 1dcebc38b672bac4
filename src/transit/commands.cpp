/*
 * Connects the transit commands to the agency table, the data files and the user preferences. Each
 * handler reads the data root and, where it needs them, loads the preferences afresh from disk, so
 * no handler keeps state between calls. Handlers that change a preference load the whole set,
 * alter one field and save the set again, which keeps the other settings. The remaining work is
 * passed on to the transit functions, whose errors become the command's result.
 */
#include "transit/commands.hpp"

#include "core/user_prefs.hpp"
#include "transit/agency_table.hpp"
#include "transit/data_store.hpp"
#include "transit/gtfs_static.hpp"

namespace vx::transit {

using namespace core;

namespace {

// Tests one decoded code point, not a byte, so UTF-8 text must go through scalar_at first.
bool is_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Unicode white space trimmed from both ends of UTF-8 text.
std::string trim_unicode(std::string_view s) {
    // Decodes the code point at i and reports its byte length in len. The bytes E3 80 80 give
    // length 3, the lead byte adds 3, and the two shifts make 0x3000, the ideographic space.
    auto scalar_at = [&](std::size_t i, std::size_t& len) -> char32_t {
        const auto b = static_cast<unsigned char>(s[i]);
        len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
        // A sequence cut off by the end of the text counts as one byte, so the loop below never
        // reads past it.
        if (i + len > s.size()) len = 1;
        if (len == 1) return b;
        // Keeps the payload bits of the lead byte: five for length 2, four for length 3, three for
        // length 4.
        char32_t c = b & (0x3f >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        return c;
    };
    std::size_t b = 0, len = 0;
    while (b < s.size() && is_space(scalar_at(b, len))) b += len;
    std::size_t e = s.size();
    while (e > b) {
        std::size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
        // Stops at the first character that is no white space, and also when the sequence found
        // does not end exactly at e, so malformed bytes at the end are kept.
        if (!is_space(scalar_at(k, len)) || k + len != e) break;
        e = k;
    }
    return std::string(s.substr(b, e - b));
}

}  // namespace

void register_transit_commands(CommandRegistry& reg) {
    reg.sync<>("list_transit_data", 9, {}, [](CommandContext& c) -> Result<std::vector<TransitAgencyInfo>> {
        const auto root = c.state.data_root.get();
        const auto prefs = load_user_prefs(root);
        std::vector<TransitAgencyInfo> out;
        out.reserve(transit_agency_table().size());
        for (const TransitAgency& a : transit_agency_table())
            out.push_back(describe_transit_agency(root, a, prefs.transit_agency_keys));
        return out;
    });
    reg.sync<Text>("delete_transit_data", 9, {"agencyId"}, [](CommandContext& c, std::string id) -> Result<void> {
        return delete_agency_data(c.state.data_root.get(), id);
    });
    reg.sync<>("get_transit_ttl_days", 9, {}, [](CommandContext& c) -> Result<std::uint64_t> {
        return load_user_prefs(c.state.data_root.get()).transit_data_ttl_days;
    });
    reg.sync<UInt>("set_transit_ttl_days", 9, {"days"},
                   [](CommandContext& c, std::uint64_t days) -> Result<std::vector<std::string>> {
                       const auto root = c.state.data_root.get();
                       auto prefs = load_user_prefs(root);
                       prefs.transit_data_ttl_days = days;
                       // The sweep runs only once the new limit is saved; a failed save deletes
                       // nothing. On success the page gets the ids of the agencies whose data was
                       // removed.
                       if (auto saved = save_user_prefs(root, prefs); !saved) return err(saved.error());
                       return sweep_transit_ttl(root, days);
                   });
    reg.sync<Text>("read_transit_geometry", 9, {"agencyId"},
                   [](CommandContext& c, std::string id) -> Result<boost::json::value> {
                       return build_transit_geometry(c.state.data_root.get(), id);
                   });
    reg.sync<Text, Text>("set_transit_agency_key", 9, {"agencyId", "key"},
                         [](CommandContext& c, std::string id, std::string key) -> Result<void> {
                             const auto root = c.state.data_root.get();
                             auto prefs = load_user_prefs(root);
                             std::string trimmed = trim_unicode(key);
                             // A key of nothing but white space removes the entry, so this command
                             // also serves to clear a key.
                             if (trimmed.empty()) prefs.transit_agency_keys.erase(id);
                             else prefs.transit_agency_keys.insert_or_assign(id, std::move(trimmed));
                             return save_user_prefs(root, prefs);
                         });
    reg.sync<>("get_transit_agency_keys", 9, {}, [](CommandContext& c) -> Result<boost::json::value> {
        boost::json::object o;
        for (const auto& [id, key] : load_user_prefs(c.state.data_root.get()).transit_agency_keys) o[id] = key;
        return boost::json::value(std::move(o));
    });
    // Registered as async because the download is awaited; id is moved into the call since it is
    // not needed afterwards.
    reg.async<Text>("download_transit_static", 9, {"agencyId"},
                    [](CommandContext& c, std::string id) -> boost::asio::awaitable<Result<TransitDownloadSummary>> {
                        co_return co_await download_transit_static(c.state.data_root.get(), std::move(id));
                    });
}

}  // namespace vx::transit
