/*
 * Resolves the data root, fills the shared state and then launches the recorder, the data sources
 * and the background tasks, each inside run_step so that one that throws is logged and the next
 * still runs. The data root comes first because the key store, the preferences, the default
 * recordings folder and the transit expiry task all take their paths from it. setup_app reaches
 * the outside routines for these launches through a SetupSteps value; default_setup_steps binds
 * the real ones, and a caller may pass others to the same sequence.
 */
#include "app/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <system_error>

#include "aircraft/aircraft_sources.hpp"
#include "core/api_key_store.hpp"
#include "core/settings_file.hpp"
#include "base/log.hpp"
#include "online/online_tasks.hpp"
#include "platform/data_dir.hpp"
#include "playback/open_with.hpp"
#include "recording/recorder_start.hpp"
#include "satellites/satellite_sources.hpp"
#include "ships/ships_start.hpp"
#include "transit/ground_source.hpp"

namespace vx::app {
using namespace core;
namespace fs = std::filesystem;

namespace {

// A start routine that throws must not take start-up down with it (the hook runs inside the
// shell's event loop); the remaining steps still run.
template <class F>
void run_step(std::string_view name, const F& step) {
    try {
        step();
    } catch (const std::exception& e) {
        log::info("setup", "{} failed: {}", name, e.what());
    } catch (...) {
        // An exception not derived from std::exception has no text to log, so only the step's name
        // is given.
        log::info("setup", "{} failed", name);
    }
}

}  // namespace

// Several of these lambdas hold `rt` by reference, so the runtime must outlive the returned steps.
SetupSteps default_setup_steps(Runtime& rt) {
    SetupSteps s;
    s.local_data_dir = [] { return platform::local_data_dir(); };
    s.temp_dir = [] {
        // With an error_code the lookup reports failure instead of throwing, which lets "/tmp"
        // stand in.
        std::error_code ec;
        fs::path p = fs::temp_directory_path(ec);
        return ec ? fs::path("/tmp") : p;
    };
    s.init_tracking_registry = [](const fs::path& dir) { recording::init_tracking_registry(dir); };
    s.submit_package_finished_tracking_files = [&rt] {
        // Only the post happens inside run_step; an exception from the packaging itself arises on
        // the pool, outside its catch.
        asio::post(rt.blocking(), [] { recording::package_finished_tracking_files(); });
    };
    s.init_recorder = [](const fs::path& dir, std::int64_t minutes, AppStatePtr st) {
        recording::init_recorder(dir, minutes, std::move(st));
    };
    s.start_satellites = [](shell::AppHandle& app, AppStatePtr st) { satellites::start_satellites(app, std::move(st)); };
    s.start_aircraft_sources = [](shell::AppHandle& app, AppStatePtr st) {
        aircraft::start_aircraft_sources(app, std::move(st));
    };
    s.spawn_ogn_task = [&rt](AppStatePtr st) {
        // asio::detached discards the coroutine's outcome, so an exception that ends the task
        // later is not logged by run_step. The same holds for the other spawned tasks.
        asio::co_spawn(rt.executor(), aircraft::ogn_task(std::move(st)), asio::detached);
    };
    s.start_ships = [](shell::AppHandle& app, AppStatePtr st) { ships::start_ships(app, std::move(st)); };
    s.start_ground_source = [](shell::AppHandle& app, AppStatePtr st) { transit::start_ground_source(app, std::move(st)); };
    s.spawn_connectivity_monitor = [&rt](shell::AppHandle& app) {
        asio::co_spawn(rt.executor(), online::run_connectivity_monitor(app), asio::detached);
    };
    s.spawn_update_check_task = [&rt](shell::AppHandle& app) {
        asio::co_spawn(rt.executor(), online::run_update_check_task(app), asio::detached);
    };
    s.spawn_announcements_task = [&rt](shell::AppHandle& app) {
        asio::co_spawn(rt.executor(), online::run_announcements_task(app), asio::detached);
    };
    s.spawn_transit_ttl_sweep_task = [&rt](fs::path root) {
        asio::co_spawn(rt.executor(), transit::transit_ttl_sweep_task(std::move(root)), asio::detached);
    };
    return s;
}

fs::path resolve_data_root(const SetupSteps& steps) {
    // A missing and an empty folder both lead to the temporary one. "/home/u/.local/share" gives
    // "/home/u/.local/share/com.vantorix.app"; nothing is created here.
    if (auto local = steps.local_data_dir(); local && !local->empty()) return *local / kAppIdentifier;
    return private_temp_root(steps.temp_dir());
}

fs::path private_temp_root(const fs::path& temp) {
    // A fixed name in a folder that every user shares could be made beforehand by another user
    // (or be a link to elsewhere): the folder is per user, made 0700, and used only when it is a
    // real folder of ours that nobody else can enter; otherwise a fresh private folder is made.
    const fs::path root = temp / fmt::format("vantorix-{}", ::getuid());
    ::mkdir(root.c_str(), 0700);
    struct stat st{};
    // The result of mkdir is ignored because the folder normally exists from an earlier start;
    // this check decides instead. lstat judges a link as itself, not its target. Mode 0700 & 077
    // is 0 and passes, while 0750 & 077 is 050 and fails.
    if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
        return root;
    }
    std::string pattern = (temp / fmt::format("vantorix-{}-XXXXXX", ::getuid())).string();
    // mkdtemp replaces the X's in place, so `pattern` must be a writable buffer and afterwards
    // holds the real name.
    if (::mkdtemp(pattern.data())) {
        log::info("setup", "{} is not a private folder of this user; using {}", root.string(), pattern);
        return pattern;
    }
    log::info("setup", "{} is not a private folder of this user and no other could be made", root.string());
    // The empty path tells the caller that no private folder could be had.
    return {};
}

fs::path recordings_folder(const UserPrefs& prefs, const fs::path& data_root) {
    if (prefs.recording_dir && !prefs.recording_dir->empty()) return fs::path(*prefs.recording_dir);
    return data_root / "recordings";
}

void setup_app(AppStatePtr state, shell::AppHandle& app, std::vector<std::string> args) {
    setup_app(std::move(state), app, std::move(args), default_setup_steps(runtime()));
}

void setup_app(AppStatePtr state, shell::AppHandle& app, std::vector<std::string> args, const SetupSteps& steps) {
    fs::path data_root;
    run_step("data root", [&] { data_root = resolve_data_root(steps); });
    // Set even if resolving threw, in which case the path is still empty.
    state->data_root.set(data_root);
    run_step("private data root", [&] { core::secure_data_root(data_root); });

    run_step("api keys", [&] {
        ApiKeyStore store = load_api_key_store(data_root);
        // Must precede the move below, which gives the store away.
        state->active_credentials.set(credentials_of_active_profile(store));
        state->api_key_store.set(std::move(store));
    });

    // This default stays in force if loading the preferences throws.
    fs::path recordings = data_root / "recordings";
    run_step("recordings folder", [&] { recordings = recordings_folder(load_user_prefs(data_root), data_root); });
    log::info("record", "resolved dir: {}", recordings.string());

    run_step("open-with", [&] {
        if (auto path = playback::find_open_with_kvex_arg(args)) {
            // Logged before the path is moved into the state.
            log::info("kvex", "launched with {}", *path);
            state->pending_open_path.set(std::move(*path));
        }
    });

    // The registry is set up before the packaging job is posted, so that job cannot start ahead of
    // it.
    run_step("tracking", [&] { steps.init_tracking_registry(recordings / "work" / "tracked"); });
    run_step("tracking packaging", [&] { steps.submit_package_finished_tracking_files(); });
    // `state` is copied, not moved, because later steps still need it.
    run_step("recorder", [&] { steps.init_recorder(recordings, kRecorderRetentionMinutes, state); });
    run_step("satellites", [&] { steps.start_satellites(app, state); });
    run_step("aircraft", [&] { steps.start_aircraft_sources(app, state); });
    run_step("gliders", [&] { steps.spawn_ogn_task(state); });
    run_step("ships", [&] { steps.start_ships(app, state); });
    run_step("transit", [&] { steps.start_ground_source(app, state); });
    run_step("connectivity", [&] { steps.spawn_connectivity_monitor(app); });
    run_step("update check", [&] { steps.spawn_update_check_task(app); });
    run_step("announcements", [&] { steps.spawn_announcements_task(app); });
    run_step("transit expiry", [&] { steps.spawn_transit_ttl_sweep_task(data_root); });
}

}  // namespace vx::app
