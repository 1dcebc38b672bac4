/*
 * Runs the state commands through a real Dispatcher and checks the reply, the stored keys, the key
 * file and the signals sent to the parts that use the keys. Each fixture has its own temporary
 * data folder and AppState, while the ships and satellites signals are process-wide. Tests that
 * watch for signals therefore save a baseline first, then clear the flag and the logs and read the
 * epoch, so that only the save under test is seen.
 */
#include "core/state_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>

#include "core/api_key_store.hpp"
#include "core/status.hpp"
#include "base/json.hpp"
#include "core_test_support.hpp"
#include "satellites/satellite_signals.hpp"
#include "ships/ships_signals.hpp"

namespace vx::core {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;
using Lines = std::vector<std::string>;

CommandRegistry state_registry() {
    CommandRegistry reg;
    register_state_commands(reg);
    return reg;
}

class StateCommands : public ::testing::Test {
protected:
    // ctx holds references to the state, the app and the runtime, so the members it refers to are
    // declared before it; members are constructed in declaration order and destroyed in reverse.
    StateCommands() : dispatcher(state_registry()), ctx{*state, app, rt} {
        state->data_root.set(tmp.path());
        ships::ships_enabled = false;
        satellites::space_track_credentials_changed = false;
    }
    // The ships switch outlives the fixture, so it is put back for the tests that follow.
    ~StateCommands() override { ships::ships_enabled = false; }

    // Takes the payload as JSON text and returns the reply. The promise may live on this stack
    // frame because f.get() does not return before the callback has set it.
    shell::Reply call(const std::string& name, const std::string& payload) {
        std::promise<shell::Reply> p;
        auto f = p.get_future();
        const bool handled = dispatcher.dispatch(
            {name, bj::parse(payload), [&p](shell::Reply r) { p.set_value(std::move(r)); }, "main"}, ctx);
        EXPECT_TRUE(handled) << name;
        return f.get();
    }

    test::TempDir tmp;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    test::NullApp app;
    // Not started by the fixture: the commands registered here are all sync, as the table test
    // checks, and reply without a worker.
    Runtime rt{1, 1};
    Dispatcher dispatcher;
    CommandContext ctx;
    test::LogCapture logs;
};

// Each entry becomes one line of name, mode and key:kind pairs, and comparing the whole list also
// fixes its order. A record argument shows its record's name as the kind, as in store:ApiKeyStore.
TEST_F(StateCommands, TableEntriesWithTheirKindsAndModes) {
    Lines got;
    for (const auto& e : dispatcher.entries()) {
        std::string line = e.name + (e.mode == RunMode::sync ? " sync" : " other");
        // keys and kinds run in parallel, one pair per argument.
        for (std::size_t i = 0; i < e.keys.size(); ++i) line += " " + e.keys[i] + ":" + e.kinds[i];
        if (!e.available) line += " (unavailable)";
        got.push_back(line);
    }
    EXPECT_EQ(got, (Lines{"get_status sync", "get_domain_enabled sync",
                          "set_domain_enabled sync domain:text enabled:boolean",
                          "set_lastseen_window sync domain:text seconds:integer",
                          "get_api_keys_store sync",
                          "save_api_keys_store sync store:ApiKeyStore"}));
}

TEST_F(StateCommands, RepliesOfTheSwitchAndStatusCommands) {
    EXPECT_EQ(call("set_domain_enabled", R"({"domain":"ground","enabled":true})").text, "null");
    auto r = call("set_domain_enabled", R"({"domain":"Ships","enabled":true})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "unknown domain: Ships");
    r = call("set_domain_enabled", R"({"domain":"ships","enabled":1})");
    EXPECT_EQ(r.text, "invalid args `enabled` for command `set_domain_enabled`: invalid type: integer `1`, expected a boolean");
    // Only ground is on: the two ships calls above were refused, one for the name's case and one
    // for the number given as a boolean.
    EXPECT_EQ(call("get_domain_enabled", "{}").text,
              R"({"aircraft":false,"ground":true,"satellites":false,"ships":false})");
    // One second above the limit of 94694400 comes back as the limit, so the caller learns the
    // window in effect.
    EXPECT_EQ(call("set_lastseen_window", R"({"domain":"aircraft","seconds":94694401})").text, "94694400");
    EXPECT_EQ(call("set_lastseen_window", R"({"domain":"aircraft","seconds":0})").text, "0");
    EXPECT_EQ(call("get_status", "{}").text, json::to_text(bj::value_from(get_status(*state))));
    // The comparison above uses the same get_status and would follow any change in it, so the
    // start of the text is also pinned literally.
    EXPECT_TRUE(call("get_status", "{}").text.starts_with(R"({"aircraft":{"ok":false,)"));
}

// The secret values all carry the word SECRET, which lets a test search the log for leaks. The
// space-track user defaults to the same "u" for each profile, and the password is fixed.
ApiKeyProfile profile(std::string id, std::string client_id, std::string ais, std::string st_user = "u") {
    ApiKeyProfile p;
    p.id = id;
    p.name = "Profile " + id;
    p.client_id = std::move(client_id);
    p.client_secret = "SECRET-cs";
    p.ais_stream_key = std::move(ais);
    p.space_track_user = std::move(st_user);
    p.space_track_pass = "SECRET-pw";
    return p;
}

std::string store_arg(const ApiKeyStore& s) { return json::to_text(bj::object{{"store", bj::value_from(s)}}); }

TEST_F(StateCommands, EmptyStoreReply) {
    EXPECT_EQ(call("get_api_keys_store", "{}").text, R"({"activeProfileId":"","profiles":[],"keyFailover":false})");
}

// Each signal depends on the credentials in effect, not on the store as a whole. Renaming a
// profile or editing an inactive one saves silently, while a new client secret concerns only
// opensky and a new AIS key only the ships connection.
TEST_F(StateCommands, SaveSignalsOnlyTheNeighboursWhoseKeysChanged) {
    ApiKeyStore base;
    base.active_profile_id = "a";
    // The two profiles differ in client id and AIS key but share the space-track login. Moving
    // from a to b, by switching or by deleting a, therefore triggers opensky and ships but not
    // space-track.
    base.profiles = {profile("a", "SECRET-c1", "SECRET-k1"), profile("b", "SECRET-c2", "SECRET-k2")};

    const std::string opensky = "[opensky] token invalidated — next request will re-authenticate, poller woken";
    const struct {
        const char* name;
        std::function<void(ApiKeyStore&)> edit;
        bool opensky;
        bool reconnect;
        bool space_track;
    } cases[] = {
        {"only a name", [](ApiKeyStore& s) { s.profiles[0].name = "Renamed"; }, false, false, false},
        {"switch to another profile with other keys", [](ApiKeyStore& s) { s.active_profile_id = "b"; }, true, true, false},
        {"a profile that is not active", [](ApiKeyStore& s) { s.profiles[1].ais_stream_key = "SECRET-k9"; }, false, false, false},
        {"active AIS key", [](ApiKeyStore& s) { s.profiles[0].ais_stream_key = "SECRET-k3"; }, false, true, false},
        {"failover picks a changed key",
         [](ApiKeyStore& s) {
             // With this key emptied and failover on, the AIS key in effect is no longer
             // SECRET-k1, so the ships connection must be renewed even though the active profile
             // stays the same.
             s.profiles[0].ais_stream_key = "";
             s.key_failover = true;
         },
         false, true, false},
        {"client secret", [](ApiKeyStore& s) { s.profiles[0].client_secret = "SECRET-new"; }, true, false, false},
        {"space-track password", [](ApiKeyStore& s) { s.profiles[0].space_track_pass = "SECRET-new"; }, false, false, true},
        {"space-track user", [](ApiKeyStore& s) { s.profiles[0].space_track_user = "v"; }, false, false, true},
        {"delete the active profile", [](ApiKeyStore& s) { s.profiles.erase(s.profiles.begin()); }, true, true, false},
        {"premium switch only", [](ApiKeyStore& s) { s.profiles[0].premium_enabled = true; }, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the store back to the baseline after the previous case. This save can raise signals
        // itself, so the flag, the logs and the epoch are dealt with only after it.
        ASSERT_TRUE(save_api_keys_store(*state, base).ok());
        satellites::space_track_credentials_changed = false;
        logs.clear();
        const std::uint64_t epoch = ships::ships_reconnect_epoch.load();

        ApiKeyStore next = base;
        c.edit(next);
        const auto r = call("save_api_keys_store", store_arg(next));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, "null");

        // Opensky is expected before ships when both fire. A space-track change adds no log line
        // and shows only in its flag.
        Lines want;
        if (c.opensky) want.push_back(opensky);
        if (c.reconnect) want.push_back("[ships] reconnect requested (epoch=" + std::to_string(epoch + 1) + ")");
        EXPECT_EQ(logs.lines(), want);
        EXPECT_EQ(ships::ships_reconnect_epoch.load(), epoch + (c.reconnect ? 1 : 0));
        EXPECT_EQ(satellites::space_track_credentials_changed.load(), c.space_track);

        // One save must leave four views in agreement: the reply of the read command, the
        // credentials in effect, the encoded file on disk and the store passed in.
        EXPECT_EQ(call("get_api_keys_store", "{}").text, json::to_text(bj::value_from(next)));
        EXPECT_EQ(state->active_credentials.get(), credentials_of_active_profile(next));
        EXPECT_EQ(test::read_text(tmp.path() / "api-keys.json"), encode_api_key_store(next));
    }
}

// Decoding fails before the command body runs, so no file is written, the store keeps its default
// and nothing is logged. A fault deep inside a profile is still reported under the top-level key
// store.
TEST_F(StateCommands, RejectedArgumentsChangeNothing) {
    const struct {
        const char* payload;
        const char* error;
    } cases[] = {
        {R"({"store":{"profiles":[{"name":"x"}]}})",
         "invalid args `store` for command `save_api_keys_store`: missing field `id`"},
        {R"({"store":{"profiles":[{"id":"x","name":"x","premiumEnabled":"true"}]}})",
         "invalid args `store` for command `save_api_keys_store`: invalid type: string \"true\", expected a boolean"},
        {R"({"store":null})",
         "invalid args `store` for command `save_api_keys_store`: invalid type: null, expected struct ApiKeyStore"},
        {R"({})", "invalid args `store` for command `save_api_keys_store`: command save_api_keys_store missing required key store"},
    };
    for (const auto& c : cases) {
        const auto r = call("save_api_keys_store", c.payload);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, c.error);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "api-keys.json"));
    EXPECT_EQ(state->api_key_store.get(), ApiKeyStore{});
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(StateCommands, FailedWriteKeepsTheKeysInEffectAndSignalsNobody) {
    ApiKeyStore before;
    before.profiles = {profile("a", "SECRET-c1", "SECRET-k1")};
    ASSERT_TRUE(save_api_keys_store(*state, before).ok());
    test::write_text(tmp.path() / "not-a-folder", "");
    // A regular file as the data folder makes each write below it fail with "Not a directory".
    // Unlike removed permissions, this also works when the tests run as root.
    state->data_root.set(tmp.path() / "not-a-folder");
    satellites::space_track_credentials_changed = false;
    logs.clear();
    const std::uint64_t epoch = ships::ships_reconnect_epoch.load();

    ApiKeyStore next;
    // Client id, AIS key and space-track user all differ from the stored profile, so each of the
    // three signals would fire if the failed save were treated as done.
    next.profiles = {profile("b", "SECRET-c2", "SECRET-k2", "v")};
    const auto r = call("save_api_keys_store", store_arg(next));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Not a directory");
    EXPECT_EQ(state->api_key_store.get(), before);
    EXPECT_EQ(state->active_credentials.get(), credentials_of_active_profile(before));
    EXPECT_EQ(ships::ships_reconnect_epoch.load(), epoch);
    EXPECT_FALSE(satellites::space_track_credentials_changed.load());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(StateCommands, AnUnreadableKeyFileSurvivesTheFirstSave) {
    // The leading bytes are a UTF-8 byte order mark. The JSON after it is well formed, yet the
    // file loads as an empty store, so saving over it would lose the user's keys.
    const std::string damaged = "\xEF\xBB\xBF{\"profiles\":[{\"id\":\"mine\",\"name\":\"Mine\",\"aisStreamKey\":\"SECRET\"}]}";
    test::write_text(tmp.path() / "api-keys.json", damaged);
    state->api_key_store.set(load_api_key_store(tmp.path()));
    EXPECT_EQ(state->api_key_store.get(), ApiKeyStore{});

    ApiKeyStore next;
    next.profiles = {profile("new", "c", "")};
    ASSERT_TRUE(call("save_api_keys_store", store_arg(next)).ok);
    std::optional<fs::path> aside;
    for (const auto& name : test::file_names(tmp.path())) {
        // The name continues after this prefix with a part the test does not know, so the folder
        // is searched instead of opening a fixed path.
        if (name.starts_with("api-keys.json.unreadable-")) aside = tmp.path() / name;
    }
    ASSERT_TRUE(aside);
    EXPECT_EQ(test::read_text(*aside), damaged);
    EXPECT_EQ(test::read_text(tmp.path() / "api-keys.json"), encode_api_key_store(next));
    // Both the damaged file and the newly saved profile contain the word SECRET, so a log line
    // quoting either one would be caught here.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

}  // namespace
}  // namespace vx::core
