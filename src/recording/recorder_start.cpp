#include "recording/recorder_start.hpp"

#include <boost/asio/post.hpp>

#include "aircraft/aircraft_handoff.hpp"
#include "base/log.hpp"
#include "core/runtime.hpp"
#include "core/domain_signals.hpp"
#include "core/transit_handoff.hpp"
#include "recording/keep_awake.hpp"
#include "recording/reconcile.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_state.hpp"
#include "ships/ships_handoff.hpp"

namespace vx::recording {

namespace {

// The feeds' frames reach the recorder through their hand-offs; per-object tracking and
// auto-record extend these once they are built.
class RecorderAircraftHandoff : public aircraft::AircraftHandoff {
public:
    void record_aircraft_frame(const aircraft::AircraftUpdate& update) override {
        recording::record_aircraft_frame(update);
    }
    bool wants_aircraft_frame() override { return recording::aircraft_frames_wanted(); }
};

class RecorderShipsHandoff : public ships::ShipsHandoff {
public:
    void record_ships_frame(const ships::ShipsFrameView& frame) override { recording::record_ships_frame(frame); }
};

class RecorderTransitHandoff : public core::TransitHandoff {
public:
    bool wants_ground_frame() override {
        return recording_enabled.load() && recorder_domain_flags.ground.load();
    }
    void record_ground_frame(const boost::json::value& frame) override { recording::record_ground_frame(frame); }
};

}  // namespace

void init_tracking_registry(const std::filesystem::path&) {}

void package_finished_tracking_files() {}

void init_recorder(const std::filesystem::path& base, std::int64_t retention, core::AppStatePtr state) {
    set_retention_minutes(retention);
    auto frames = std::make_shared<FrameChannel>(kFrameChannelCapacity);
    auto control = std::make_shared<ControlChannel>(kControlChannelCapacity);
    if (!install_frame_sender(frames)) {
        log::info("record", "already initialised");
        return;
    }
    (void)install_control_sender(control);
    set_recordings_base_dir(base);
    close_dangling_sessions(base);
    log::info("record", "starting, dir={} retention={}min", base.string(), retention_minutes());
    start_keep_awake_thread();
    asio::post(runtime().blocking(), [base] { reconcile_and_convert_job(base); });

    aircraft::set_aircraft_handoff(std::make_shared<RecorderAircraftHandoff>());
    ships::set_ships_handoff(std::make_shared<RecorderShipsHandoff>());
    core::set_transit_handoff(std::make_shared<RecorderTransitHandoff>());

    RecorderDeps deps;
    deps.state = std::move(state);
    deps.submit_blocking = [](std::function<void()> job) { asio::post(runtime().blocking(), std::move(job)); };
    spawn_recorder_task(RecorderCore(base, std::move(deps)), std::move(frames), std::move(control));
}

}  // namespace vx::recording
