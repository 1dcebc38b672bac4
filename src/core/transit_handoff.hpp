// What the transit poll loop hands to recording: whether per-object tracking follows transit
// vehicles, their ids, the tracking snapshot and the frame for the recorder. The default does
// nothing; recording installs its own at start-up, before the poll loop runs.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vx::core {

class TransitHandoff {
public:
    virtual ~TransitHandoff() = default;
    virtual bool is_object_tracked(std::string_view /*domain*/) { return false; }
    virtual std::vector<std::string> tracked_ids_for_domain(std::string_view /*domain*/) { return {}; }
    virtual void ingest_tracked_snapshot(std::string_view /*domain*/, const boost::json::value& /*frame*/,
                                         std::int64_t /*now_s*/) {}
    // Whether a running recording keeps ground frames (the frame's value is made only then).
    virtual bool wants_ground_frame() { return false; }
    // Offered without waiting; a full recorder channel drops the frame.
    virtual void record_ground_frame(const boost::json::value& /*frame*/) {}
};

std::shared_ptr<TransitHandoff> transit_handoff();
void set_transit_handoff(std::shared_ptr<TransitHandoff> handoff);

}  // namespace vx::core
