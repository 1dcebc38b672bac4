// The gateway's static ships tree: 2,400 ships on open-ocean lanes that no other stand-in covers
// (mid-Atlantic, Indian Ocean, South Pacific, Gulf of Guinea), published as a full snapshot and two
// deltas leading to it, sealed with the stand-in's secret (VANTORIX_SNAPSHOT_SECRET when it holds
// usable key material, else the test value kStandInSnapshotSecretHex). The same fleet is the
// authenticated whole snapshot of /v1/ships-snapshot. Switches on the main port:
//
//   GET /control/ships-snapshot?status=503&retryAfter=120   every static request answers 503
//                              ?status=0                    back to normal
//                              ?advance=1                   publish one more delta (ships move on)
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include "service.hpp"
#include "snapshot_tree.hpp"

namespace fakeworld {
namespace {

struct Lane {
    double lat0, lon0, lat1, lon1;
};
constexpr Lane kLanes[] = {
    {36.0, -60.0, 20.0, -30.0},   // mid-Atlantic
    {-5.0, 60.0, -20.0, 90.0},    // Indian Ocean
    {-25.0, -150.0, -35.0, -110.0},  // South Pacific
    {2.0, -5.0, -2.0, 6.0},       // Gulf of Guinea
};

class ShipsSnapshot {
public:
    explicit ShipsSnapshot(std::string key) : key_(std::move(key)) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> u(0, 1);
        for (int i = 0; i < 2400; ++i) {
            const Lane& l = kLanes[i % 4];
            Vessel v;
            v.mmsi = 636'500'000 + i;  // clear of the AIS stream stand-in's MMSIs (MID*1e6 + 100,000 + n)
            v.t = u(rng);
            v.dt = (u(rng) - 0.5) * 0.002;
            v.off = (u(rng) - 0.5) * 1.5;
            v.lane = &l;
            static constexpr int kTypes[] = {70, 80, 30, 60, 52};
            v.type = kTypes[i % 5];
            v.name = fmt::format("SNAPSHOT {} {}", v.type == 80 ? "TANKER" : v.type == 70 ? "TRADER" : "VESSEL", i);
            fleet_.push_back(std::move(v));
        }
        const std::int64_t now = std::time(nullptr);
        generation_ = now - 1200;
        const std::string full = container_at(generation_, std::nullopt, 1);
        full_ = tree.put(fmt::format("full-{}.kvss", generation_), full, 0, generation_);
        advance(now - 600);
        advance(now);
        tree.set_legacy(full_container_, "\"legacy-1\"");
    }

    // One more generation: every ship moves on, a delta from the last one and a new full.
    void advance(std::int64_t to) {
        std::lock_guard lock(mutex_);
        for (auto& v : fleet_) v.t = std::fmod(v.t + v.dt + 1.0, 1.0);
        const std::int64_t from = generation_;
        deltas_.push_back(tree.put(fmt::format("delta-{}-{}.kvss", from, to), container_at(to, from, 2), from, to));
        generation_ = to;
        full_ = tree.put(fmt::format("full-{}.kvss", to), container_at(to, std::nullopt, 1), 0, to);
        tree.set_manifest(manifest_json(generation_, full_, deltas_));
    }

    Response control(const Request& r) {
        if (auto s = r.param("status"); !s.empty()) {
            const auto ra = r.param("retryAfter");
            tree.fail_static(std::atoi(s.c_str()), ra.empty() ? std::nullopt : std::optional<std::string>(ra));
        }
        if (r.param("advance") == "1") advance(std::max<std::int64_t>(std::time(nullptr), generation_ + 1));
        std::lock_guard lock(mutex_);
        return Response::json(fmt::format(R"({{"generated":{},"deltas":{}}})", generation_, deltas_.size()));
    }

    SnapshotTree tree;

private:
    struct Vessel {
        std::int64_t mmsi;
        double t, dt, off;
        const Lane* lane;
        int type;
        std::string name;
    };

    std::string container_at(std::int64_t generation, std::optional<std::int64_t> base, std::uint8_t seed) {
        std::vector<SnapRow> rows;
        rows.reserve(fleet_.size());
        for (const auto& v : fleet_) {
            const Lane& l = *v.lane;
            SnapRow row;
            row.mmsi = v.mmsi;
            row.lat = std::round((l.lat0 + (l.lat1 - l.lat0) * v.t + v.off) * 1e5) / 1e5;
            row.lon = std::round((l.lon0 + (l.lon1 - l.lon0) * v.t + v.off) * 1e5) / 1e5;
            row.sog = 11.5 + (v.mmsi % 7);
            row.cog = std::fmod(std::atan2(l.lon1 - l.lon0, l.lat1 - l.lat0) * 180 / M_PI + (v.dt < 0 ? 180 : 0) + 360, 360);
            row.hdg = std::round(row.cog);
            row.nav = 0;
            row.last_seen = generation - static_cast<std::int64_t>(v.mmsi % 300);
            row.name = v.name;
            row.type = v.type;
            row.dest = "OPEN SEA";
            rows.push_back(std::move(row));
        }
        const std::string container =
            make_snapshot_container(snapshot_payload_json(generation, rows, base, fleet_.size()), key_, seed);
        if (!base) full_container_ = container;
        return container;
    }

    std::string key_;
    std::mutex mutex_;
    std::vector<Vessel> fleet_;
    std::int64_t generation_ = 0;
    vx::ships::Artifact full_;
    std::vector<vx::ships::Artifact> deltas_;
    std::string full_container_;
};

std::shared_ptr<ShipsSnapshot>& instance() {
    static std::shared_ptr<ShipsSnapshot> s;
    return s;
}

}  // namespace

SnapshotTree& ships_snapshot_tree() { return instance()->tree; }

void mount_ships_snapshot(Server& server) {
    std::string key;
    if (const char* env = std::getenv(vx::ships::kSnapshotSecretEnv); env && *env) {
        if (auto k = vx::ships::parse_snapshot_secret(env)) key = *k;
    }
    if (key.empty()) key = *vx::ships::parse_snapshot_secret(kStandInSnapshotSecretHex);
    instance() = std::make_shared<ShipsSnapshot>(std::move(key));
    server.route("/control/ships-snapshot", [svc = instance()](const Request& r) { return svc->control(r); });
}

}  // namespace fakeworld
