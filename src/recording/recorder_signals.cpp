#include "recording/recorder_signals.hpp"

#include "base/json_writer.hpp"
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

namespace {

// The buffers of the catalogue's frame text: one comes back for the next frame once the recorder
// has written the last one.
json::SharedTextPool& frame_texts() {
    static auto* pool = new json::SharedTextPool(1);
    return *pool;
}

}  // namespace

void record_satellites_frame(const satellites::SatellitesSnapshot& snapshot) {
    if (!recording_enabled.load() || !recorder_domain_flags.satellites.load()) return;
    // The frame is the catalogue's value form written once as text, straight from the records,
    // and the fingerprint hashes each record's piece of it: no value tree of 30,000 records of
    // four texts, and the recorder writes the text as it is.
    std::shared_ptr<std::string> text = frame_texts().acquire();
    const std::uint64_t fingerprint = append_satellites_frame_text(*text, snapshot);
    last_satellites_fingerprint().offer(fingerprint, [&] {
        return offer_frame({FrameKind::tles, nullptr, std::shared_ptr<const std::string>(std::move(text))});
    });
}

}  // namespace vx::recording
