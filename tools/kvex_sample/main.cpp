// Writes a synthetic recording the way the app does: 15-minute bucket files through the real
// working-file writer, then one container through the real packager. For browser tests, the
// playback benchmark and trying playback by hand; it never touches the network.
//
//   kvex_sample OUT.kvex [--minutes 5] [--aircraft 50] [--ships 20] [--step 5] [--start 1700000000]
//
// Aircraft frames every `step` seconds (aircraft "a<k>" flying east at a speed of its own), ships
// every 2 steps, transit vehicles every 6, a satellite catalogue at the start and again every
// 10 minutes (the packager turns repeats into references), camera keyframes every minute.
#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "aircraft/aircraft_state.hpp"
#include "base/gzip.hpp"
#include "recording/kvex_packager.hpp"
#include "recording/working_file.hpp"

namespace fs = std::filesystem;
using namespace vx;

namespace {

struct Options {
    fs::path out;
    long minutes = 5, aircraft = 50, ships = 20, step = 5;
    std::int64_t start = 1'700'000'000;
};

// Splices data in as it stands, so it must already be valid JSON on one line; the caller adds the
// line feed.
std::string recorded(std::int64_t t, std::string_view kind, std::string_view data) {
    return fmt::format(R"({{"data":{},"kind":"{}","t":{}}})", data, kind, t);
}

// Works each frame out from t and the options alone, with nothing carried over from the frame
// before.
std::string aircraft_frame(const Options& o, std::int64_t t) {
    std::vector<aircraft::AircraftState> states(static_cast<std::size_t>(o.aircraft));
    const double dt = static_cast<double>(t - o.start);
    for (long k = 0; k < o.aircraft; ++k) {
        auto& s = states[static_cast<std::size_t>(k)];
        s.id = fmt::format("a{:05x}", k);
        s.callsign = fmt::format("VTX{}", k);
        s.lat = -60.0 + std::fmod(k * 7.31, 120.0);
        // Aircraft start 13.7 degrees apart and drift 0.002 to 0.0029 degrees a second. The
        // remainder stays below 360, so one subtraction is enough: aircraft 30 starts at 231,
        // which becomes -129.
        s.lon = std::fmod(-180.0 + k * 13.7 + dt * (0.002 + 0.0001 * (k % 10)), 360.0);
        if (s.lon > 180) s.lon -= 360;
        s.alt = 9000 + (k % 30) * 100;
        s.vel = 220 + k % 40;
        s.hdg = 90;
        s.time_pos = static_cast<double>(t);
        s.squawk = fmt::format("{:04}", 1000 + k % 6000);
    }
    std::string out;
    aircraft::append_aircraft_update(out, t, states);
    return out;
}

// Ships drift north only, in keeping with cog 0. lastSeen is in milliseconds, time in seconds.
std::string ships_frame(const Options& o, std::int64_t t) {
    boost::json::array ships;
    const double dt = static_cast<double>(t - o.start);
    for (long k = 0; k < o.ships; ++k) {
        ships.push_back({{"mmsi", 230000000 + k},
                         {"name", fmt::format("SAMPLE {}", k)},
                         {"lat", 55.0 + std::fmod(k * 0.37, 10.0) + dt * 1e-5},
                         {"lon", 5.0 + std::fmod(k * 0.91, 20.0)},
                         {"sog", 12.5},
                         {"cog", 0.0},
                         {"lastSeen", t * 1000}});
    }
    return boost::json::serialize(boost::json::object{{"ships", std::move(ships)}, {"time", t}, {"viewport", false}});
}

std::string ground_frame(std::int64_t t) {
    boost::json::array vehicles;
    for (int k = 0; k < 5; ++k)
        vehicles.push_back({{"id", fmt::format("bus-{}", k)}, {"lat", 60.17 + k * 0.01}, {"lon", 24.94}, {"route", "55"}});
    return boost::json::serialize(boost::json::object{{"time", t}, {"vehicles", std::move(vehicles)}});
}

// Fixed text, so that each repeat in a recording is identical; fetchedAt does not follow --start.
const char* kCatalogue =
    R"js({"fetchedAt":1700000000000,"tles":[{"name":"ISS (ZARYA)","l1":"1 25544U 98067A   23318.50000000  .00016717  00000-0  30000-3 0  9993","l2":"2 25544  51.6400 200.0000 0005000 100.0000 260.0000 15.50000000400000","group":"stations"}]})js";

// Named in UTC to the minute, whatever the machine's time zone: 1700000000 gives
// rec-20231114-2213.kvexw. Buckets start at least 900 s apart, so no two in a run share a name.
std::string bucket_name(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "rec-%Y%m%d-%H%M.kvexw", &tm);
    return buf;
}

int usage() {
    std::fprintf(stderr,
                 "usage: kvex_sample OUT.kvex [--minutes N] [--aircraft N] [--ships N] [--step S] [--start T]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and steps i past it, so the loop does not read the value as an
        // option. atoll turns text that is no number into 0, which the check after the loop
        // refuses for minutes and step.
        auto num = [&](auto& v) {
            if (i + 1 >= argc) return false;
            v = std::atoll(argv[++i]);
            return true;
        };
        bool okay = true;
        if (a == "--minutes") okay = num(o.minutes);
        else if (a == "--aircraft") okay = num(o.aircraft);
        else if (a == "--ships") okay = num(o.ships);
        else if (a == "--step") okay = num(o.step);
        else if (a == "--start") okay = num(o.start);
        else if (!a.empty() && a[0] != '-' && o.out.empty()) o.out = a;
        else okay = false;
        if (!okay) return usage();
    }
    // A step of 0 would divide by zero below, and a negative aircraft count would turn into a huge
    // vector size.
    if (o.out.empty() || o.minutes <= 0 || o.step <= 0 || o.aircraft < 0 || o.ships < 0) return usage();

    const fs::path work = fs::temp_directory_path() / fmt::format("kvex-sample-{}", ::getpid());
    fs::create_directories(work);
    const std::int64_t end = o.start + o.minutes * 60;
    recording::PackageSource s;
    s.id = fmt::format("sample-{}", o.start);
    s.name = "Sample recording";
    s.started_ts = o.start;
    s.ended_ts = end;
    s.scene = boost::json::parse(
        R"({"recordedDomains":["aircraft","ships","satellites","ground"],"view":{"center":[10,50],"zoom":3}})");

    std::optional<recording::WorkingFileWriter> writer;
    std::int64_t bucket_start = 0;
    std::string member_text;
    // Turns the lines gathered so far into one gzip member and appends it to the open bucket.
    // Nothing to write counts as success, which the first pass needs, as no writer is open yet.
    auto flush = [&]() -> bool {
        if (member_text.empty() || !writer) return true;
        auto gz = gzip::compress(member_text, 6);
        member_text.clear();
        if (!gz) return false;
        return static_cast<bool>(writer->append(std::move(*gz)));
    };
    // The end is included: 5 minutes at step 5 make 61 passes.
    for (std::int64_t t = o.start; t <= end; t += o.step) {
        const long n = (t - o.start) / o.step;
        // Buckets run from the start time, not from the quarter hour; with step 7 the second opens
        // at 903 s. The flush comes first so that waiting lines go into the bucket they belong to.
        if (!writer || t - bucket_start >= 900) {
            if (!flush()) return std::fprintf(stderr, "write failed\n"), 1;
            const fs::path p = work / bucket_name(t);
            auto w = recording::open_working_file_for_append(p);
            if (!w) return std::fprintf(stderr, "%s\n", w.error().c_str()), 1;
            writer.emplace(std::move(*w));
            bucket_start = t;
            s.files.push_back(writer->path().string());
        }
        if (t == o.start) member_text += recorded(t, "scene", boost::json::serialize(s.scene)) + "\n";
        // The catalogue and the camera go by elapsed seconds, so a step that divides 60 hits them
        // exactly; ships and ground below count steps.
        if ((t - o.start) % 600 == 0) member_text += recorded(t, "tles", kCatalogue) + "\n";
        if ((t - o.start) % 60 == 0)
            member_text += recorded(t, "camera", fmt::format(R"({{"bearing":0,"lat":50,"lng":{},"pitch":0,"zoom":3}})",
                                                             10 + (t - o.start) / 60)) + "\n";
        member_text += recorded(t, "aircraft", aircraft_frame(o, t)) + "\n";
        if (n % 2 == 0) member_text += recorded(t, "ships", ships_frame(o, t)) + "\n";
        if (n % 6 == 0) member_text += recorded(t, "ground", ground_frame(t)) + "\n";
        // Twelve steps make a member, one minute at step 5; the 4 MiB limit closes it sooner when
        // many aircraft fill it.
        if (member_text.size() > (4u << 20) || n % 12 == 11) {
            if (!flush()) return std::fprintf(stderr, "write failed\n"), 1;
        }
    }
    // The loop can end inside a group of twelve: the default run leaves its 61st pass for here.
    if (!flush()) return std::fprintf(stderr, "write failed\n"), 1;
    // The writer is destroyed before the packager is given its file.
    writer.reset();
    auto size = recording::package_recording(s, std::nullopt, o.out);
    std::error_code ec;
    // Only now, since the packager works from these files, yet before the result is checked, so
    // that a failed packaging cleans up as well. With ec, a failed removal does not change the
    // outcome.
    fs::remove_all(work, ec);
    if (!size) return std::fprintf(stderr, "%s\n", size.error().c_str()), 1;
    std::printf("%s %llu bytes, %s..%s\n", o.out.c_str(), static_cast<unsigned long long>(*size),
                std::to_string(o.start).c_str(), std::to_string(end).c_str());
    return 0;
}
