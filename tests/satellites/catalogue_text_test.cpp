// The catalogue's published texts stay what they were when the publish built them one byte at a
// time and its recorder frame and fingerprint from value trees: the satellites-update text, the
// cache file satellites_cache.json, the recorder's frame and its fingerprint, over a table of
// catalogues (empty, one awkward record, the built-in seed, 30,000 generated sets), published one
// after another so that each publish writes into the buffer an earlier one left behind.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "core/domain_signals.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_signals.hpp"
#include "recording/recorder_state.hpp"
#include "satellites/catalog_feed.hpp"
#include "satellites/catalogue_text.hpp"
#include "satellites/satellites_store.hpp"
#include "support/null_app.hpp"

namespace vx::satellites {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The reference: the catalogue's text as the publish wrote it before, one escaped byte at a time.
std::string reference_text(const SatellitesSnapshot& s) {
    std::string out = "{\"fetchedAt\":" + std::to_string(s.fetched_at) + ",\"tles\":[";
    bool first = true;
    for (const Tle& t : s.tles) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        json::append_string(out, t.name);
        out += ",\"l1\":";
        json::append_string(out, t.l1);
        out += ",\"l2\":";
        json::append_string(out, t.l2);
        out += ",\"group\":";
        json::append_string(out, t.group);
        out += '}';
    }
    return out + "]}";
}

// The reference for the recorder: the value tree it was given before, keys in byte order.
bj::value reference_value(const SatellitesSnapshot& s) {
    bj::array a;
    for (const Tle& t : s.tles) a.push_back(bj::object{{"group", t.group}, {"l1", t.l1}, {"l2", t.l2}, {"name", t.name}});
    bj::object o;
    o.emplace("fetchedAt", s.fetched_at);
    o.emplace("tles", std::move(a));
    return o;
}

// One record with what a feed can hand over: quotes, back slashes, every control byte, DEL,
// two- to four-byte UTF-8, a stray continuation byte and an invalid one, an empty group.
const SatellitesSnapshot kAwkward{std::numeric_limits<std::int64_t>::min(),
                                  {Tle{"\"Q\" \\B\\ \x01\x1f\x7f \b\f\n\r\t \xc3\xa9\xe2\x9c\x93\xf0\x9f\x9b\xb0 \x80\xff",
                                       "1 25544U 98067A   24001.50000000  .00016717  00000-0  10270-3 0  9005",
                                       "2 25544  51.6400 208.9163 0006317  69.9862  25.2906 15.49560830    04",
                                       ""}}};

const Tle kPlain{"ISS (ZARYA)", kAwkward.tles[0].l1, kAwkward.tles[0].l2, "stations"};

// 30,000 sets made from a fixed seed: names cycle through every ASCII byte, groups and
// catalogue numbers vary, epochs and element fields look like CelesTrak's.
SatellitesSnapshot generated(std::size_t n) {
    std::mt19937 rng(20240301);
    SatellitesSnapshot s{1'700'000'000, {}};
    s.tles.reserve(n);
    const char* groups[] = {"active", "stations", "visual", "starlink", "gps-ops", "geo", "weather", "cache"};
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = fmt::format("SAT-{}", i);
        if (i % 7 == 0) name += static_cast<char>(i % 128);
        if (i % 11 == 0) name += "\xce\xb1\xce\xb2";
        const double epoch = 24000.0 + static_cast<double>(rng() % 366000) / 1000.0;
        std::string l1 = fmt::format("1 {:05d}U 20{:03d}A   {:014.8f} -.{:08d}  00000-0  {:05d}-{} 0  999{}", i % 100000,
                                     i % 1000, epoch, rng() % 100000000, rng() % 100000, rng() % 10, i % 10);
        std::string l2 = fmt::format("2 {:05d} {:8.4f} {:8.4f} {:07d} {:8.4f} {:8.4f} {:11.8f}{:5d}{}", i % 100000,
                                     static_cast<double>(rng() % 1800000) / 10000.0,
                                     static_cast<double>(rng() % 3600000) / 10000.0, rng() % 10000000,
                                     static_cast<double>(rng() % 3600000) / 10000.0,
                                     static_cast<double>(rng() % 3600000) / 10000.0,
                                     static_cast<double>(rng() % 1700000000) / 100000000.0, rng() % 100000, i % 10);
        s.tles.push_back(Tle{std::move(name), std::move(l1), std::move(l2), groups[i % 8]});
    }
    return s;
}

// Keeps a copy of each event text and lets go of the buffer, as the shells do once it is sent.
struct TextApp : test::NullApp {
    std::vector<std::string> texts;
    Result<void> emit_text(std::string_view name, std::shared_ptr<const std::string> text) override {
        EXPECT_EQ(name, "satellites-update");
        texts.push_back(*text);
        return ok();
    }
};

TEST(CatalogueText, EveryPublishedTextIsByteForByteWhatItWas) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / fmt::format("vx-sat-text-{:x}{:x}", rd(), rd());
    fs::create_directories(dir);
    core::AppState state;
    state.data_root.set(dir);
    TextApp app;
    SatellitesHandoff handoff;

    const auto seed = seed_tles();
    ASSERT_TRUE(seed);
    ASSERT_EQ(seed->tles.size(), 501u);
    // Largest first, so that each smaller text is written over what a larger one left.
    // The awkward record's stray bytes are not UTF-8, which the cache reader refuses.
    struct Row {
        std::string what;
        SatellitesSnapshot catalogue;
        bool reads_back;
    };
    const std::vector<Row> table = {
        {"30,000 generated", generated(30000), true},
        {"built-in seed", *seed, true},
        {"awkward record", kAwkward, false},
        {"awkward and plain records mixed",
         SatellitesSnapshot{3, {kAwkward.tles[0], kPlain, kAwkward.tles[0], kAwkward.tles[0], kPlain, kPlain}}, false},
        {"empty", SatellitesSnapshot{9'223'372'036'854'775'807, {}}, true},
        {"30,000 again", generated(30000), true},
    };
    for (const auto& [what, catalogue, reads_back] : table) {
        SCOPED_TRACE(what);
        const std::string expected = reference_text(catalogue);
        // The command's reply still goes through the value tree; it agrees with the old text.
        ASSERT_EQ(json::to_text(bj::value_from(catalogue)), expected);

        const auto result = publish_satellites_snapshot(app, state, catalogue, "test", PublishMode::replace, handoff, 0);
        ASSERT_FALSE(app.texts.empty());
        EXPECT_TRUE(app.texts.back() == expected) << "published text differs";
        ASSERT_TRUE(result.text);
        EXPECT_TRUE(*result.text == expected);
        EXPECT_TRUE(snapshot_text(catalogue) == expected);

        // The cache file, from the published text and from the held catalogue.
        save_satellites_cache(state, result.text);
        EXPECT_TRUE(read_file(dir / "satellites_cache.json").value() == expected);
        fs::remove(dir / "satellites_cache.json");
        save_satellites_cache(state);
        EXPECT_TRUE(read_file(dir / "satellites_cache.json").value() == expected);
        if (reads_back) {
            EXPECT_TRUE(load_satellites_cache(state) == catalogue);
        }

        // The recorder's frame (built in an arena) and its fingerprint (taken from the records).
        const bj::value old_frame = reference_value(catalogue);
        const bj::value frame =
            serialize_satellites_snapshot(catalogue, bj::make_shared_resource<bj::monotonic_resource>());
        EXPECT_TRUE(json::to_text(frame) == json::to_text(old_frame));
        EXPECT_TRUE(json::to_text(serialize_satellites_snapshot(catalogue)) == json::to_text(old_frame));
        EXPECT_EQ(recording::satellites_fingerprint(catalogue), recording::satellites_fingerprint(old_frame));
        // The frame as the recorder now takes it: the value form's text, keys in byte order as
        // the recorder wrote the value tree, and the fingerprint from that text's records.
        std::string frame_text = "stale", sorted = "stale";
        const std::uint64_t fingerprint = recording::append_satellites_frame_text(frame_text, catalogue);
        recording::append_sorted_json(sorted, old_frame);
        EXPECT_TRUE(frame_text == sorted) << "frame text differs";
        EXPECT_EQ(fingerprint, recording::satellites_fingerprint(old_frame));
        for (std::size_t i = 0; i < std::min<std::size_t>(catalogue.tles.size(), 600); ++i) {
            std::string one = "stale";
            append_tle_value_text(one, catalogue.tles[i]);
            ASSERT_EQ(one, "stale" + json::to_text(old_frame.at("tles").at(i))) << i;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// With recording on, a publish queues the catalogue's frame as its text (what the recorder wrote
// from the value tree), once per catalogue whatever the order of its records.
TEST(CatalogueText, WithRecordingOnAPublishQueuesTheFrameTextOncePerCatalogue) {
    auto channel = recording::frame_sender();
    if (!channel) {
        channel = std::make_shared<recording::FrameChannel>(recording::kFrameChannelCapacity);
        ASSERT_TRUE(recording::install_frame_sender(channel));
    }
    while (channel->try_receive()) {
    }
    struct Recording {
        const bool enabled = recording::recording_enabled.exchange(true);
        const bool satellites = recording::recorder_domain_flags.satellites.exchange(true);
        Recording() { recording::last_satellites_fingerprint().clear(); }
        ~Recording() {
            recording::recording_enabled = enabled;
            recording::recorder_domain_flags.satellites = satellites;
            recording::last_satellites_fingerprint().clear();
        }
    } on;
    struct RecorderHandoff : SatellitesHandoff {
        void record_satellites_frame(const SatellitesSnapshot& s) override { recording::record_satellites_frame(s); }
    } handoff;
    core::AppState state;
    TextApp app;
    const auto seed = seed_tles();
    ASSERT_TRUE(seed);
    SatellitesSnapshot reversed = *seed;
    std::reverse(reversed.tles.begin(), reversed.tles.end());
    const SatellitesSnapshot mixed{3, {kAwkward.tles[0], kPlain}};
    struct Step {
        const char* what;
        const SatellitesSnapshot& catalogue;
        bool queued;
    };
    const Step steps[] = {{"seed", *seed, true},       {"seed reversed", reversed, false},
                          {"mixed", mixed, true},      {"mixed again", mixed, false},
                          {"seed again", *seed, true}, {"generated", generated(3000), true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        publish_satellites_snapshot(app, state, step.catalogue, "test", PublishMode::replace, handoff, 0);
        auto frame = channel->try_receive();
        ASSERT_EQ(frame.has_value(), step.queued);
        if (!frame) continue;
        EXPECT_EQ(frame->kind, recording::FrameKind::tles);
        ASSERT_TRUE(frame->text);
        std::string expected;
        recording::append_sorted_json(expected, reference_value(step.catalogue));
        EXPECT_TRUE(*frame->text == expected) << "frame text differs";
        EXPECT_FALSE(channel->try_receive());
    }
}

TEST(CatalogueText, AwkwardValuesAreWrittenAsJsonEscapesThem) {
    // Written out once by hand: what the page and the stored files have always read.
    EXPECT_EQ(snapshot_text(kAwkward),
              "{\"fetchedAt\":-9223372036854775808,\"tles\":[{\"name\":\"\\\"Q\\\" \\\\B\\\\ \\u0001\\u001f\x7f "
              "\\b\\f\\n\\r\\t \xc3\xa9\xe2\x9c\x93\xf0\x9f\x9b\xb0 \x80\xff\",\"l1\":\"1 25544U 98067A   "
              "24001.50000000  .00016717  00000-0  10270-3 0  9005\",\"l2\":\"2 25544  51.6400 208.9163 0006317  "
              "69.9862  25.2906 15.49560830    04\",\"group\":\"\"}]}");
    std::string appended = "[";
    append_snapshot_text(appended, SatellitesSnapshot{42, {}});
    EXPECT_EQ(appended, "[{\"fetchedAt\":42,\"tles\":[]}");
}

TEST(CatalogueText, AKeptCatalogueIsPublishedAgainNotTheSmallerOne) {
    core::AppState state;
    TextApp app;
    SatellitesHandoff handoff;
    const SatellitesSnapshot big = generated(20), small = generated(3);
    publish_satellites_snapshot(app, state, big, "a", PublishMode::replace, handoff, 0);
    const auto kept = publish_satellites_snapshot(app, state, small, "b", PublishMode::keep_larger, handoff, 0);
    EXPECT_TRUE(kept.kept_held);
    ASSERT_EQ(app.texts.size(), 2u);
    EXPECT_EQ(app.texts[1], reference_text(big));
}

}  // namespace
}  // namespace vx::satellites
