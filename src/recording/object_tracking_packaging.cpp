// Packaging of ended per-object sessions and the start-up pass over the tracking folder.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/gzip_lines.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/kvex_reader.hpp"
#include "recording/object_tracking.hpp"
#include "recording/recordings_folder.hpp"
#include "recording/sessions_catalogue.hpp"

namespace vx::recording {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Writes the text as a JSON string literal, so file names and domains stand out inside reasons and
// the debug form.
std::string quoted_text(std::string_view s) {
    std::string out;
    json::Writer(out).string(s);
    return out;
}

// The stem becomes both the container's file name and its session id, so only 1 to 128 ASCII
// letters, digits, "-" and "_" pass. A dot or a slash fails, which keeps the built path directly
// inside the sessions folder.
bool usable_stem(std::string_view stem) {
    if (stem.empty() || stem.size() > 128) return false;
    for (char c : stem) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// For the exits that leave every raw file in place. The two failures returned without it, a build
// already running and a failed build, log a line of their own.
StopOutcome kept(std::string reason) {
    log::info("track", "{} - the raw file is kept", reason);
    return StopOutcome::failed(std::move(reason));
}

// What stands against keeping an existing container as this recording, if anything.
struct ExistingProblem {
    // Empty means the container can stand for the raw file; `partial` carries meaning only in that
    // case.
    std::optional<std::string> problem;
    bool partial = false;
};

// The checks run from cheapest claim to strongest: it opens, its scene is a per-object one, the
// kind matches, and it holds enough frames. The first that fails supplies the text the caller logs
// before it picks another name.
ExistingProblem describe_existing(const fs::path& target, const std::string& kind, std::uint64_t frames,
                                  const sealed::KeyMaterial& ikm) {
    auto summary = read_container_summary(target, ikm);
    if (!summary) return {fmt::format("it will not open ({})", summary.error())};
    auto theirs = tracked_kind_of_scene(summary->header.session.scene);
    if (!theirs) return {std::string("it is a session recording, not a per-object one")};
    if (*theirs != kind) return {fmt::format("it is a {} recording, not a {}", *theirs, kind)};
    // A container with more events than the raw file has frames is accepted: with 40 raw frames,
    // 40 or 55 events pass and 39 do not.
    if (summary->events < frames) {
        return {fmt::format("it holds {} frame(s) and the raw file still has {}", summary->events, frames)};
    }
    return {std::nullopt, summary->partial};
}

// The continuation files "<stem>_2.kvexw", "_3", ... beside a session's file: the writer goes on in
// them when the file itself holds damage, so they are part of the same recording.
std::vector<fs::path> continuations_of(const fs::path& raw) {
    std::vector<fs::path> out;
    // Stops at the first missing number, so with "_2" and "_4" on disk only "_2" is returned. The
    // link itself is tested rather than its target, so a dangling link does not end the run.
    for (unsigned k = 2; k <= 1000; ++k) {
        fs::path next = working_continuation_path(raw, k);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(next, ec))) break;
        out.push_back(std::move(next));
    }
    return out;
}

// The file a continuation continues, when `path` is one ("<stem>_<k>.kvexw", k >= 2) and that
// file is still there.
std::optional<fs::path> continued_file_of(const fs::path& path) {
    const std::string stem = path.stem().string();
    const auto under = stem.rfind('_');
    // A name ending in "_" is turned away here; otherwise `digits` would be empty, all_of would
    // hold trivially and front() would have nothing to read.
    if (under == std::string::npos || under + 1 >= stem.size()) return std::nullopt;
    const std::string_view digits = std::string_view(stem).substr(under + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // At most four digits keeps std::stoi in range and leaves longer numbers as part of an
    // ordinary name. "x_2" and "x_1000" go on; "x_1", "x_02" and "x_12345" do not.
    if (digits.size() > 4 || digits.front() == '0' || std::stoi(std::string(digits)) < 2) return std::nullopt;
    fs::path base = path;
    // Every continuation points at the first file, not at its neighbour: "a_3.kvexw" gives
    // "a.kvexw". When that file is gone the path counts as a recording of its own.
    base.replace_filename(stem.substr(0, under) + path.extension().string());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(base, ec))) return std::nullopt;
    return base;
}

}  // namespace

// The total decides whether a session captured anything and how many events an existing container
// must hold. Lines with "t" missing, zero or not an integer add nothing.
std::uint64_t count_tracked_frames(std::string_view plaintext) {
    std::uint64_t n = 0;
    // A parsed integer above INT64_MAX is a uint64 and never a frame's time.
    vx::read_gzip_lines_resync(plaintext, [&](std::string_view line) {
        const auto t = json::top_level_int64(line, "t");
        if (t && *t != 0) ++n;
    });
    return n;
}

// For the stem "a" this tries "a-2.kvex", "a-3.kvex" and so on up to "a-999.kvex"; none comes back
// when all 998 names are taken.
std::optional<fs::path> free_container_name(const fs::path& sessions_folder, std::string_view stem) {
    for (int i = 2; i <= 999; ++i) {
        fs::path candidate = sessions_folder / fmt::format("{}-{}.{}", stem, i, "kvex");
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    return std::nullopt;
}

// Raw files are removed at just three points: when they read whole but hold no frame, when an
// existing container already covers them, and after a successful build. Every other exit leaves
// them for a later attempt, so new checks belong before those points.
StopOutcome package_tracking_session(const TrackingSession& session, const fs::path& sessions_folder,
                                     const PackagingOptions& options) {
    const fs::path raw(session.file_path);
    // Only a file that is not there means nothing was captured; any other failure keeps it.
    {
        std::error_code ec;
        const auto st = fs::status(raw, ec);
        if (ec || !fs::exists(st)) {
            // An absent file may be reported with a clear error code or with
            // no_such_file_or_directory, so both forms count as absent.
            if (!ec || ec == std::errc::no_such_file_or_directory) return StopOutcome::nothing();
            return kept(fmt::format("{} could not be read ({})", raw.string(), ec.message()));
        }
    }
    const std::string name = raw.filename().string();
    if (name.empty() || !vx::is_utf8(name)) return kept(fmt::format("{} has no usable file name", raw.string()));
    // The 6 is the length of ".kvexw"; a name without that ending is used whole.
    const std::string stem = name.ends_with(".kvexw") ? name.substr(0, name.size() - 6) : name;
    if (!usable_stem(stem)) return kept(fmt::format("{} is not a name a recording file can be built from", quoted_text(stem)));
    const auto kind = tracked_kind_of_domain(session.object_type);
    if (!kind) {
        return kept(fmt::format("{} is not a domain that can be recorded per object", quoted_text(session.object_type)));
    }
    if (!is_working_file_path(raw)) return kept(fmt::format("{} could not be read", raw.string()));
    // The file and its continuations are one recording: counted, packaged and removed together.
    std::vector<fs::path> files{raw};
    for (auto& c : continuations_of(raw)) files.push_back(std::move(c));
    // Read and decrypted once: the packager takes the chunks from here.
    std::vector<ReadWorkingFile> read;
    std::uint64_t frames = 0;
    for (const fs::path& f : files) {
        auto chunks = read_working_chunks_file(f, options.ikm);
        if (!chunks) return kept(fmt::format("{} could not be read", f.string()));
        // Damage in one file stops the whole recording, even if the others read well, because
        // packaging would end in removing the file whose remainder has not been read.
        if (chunks->damage) {
            log::info("track", "{} only partly decrypted ({}); it is NOT released", f.string(), *chunks->damage);
            return kept(fmt::format("{} could not be read", f.string()));
        }
        frames += count_tracked_frames(chunks->plaintext);
        read.push_back({f, std::move(*chunks)});
    }
    // Reached only once every file was read without damage, so a zero here means no frames rather
    // than unreadable ones.
    if (frames == 0) {
        log::info("track", "{} recorded nothing; removing the empty file", raw.string());
        std::error_code ec;
        for (const fs::path& f : files) fs::remove(f, ec);
        return StopOutcome::nothing();
    }

    // The guard stays in scope until the function returns, so choosing the name, building and
    // removing the raw files all happen under one claim on the stem.
    auto guard = mark_session_packaging(stem);
    if (!guard) {
        log::info("track", "{} is already being packaged; leaving it to that build", stem);
        return StopOutcome::failed("that recording is already saving");
    }

    fs::path target = sessions_folder / fmt::format("{}.{}", stem, "kvex");
    {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) {
            auto existing = describe_existing(target, *kind, frames, options.ikm);
            // A run that wrote the container but ended before removing its raw files is completed
            // here without a second build.
            if (!existing.problem) {
                log::info("track", "{} already holds this recording; dropping the raw file", target.string());
                for (const fs::path& f : files) fs::remove(f, ec);
                return StopOutcome::saved(target.string(), existing.partial);
            }
            auto free = free_container_name(sessions_folder, stem);
            if (!free) return kept(fmt::format("{} exists and no free name was left beside it", target.string()));
            log::info("track", "{} exists but {} - building {} instead", target.string(), *existing.problem, free->string());
            target = *free;
        }
    }

    const std::int64_t now = options.clock->unix_s();
    const std::string label = session.object_label.empty() ? session.object_id : session.object_label;
    PackageSource source;
    // The id remains the plain stem even when the target was moved to a "-2" name.
    source.id = stem;
    source.name = fmt::format("{} {}", tracking_kind_label(session.object_type), label);
    source.started_ts = session.started_at;
    // The end is the time of packaging, held at or above the start if the clock stands behind it:
    // start 1000 and now 990 give 1000.
    source.ended_ts = std::max(now, session.started_at);
    bj::object scene;
    // This marks the container as a per-object one: describe_existing compares it on a later run,
    // and reconciling skips such containers instead of adopting them as sessions.
    scene["kind"] = *kind;
    scene["objectId"] = session.object_id;
    scene["objectLabel"] = label;
    scene["objectType"] = session.object_type;
    source.scene = std::move(scene);
    for (const fs::path& f : files) source.files.push_back(f.string());

    PackageOptions popts;
    popts.ikm = options.ikm;
    popts.clock = options.clock;
    std::error_code mk;
    // A folder that already exists is no error, and `mk` is not examined; the result of the build
    // decides.
    fs::create_directories(sessions_folder, mk);
    // `read` is moved from and must not be used afterwards; `files` still holds the paths for the
    // removal below.
    auto built = package_tracked_domain(source, session.object_type, std::move(read), target, popts);
    if (!built) {
        log::info("track", "could not package {} ({}) - the raw file is kept", raw.string(), built.error());
        return StopOutcome::failed(built.error());
    }
    bool partial = false;
    if (auto summary = read_container_summary(target, options.ikm)) partial = summary->partial;
    for (const fs::path& f : files) {
        std::error_code ec;
        // remove also returns false, with a clear code, for a file already gone, so only real
        // errors are logged. The outcome stays saved either way.
        if (!fs::remove(f, ec) && ec) {
            log::info("track", "packaged {} but could not remove {} ({})", target.string(), f.string(), ec.message());
        }
    }
    log::info("track", "packaged {} -> {}{}", session.id, target.string(), partial ? " (partly unreadable source)" : "");
    return StopOutcome::saved(target.string(), partial);
}

// Files the registry still owns belong to running sessions and are passed over. For the others a
// session is rebuilt from what the file name yields and sent through the same packaging as a
// stopped one.
std::size_t package_finished_tracking_files(const TrackingRegistry& registry, const PackagingOptions& options) {
    const fs::path folder = registry.tracking_folder();
    const fs::path sessions = registry.sessions_folder();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::size_t saved = 0;
    for (const auto& entry : it) {
        const fs::path path = entry.path();
        const std::string name = path.filename().string();
        if (!vx::is_utf8(name) || !is_working_file_path(path)) continue;
        if (registry.owns_file(path)) continue;
        // A continuation is packaged with the file it continues.
        if (continued_file_of(path)) continue;
        const TrackedFileKind k = tracked_kind_of_file(name);
        if (k.kind == "unknown") continue;
        TrackingSession s;
        s.id = name;
        // Cuts the 8 characters of "tracked_" to get the domain back; package_tracking_session
        // turns it into the kind again.
        s.object_type = k.kind.substr(std::string_view("tracked_").size());
        s.object_id = k.label.value_or("");
        s.object_label = s.object_id;
        s.started_at = k.start;
        s.file_path = path.string();
        // Containers found already complete count as saved too. A failed file stays in the folder
        // and is tried again by the next pass.
        if (package_tracking_session(s, sessions, options).kind == StopOutcome::Kind::saved) ++saved;
    }
    if (saved) log::info("track", "packaged {} finished per-object recording(s) into .kvex", saved);
    return saved;
}

// Only the fields that belong to the outcome are written, so readers must look at "status" before
// "path" or "reason".
bj::value stop_outcome_json(const StopOutcome& o) {
    bj::object out;
    switch (o.kind) {
        case StopOutcome::Kind::nothing_captured: out["status"] = "nothingCaptured"; break;
        case StopOutcome::Kind::saved:
            out["status"] = "saved";
            out["path"] = o.path;
            out["partial"] = o.partial;
            break;
        case StopOutcome::Kind::failed_raw_kept:
            out["status"] = "failedRawKept";
            out["reason"] = o.reason;
            break;
    }
    return out;
}

std::string stop_outcome_debug(const StopOutcome& o) {
    switch (o.kind) {
        case StopOutcome::Kind::nothing_captured: return "NothingCaptured";
        // Doubled braces are fmt's escape for literal ones.
        case StopOutcome::Kind::saved: return fmt::format("Saved {{ path: {}, partial: {} }}", quoted_text(o.path), o.partial);
        case StopOutcome::Kind::failed_raw_kept: return fmt::format("FailedRawKept {{ reason: {} }}", quoted_text(o.reason));
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return {};
}

}  // namespace vx::recording
