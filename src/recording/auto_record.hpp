// Emergency auto-record: while its switch is on, every aircraft in an emergency (squawk 7500,
// 7600, 7700 or a reported emergency) and every ship whose distress beacon transmits is recorded
// per object without being asked; a recording stops 600 s after its object was last listed, an
// object is not started again within 600 s of its last stop, and at most 10 run at once. Every
// start, stop and refusal reaches the page as the event "auto-record". See docs/recording.md.
#pragma once
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "recording/object_tracking.hpp"

namespace vx::shell {
class AppHandle;
}

namespace vx::recording {

inline constexpr std::size_t kAutoRecordMax = 10;
inline constexpr std::int64_t kAutoRecordCoolDownS = 600;
inline constexpr std::int64_t kAutoRecordGraceS = 600;
inline constexpr std::int64_t kAutoRecordForgetS = 600;
inline constexpr std::int64_t kAutoRecordCapMessageS = 600;
inline constexpr std::string_view kAutoSuffix = " \xC2\xB7 auto \xC2\xB7 emergency";
inline constexpr std::string_view kAutoRecordEvent = "auto-record";

struct EmergencyCandidate {
    std::string id;
    std::string label;
    std::string domain;
    std::uint8_t kind = 2;
};

// The reason text of a kind ("emergency squawk 7700", ...).
std::string_view emergency_reason(std::uint8_t kind);

struct AutoRecordEvent {
    bool cap_reached = false;
    std::vector<std::pair<std::string, std::string>> started;  // (label, why)
    std::vector<std::string> stopped;                          // session ids
};
// {"capReached","max","started":[{"label","why"}],"stopped":[...]}
boost::json::value auto_record_event_json(const AutoRecordEvent& e);

// The table of objects auto-record knows of and its one mutex (taken before the registry's lock).
class AutoRecorder {
public:
    using Submit = std::function<void(std::function<void()>)>;

    // `package` runs the packaging of a grace stop (the blocking pool; tests run it inline).
    AutoRecorder(const Clock* clock, Submit package, PackagingOptions options = {});

    // One feed call; gives the event when there is one to emit.
    std::optional<AutoRecordEvent> run(TrackingRegistry* registry, std::string_view domain,
                                       const std::vector<EmergencyCandidate>& candidates, bool enabled);
    // Running sessions whose label ends with the auto suffix become recording entries seen now,
    // so that the grace and the limit apply to them after a restart.
    std::size_t adopt(const TrackingRegistry& registry);
    std::size_t active() const;

private:
    struct Entry {
        std::optional<std::string> session_id;
        std::int64_t last_seen = 0;
        std::int64_t missing_since = 0;
        std::int64_t last_ended = 0;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::int64_t last_cap_message_ = 0;
    const Clock* clock_;
    Submit package_;
    PackagingOptions options_;
};

// The process-wide switch (off at start) and table.
extern std::atomic<bool> auto_record_emergencies;
AutoRecorder& auto_recorder();
void auto_record(shell::AppHandle& app, std::string_view domain, const std::vector<EmergencyCandidate>& candidates);
void adopt_auto_recordings(const TrackingRegistry& registry);

}  // namespace vx::recording
