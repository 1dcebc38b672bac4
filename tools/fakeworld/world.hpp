// The synthetic world that fakeworld's services describe: deterministic aircraft flying great
// circles between busy airports and back, so that every run (and every machine) sees the same
// traffic at the same clock time.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakeworld {

struct Flight {
    std::string hex;
    std::string callsign;
    std::string registration;
    std::string type;
    std::string category;
    double from_lat, from_lon, to_lat, to_lon;
    double speed_ms;       // ground speed
    double cruise_alt_m;
    double offset_s;       // where in its round trip the flight is at time 0
    std::uint32_t squawk;  // octal digits as a number, e.g. 01234
    bool military = false;
    bool pia = false;
    bool ladd = false;
};

// Where one flight is at a moment.
struct Position {
    double lat, lon;
    double alt_m;
    double track_deg;
    double speed_ms;
    double vrate_ms;
    bool on_ground;
};

class World {
public:
    // count flights, all derived from the seed.
    World(std::size_t count, std::uint64_t seed);

    const std::vector<Flight>& flights() const { return flights_; }
    Position position(const Flight& f, double unix_s) const;

    // Emergencies on request: a squawk (and the emergency word it implies) per hex.
    void set_emergency(const std::string& hex, const std::string& squawk);
    void clear_emergencies();
    // The squawk in force for a flight ("7700" while an emergency is set).
    std::string squawk_of(const Flight& f) const;
    std::optional<std::string> emergency_of(const Flight& f) const;
    // An aircraft left out of every answer until it is shown again (a signal lost and found).
    void set_hidden(const std::string& hex, bool hidden);
    bool is_hidden(const Flight& f) const;

private:
    std::vector<Flight> flights_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> emergencies_;
    std::set<std::string> hidden_;
};

// Great-circle distance in metres.
double distance_m(double lat1, double lon1, double lat2, double lon2);

}  // namespace fakeworld
