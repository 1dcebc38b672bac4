// Element-set parsing, catalogue keys, duplicate removal and its cap, the carry-over of failed
// groups, both JSON forms, the readers, the fingerprints and the built-in seed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include <random>
#include <set>
#include <stdexcept>

#include "base/json.hpp"
#include "satellites/satellites_store.hpp"
#include "satellites/tle_catalog.hpp"

namespace vx::satellites {
namespace {

// Each line is 69 characters long with a matching checksum digit at the end, so substr(0, 68) in
// the tests below cuts off just that digit.
const std::string kIss1 = "1 25544U 98067A   24001.50000000  .00016717  00000-0  30306-3 0  9999";
const std::string kIss2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391428717";
const std::string kHst1 = "1 20580U 90037B   24001.43993022  .00000491  00000-0  19169-4 0  9997";
const std::string kHst2 = "2 20580  28.4708  11.7463 0002625 356.7372 136.7243 15.08965836323135";

Tle tle(std::string name, std::string l1, std::string group, std::string l2 = kIss2) {
    return Tle{std::move(name), std::move(l1), std::move(l2), std::move(group)};
}

TEST(TleParse, Table) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;  // names of the records, in order
    };
    const std::vector<Case> cases = {
        {"three-line", "ISS (ZARYA)\n" + kIss1 + "\n" + kIss2 + "\n", {"ISS (ZARYA)"}},
        {"3LE name", "0 ISS (ZARYA)\n" + kIss1 + "\n" + kIss2, {"ISS (ZARYA)"}},
        {"0 twice", "0 0 ISS (ZARYA)\n" + kIss1 + "\n" + kIss2, {"ISS (ZARYA)"}},
        {"0 alone", "0 \n" + kIss1 + "\n" + kIss2, {"0"}},
        {"CR LF and trailing blanks", "HST   \r\n" + kHst1 + "  \r\n" + kHst2 + "\r\n", {"HST"}},
        {"padded name", "ISS (ZARYA)             \r\n" + kIss1 + "\r\n" + kIss2, {"ISS (ZARYA)"}},
        {"blank lines between", "HST\n\n" + kHst1 + "\n\n\n" + kHst2 + "\n", {"HST"}},
        {"leading blank on line 1", "HST\n " + kHst1 + "\n" + kHst2, {}},
        {"leading blank on line 2", "HST\n" + kHst1 + "\n " + kHst2, {}},
        {"first record without a name", kIss1 + "\n" + kIss2 + "\nHST\n" + kHst1 + "\n" + kHst2, {"HST"}},
        {"bare two-line sets keep every second", kIss1 + "\n" + kIss2 + "\n" + kHst1 + "\n" + kHst2 + "\n" + kIss1 +
                                                      "\n" + kIss2 + "\n" + kHst1 + "\n" + kHst2,
         {kIss2, kIss2}},
        {"junk skipped", "garbage\nmore\nHST\n" + kHst1 + "\n" + kHst2, {"HST"}},
        // Column 69 is the checksum of the 68 before it: a set with either line off is left out.
        {"line 1 checksum off", "ISS\n" + kIss1.substr(0, 68) + "0\n" + kIss2 + "\nHST\n" + kHst1 + "\n" + kHst2, {"HST"}},
        {"line 2 checksum off", "ISS\n" + kIss1 + "\n" + kIss2.substr(0, 68) + "0\nHST\n" + kHst1 + "\n" + kHst2, {"HST"}},
        {"a digit changed, the checksum kept", "HST\n" + kHst1 + "\n2 20581" + kHst2.substr(7), {}},
        {"a line cut before its checksum", "HST\n" + kHst1 + "\n" + kHst2.substr(0, 68), {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        auto got = parse_tle_text(c.text, "stations");
        std::vector<std::string> names;
        for (const Tle& t : got) {
            names.push_back(t.name);
            EXPECT_EQ(t.group, "stations") << c.what;
            EXPECT_TRUE(t.l1.starts_with("1 ") && t.l2.starts_with("2 ")) << c.what;
            // Holds for the rows with trailing blanks or a CR too, since those are cut before the
            // line is stored.
            EXPECT_EQ(t.l1.size(), 69u) << c.what;
        }
        EXPECT_EQ(names, c.names) << c.what;
    }
    // Refused lines are counted, two for a set whose lines are both off.
    std::size_t refused = 0;
    (void)parse_tle_text("A\n" + kIss1.substr(0, 68) + "0\n" + kIss2.substr(0, 68) + "0\nB\n" + kHst1 + "\n" +
                             kHst2.substr(0, 68) + "9\n",
                         "x", &refused);
    EXPECT_EQ(refused, 3u);
    // Each "-" counts 1 toward the sum (the sum without them would be 1).
    EXPECT_TRUE(tle_line_checksum_ok("1 00000U 00000A   00000.00000000 -.00000000  00000-0  00000-0 0  0004"));
    // The leading 1 and three minus signs add up to 4, so a check digit of 1 must be refused.
    EXPECT_FALSE(tle_line_checksum_ok("1 00000U 00000A   00000.00000000 -.00000000  00000-0  00000-0 0  0001"));

    // Trailing blanks and the CR go; the element lines are kept as received otherwise.
    auto hst = parse_tle_text("HST\r\n" + kHst1 + " \r\n" + kHst2 + "\r\n", "visual");
    ASSERT_EQ(hst.size(), 1u);
    EXPECT_EQ(hst[0].l1, kHst1);
    EXPECT_EQ(hst[0].l2, kHst2);
}

// The number is the five characters after "1 " with blanks trimmed. Leading zeros stay, unlike in
// normalise_norad, so "00005" and a padded "5" are different keys.
TEST(TleParse, CatalogueNumber) {
    EXPECT_EQ(norad_id_of(kIss1), "25544");
    EXPECT_EQ(norad_id_of("1 00005U 58002B"), "00005");
    EXPECT_EQ(norad_id_of("1 A1234U"), "A1234");
    EXPECT_EQ(norad_id_of("1    5 U"), "5");
    EXPECT_EQ(norad_id_of("1 2554"), std::nullopt);   // shorter than 7 characters
    EXPECT_EQ(norad_id_of("1      U"), std::nullopt);  // blank field
    // Each of these letters takes two bytes in UTF-8, so cutting the field by byte offsets would
    // split it in the wrong place.
    EXPECT_EQ(norad_id_of("1 \u00e9\u00e9\u00e9\u00e9\u00e9U"), "\u00e9\u00e9\u00e9\u00e9\u00e9");  // characters, not bytes
    EXPECT_EQ(catalog_key(tle("x", "1 25", "active")), "malformed:1 25");
}

TEST(TleDedupe, LabelRulesAndCap) {
    struct Case {
        const char* first;
        const char* second;
        const char* label;
    };
    // A later specific label replaces the held one, but a later generic one ("active" or an empty
    // group) does not: "stations" then "active" stays "stations", while "stations" then "visual"
    // becomes "visual".
    const std::vector<Case> cases = {
        {"active", "stations", "stations"}, {"stations", "active", "stations"}, {"stations", "visual", "visual"},
        {"active", "seed", "seed"},         {"visual", "", "visual"},           {"tlemirror", "geo", "geo"},
    };
    for (const Case& c : cases) {
        TleMap map;
        dedupe_tles(map, {tle("FIRST", kIss1, c.first), tle("SECOND", kIss1, c.second)});
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.at("25544").group, c.label) << c.first << " then " << c.second;
        EXPECT_EQ(map.at("25544").name, "SECOND");  // name and lines always from the later record
    }
    // Two records with the same short line 1 collapse into one "malformed:" entry.
    TleMap shorts;
    dedupe_tles(shorts, {tle("A", "1 25", "active"), tle("B", "1 25", "active"), tle("C", "1 26", "active")});
    EXPECT_EQ(shorts.size(), 2u);
    EXPECT_EQ(shorts.at("malformed:1 25").name, "B");

    TleMap full;
    std::vector<Tle> many;
    // The numbers run from 10000 to 39999, which fills the map exactly to its cap.
    for (int i = 0; i < 30000; ++i) many.push_back(tle("S", fmt::format("1 {:05d}U", 10000 + i), "active"));
    dedupe_tles(full, std::move(many));
    ASSERT_EQ(full.size(), 30000u);
    // At the cap a new key is dropped without an error, while a key already held still takes the
    // later record, so the size does not move.
    dedupe_tles(full, {tle("NEW", "1 99999U", "active"), tle("REPLACED", "1 10000U", "stations")});
    EXPECT_EQ(full.size(), 30000u);
    EXPECT_FALSE(full.contains("99999"));
    EXPECT_EQ(full.at("10000").name, "REPLACED");
}

// The keyed catalogue against a plain model of its rules (a list searched by key), over rounds
// that feed it in one batch or many, with repeated keys, keys placed differently in line 1,
// malformed lines and more keys than the cap: the same records, in first-seen order.
TEST(TleDedupe, MatchesAListModelInFirstSeenOrder) {
    // Rows are searched one after another by catalog_key and replaced in place, so a repeated key
    // keeps the position where it was first seen. It is slow but plain enough to serve as the rule
    // the map is measured against.
    struct Model {
        std::vector<std::pair<std::string, Tle>> rows;
        void insert(const Tle& t, std::size_t cap) {
            const std::string key = catalog_key(t);
            for (auto& [k, held] : rows) {
                if (k != key) continue;
                Tle next = t;
                // Only the label can survive from the held record; name and lines come from the
                // later one.
                if (!is_specific_group(next.group) && is_specific_group(held.group)) next.group = held.group;
                held = next;
                // Returning here skips the cap check below, which applies to new keys alone.
                return;
            }
            if (rows.size() < cap) rows.emplace_back(key, t);
        }
    };
    // The fixed seed yields the same number sequence on every run. Which draw lands in which field
    // of a record may differ between compilers, since the order in which call arguments are
    // evaluated is unspecified, but map and model are given the same record either way.
    std::mt19937 rng(7);
    const char* groups[] = {"active", "stations", "", "geo", "cache"};
    // Line 1 forms: the number after "1 ", after a no-break space (two bytes), padded, a short line.
    auto l1_of = [&](unsigned id) {
        switch (rng() % 6) {
            case 0: return fmt::format("1\xc2\xa0{:05d}U", id);
            case 1: return fmt::format("1 {:>5}U", id % 1000);
            case 2: return fmt::format("1 {}", id % 50);
            default: return fmt::format("1 {:05d}U 98067A", id);
        }
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // At most 12 × 400 = 4,800 records go in per round, so the cap is not reached here; the
        // large batch after the loop does that. With no more than 600 ids, bigger rounds repeat
        // many keys.
        const std::size_t batches = 1 + rng() % 12, per = 1 + rng() % 400;
        const unsigned ids = 1 + rng() % 600;
        TleMap map;
        Model model;
        std::size_t seq = 0;
        for (std::size_t b = 0; b < batches; ++b) {
            std::vector<Tle> batch;
            for (std::size_t i = 0; i < per; ++i) {
                batch.push_back(tle(fmt::format("N{}", seq++), l1_of(rng() % ids), groups[rng() % 5]));
                // The model must take its copy now, because the batch is moved into the map
                // further down and its records can't be relied on afterwards.
                model.insert(batch.back(), kMaxCatalogKeys);
            }
            // About one batch in three goes in record by record and the others as a whole, mixed
            // on the same map, so both ways in have to follow the same rules.
            if (rng() % 3 == 0) {
                for (Tle& t : batch) map.insert(std::move(t));
            } else {
                dedupe_tles(map, std::move(batch));
            }
        }
        // This has to stop the test on a mismatch, as the loop below uses the index of out on the
        // model's rows.
        ASSERT_EQ(map.size(), model.rows.size());
        // Passing the map as an lvalue leaves it filled; the lookups below still need its records.
        std::vector<Tle> out = tles_of_map(map);
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], model.rows[i].second) << i;
            ASSERT_EQ(map.at(model.rows[i].first), model.rows[i].second);
        }
        EXPECT_FALSE(map.contains("malformed:never"));
        // The ids stay below 600, so no round can produce this key.
        EXPECT_FALSE(map.contains("99999"));
        EXPECT_THROW(map.at("99999"), std::out_of_range);
        // The rvalue form must give the same list in the same order and leave the map empty.
        EXPECT_EQ(tles_of_map(std::move(map)), out);
        EXPECT_TRUE(map.empty());
        dedupe_tles(map, {tle("AGAIN", kIss1, "active")});  // an emptied map is used again
        EXPECT_EQ(map.at("25544").name, "AGAIN");
    }
    // Past the cap in one batch: the keys beyond it are dropped, a held key is still replaced.
    std::vector<Tle> over;
    // The keys run from 10000 to 40009. Record 29,999, counting from zero, has key 39999 and is
    // the last to fit; 40000 is the first one dropped.
    for (int i = 0; i < 30010; ++i) {
        over.push_back(tle(fmt::format("S{}", i), fmt::format("1 {:05d}U", 10000 + i), "active"));
    }
    // This comes after the cap has been passed within the same batch, so it shows that a
    // replacement still works once new keys are being turned away.
    over.push_back(tle("FIRST-AGAIN", "1 10000U", "stations"));
    TleMap capped;
    dedupe_tles(capped, std::move(over));
    ASSERT_EQ(capped.size(), kMaxCatalogKeys);
    EXPECT_EQ(capped.at("39999").name, "S29999");
    EXPECT_FALSE(capped.contains("40000"));
    EXPECT_EQ(capped.at("10000").name, "FIRST-AGAIN");
    // The replaced record stays at the front, where its key was first seen, rather than moving to
    // the end.
    EXPECT_EQ(capped.begin()->name, "FIRST-AGAIN");
}

// When a group's fetch fails, its held records are carried into the new round so that they do not
// vanish from the catalogue; a group that was fetched loses whatever it no longer lists.
TEST(TleDedupe, FailedGroupsCarryHeldRecords) {
    const std::vector<Tle> held = {tle("OLD-STATION", "1 11111U", "stations"), tle("OLD-GEO", "1 22222U", "geo"),
                                   tle("OLD-VISUAL", "1 33333U", "visual"), tle("OLD-ACTIVE", "1 44444U", "active")};
    TleMap round;
    dedupe_tles(round, {tle("NEW-GEO", "1 22222U", "geo"), tle("NEW-OTHER", "1 55555U", "active")});

    // The round brings two records and "stations" adds 11111, which makes three. The held "geo"
    // record has a fresh counterpart under the same key, and "weather" has nothing held.
    auto merged = merge_group_results(held, round, {"stations", "geo", "weather"});
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged.at("11111").name, "OLD-STATION");
    EXPECT_EQ(merged.at("22222").name, "NEW-GEO");  // the fresh record wins
    // "visual" is not among the failed groups, so its held record is not carried.
    EXPECT_FALSE(merged.contains("33333"));

    const std::vector<std::string> all = {"active", "stations", "visual", "starlink", "gps-ops", "geo", "weather"};
    // With every group failed nothing is carried over and only the round's own two records remain;
    // carrying them all would give five. The size also shows that the earlier merge left round
    // itself unchanged.
    EXPECT_EQ(merge_group_results(held, round, all).size(), 2u);
    EXPECT_EQ(merge_group_results(held, round, {}).size(), 2u);
}

// The direct form has the members in the order name, l1, l2, group, and the text writer and the
// value tree must agree on it. The serialized form has the keys of each record sorted, so the two
// texts are not interchangeable byte for byte.
TEST(TleJson, BothFormsByteForByte) {
    SatellitesSnapshot s{-5, {Tle{"ISS \"Z\"", "1 a", "2 b", "stations"}, Tle{"", "", "", ""}}};
    const std::string direct =
        R"({"fetchedAt":-5,"tles":[{"name":"ISS \"Z\"","l1":"1 a","l2":"2 b","group":"stations"},)"
        R"({"name":"","l1":"","l2":"","group":""}]})";
    EXPECT_EQ(snapshot_text(s), direct);
    EXPECT_EQ(json::to_text(boost::json::value_from(s)), direct);
    EXPECT_EQ(json::to_text(serialize_satellites_snapshot(s)),
              R"({"fetchedAt":-5,"tles":[{"group":"stations","l1":"1 a","l2":"2 b","name":"ISS \"Z\""},)"
              R"({"group":"","l1":"","l2":"","name":""}]})");
    EXPECT_EQ(json::to_text(serialize_satellites_snapshot(SatellitesSnapshot{})), R"({"fetchedAt":0,"tles":[]})");
}

TEST(TleJson, Readers) {
    // Syntax errors and shape errors come back through the same Result, so a bad row below may
    // fail at either stage.
    auto read = [](std::string_view text) -> Result<SatellitesSnapshot> {
        auto v = parse_json_strict(text);
        if (!v) return std::move(v).take_error();
        return snapshot_from_json(*v);
    };
    const SatellitesSnapshot one{7, {Tle{"A", "1", "2", "g"}}};
    EXPECT_EQ(read(snapshot_text(one)).value(), one);
    // Members may come in any order, and unknown ones are skipped at both levels.
    EXPECT_EQ(read(R"({"tles":[{"group":"g","l2":"2","l1":"1","name":"A","x":[1]}],"fetchedAt":7,"extra":{}})").value(), one);
    // The positional form is read too: fetchedAt then tles, and within a record name, l1, l2,
    // group.
    EXPECT_EQ(read(R"([7,[["A","1","2","g"]]])").value(), one);
    EXPECT_EQ(read(" {\"fetchedAt\":0,\"tles\":[]} \n").value(), SatellitesSnapshot{});
    // Among the refused texts are a fraction, a repeated member at either level, a missing field,
    // text after the end and input cut short. 9223372036854775808 is one more than a signed 64-bit
    // integer can hold, and it is refused rather than wrapped.
    for (const char* bad : {R"({"fetchedAt":1.5,"tles":[]})", R"({"fetchedAt":1,"tles":[],"fetchedAt":2})",
                            R"({"fetchedAt":1})", R"({"fetchedAt":1,"tles":[{"name":"A","l1":"1","l2":"2"}]})",
                            R"({"fetchedAt":9223372036854775808,"tles":[]})", R"({"fetchedAt":1,"tles":[]} x)",
                            R"({"fetchedAt":1,"tles":[{"name":"A","name":"B","l1":"1","l2":"2","group":"g"}]})",
                            R"({"fetchedAt":1,"tles":[)", R"([1])"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
}

TEST(TleFingerprint, SipHash13PublishedVectors) {
    // The reference vectors: key 00..0f, message 00..(n-1), hash as little-endian bytes.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    // SipHash reads its message in 8-byte words, so these lengths cover an empty message, a lone
    // byte, one byte short of a word, exactly one word, and longer messages that end in a partial
    // word.
    const std::vector<std::pair<std::size_t, std::array<unsigned char, 8>>> vectors = {
        {0, {0xdc, 0xc4, 0x0f, 0x05, 0x58, 0x01, 0xac, 0xab}}, {1, {0x93, 0xca, 0x57, 0x7d, 0xf3, 0x9b, 0xf4, 0xc9}},
        {7, {0x40, 0x11, 0xb1, 0x9b, 0x98, 0x7d, 0x92, 0xd3}}, {8, {0x8e, 0x9a, 0x29, 0x8d, 0x11, 0x95, 0x90, 0x36}},
        {15, {0x56, 0x99, 0x51, 0x2a, 0x6d, 0xd8, 0x20, 0xd3}}, {63, {0xa8, 0xb3, 0xbb, 0xb7, 0x62, 0x90, 0x19, 0x9d}},
    };
    for (const auto& [n, bytes] : vectors) {
        std::string msg;
        for (std::size_t i = 0; i < n; ++i) msg.push_back(static_cast<char>(i));
        std::uint64_t expected = 0;
        // Going from the last byte to the first leaves bytes[0] in the lowest position, which is
        // what little-endian means, whatever the byte order of the machine.
        for (int b = 7; b >= 0; --b) expected = (expected << 8) | bytes[b];
        EXPECT_EQ(siphash13(k0, k1, msg), expected) << n;
    }
    // A fingerprint is the zero-key hash of the compact text and 0xFF; equal records agree.
    auto fp = tle_fingerprints({tle_value(tle("A", kIss1, "g")), tle_value(tle("A", kIss1, "g")),
                                tle_value(tle("B", kIss1, "g"))});
    EXPECT_EQ(fp[0], siphash13(0, 0, json::to_text(tle_value(tle("A", kIss1, "g"))) + "\xff"));
    // The two values are built separately, so their agreement comes from the content alone and not
    // from position or identity.
    EXPECT_EQ(fp[0], fp[1]);
    EXPECT_NE(fp[0], fp[2]);
}

TEST(TleLookups, TrackedRecordsAndNames) {
    const std::vector<Tle> held = {tle("ISS (ZARYA)", kIss1, "stations"), tle("HST", kHst1, "visual", kHst2),
                                   tle("TWIN", "1 00010U", "x"), tle("TWIN", "1 00009U", "x"),
                                   tle("TWIN", "1 00010U", "y"), tle("BROKEN", "1 2", "x")};
    // The requested number is trimmed before it is compared, and the time passed in becomes the
    // fetchedAt of the result.
    auto v = select_tracked_tles(held, {" 25544 "}, 1234);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at("fetchedAt").as_int64(), 1234);
    ASSERT_EQ(v->at("tles").as_array().size(), 1u);
    EXPECT_EQ(v->at("tles").as_array()[0].at("name").as_string(), "ISS (ZARYA)");
    // Leading zeros are not removed here, so this matches nothing. No match and an empty request
    // both give no value instead of an object with an empty list.
    EXPECT_FALSE(select_tracked_tles(held, {"025544"}, 1));
    EXPECT_FALSE(select_tracked_tles(held, {}, 1));

    EXPECT_EQ(norad_ids_in(held, "ISS (ZARYA)"), std::vector<std::string>{"25544"});
    // Names are compared with their case, although blanks around the requested name are ignored.
    EXPECT_TRUE(norad_ids_in(held, "iss (zarya)").empty());
    // The held order is 00010, 00009, 00010; the result is sorted and lists each number once.
    EXPECT_EQ(norad_ids_in(held, " TWIN "), (std::vector<std::string>{"00009", "00010"}));
    EXPECT_TRUE(norad_ids_in(held, "BROKEN").empty());
}

TEST(TleSeed, FiveHundredOneDistinctSeedRecords) {
    auto seed = seed_tles();
    ASSERT_TRUE(seed);
    // The seed was never fetched, and a time of 0 marks it as older than any fetched catalogue.
    EXPECT_EQ(seed->fetched_at, 0);
    ASSERT_EQ(seed->tles.size(), 501u);
    const std::vector<std::string> first = {"ISS (ZARYA)", "HST", "CSS (TIANHE)", "TERRA", "ISS (NAUKA)",
                                            "LANDSAT 9", "SENTINEL-2B", "METEOR-M2 3", "SENTINEL-6A", "RESURS-DK 1"};
    std::set<std::string> numbers;
    for (std::size_t i = 0; i < seed->tles.size(); ++i) {
        const Tle& t = seed->tles[i];
        if (i < first.size()) EXPECT_EQ(t.name, first[i]);
        EXPECT_EQ(t.group, "seed");
        EXPECT_EQ(t.l1.size(), 69u) << t.name;
        EXPECT_EQ(t.l2.size(), 69u) << t.name;
        // Equal numbers collapse in the set, so a repeated satellite would bring its size below
        // 501.
        numbers.insert(norad_id_of(t.l1).value_or(""));
    }
    EXPECT_EQ(numbers.size(), 501u);
    EXPECT_EQ(norad_id_of(seed->tles[0].l1), "25544");
    EXPECT_EQ(norad_id_of(seed->tles[1].l1), "20580");
    // The text's own shape: one blank after each colon and comma.
    EXPECT_TRUE(seed_tles_json().starts_with(R"x([{"name": "ISS (ZARYA)", "l1": ")x"));
}

}  // namespace
}  // namespace vx::satellites
