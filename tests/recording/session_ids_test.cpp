/*
 * Pins how an id is made from the clock's UTC second, and which suffix is added when the catalogue
 * already holds that id.
 */
#include "recording/session_ids.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vx::recording {
namespace {

TEST(SessionIds, StartsWithinOneSecondCountUpFromTwo) {
    test::TempDir dir;
    FakeClock clock(1'709'300'702'250);  // 2024-03-01 13:45:02.250 UTC
    auto start = [&] {
        // The lock spans load, choice and save, so the next start sees this row before it picks an
        // id.
        std::lock_guard lock(sessions_catalogue_lock());
        auto rows = load_sessions_catalogue(dir.path());
        Session s;
        s.id = new_session_id(clock, rows);
        s.name = "Session";
        s.started_ts = clock.unix_s();
        rows.push_back(s);
        EXPECT_TRUE(save_sessions_catalogue(dir.path(), rows));
        return s.id;
    };
    EXPECT_EQ(start(), "ses-20240301-134502");
    // 02.250 + 0.700 = 02.950, still the same second.
    clock.advance(std::chrono::milliseconds(700));
    EXPECT_EQ(start(), "ses-20240301-134502-2");
    EXPECT_EQ(start(), "ses-20240301-134502-3");
    // 02.950 + 0.050 = 03.000, a new second whose plain id is free.
    clock.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(start(), "ses-20240301-134503");

    // The smallest free number, and only catalogue rows count.
    Session a, c;
    a.id = "ses-19700101-000000";
    c.id = "ses-19700101-000000-3";
    // 999 ms still falls in second 0. Going by the number of rows would give -3 here, which is
    // taken; the gap at -2 is used.
    EXPECT_EQ(new_session_id(FakeClock(999), {a, c}), "ses-19700101-000000-2");
    EXPECT_EQ(new_session_id(FakeClock(999), {c}), "ses-19700101-000000");
}

}  // namespace
}  // namespace vx::recording
