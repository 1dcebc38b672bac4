// The packager: a finished recording's working files into one format-2 container. Lines are
// sorted into a data stream (aircraft, ships, ground, anything else) and a meta stream (scene,
// camera, satellite catalogues), each cut into sealed segments of about 8 MiB of gzip; repeated
// satellite catalogues become short reference lines; the sealed index and the footer end the file.
// The result is verified under its temporary name before it replaces anything at the destination.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/sealed_block.hpp"
#include "recording/working_file.hpp"

namespace vx::recording {

// What the packager reads of a recording session (the sessions catalogue's Session row).
struct PackageSource {
    std::string id;
    std::string name;
    std::int64_t started_ts = 0;
    std::optional<std::int64_t> ended_ts;  // must be present: only finished sessions are packaged
    bool auto_ = false;
    boost::json::value scene;        // null when there is none
    std::vector<std::string> files;  // the working files, full paths
};

struct PackageOptions {
    sealed::KeyMaterial ikm = sealed::recording_key_material();
    sealed::RandomSource random = sealed::os_random_bytes;
    const Clock* clock = &system_clock();
    // Called with the finished temporary file just before it is verified (tests damage it here).
    std::function<void(const std::filesystem::path& temp)> before_verify;
};

// The container's size in bytes. `domain` set: one per-object tracking file, every line counted
// as a frame of that domain.
Result<std::uint64_t> package_recording(const PackageSource& session, const std::optional<std::string>& domain,
                                        const std::filesystem::path& dest, const PackageOptions& options = {});
// As package_recording for one of "ships", "ground", "aircraft", "satellites" (exact bytes).
Result<std::uint64_t> package_tracked_domain(const PackageSource& session, const std::string& domain,
                                             const std::filesystem::path& dest,
                                             const PackageOptions& options = {});

// A working file its caller has read already (read_bucket_for_packaging), so that it is not read
// and decrypted a second time.
struct ReadWorkingFile {
    std::filesystem::path path;  // as listed in PackageSource::files
    std::optional<WorkingChunks> chunks;
};
// As package_tracked_domain, taking the chunks of the files in `read` from there instead of from
// disk (a file of the session not in it is read as usual). The container is the same.
Result<std::uint64_t> package_tracked_domain(const PackageSource& session, const std::string& domain,
                                             std::vector<ReadWorkingFile> read,
                                             const std::filesystem::path& dest,
                                             const PackageOptions& options = {});

// The plaintext of a working file's chunks that open, with the damage text; a path that is not a
// working file is "{} is not an Vantorix working file".
Result<WorkingChunks> read_bucket_for_packaging(const std::filesystem::path& path,
                                                const sealed::KeyMaterial& ikm = sealed::recording_key_material());

inline constexpr std::string_view kHeaderTooLarge = "the recording's header is too large to store";

// Whether the container header of a session with this id, name, start and scene (as it will be
// packaged, its times at their widest) fits the format's 64 KiB: a session whose header cannot be
// stored could never be packaged. Error kHeaderTooLarge.
Result<void> check_header_fits(const PackageSource& session);

// A copy without members whose lower-cased key holds "key", "token", "secret", "password",
// "credential", "apikey", "licence" or "license", at any depth.
boost::json::value redact_secret_keys(const boost::json::value& value);
// "tracked_<domain>" when the scene's kind and objectType agree; nothing otherwise.
std::optional<std::string> tracked_kind_of_scene(const boost::json::value& scene);
// The scene's non-empty "objectLabel".
std::optional<std::string> object_label_of_scene(const boost::json::value& scene);

}  // namespace vx::recording
