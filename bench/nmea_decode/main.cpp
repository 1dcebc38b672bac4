// nmea_decode: runs the AIS decoder over a file of NMEA sentences (one a line, tag blocks allowed).
//
//   nmea_decode FILE              one JSON line per decoded message (type, MMSI, every field)
//   nmea_decode --bench FILE      sentences decoded per second on one thread
//   nmea_decode --ingest FILE     the same with every message applied to a ship table
//   nmea_decode --generate N FILE writes N lines of mixed real-shaped traffic
//
// A benchmark tool, not part of the product: the file is read whole into memory first, so --bench
// measures parsing, assembly and decoding and not the disk.
#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fakeworld/ais_traffic.hpp"
#include "ships/nmea_decode.hpp"
#include "ships/norway_stream.hpp"

namespace {

namespace nmea = vx::ships::nmea;
namespace bj = boost::json;

// Never returns, so callers go on without a branch of their own. The text goes to stderr and the
// exit status is 2.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "nmea_decode: %s\nusage: nmea_decode [--bench|--ingest] FILE | --generate N FILE\n", why);
    std::exit(2);
}

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read the file");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Counts {
    // Each line lands in exactly one of the other five counts, so they add up to lines. A two-part
    // message that is joined adds one to incomplete for its first part and one to its own kind for
    // the second.
    std::uint64_t lines = 0, positions = 0, statics = 0, skipped = 0, refused = 0, incomplete = 0;
    std::uint64_t mmsi_sum = 0;  // keeps the optimiser from dropping the work
};

// Runs every line of `text` through the decoder and hands each complete message to `out`.
template <class Out>
void decode_all(std::string_view text, Counts& c, Out&& out) {
    // Local to the call, so parts left over from one pass cannot join with sentences of the next.
    nmea::FragmentAssembler assembler;
    // Made-up time, not the real clock, so the assembler sees the same times on every pass
    // whatever the speed of the machine.
    std::int64_t now_ms = 1'700'000'000'000;
    std::size_t at = 0;
    while (at < text.size()) {
        const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
        // A last line without a newline ends at the end of the text.
        const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
        const std::string_view line = text.substr(at, end - at);
        // Steps over the newline. For "ab\ncd" the lines end at 2 and 5 and at becomes 3, then 6,
        // which stops the loop. A newline at the very end adds no empty line.
        at = end + 1;
        ++c.lines;
        ++now_ms;  // a steady stream: one sentence a millisecond
        // A view into text, not a copy, so the caller's text must stay alive during the whole
        // call.
        const auto s = nmea::parse_nmea_sentence(line);
        if (!s) {
            ++c.refused;
            continue;
        }
        // Single sentences take this way too. Without a value the message still lacks parts, and
        // nothing reaches out for this line.
        const auto payload = assembler.assemble(s->total, s->number, s->key, s->payload, now_ms);
        if (!payload) {
            ++c.incomplete;
            continue;
        }
        const nmea::DecodedAis d = nmea::decode_aivdm_payload(*payload);
        if (const auto* p = std::get_if<nmea::NordicPosition>(&d)) {
            ++c.positions;
            c.mmsi_sum += static_cast<std::uint64_t>(p->mmsi);
        } else if (const auto* st = std::get_if<nmea::NordicStatic>(&d)) {
            ++c.statics;
            c.mmsi_sum += st->mmsi;
        } else if (std::holds_alternative<nmea::Skipped>(d)) {
            ++c.skipped;
        } else {
            // Messages the decoder refuses share this count with sentences that did not parse.
            ++c.refused;
        }
        // Called for skipped and refused messages as well, so each callback has to sort out the
        // kinds it wants.
        out(*payload, d);
    }
}

template <class T>
bj::value opt(const std::optional<T>& v) {
    // A missing value becomes JSON null, so the key is still written and every static line has the
    // same set of keys.
    if (!v) return nullptr;
    // Must be constexpr: it keeps the general branch from being compiled for AisText, whose text
    // is reached through view().
    if constexpr (std::is_same_v<T, nmea::AisText>) return bj::value(v->view());
    else return bj::value(*v);
}

void print_message(std::string_view payload, const nmea::DecodedAis& d) {
    // Refused messages get no output line and show up only in the summary.
    if (std::holds_alternative<nmea::Refused>(d)) return;
    // The payload is unpacked a second time because type and MMSI are wanted for skipped messages
    // too, whatever the decoded value holds.
    const auto bits = nmea::AisBits::from_payload(payload);
    bj::object o;
    o["type"] = nmea::read_ais_bits(*bits, 0, 6).value_or(0);
    // The MMSI is 30 bits long and starts at bit 8, after 6 bits of type and 2 of repeat
    // indicator. A payload too short for it prints 0.
    o["mmsi"] = nmea::read_ais_bits(*bits, 8, 30).value_or(0);
    if (const auto* p = std::get_if<nmea::NordicPosition>(&d)) {
        o["kind"] = "position";
        o["lat"] = p->lat;
        o["lon"] = p->lon;
        // Null sets an unavailable reading apart from a real 0, such as a ship lying still.
        o["sog"] = p->sog_valid ? bj::value(p->sog) : bj::value(nullptr);
        o["cog"] = p->cog_valid ? bj::value(p->cog) : bj::value(nullptr);
        o["heading"] = p->heading_valid ? bj::value(p->heading) : bj::value(nullptr);
        o["navStatus"] = p->nav_status_valid ? bj::value(p->nav_status) : bj::value(nullptr);
        o["rot"] = p->rot_valid ? bj::value(p->rot) : bj::value(nullptr);
    } else if (const auto* s = std::get_if<nmea::NordicStatic>(&d)) {
        o["kind"] = "static";
        o["shipType"] = opt(s->type);
        o["imo"] = opt(s->imo);
        o["draught"] = opt(s->draught);
        o["length"] = opt(s->length);
        o["beam"] = opt(s->beam);
        o["name"] = opt(s->name);
        o["callsign"] = opt(s->callsign);
        o["destination"] = opt(s->destination);
    } else {
        o["kind"] = "skipped";
    }
    const std::string text = vx::json::to_text(o);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// Goes to stderr, so stdout holds nothing but JSON and can be piped on.
void summary(const Counts& c) {
    std::fprintf(stderr,
                 "%llu lines: %llu positions, %llu static, %llu skipped, %llu refused, %llu awaiting more parts\n",
                 static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.positions),
                 static_cast<unsigned long long>(c.statics), static_cast<unsigned long long>(c.skipped),
                 static_cast<unsigned long long>(c.refused), static_cast<unsigned long long>(c.incomplete));
}

// CPU time of this thread: on a shared machine the wall clock also counts the time other programs
// held the core.
double thread_cpu_seconds() {
    // Counts the calling thread only, so just the difference between two calls on the same thread
    // means anything.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Decoding and ingest into a fresh ship table through the product's sink, once over the file.
int ingest(const std::string& text) {
    // Both tables are shared with the sink, so their sizes can be read here once decoding is done.
    auto table = std::make_shared<vx::ships::ShipTable>();
    auto statics = std::make_shared<vx::ships::ShipStaticCache>();
    const auto sink = vx::ships::ship_table_sink(table, statics);
    Counts c;
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    // Only positions and static data reach the tables; the other kinds fall through both tests.
    decode_all(text, c, [&](std::string_view, const nmea::DecodedAis& d) {
        if (const auto* p = std::get_if<nmea::NordicPosition>(&d)) sink->position(*p, "kystverket");
        else if (const auto* s = std::get_if<nmea::NordicStatic>(&d)) sink->static_data(*s);
    });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = thread_cpu_seconds() - cpu_start;
    // Printed after both clocks have been read, so the output is not timed.
    summary(c);
    // messagesApplied counts what was handed to the sink, while rows and statics count the entries
    // left in the tables at the end.
    std::printf("{\"sentences\":%llu,\"messagesApplied\":%llu,\"rows\":%zu,\"statics\":%zu,\"seconds\":%.3f,"
                "\"cpuSeconds\":%.3f,\"sentencesPerSecond\":%.0f,\"sentencesPerCpuSecond\":%.0f}\n",
                static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.positions + c.statics),
                table->map.size(), statics->map.size(), secs, cpu, static_cast<double>(c.lines) / secs,
                static_cast<double>(c.lines) / cpu);
    return 0;
}

// One untimed pass comes first, then whole passes are timed and the rates are taken over all of
// them.
int bench(const std::string& text) {
    using clock = std::chrono::steady_clock;
    Counts first;
    decode_all(text, first, [](std::string_view, const nmea::DecodedAis&) {});  // warm the caches
    summary(first);
    std::uint64_t lines = 0, passes = 0, sink = 0;
    const auto start = clock::now();
    const double cpu_start = thread_cpu_seconds();
    auto elapsed = clock::duration::zero();
    // Goes on until 3 seconds and 3 passes are both reached. Passes of 0.4 s run 8 times, for 3.2
    // s; passes of 2 s run 3 times, for 6 s.
    while (elapsed < std::chrono::seconds(3) || passes < 3) {
        Counts c;
        decode_all(text, c, [](std::string_view, const nmea::DecodedAis&) {});
        lines += c.lines;
        // Printed below as check, modulo 1000, which makes the decoded values count as used. It
        // grows with each pass, so it can differ between runs over the same file.
        sink += c.mmsi_sum;
        ++passes;
        elapsed = clock::now() - start;
    }
    const double secs = std::chrono::duration<double>(elapsed).count();
    const double cpu = thread_cpu_seconds() - cpu_start;
    std::printf("{\"passes\":%llu,\"sentences\":%llu,\"seconds\":%.3f,\"cpuSeconds\":%.3f,\"sentencesPerSecond\":%.0f,"
                "\"sentencesPerCpuSecond\":%.0f,\"megabytesPerSecond\":%.1f,\"check\":%llu}\n",
                static_cast<unsigned long long>(passes), static_cast<unsigned long long>(lines), secs, cpu,
                static_cast<double>(lines) / secs, static_cast<double>(lines) / cpu,
                static_cast<double>(text.size()) * static_cast<double>(passes) / secs / 1e6,
                static_cast<unsigned long long>(sink % 1000));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--generate") {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(argv[2], &end, 10);
        // *end is not zero when characters follow the number, so "10x" is turned down; an empty
        // argument gives 0 and is refused as well.
        if (!end || *end || n == 0) usage("N must be a positive number");
        std::ofstream out(argv[3], std::ios::binary);
        if (!out) usage("cannot write the file");
        // The seed is fixed, so it is not a source of difference between generated files.
        fakeworld::ais::TrafficGenerator gen(42);
        // One string serves all lines, which saves making a new one each time.
        std::string line;
        for (unsigned long long i = 0; i < n; ++i) {
            gen.next_line(line);
            out << line << '\n';
        }
        return out.good() ? 0 : 1;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--bench") return bench(read_all(argv[2]));
    if (argc == 3 && std::string_view(argv[1]) == "--ingest") return ingest(read_all(argv[2]));
    if (argc != 2) usage("wrong arguments");
    const std::string text = read_all(argv[1]);
    Counts c;
    // Each message is printed as soon as it is decoded; the summary follows at the end.
    decode_all(text, c, print_message);
    summary(c);
    return 0;
}
