// What the aircraft pipeline hands to recording: the ids that per-object tracking follows, the
// live snapshot for tracking, emergencies for auto-record, and the frame for the recorder. The
// default does nothing; recording installs its own at start-up, before any aircraft task runs.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aircraft/aircraft_state.hpp"

namespace vx::shell {
class AppHandle;
}

namespace vx::aircraft {

class AircraftHandoff {
public:
    virtual ~AircraftHandoff() = default;

    // Object ids of the running tracking sessions of that domain, earliest started first.
    virtual std::vector<std::string> tracked_ids_for_domain(std::string_view) { return {}; }
    virtual void ingest_tracked_snapshot(std::string_view, const boost::json::value&, std::int64_t) {}
    virtual void auto_record(shell::AppHandle&, std::string_view,
                             const std::vector<AircraftEmergencyCandidate>&) {}
    // Offered without waiting; a full recorder channel drops the frame.
    virtual void record_aircraft_frame(const AircraftUpdate&) {}
    // Whether record_aircraft_frame would keep a frame now: the frame builder makes the records
    // of one only then (the live road writes its text straight from the registry).
    virtual bool wants_aircraft_frame() { return true; }
};

// The process-wide hand-off (a do-nothing one until set_aircraft_handoff is called).
std::shared_ptr<AircraftHandoff> aircraft_handoff();
void set_aircraft_handoff(std::shared_ptr<AircraftHandoff> handoff);

}  // namespace vx::aircraft
