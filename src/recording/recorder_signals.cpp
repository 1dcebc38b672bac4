#include "recording/recorder_signals.hpp"

#include "core/domain_signals.hpp"
#include "recording/object_tracking.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_state.hpp"

namespace vx::recording {
namespace bj = boost::json;

std::vector<std::string> tracked_ids(std::string_view domain) { return tracked_ids_for_domain(domain); }

void record_current_satellites(core::AppState& state) {
    auto held = state.satellites_snapshot.get();
    if (held) record_satellites_frame(std::move(*held));
}

void record_satellites_frame(satellites::SatellitesSnapshot snapshot) {
    if (!recording_enabled.load() || !recorder_domain_flags.satellites.load()) return;
    auto data = serialised_or_null([&] { return satellites::serialize_satellites_snapshot(snapshot); });
    last_satellites_fingerprint().offer(std::move(data), [](bj::value d) {
        return offer_frame({FrameKind::tles, std::move(d)});
    });
}

}  // namespace vx::recording
