// The API-key profile store in api-keys.json in the data root: loading (with the conversion of
// the older flat file), saving, the active profile's credentials and the AIS stream key failover.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/api_keys.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"

namespace vx::core {

inline constexpr std::string_view kApiKeysFile = "api-keys.json";

// Never fails: a missing or unusable file gives the empty store (logged under "[creds]"). A file
// in the older flat form becomes one profile "default" and is rewritten at once.
ApiKeyStore load_api_key_store(const std::filesystem::path& data_root, const Clock& clock = system_clock());

// The indented layout: every profile with all its members, no line break at the end.
std::string encode_api_key_store(const ApiKeyStore& store);

// Creates the data root when missing (0700) and replaces the whole file, created 0600. An
// unusable file in place is first set aside next to itself (see settings_file.hpp). The error is
// the system's description of the failure.
Result<void> save_api_key_store(const std::filesystem::path& data_root, const ApiKeyStore& store,
                                const Clock& clock = system_clock());

// The keys of the active profile: the first whose id equals activeProfileId, else the first
// profile; all empty without profiles.
Credentials credentials_of_active_profile(const ApiKeyStore& store);

// The active profile's AIS stream key; when it is empty and failover is on, the first non-blank
// key of any profile in list order, trimmed.
std::string resolve_ais_stream_key(const ApiKeyStore& store);

}  // namespace vx::core
