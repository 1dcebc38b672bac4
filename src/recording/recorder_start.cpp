/*
 * Joins the feeds to the recorder and brings the recorder up. The adapter classes hold no state: a
 * feed calls its hand-off interface, and the adapter passes the call to the free function in
 * vx::recording, converting emergency candidates on the way. init_tracking_registry loads
 * per-object tracking and installs what needs only that; init_recorder creates the frame and
 * control channels, installs their sending side and the remaining hand-offs, and gives the same
 * channels to the recorder task.
 */
#include "recording/recorder_start.hpp"

#include <boost/asio/post.hpp>

#include "aircraft/aircraft_handoff.hpp"
#include "base/log.hpp"
#include "core/object_tracking_signals.hpp"
#include "core/runtime.hpp"
#include "recording/auto_record.hpp"
#include "core/domain_signals.hpp"
#include "core/transit_handoff.hpp"
#include "recording/keep_awake.hpp"
#include "recording/object_tracking.hpp"
#include "recording/reconcile.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_signals.hpp"
#include "recording/recorder_state.hpp"
#include "satellites/satellites_handoff.hpp"
#include "ships/ships_handoff.hpp"

namespace vx::recording {

namespace {

// The feeds' frames reach the recorder, per-object tracking and auto-record through their
// hand-offs.
class RecorderAircraftHandoff : public aircraft::AircraftHandoff {
public:
    std::vector<std::string> tracked_ids_for_domain(std::string_view d) override {
        // The recording:: qualifier is needed here and in the other adapters: the bare name would
        // find this member first, and the call would recurse without end.
        return recording::tracked_ids_for_domain(d);
    }
    void ingest_tracked_snapshot(std::string_view d, const boost::json::value& frame, std::int64_t t) override {
        recording::ingest_tracked_snapshot(d, frame, t);
    }
    void auto_record(shell::AppHandle& app, std::string_view d,
                     const std::vector<aircraft::AircraftEmergencyCandidate>& candidates) override {
        // The feed's candidates are copied field by field into the recorder's own type, in the
        // same order; an empty list is still passed on.
        std::vector<EmergencyCandidate> list;
        list.reserve(candidates.size());
        for (const auto& c : candidates) {
            list.push_back({c.id, c.label, c.domain, static_cast<std::uint8_t>(c.kind)});
        }
        recording::auto_record(app, d, list);
    }
    void record_aircraft_frame(const aircraft::AircraftUpdate& update) override {
        recording::record_aircraft_frame(update);
    }
    bool wants_aircraft_frame() override { return recording::aircraft_frames_wanted(); }
};

class RecorderShipsHandoff : public ships::ShipsHandoff {
public:
    std::vector<ships::TrackedPair> list_tracked_ships() override { return list_tracked_objects("ships"); }
    void ingest_tracked_snapshot(const boost::json::value& frame, std::int64_t t) override {
        recording::ingest_tracked_snapshot("ships", frame, t);
    }
    void auto_record(shell::AppHandle& app, const std::vector<ships::ShipEmergencyCandidate>& candidates) override {
        std::vector<EmergencyCandidate> list;
        list.reserve(candidates.size());
        for (const auto& c : candidates) list.push_back({c.id, c.label, c.domain, c.kind});
        recording::auto_record(app, "ships", list);
    }
    void record_ships_frame(const ships::ShipsFrameView& frame) override { recording::record_ships_frame(frame); }
};

class RecorderSatellitesHandoff : public satellites::SatellitesHandoff {
public:
    void record_satellites_frame(const satellites::SatellitesSnapshot& snapshot) override {
        recording::record_satellites_frame(snapshot);
    }
    std::vector<std::string> tracked_ids_for_domain(std::string_view d) override {
        return recording::tracked_ids_for_domain(d);
    }
    void ingest_tracked_snapshot(std::string_view d, const boost::json::value& frame, std::int64_t t) override {
        recording::ingest_tracked_snapshot(d, frame, t);
    }
    void migrate_satellite_tracking(const satellites::NameResolver& resolver) override {
        (void)recording::migrate_satellite_tracking(resolver);
    }
};

// What the feeds outside recording (transit) ask of tracking, through the core.
class RegistryTracking : public core::ObjectTracking {
public:
    std::vector<std::string> tracked_ids_for_domain(std::string_view d) override {
        return recording::tracked_ids_for_domain(d);
    }
    bool domain_has_tracking(std::string_view d) override { return recording::domain_has_tracking(d); }
    void ingest_tracked_snapshot(std::string_view d, const boost::json::value& frame, std::int64_t t) override {
        recording::ingest_tracked_snapshot(d, frame, t);
    }
};

class RecorderTransitHandoff : public core::TransitHandoff {
public:
    bool wants_ground_frame() override {
        // Either switch being off is enough to answer false.
        return recording_enabled.load() && recorder_domain_flags.ground.load();
    }
    void record_ground_frame(const boost::json::value& frame) override { recording::record_ground_frame(frame); }
};

}  // namespace

void init_tracking_registry(const std::filesystem::path& tracked_dir) {
    // load() runs before the registry is published, so that nobody who reaches it through the
    // published pointer meets it half loaded.
    auto registry = std::make_shared<TrackingRegistry>(tracked_dir, &tracking_clock());
    registry->load();
    // Auto recordings are adopted only when this registry was the one accepted; the hand-offs
    // below are installed in either case.
    if (publish_tracking_registry(registry)) adopt_auto_recordings(*registry);
    core::set_object_tracking(std::make_shared<RegistryTracking>());
    // Installed here as well as in init_recorder, so satellite tracking has its hand-off without
    // waiting for the recorder. The class has no fields, so the later instance behaves the same.
    satellites::set_satellites_handoff(std::make_shared<RecorderSatellitesHandoff>());
}

void package_finished_tracking_files() {
    // Calls the overload that takes a registry; without a published registry there is nothing to
    // do.
    if (auto r = tracking_registry()) (void)package_finished_tracking_files(*r);
}

void init_recorder(const std::filesystem::path& base, std::int64_t retention, core::AppStatePtr state) {
    // Stored before the check for an earlier start, so a second call with 120 still changes the
    // retention to 120, though it then returns without starting anything.
    set_retention_minutes(retention);
    auto frames = std::make_shared<FrameChannel>(kFrameChannelCapacity);
    auto control = std::make_shared<ControlChannel>(kControlChannelCapacity);
    // This is the start-once guard: when a sender is already installed, the call ends before the
    // folder, the hand-offs or a second recorder task are touched.
    if (!install_frame_sender(frames)) {
        log::info("record", "already initialised");
        return;
    }
    (void)install_control_sender(control);
    // The folder is set and sessions left open are closed on the calling thread, before the
    // reconcile job is posted and the recorder task spawned, so neither of them runs while that
    // closing is under way.
    set_recordings_base_dir(base);
    close_dangling_sessions(base);
    log::info("record", "starting, dir={} retention={}min", base.string(), retention_minutes());
    start_keep_awake_thread();
    // The job captures its own copy of base, because it may run after this function has returned
    // and the reference is gone.
    asio::post(runtime().blocking(), [base] { reconcile_and_convert_job(base); });

    aircraft::set_aircraft_handoff(std::make_shared<RecorderAircraftHandoff>());
    ships::set_ships_handoff(std::make_shared<RecorderShipsHandoff>());
    satellites::set_satellites_handoff(std::make_shared<RecorderSatellitesHandoff>());
    core::set_transit_handoff(std::make_shared<RecorderTransitHandoff>());

    RecorderDeps deps;
    deps.state = std::move(state);
    deps.submit_blocking = [](std::function<void()> job) { asio::post(runtime().blocking(), std::move(job)); };
    // The task receives the same two channel objects whose sending side was installed above, so
    // frames offered since then wait in the channel, up to its capacity.
    spawn_recorder_task(RecorderCore(base, std::move(deps)), std::move(frames), std::move(control));
}

}  // namespace vx::recording
