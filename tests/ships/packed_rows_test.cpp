// The compact rows of the ship table: the packed field types keep absent apart from every value
// (empty text, zero, NaN), long texts survive copies and moves, the row table stays consistent
// with a plain map through inserts and erases, and the frame written from the table's rows is the
// text (and the recorder's value) the frame of copies gives.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "base/json.hpp"
#include "ships/last_known.hpp"
#include "ships/ship_table.hpp"
#include "ships/ships_broadcast.hpp"

namespace vx::ships {
namespace {

constexpr std::int64_t T = 1'700'000'000'000;

TEST(PackedFields, TextsInlineAndLong) {
    const std::string long_name = "NORDIC \u00c5STR\u00d6M EXPRESS OF THE NORTH SEA";  // past 23 bytes
    struct Case {
        const char* what;
        std::optional<std::string> text;
    };
    const Case cases[] = {{"absent", std::nullopt}, {"empty", ""}, {"one", "A"},
                          {"23 bytes, the inline room", std::string(23, 'x')}, {"24 bytes", std::string(24, 'y')},
                          {"long UTF-8", long_name}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShortText<24> t(c.text);
        EXPECT_EQ(t.has_value(), c.text.has_value());
        if (c.text) {
            EXPECT_EQ(*t, *c.text);
        }
        EXPECT_EQ(t.optional(), c.text);
        ShortText<24> copy = t;
        ShortText<24> assigned("before");
        assigned = copy;
        ShortText<24> moved = std::move(copy);
        EXPECT_FALSE(copy) << "a moved-from text is absent";
        EXPECT_EQ(moved, t);
        EXPECT_EQ(assigned, t);
        assigned = moved;  // long onto long: the old block goes, the new one is its own
        moved.reset();
        EXPECT_EQ(assigned, t);
    }
    EXPECT_FALSE(ShortText<16>() == ShortText<16>(""));
    EXPECT_TRUE(ShortText<16>() == ShortText<16>(std::nullopt));
}

TEST(PackedFields, NumbersKeepAbsentApartFromEveryValue) {
    PackedNumber<double> d;
    EXPECT_FALSE(d);
    d = 0.0;
    EXPECT_TRUE(d);
    d = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(d) << "a NaN is a value (written as null), not an absent key";
    d = std::bit_cast<double>(0x7ff4'a65e'ed00'0001ULL);  // the absent pattern itself
    EXPECT_TRUE(d && std::isnan(*d));
    d = std::optional<double>{};
    EXPECT_FALSE(d);
    EXPECT_EQ(PackedNumber<double>(std::optional<double>(-1.5)).optional(), std::optional<double>(-1.5));

    PackedNumber<std::int64_t> i = 0;
    EXPECT_TRUE(i);
    EXPECT_EQ(i, 0);
    i = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(*i, std::numeric_limits<std::int64_t>::max());
    i.reset();
    EXPECT_FALSE(i);
    EXPECT_EQ(i.value_or(7), 7);

    const SourceName a("feed-of-tests"), b(std::string("feed-of-tests")), live("live");
    EXPECT_EQ(a, b);
    EXPECT_EQ(*a, "feed-of-tests");
    EXPECT_EQ(live, "live");
    EXPECT_FALSE(SourceName());
}

// The record text of a row with every field set, long texts and non-finite numbers, and of a row
// with nothing optional, read back from the last-known text to the same rows.
TEST(PackedFields, RecordTextRoundTrip) {
    Ship full;
    full.mmsi = 211000001;
    full.lat = 54.5;
    full.lon = -10.25;
    full.last_seen = T;
    full.name = "A NAME LONGER THAN THE INLINE ROOM \u00c5";
    full.destination = "DESTINATION TEXT OF 30 BYTES!!";
    full.eta = "05-14 08:30 UTC";
    full.callsign = "CALLSIGN-LONGER-THAN-15";
    full.source = "snapshot";
    full.type = 70;
    full.imo = 9'000'001;
    full.length_m = 0;
    full.beam_m = 32;
    full.draft_m = std::numeric_limits<double>::quiet_NaN();
    full.sog = 12.5;
    full.cog = 0.0;
    full.hdg = 359.9;
    full.nav_status = 14;
    full.rate_of_turn = -127.0;
    full.pos_accuracy = true;
    Ship bare;
    bare.mmsi = 211000002;
    bare.lat = 1;
    bare.lon = 2;
    bare.last_seen = T - 1;

    std::string text;
    ship_record_json(full, text);
    EXPECT_NE(text.find(R"("draftM":null)"), std::string::npos) << "a NaN draught is a null, not an absent key";
    full.draft_m = 11.5;  // (a null reads back as absent)
    ShipMap map{{full.mmsi, full}, {bare.mmsi, bare}};
    auto rows = parse_last_known_text(last_known_file_text(map, T));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    std::string again, first;
    for (const auto& [mmsi, s] : map) ship_record_json(s, first);
    for (const auto& s : *rows) ship_record_json(s, again);
    EXPECT_EQ(again, first);
    EXPECT_EQ((*rows)[0].name, full.name);
    EXPECT_EQ((*rows)[0].callsign, full.callsign);
    EXPECT_FALSE((*rows)[1].name || (*rows)[1].sog || (*rows)[1].source || (*rows)[1].draft_m);
}

// Random inserts, overwrites and erases against std::map: same rows, and every row found where
// the index says it is.
TEST(RowTable, FollowsAPlainMap) {
    std::mt19937 rng(5);
    RowTable<ShipStatic> table;
    std::map<std::int64_t, std::string> plain;
    for (int step = 0; step < 20'000; ++step) {
        const std::int64_t k = rng() % 600;
        const std::string v = std::to_string(step) + (step % 7 == 0 ? std::string(30, 'z') : "");
        switch (rng() % 4) {
            case 0:
            case 1:
                table[k].name = v;
                plain[k] = v;
                break;
            case 2:
                EXPECT_EQ(table.erase(k), plain.erase(k));
                break;
            default: {
                const std::int64_t cut = rng() % 600;
                const auto n = erase_if(table, [&](const auto& kv) { return kv.first % 50 == cut % 50; });
                EXPECT_EQ(n, std::erase_if(plain, [&](const auto& kv) { return kv.first % 50 == cut % 50; }));
            }
        }
    }
    ASSERT_EQ(table.size(), plain.size());
    for (const auto& [k, v] : plain) {
        ASSERT_TRUE(table.contains(k));
        EXPECT_EQ(table.find(k)->first, k);
        EXPECT_EQ(table.at(k).name, v);
    }
    std::size_t walked = 0;
    for (const auto& [k, s] : table) walked += plain.count(k);
    EXPECT_EQ(walked, plain.size());
    EXPECT_THROW((void)table.at(100'000), std::out_of_range);
}

TEST(RowTable, EraseIfKeepsTheOrderOfTheRest) {
    ShipMap map;
    for (std::int64_t k = 1; k <= 10; ++k) map.emplace(k, Ship{.mmsi = k});
    EXPECT_FALSE(map.emplace(3, Ship{.mmsi = 99}).second) << "the first row of a key stays";
    EXPECT_EQ(erase_if(map, [](const auto& kv) { return kv.first % 3 == 0; }), 3u);
    std::vector<std::int64_t> order;
    for (const auto& [k, s] : map) order.push_back(s.mmsi);
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 4, 5, 7, 8, 10}));
}

// The emitter's frame, written from pointers into the table, against the frame of copies: the
// event text and the recorder's value.
TEST(ShipsFrameView, SameTextAndValueAsTheFrameOfCopies) {
    ShipMap map;
    std::mt19937 rng(3);
    for (std::int64_t i = 0; i < 3'000; ++i) {
        Ship s;
        s.mmsi = 200'000'000 + i;
        s.lat = -60 + static_cast<double>(rng() % 12'000) / 100;
        s.lon = -179 + static_cast<double>(rng() % 35'800) / 100;
        s.last_seen = T - static_cast<std::int64_t>(rng() % 4'000'000);
        if (i % 2) s.name = "SHIP " + std::to_string(i) + (i % 5 ? "" : " WITH A NAME PAST THE ROOM");
        if (i % 3) s.sog = static_cast<double>(rng() % 300) / 10;
        if (i % 4 == 0) s.nav_status = i % 8 ? 0 : 14;
        if (i % 6 == 0) s.destination = "NLRTM";
        if (i % 7 == 0) s.draft_m = 7.25;
        s.source = i % 2 ? "live" : "kystverket";
        map.emplace(s.mmsi, s);
    }
    const ViewBox box{.min_lon = -20, .max_lon = 30, .min_lat = 40, .max_lat = 70};
    const ShipRows rows = ships_batch_rows(map, 1'000, T, 0, false, {"200000011"}, 200'000'012, box);
    const auto copies = build_ships_batch(map, 1'000, T, 0, false, {"200000011"}, 200'000'012, box);
    ASSERT_EQ(rows.size(), copies.size());
    ASSERT_GT(rows.size(), 1'000u) << "the budget, the box's head and the wanted ships";

    const ShipsFrameView view{T / 1000, rows, true};
    std::string text = "kept in front:";
    append_ships_frame_json(text, view);
    EXPECT_EQ(text, "kept in front:" + ships_frame_json(ShipsFrame{T / 1000, copies, true}));

    EXPECT_EQ(json::to_text(ships_record_frame_json(view)),
              json::to_text(ships_record_frame_json(ShipsFrame{T / 1000, copies, true})));
}

}  // namespace
}  // namespace vx::ships
