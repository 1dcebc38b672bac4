/*
 * Checks that EventPayloadStore hands out each payload once, under the path that put returned, and
 * that a full store gives up its oldest entry.
 */
#include "shell/event_payloads.hpp"

#include <gtest/gtest.h>

namespace vx::shell {
namespace {

std::shared_ptr<const std::string> text(const char* s) { return std::make_shared<const std::string>(s); }

TEST(EventPayloadStore, EachPayloadIsFetchedOnceFromItsOwnPath) {
    EventPayloadStore store;
    const std::string a = store.put(text("[1]"));
    const std::string b = store.put(text("[2]"));
    EXPECT_NE(a, b);
    EXPECT_TRUE(EventPayloadStore::is_payload_path(a));
    EXPECT_FALSE(EventPayloadStore::is_payload_path("/index.html"));
    // This take uses b up, so the later one gives null; fetching b before a shows that order does
    // not matter.
    ASSERT_TRUE(store.take(b));
    EXPECT_EQ(*store.take(a), "[1]");
    EXPECT_EQ(store.take(a), nullptr);
    EXPECT_EQ(store.take(b), nullptr);
    EXPECT_EQ(store.take(std::string(EventPayloadStore::kPathPrefix) + "made-up"), nullptr);
}

TEST(EventPayloadStore, APayloadNobodyFetchesMakesRoomForNewOnes) {
    // With room for two, the third put pushes out "1".
    EventPayloadStore store(2);
    const std::string first = store.put(text("1"));
    const std::string second = store.put(text("2"));
    const std::string third = store.put(text("3"));
    EXPECT_EQ(store.take(first), nullptr);
    EXPECT_EQ(*store.take(second), "2");
    EXPECT_EQ(*store.take(third), "3");
}

}  // namespace
}  // namespace vx::shell
