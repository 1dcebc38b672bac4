#include "recording/recorder_signals.hpp"

#include <boost/json/monotonic_resource.hpp>

#include "core/domain_signals.hpp"
#include "recording/object_tracking.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_state.hpp"
#include "satellites/catalogue_text.hpp"

namespace vx::recording {
namespace bj = boost::json;

std::vector<std::string> tracked_ids(std::string_view domain) { return tracked_ids_for_domain(domain); }

void record_current_satellites(core::AppState& state) {
    auto held = state.satellites_snapshot.get();
    if (held) record_satellites_frame(*held);
}

void record_satellites_frame(const satellites::SatellitesSnapshot& snapshot) {
    if (!recording_enabled.load() || !recorder_domain_flags.satellites.load()) return;
    // The fingerprint is taken from the records; the frame's value is built only when it is
    // queued, in an arena of its own (one catalogue is 30,000 records of four texts).
    last_satellites_fingerprint().offer(
        satellites_fingerprint(snapshot),
        [&] {
            return serialised_or_null([&] {
                return satellites::serialize_satellites_snapshot(
                    snapshot, bj::make_shared_resource<bj::monotonic_resource>());
            });
        },
        [](bj::value d) { return offer_frame({FrameKind::tles, std::move(d)}); });
}

}  // namespace vx::recording
