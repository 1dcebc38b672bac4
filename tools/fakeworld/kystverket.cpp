// The Norwegian open AIS stream: a TCP server of NMEA lines (its own loopback port, named in the
// endpoints file as tcp://127.0.0.1:<port>). Every connection first gets one position of each
// vessel, then a steady mixed flow. /kystverket/control switches what new and open connections get:
//   ?mode=normal   the traffic above (the default)
//   ?mode=silence  nothing at all, the connection stays open
//   ?mode=close    the connection is closed right after it is accepted
//   ?mode=garbage  lines with bad checksums, illegal armour and non-sentences
//   &rate=N        lines per second after the opening burst (default 200, at most 100000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "ais_traffic.hpp"
#include "base/log.hpp"
#include "service.hpp"

namespace fakeworld {

namespace {

// Sends AIS lines to whoever connects over TCP and never reads from the client. mount_kystverket
// opens the listener, publishes its port and starts an accept thread, which hands each connection
// to a detached thread running serve. Those threads and the HTTP control handler share one
// StreamState. serve looks at the mode again on each 10 ms tick, so a switch also reaches
// connections that are already open.
enum class Mode { Normal, Silence, Close, Garbage };

// Atomics let the control handler change mode and rate while streams run, without a lock. The seed
// needs none because nothing writes it.
struct StreamState {
    std::atomic<Mode> mode{Mode::Normal};
    std::atomic<unsigned> rate{200};
    std::atomic<std::uint64_t> connections{0};
    std::uint64_t seed = 42;
};

double world_seconds() {
    using namespace std::chrono;
    // Counts from a fixed moment and keeps fractions of a second. The opening positions and the
    // later flow both use it, so they follow one clock.
    return duration<double>(system_clock::now().time_since_epoch()).count() - 1'700'000'000.0;
}

bool send_all(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // send may take only part of the text, so the loop goes on from there. MSG_NOSIGNAL turns
        // a client that has gone into an error return; otherwise SIGPIPE would end the whole
        // process.
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void serve(int fd, StreamState& state, std::uint64_t index) {
    // serve owns fd and closes it on each way out. The seeds differ by connection: 42 for the
    // first, 43 for the second.
    ais::TrafficGenerator gen(state.seed + index);
    const Mode first = state.mode.load();
    if (first == Mode::Close) {
        ::close(fd);
        return;
    }
    std::string out;
    // Decided by the mode at connection time: a stream opened in silence and later switched to
    // normal gets no opening burst.
    if (first == Mode::Normal) {
        // Static data first, so that the first positions already join a name.
        for (const auto& v : gen.vessels()) {
            const auto statics = ais::TrafficGenerator::statics_of(v);
            for (const auto& l : ais::sentences(v.class_b ? ais::static_report_message(statics, false)
                                                          : ais::static_voyage_message(statics),
                                                std::to_string(v.mmsi % 10)))
                out += l + "\r\n";
        }
        for (const auto& v : gen.vessels()) {
            ais::PositionFields f;
            // AIS message 18 is the class B position report, 1 the class A one.
            f.type = v.class_b ? 18 : 1;
            f.mmsi = v.mmsi;
            const ais::Fix fix = ais::TrafficGenerator::position_at(v, world_seconds());
            f.lat = fix.lat;
            f.lon = fix.lon;
            f.sog_raw = static_cast<unsigned>(v.speed_kn * 10);
            // AIS gives course in tenths of a degree, from 0 to 3599; the remainder turns a full
            // 360.0 into 0.
            f.cog_raw = static_cast<unsigned>(fix.course_deg * 10) % 3600;
            f.heading = static_cast<unsigned>(fix.course_deg) % 360;
            // In AIS 5 means moored and 0 under way using engine.
            f.nav_status = v.speed_kn == 0 ? 5 : 0;
            out += ais::sentences(ais::position_message(f), "")[0] + "\r\n";
        }
        if (!send_all(fd, out)) {
            ::close(fd);
            return;
        }
    }
    std::vector<std::string> lines;
    std::uint64_t garbage = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        const Mode mode = state.mode.load();
        if (mode == Mode::Close) break;
        // The deadline moves by a fixed step, so time spent sending does not slow the flow. It
        // moves on in silence too, so no backlog pours out afterwards.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        if (mode == Mode::Silence) continue;
        out.clear();
        // A hundred ticks make a second: a rate of 200 gives 2 messages a tick, 250 also gives 2,
        // and anything below 100 gives 1.
        const unsigned per_tick = std::max(1u, state.rate.load() / 100);
        for (unsigned i = 0; i < per_tick; ++i) {
            if (mode == Mode::Garbage) {
                // The counter carries on from tick to tick, so all four kinds come in turn even at
                // one line per tick.
                switch (garbage++ % 4) {
                    case 0: out += "!AIVDM,1,1,,A,13u?etPv2;0n:dDPwUM1U1Cb069D,0*00\r\n"; break;
                    case 1: out += ais::sentence("13u?etPv2;0n:dDXwUM1U1Cb069D", 0) + "\r\n"; break;  // "X" is no armour
                    case 2: out += "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"; break;
                    default: out += ais::sentence("1", 0) + "\r\n"; break;  // too short to decode
                }
                continue;
            }
            gen.next_message(world_seconds(), lines);
            for (const auto& l : lines) out += l + "\r\n";
        }
        if (!send_all(fd, out)) break;
    }
    ::close(fd);
}

}  // namespace

void mount_kystverket(Server& server, World&, Endpoints& endpoints) {
    // Static because the detached threads go on using it after this function returns.
    static StreamState state;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address leaves the port at 0, so the system picks a free one, which getsockname reads
    // back below. On failure neither the endpoint nor the control route is registered.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
        vx::log::info("fakeworld", "kystverket: cannot listen on loopback");
        return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const unsigned port = ntohs(addr.sin_port);
    endpoints["kystverket_ais"] = "tcp://127.0.0.1:" + std::to_string(port);
    std::thread([listener] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            const std::uint64_t index = state.connections.fetch_add(1);
            std::thread([fd, index] { serve(fd, state, index); }).detach();
        }
    }).detach();

    server.route("/kystverket/control", [](const Request& r) {
        // A request without a mode selects normal, so one meant to change just the rate must
        // repeat the current mode. An unknown mode returns before the rate is touched.
        const std::string mode = r.param("mode", "normal");
        if (mode == "normal") state.mode = Mode::Normal;
        else if (mode == "silence") state.mode = Mode::Silence;
        else if (mode == "close") state.mode = Mode::Close;
        else if (mode == "garbage") state.mode = Mode::Garbage;
        else return Response::text(400, "mode must be normal, silence, close or garbage\n");
        if (const std::string rate = r.param("rate"); !rate.empty()) {
            const unsigned long v = std::strtoul(rate.c_str(), nullptr, 10);
            // Zero, or text that is not a number, becomes 1.
            state.rate = static_cast<unsigned>(std::clamp<unsigned long>(v, 1, 100000));
        }
        // The mode is one of the four known words by now, so it needs no escaping in the JSON.
        return Response::json("{\"mode\":\"" + mode + "\",\"rate\":" + std::to_string(state.rate.load()) +
                              ",\"connections\":" + std::to_string(state.connections.load()) + "}");
    });
    vx::log::info("fakeworld", "kystverket AIS stream on tcp://127.0.0.1:{} ({} vessels)", port,
                  ais::TrafficGenerator(state.seed).vessels().size());
}

}  // namespace fakeworld
