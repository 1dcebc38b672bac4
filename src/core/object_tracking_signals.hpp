// What the live feeds ask of per-object tracking without depending on recording: the object ids
// that running tracking sessions follow, whether a domain has any, and the hand-over of a frame
// for the tracked objects in it. Recording installs its registry here when it starts; before that
// (and in tests that install nothing) every call does nothing.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vx::core {

class ObjectTracking {
public:
    virtual ~ObjectTracking() = default;
    // Object ids of the running sessions of a domain ("aircraft", "ships", "satellites",
    // "ground"), earliest started first; an object tracked twice is listed twice.
    virtual std::vector<std::string> tracked_ids_for_domain(std::string_view) { return {}; }
    virtual bool domain_has_tracking(std::string_view) { return false; }
    // One frame of a domain, t in Unix seconds; each tracked object in it becomes one line.
    virtual void ingest_tracked_snapshot(std::string_view, const boost::json::value&, std::int64_t) {}
};

// The process-wide tracking (a do-nothing one until set_object_tracking is called).
std::shared_ptr<ObjectTracking> object_tracking();
void set_object_tracking(std::shared_ptr<ObjectTracking> tracking);

}  // namespace vx::core
