// The application as it starts for a user, with every outside source left out, and two extra
// commands for the transport benchmarks (bench/transports.sh):
//   bench_emit_aircraft {count, event, whole}: builds a synthetic frame of `count` live aircraft
//     through the real frame code, with the broadcast preferences the page has pushed (as the live
//     tick does; `whole`: every aircraft, as before the page has pushed any), then emits it as
//     `event` from another thread, as the live tick does;
//   bench_emit_ships {count}: the same with a `ships-update` of `count` live ships written by the
//     emitter's own frame text;
//   bench_emit_playback_frame {ts, event}: the text `playback_frame_at` answers for `ts` on the
//     loaded recording (wantSat false), emitted as `event` from another thread: the same frame on
//     the live road, beside its delivery as the command's reply (bench/playback_pace.mjs);
//   bench_last_emit: {emitAt, emitReturnedAt, bytes} of the last such emit, in Unix milliseconds,
//     with `shell`: the shell's marks of the last large event's road (shell::DeliveryMarks).
// Never part of a release; built only with the benchmarks.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "app/command_table.hpp"
#include "aircraft/aircraft_broadcast.hpp"
#include "aircraft/aircraft_frame.hpp"
#include "aircraft/aircraft_registry.hpp"
#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "core/runtime.hpp"
#include "app/setup.hpp"
#include "app/startup_steps.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "playback/frames.hpp"
#include "shell/app_config.hpp"
#include "ships/ships_broadcast.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/null_app.hpp"
#if VANTORIX_HAVE_GTK
#include "shell/gtk/gtk_shell.hpp"
#endif

namespace {

namespace bj = boost::json;
using namespace vx;

double unix_ms_now() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Keeps the frame text the real code emits instead of sending it.
struct CapturingApp : test::NullApp {
    std::shared_ptr<const std::string> frame;
    Result<void> emit_text(std::string_view, std::shared_ptr<const std::string> payload) override {
        frame = std::move(payload);
        return ok();
    }
};

// Records shaped like decoded aggregator answers: every member the decoder fills, spread over
// the globe, all with a position a second old so that the frame takes every one.
std::shared_ptr<const std::string> synthetic_frame(std::size_t count, bool whole) {
    FakeClock clock(system_clock().unix_ms());
    aircraft::AircraftRegistry registry(clock);
    const double now_s = static_cast<double>(clock.unix_ms()) / 1000.0;
    for (std::size_t i = 0; i < count; ++i) {
        aircraft::AircraftState s;
        s.id = fmt::format("{:06x}", 0x400000 + i);
        s.callsign = fmt::format("BAW{}", i % 10000);
        s.origin = "adsb";
        s.time_pos = now_s - 1.0 - static_cast<double>(i % 10) * 0.1;
        s.lat = -60 + std::fmod(static_cast<double>(i) * 0.0137, 120.0);
        s.lon = -180 + std::fmod(static_cast<double>(i) * 0.0291, 360.0);
        s.alt = 9000.0 + static_cast<double>(i % 3000);
        s.vel = 230.5 + static_cast<double>(i % 50);
        s.hdg = static_cast<double>((i * 7) % 360) + 0.25;
        s.v_rate = -1.6;
        s.category = "A3";
        s.ac_type = "A320";
        s.squawk = fmt::format("{:04o}", i % 4096);
        s.emergency = "none";
        s.alt_geom = 9150.0;
        s.ias = 144.0;
        s.tas = 236.6;
        s.mach = 0.784;
        s.true_heading = 120.1;
        s.sel_alt = 10972.8;
        s.nav_modes = std::vector<std::string>{"autopilot", "vnav", "lnav", "tcas"};
        s.wind_dir = 250;
        s.wind_spd = 10.3;
        s.oat = -52;
        s.source = "adsb.lol";
        registry.upsert(std::move(s));
    }
    CapturingApp capture;
    aircraft::AircraftHandoff handoff;
    aircraft::emit_aircraft_update(capture, registry, handoff, clock,
                                   whole ? std::nullopt : aircraft::aircraft_broadcast().prefs());
    return std::move(capture.frame);
}

// Ships as the stream fills them (static data joined), seen in the last minute, over the globe.
std::shared_ptr<const std::string> synthetic_ships_frame(std::size_t count) {
    const std::int64_t now_ms = system_clock().unix_ms();
    ships::ShipsFrame frame;
    frame.time = now_ms / 1000;
    frame.ships.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ships::Ship s;
        s.mmsi = 201'000'000 + static_cast<std::int64_t>(i);
        s.name = fmt::format("FW VESSEL {}", i);
        s.type = 70 + static_cast<std::int64_t>(i % 20);
        s.lat = -60 + std::fmod(static_cast<double>(i) * 0.0137, 120.0);
        s.lon = -180 + std::fmod(static_cast<double>(i) * 0.0291, 360.0);
        s.sog = 12.5 + static_cast<double>(i % 7);
        s.cog = static_cast<double>((i * 7) % 360) + 0.5;
        s.hdg = static_cast<double>((i * 7) % 360);
        s.destination = "NLRTM";
        s.eta = "03-14 06:00 UTC";
        s.imo = 9'000'000 + static_cast<std::int64_t>(i);
        s.callsign = fmt::format("FW{}", i % 10000);
        s.length_m = 180;
        s.beam_m = 28;
        s.draft_m = 9.5;
        s.nav_status = 0;
        s.last_seen = now_ms - static_cast<std::int64_t>(i % 60) * 1000;
        s.source = "live";
        frame.ships.push_back(std::move(s));
    }
    return std::make_shared<const std::string>(ships::ships_frame_json(frame));
}

struct LastEmit {
    std::mutex mutex;
    double emit_at = 0, returned_at = 0;
    std::size_t bytes = 0;
};

std::unique_ptr<shell::Shell> build_shell(const shell::AppConfig& config) {
    const char* which = std::getenv("VANTORIX_SHELL");
    if (which && std::string_view(which) == "headless") return shell::make_headless_shell(config);
#if VANTORIX_HAVE_GTK
    return shell::make_gtk_shell(config);
#else
    log::line("webview", "this build has no desktop shell; set VANTORIX_SHELL=headless");
    return nullptr;
#endif
}

bool bench_command(shell::Shell& shell, LastEmit& last, shell::CallRecord& call) {
    if (call.name == "bench_last_emit") {
        const shell::DeliveryMarks road = shell.last_delivery();
        bj::object marks{{"posted", road.posted},
                         {"dequeued", road.dequeued},
                         {"writeBegan", road.write_began},
                         {"written", road.written},
                         {"answered", road.answered}};
        std::lock_guard lock(last.mutex);
        call.respond(shell::Reply::success(json::to_text(bj::value{{"emitAt", last.emit_at},
                                                                   {"emitReturnedAt", last.returned_at},
                                                                   {"bytes", last.bytes},
                                                                   {"shell", std::move(marks)}})));
        return true;
    }
    if (call.name == "bench_emit_playback_frame") {
        const bj::value* args = std::get_if<bj::value>(&call.payload);
        const bj::object* o = args ? args->if_object() : nullptr;
        const bj::value* ts = o ? o->if_contains("ts") : nullptr;
        const bj::value* e = o ? o->if_contains("event") : nullptr;
        if (!ts || !ts->is_int64() || !e || !e->is_string()) {
            call.respond(shell::Reply::failure("bench_emit_playback_frame needs ts and event"));
            return true;
        }
        call.respond(shell::Reply::success("null"));
        // The frame is looked up first (as the command would), then emitted, both off the loop.
        std::thread([&shell, &last, at = ts->get_int64(), event = std::string(e->get_string())] {
            auto frame = std::make_shared<const std::string>(
                playback::frame_to_text(playback::playback_frame_at(at, std::nullopt, false)));
            {
                std::lock_guard lock(last.mutex);
                last.emit_at = unix_ms_now();
                last.returned_at = 0;
                last.bytes = frame->size();
            }
            const auto r = shell.emit_text(event, frame);
            if (!r) log::info("bench", "emit failed: {}", r.error());
            std::lock_guard lock(last.mutex);
            last.returned_at = unix_ms_now();
        }).detach();
        return true;
    }
    if (call.name != "bench_emit_aircraft" && call.name != "bench_emit_ships") return false;
    const bool ships = call.name == "bench_emit_ships";
    const bj::value* args = std::get_if<bj::value>(&call.payload);
    const bj::object* o = args ? args->if_object() : nullptr;
    std::size_t count = 10000;
    bool whole = false;
    std::string event = ships ? "ships-update" : "aircraft-update";
    if (o) {
        if (const bj::value* c = o->if_contains("count"); c && c->is_int64() && c->get_int64() > 0) {
            count = static_cast<std::size_t>(c->get_int64());
        }
        if (const bj::value* e = o->if_contains("event"); e && e->is_string()) event = e->get_string();
        if (const bj::value* w = o->if_contains("whole"); w && w->is_bool()) whole = w->get_bool();
    }
    auto frame = ships ? synthetic_ships_frame(count) : synthetic_frame(count, whole);
    call.respond(shell::Reply::success(json::to_text(bj::value{{"states", count}})));
    // After the reply, from a thread of its own, as the live tick emits from the runtime.
    std::thread([&shell, &last, frame, event] {
        const std::size_t bytes = frame->size();
        {
            std::lock_guard lock(last.mutex);
            last.emit_at = unix_ms_now();
            last.returned_at = 0;
            last.bytes = bytes;
        }
        const auto r = shell.emit_text(event, frame);
        if (!r) log::info("bench", "emit failed: {}", r.error());
        std::lock_guard lock(last.mutex);
        last.returned_at = unix_ms_now();
    }).detach();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    app::prepare_web_view_heap();
    OPENSSL_init_ssl(0, nullptr);

    // Lives for the whole process, as in the application: detached work may still reach it.
    static auto* const state = new core::AppStatePtr(std::make_shared<core::AppState>());
    static auto* const last = new LastEmit;
    auto config = app::build_configuration_on_thread(shell::build_app_configuration);
    if (!config) return app::fail_start(config.error());
    static auto* const app_config = new shell::AppConfig(std::move(*config));
    static auto* const dispatcher = new core::Dispatcher(app::build_command_table());
    static shell::Shell* const shell = build_shell(*app_config).release();
    if (!shell) return app::fail_start("error while running the application: the shell could not be built");
    vx::runtime();

    // Nothing may reach the outside: every step that polls a service is left out.
    app::SetupSteps steps = app::default_setup_steps(vx::runtime());
    steps.start_satellites = [](shell::AppHandle&, core::AppStatePtr) {};
    steps.start_aircraft_sources = [](shell::AppHandle&, core::AppStatePtr) {};
    steps.spawn_ogn_task = [](core::AppStatePtr) {};
    steps.start_ships = [](shell::AppHandle&, core::AppStatePtr) {};
    steps.start_ground_source = [](shell::AppHandle&, core::AppStatePtr) {};
    steps.spawn_connectivity_monitor = [](shell::AppHandle&) {};
    steps.spawn_update_check_task = [](shell::AppHandle&) {};
    steps.spawn_announcements_task = [](shell::AppHandle&) {};

    shell::ShellHooks hooks;
    hooks.setup = [steps, args = std::vector<std::string>(argv, argv + argc)](shell::AppHandle& app) {
        app::setup_app(*state, app, args, steps);
    };
    hooks.commands = [](shell::CallRecord call) {
        if (bench_command(*shell, *last, call)) return true;
        return dispatcher->dispatch(std::move(call), core::CommandContext{**state, *shell, vx::runtime()});
    };
    hooks.on_exit_requested = [] { app::on_exit_requested(); };
    return shell->run(std::move(hooks));
}
