// Keeping the machine from suspending while something records. On Linux this is a
// systemd-logind inhibitor lock ("sleep:idle", mode "block") taken over the system D-Bus: logind
// hands back a file descriptor, and the lock holds for as long as that descriptor stays open.
#pragma once
#include <memory>

#include "base/result.hpp"

namespace vx::platform {

class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    // Takes the lock; the error is why it could not (no system bus, no logind, refused).
    virtual Result<void> hold() = 0;
    // Gives the lock back; an error means the release reported a failure (it is gone anyway).
    virtual Result<void> release() = 0;
};

// The logind inhibitor over GDBus. Without a system bus or logind (containers) hold() fails.
std::unique_ptr<SleepInhibitor> make_logind_inhibitor();

}  // namespace vx::platform
