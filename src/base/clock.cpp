/*
 * Supplies the real clock, with wall time for timestamps and steady time for deadlines, as one
 * shared object built on first use.
 */
#include "base/clock.hpp"

namespace vx {
namespace {
class SystemClock final : public Clock {
public:
    std::int64_t unix_ms() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    std::chrono::steady_clock::time_point steady() const override {
        return std::chrono::steady_clock::now();
    }
};
}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace vx
