// The user's preferences in user-prefs.json in the data root: the recordings folder, how long
// downloaded transit data lives and the user's transit agency keys. Never cached: every user
// loads the file afresh and writes the whole record back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace vx::core {

inline constexpr std::string_view kUserPrefsFile = "user-prefs.json";

struct UserPrefs {
    std::optional<std::string> recording_dir;        // "recordingDir"; omitted from the file when unset
    std::uint64_t transit_data_ttl_days = 0;         // "transitDataTtlDays"; 0 = never expire
    std::map<std::string, std::string> transit_agency_keys;  // "transitAgencyKeys", agency id -> key

    bool operator==(const UserPrefs&) const = default;
};

// Strict decoding of the file's text: one object (or an array in field order), each of the three
// keys at most once, values of the right type, nothing but white space after it.
Result<UserPrefs> decode_user_prefs(std::string_view text);
// The indented layout, recordingDir only when set, no line break at the end.
std::string encode_user_prefs(const UserPrefs& prefs);

// The defaults whenever the file is missing or cannot be used; never logs.
UserPrefs load_user_prefs(const std::filesystem::path& data_root);
// Creates the data root when missing and replaces the whole file. An unusable file in place is
// first set aside next to itself (see settings_file.hpp). The error is the system's description.
Result<void> save_user_prefs(const std::filesystem::path& data_root, const UserPrefs& prefs,
                             const Clock& clock = system_clock());

}  // namespace vx::core
