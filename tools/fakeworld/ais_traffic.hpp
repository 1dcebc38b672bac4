// Deterministic AIS traffic of Norwegian waters shaped like a coastal receiver network's feed:
// mostly class A position reports, class B reports, two-sentence voyage data, static data reports,
// base stations, aids to navigation and long-range reports, about half of the lines behind a tag
// block, and now and then a sentence whose checksum does not match. Header-only: the stand-in's
// TCP stream and the decode benchmark's file generator share it.
#pragma once
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ais_encode.hpp"

namespace fakeworld::ais {

struct Vessel {
    std::uint32_t mmsi;
    double along0;     // where on the coast route it is at time 0 (0 = Lindesnes, 1 = Varanger)
    double direction;  // +1 northbound, -1 southbound
    double offset_nm;  // off the coast line, to seaward
    double speed_kn;
    unsigned ship_type;
    bool class_b;
    std::string name;
    std::string callsign;
    std::string destination;
};

// Where a vessel is and which way it heads.
struct Fix {
    double lat, lon, course_deg;
};

// The coastal route from Lindesnes round the North Cape, a little off the coast.
inline constexpr double kCoast[][2] = {{58.0, 7.0},  {58.8, 5.4},  {60.0, 4.7},  {61.5, 4.7},  {62.5, 5.8},
                                       {63.5, 8.2},  {64.5, 10.3}, {66.0, 12.2}, {67.5, 13.8}, {68.5, 15.0},
                                       {69.5, 17.5}, {70.3, 20.5}, {70.9, 24.5}, {71.1, 27.5}, {70.5, 30.5}};

class TrafficGenerator {
public:
    // `fleet` vessels, all derived from the seed.
    explicit TrafficGenerator(std::uint64_t seed, std::size_t fleet = 4000) : state_(seed * 2654435761u + 1) {
        static const char* kNames[] = {"NORDLYS", "FJORD STAR", "BLUE HERON", "KYSTVAKT", "POLARLYS",
                                       "STAVANGERFJORD", "TROLLFJORD", "HAVILA CAPELLA", "SJOBRIS", "BERGENSFJORD"};
        static const char* kPorts[] = {"BERGEN", "TROMSO", "NO SVG", "ALESUND", "BODO", "HAMMERFEST", "OSLO"};
        vessels_.reserve(fleet);
        for (std::size_t i = 0; i < fleet; ++i) {
            Vessel v;
            v.class_b = uniform() < 0.2;
            v.mmsi = static_cast<std::uint32_t>((i % 3 == 0 ? 257000000u : i % 3 == 1 ? 258000000u : 259000000u) + i * 7 + 1);
            v.along0 = uniform();
            v.direction = uniform() < 0.5 ? 1.0 : -1.0;
            v.offset_nm = 2.0 + uniform() * 20.0;
            v.speed_kn = v.class_b ? 3 + uniform() * 15 : uniform() < 0.3 ? 0.0 : 5 + uniform() * 17;
            const unsigned types[] = {30, 37, 52, 60, 70, 80, 36, 31};
            v.ship_type = types[i % 8];
            v.name = std::string(kNames[i % 10]) + (i >= 10 ? " " + std::to_string(i) : "");
            v.callsign = "LA" + std::to_string(1000 + i % 9000);
            v.destination = kPorts[i % 7];
            vessels_.push_back(std::move(v));
        }
    }

    const std::vector<Vessel>& vessels() const { return vessels_; }

    // Where a vessel is `t_s` seconds after time 0: it sails the coastal route, turning at its ends.
    static Fix position_at(const Vessel& v, double t_s) {
        constexpr double kPi = 3.14159265358979;
        constexpr std::size_t n = sizeof kCoast / sizeof kCoast[0];
        double seg_nm[n - 1], total = 0;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double dy = (kCoast[i + 1][0] - kCoast[i][0]) * 60;
            const double dx = (kCoast[i + 1][1] - kCoast[i][1]) * 60 * std::cos(kCoast[i][0] * kPi / 180);
            seg_nm[i] = std::sqrt(dx * dx + dy * dy);
            total += seg_nm[i];
        }
        const double raw = v.along0 * total + v.direction * v.speed_kn * t_s / 3600.0;
        double m = std::fmod(raw, 2 * total);
        if (m < 0) m += 2 * total;
        const bool returning = m > total;
        double at = returning ? 2 * total - m : m;
        std::size_t i = 0;
        while (i + 2 < n && at > seg_nm[i]) at -= seg_nm[i++];
        const double f = seg_nm[i] > 0 ? at / seg_nm[i] : 0;
        const double lat = kCoast[i][0] + f * (kCoast[i + 1][0] - kCoast[i][0]);
        const double lon = kCoast[i][1] + f * (kCoast[i + 1][1] - kCoast[i][1]);
        const double coslat = std::cos(lat * kPi / 180);
        const double dy = (kCoast[i + 1][0] - kCoast[i][0]) * 60;
        const double dx = (kCoast[i + 1][1] - kCoast[i][1]) * 60 * coslat;
        const double len = std::sqrt(dx * dx + dy * dy);
        // Seaward is to the left of the northbound route.
        const double nx = -dy / len, ny = dx / len;
        Fix fix{lat + ny * v.offset_nm / 60, lon + nx * v.offset_nm / 60 / coslat, 0};
        const double sign = (v.direction > 0) != returning ? 1.0 : -1.0;
        double course = std::atan2(sign * dx, sign * dy) * 180 / kPi;
        if (course < 0) course += 360;
        fix.course_deg = v.speed_kn == 0 ? 0 : course;
        return fix;
    }

    // The lines of the next message (more than one for voyage data); `t_s` places the vessels.
    void next_message(double t_s, std::vector<std::string>& out) {
        out.clear();
        const Vessel& v = vessels_[static_cast<std::size_t>(uniform() * static_cast<double>(vessels_.size()))];
        const double r = uniform();
        BitWriter w;
        if (r < 0.80) {
            PositionFields f;
            f.mmsi = v.mmsi;
            const Fix fix = position_at(v, t_s);
            f.lat = fix.lat;
            f.lon = fix.lon;
            f.type = v.class_b ? (uniform() < 0.9 ? 18u : 19u) : 1u + static_cast<unsigned>(uniform() * 3) % 3;
            f.nav_status = v.speed_kn == 0 ? 5 : 0;
            f.rot_raw = v.speed_kn == 0 ? 0 : static_cast<int>(uniform() * 20) - 10;
            if (uniform() < 0.05) f.rot_raw = -128;
            f.sog_raw = static_cast<unsigned>(v.speed_kn * 10);
            f.cog_raw = static_cast<unsigned>(fix.course_deg * 10) % 3600;
            f.heading = uniform() < 0.1 ? 511 : static_cast<unsigned>(fix.course_deg) % 360;
            f.second = static_cast<unsigned>(t_s) % 60;
            w = position_message(f);
        } else if (r < 0.87) {
            StaticFields f = statics_of(v);
            w = v.class_b ? static_report_message(f, uniform() < 0.5) : static_voyage_message(f);
        } else if (r < 0.93) {
            w = other_message(4, 2570000 + static_cast<std::uint32_t>(uniform() * 40), 168);
        } else if (r < 0.97) {
            w = other_message(21, 992570000 + static_cast<std::uint32_t>(uniform() * 300), 272);
        } else {
            w = other_message(27, v.mmsi, 96);
        }
        const std::string id = std::to_string(seq_++ % 10);
        out = sentences(w, id, uniform() < 0.5 ? "A" : "B");
        for (auto& line : out) {
            if (uniform() < 0.004) line[line.size() - 1] = line[line.size() - 1] == '0' ? '1' : '0';
            if (uniform() < 0.5) {
                const std::string tag = "s:" + std::to_string(2573000 + static_cast<unsigned>(uniform() * 900)) +
                                        ",c:" + std::to_string(1700000000 + static_cast<std::uint64_t>(t_s));
                line = "\\" + tag + "*" + checksum_hex(tag) + "\\" + line;
            }
        }
    }

    // One line at a time for writing files; vessels move one second every 100 lines.
    void next_line(std::string& line) {
        if (pending_.empty()) {
            next_message(static_cast<double>(lines_ / 100), batch_);
            for (auto& l : batch_) pending_.push_back(std::move(l));
        }
        line = std::move(pending_.front());
        pending_.pop_front();
        ++lines_;
    }

    static StaticFields statics_of(const Vessel& v) {
        StaticFields f;
        f.mmsi = v.mmsi;
        f.imo = v.class_b ? 0 : 9000000 + v.mmsi % 999999;
        f.name = v.name;
        f.callsign = v.callsign;
        f.destination = v.destination;
        f.ship_type = v.ship_type;
        f.bow = v.class_b ? 8 : 90;
        f.stern = v.class_b ? 4 : 30;
        f.port = v.class_b ? 2 : 10;
        f.starboard = v.class_b ? 2 : 10;
        f.draught_raw = v.class_b ? 15 : 65;
        return f;
    }

private:
    double uniform() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<double>(state_ >> 11) / 9007199254740992.0;
    }

    std::uint64_t state_;
    std::vector<Vessel> vessels_;
    std::vector<std::string> batch_;
    std::deque<std::string> pending_;
    std::uint64_t seq_ = 0;
    std::uint64_t lines_ = 0;
};

}  // namespace fakeworld::ais
