// What the ships emitter hands to recording: the running tracking sessions of ships, the tracking
// snapshot, distress candidates for auto-record and the frame for the recorder. The default does
// nothing; recording installs its own at start-up, before the ships tasks run.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx::shell {
class AppHandle;
}

namespace vx::ships {

struct ShipsFrameView;

struct ShipEmergencyCandidate {
    std::string id;  // MMSI in decimal
    std::string label;
    std::string domain = "ships";
    std::uint8_t kind = 3;  // vessel distress beacon

    bool operator==(const ShipEmergencyCandidate&) const = default;
};

// (tracking session id, object id)
using TrackedPair = std::pair<std::string, std::string>;

class ShipsHandoff {
public:
    virtual ~ShipsHandoff() = default;
    // The running per-object tracking sessions of ships, in registry order.
    virtual std::vector<TrackedPair> list_tracked_ships() { return {}; }
    virtual void ingest_tracked_snapshot(const boost::json::value&, std::int64_t /*now_s*/) {}
    virtual void auto_record(shell::AppHandle&, const std::vector<ShipEmergencyCandidate>&) {}
    // Offered without waiting; a full recorder channel drops the frame. Called while the emitter
    // holds the table's lock: the frame's rows are the table's own.
    virtual void record_ships_frame(const ShipsFrameView&) {}
};

std::shared_ptr<ShipsHandoff> ships_handoff();
void set_ships_handoff(std::shared_ptr<ShipsHandoff> handoff);

}  // namespace vx::ships
