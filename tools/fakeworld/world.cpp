/*
 * Builds a fixed list of flights from a seed and works out where each one is at a given time. The
 * constructor fills flights_ once; position() then derives everything from the flight and the
 * clock, so it keeps no state and takes no lock. Emergencies and hidden aircraft are kept by hex
 * behind mutex_, and position() ignores them, so a caller has to ask for them separately.
 */
#include "world.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "aircraft/adsb_tick.hpp"

namespace fakeworld {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadius = 6'371'000.0;
double rad(double d) { return d * kPi / 180.0; }
double deg(double r) { return r * 180.0 / kPi; }

std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
// The top 53 bits over 2^53 fit a double exactly, so the result can be 0 but never 1.
double unit(std::uint64_t& s) { return static_cast<double>(splitmix(s) >> 11) / 9007199254740992.0; }

constexpr std::array<const char*, 20> kAirlines{"BAW", "DLH", "AFR", "UAL", "DAL", "AAL", "RYR", "EZY", "KLM", "UAE",
                                                "QTR", "SIA", "ANA", "JAL", "QFA", "THY", "ACA", "CPA", "ETD", "SWR"};
struct TypeInfo {
    const char* type;
    const char* category;
};
constexpr std::array<TypeInfo, 10> kTypes{{{"A320", "A3"}, {"B738", "A3"}, {"A321", "A3"}, {"B77W", "A5"},
                                           {"A359", "A5"}, {"B789", "A5"}, {"E190", "A3"}, {"A388", "A5"},
                                           {"CRJ9", "A2"}, {"AT76", "A2"}}};

}  // namespace

double distance_m(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = rad(lat1), p2 = rad(lat2), dl = rad(lon2 - lon1);
    const double a = std::sin((p2 - p1) / 2) * std::sin((p2 - p1) / 2) +
                     std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    // Rounding can push the root just above 1 for opposite points, where asin would give NaN.
    return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

World::World(std::size_t count, std::uint64_t seed) {
    const auto& hubs = vx::aircraft::kAggregatorAHubs;
    flights_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each flight has its own generator state: flight i comes out the same whatever count is,
        // but a draw added or moved below changes the values drawn after it.
        std::uint64_t s = seed * 1'000'003 + i;
        Flight f;
        // Multiplying by an odd constant is a bijection modulo 2^24, so addresses never repeat.
        f.hex = fmt::format("{:06x}", (0x3c0000u + static_cast<std::uint32_t>(i) * 2654435761u) & 0xffffffu);
        const auto& from = hubs[splitmix(s) % hubs.size()];
        auto to_index = splitmix(s) % hubs.size();
        // The next hub, wrapping at the end, replaces a destination equal to the origin; this
        // needs at least two hubs.
        if (&hubs[to_index] == &from) to_index = (to_index + 1) % hubs.size();
        const auto& to = hubs[to_index];
        f.from_lat = from.lat + (unit(s) - 0.5) * 3.0;
        f.from_lon = from.lon + (unit(s) - 0.5) * 3.0;
        f.to_lat = to.lat + (unit(s) - 0.5) * 3.0;
        f.to_lon = to.lon + (unit(s) - 0.5) * 3.0;
        f.speed_ms = 180.0 + unit(s) * 80.0;
        // Eight levels from 9000 to 12500 m: a draw of 0.6 gives floor(4.8) = 4, so 11000 m.
        f.cruise_alt_m = 9000.0 + std::floor(unit(s) * 8) * 500.0;
        f.offset_s = unit(s) * 200'000.0;
        f.military = i % 53 == 0;
        f.pia = i % 97 == 0;
        f.ladd = i % 89 == 0;
        const auto& t = kTypes[splitmix(s) % kTypes.size()];
        f.type = f.military ? "C17" : t.type;
        f.category = f.military ? "A5" : t.category;
        f.callsign = f.military ? fmt::format("RCH{}", 100 + i % 900)
                                : fmt::format("{}{}", kAirlines[splitmix(s) % kAirlines.size()], 1 + splitmix(s) % 9999);
        f.registration = fmt::format("N{}FW", 100 + i % 9900);
        std::uint32_t sq = 0;
        do {
            // Twelve bits make four octal digits. The three emergency codes are drawn again, so
            // that a flight shows one only through set_emergency().
            sq = static_cast<std::uint32_t>(splitmix(s) % 4096);
        } while (sq == 07500 || sq == 07600 || sq == 07700);
        f.squawk = sq;
        flights_.push_back(std::move(f));
    }
}

Position World::position(const Flight& f, double unix_s) const {
    // The 1 km minimum keeps duration and sin(delta) above zero, as both are divided by below.
    const double d = std::max(distance_m(f.from_lat, f.from_lon, f.to_lat, f.to_lon), 1000.0);
    const double duration = d / f.speed_ms;
    // One round trip lasts 2 * duration: with duration 10000 s, phase 12500 is the way back at
    // frac 0.25. fmod keeps the sign of its first argument, so the sum must not be negative.
    const double phase = std::fmod(unix_s + f.offset_s, 2 * duration);
    const bool outbound = phase < duration;
    const double frac = outbound ? phase / duration : (phase - duration) / duration;
    const double lat1 = rad(outbound ? f.from_lat : f.to_lat), lon1 = rad(outbound ? f.from_lon : f.to_lon);
    const double lat2 = rad(outbound ? f.to_lat : f.from_lat), lon2 = rad(outbound ? f.to_lon : f.from_lon);
    const double delta = d / kEarthRadius;
    // Spherical interpolation: the weights go from 1 and 0 at the start to 0 and 1 at the end,
    // which keeps the point on the great circle at an even pace.
    const double a = std::sin((1 - frac) * delta) / std::sin(delta);
    const double b = std::sin(frac * delta) / std::sin(delta);
    const double x = a * std::cos(lat1) * std::cos(lon1) + b * std::cos(lat2) * std::cos(lon2);
    const double y = a * std::cos(lat1) * std::sin(lon1) + b * std::cos(lat2) * std::sin(lon2);
    const double z = a * std::sin(lat1) + b * std::sin(lat2);
    Position p;
    p.lat = deg(std::atan2(z, std::sqrt(x * x + y * y)));
    p.lon = deg(std::atan2(y, x));
    // Bearing from the present point to the end of this leg, since it changes along a great
    // circle; adding 360 turns -90 into 270.
    const double pl = rad(p.lat), dl = lon2 - rad(p.lon);
    p.track_deg = std::fmod(deg(std::atan2(std::sin(dl) * std::cos(lat2),
                                           std::cos(pl) * std::sin(lat2) - std::sin(pl) * std::cos(lat2) * std::cos(dl))) + 360.0,
                            360.0);
    // Climb out and descend over the first and last 150 km; the first and last 0.3 % on the ground.
    const double along = frac * d;
    const double to_go = d - along;
    // A leg shorter than 300 km never reaches 1: at 200 km the peak is 100/150, so a 9000 m cruise
    // tops out at 6000 m.
    const double ramp = std::min({1.0, along / 150'000.0, to_go / 150'000.0});
    p.on_ground = frac < 0.003 || frac > 0.997;
    p.alt_m = p.on_ground ? 0 : f.cruise_alt_m * ramp;
    p.speed_ms = p.on_ground ? 8.0 : f.speed_ms * (0.6 + 0.4 * ramp);
    p.vrate_ms = ramp >= 1.0 || p.on_ground ? 0.0 : (along < to_go ? 10.0 : -8.0);
    return p;
}

void World::set_emergency(const std::string& hex, const std::string& squawk) {
    std::lock_guard lock(mutex_);
    emergencies_[hex] = squawk;
}

// Brings hidden aircraft back too, so one call resets both.
void World::clear_emergencies() {
    std::lock_guard lock(mutex_);
    emergencies_.clear();
    hidden_.clear();
}

void World::set_hidden(const std::string& hex, bool hidden) {
    std::lock_guard lock(mutex_);
    if (hidden) hidden_.insert(hex);
    else hidden_.erase(hex);
}

bool World::is_hidden(const Flight& f) const {
    std::lock_guard lock(mutex_);
    return !hidden_.empty() && hidden_.count(f.hex) > 0;
}

std::string World::squawk_of(const Flight& f) const {
    {
        std::lock_guard lock(mutex_);
        auto it = emergencies_.find(f.hex);
        if (it != emergencies_.end()) return it->second;
    }
    return fmt::format("{:04o}", f.squawk);
}

std::optional<std::string> World::emergency_of(const Flight& f) const {
    std::lock_guard lock(mutex_);
    auto it = emergencies_.find(f.hex);
    if (it == emergencies_.end()) return std::nullopt;
    if (it->second == "7500") return std::string("unlawful");
    if (it->second == "7600") return std::string("nordo");
    // Whatever other squawk was set ends here, not just 7700.
    return std::string("general");
}

}  // namespace fakeworld
