/*
 * Runs page calls through Builtins against fakes and compares the exact reply text. Fixture::call
 * wraps a name and JSON arguments into a CallRecord, hands it to route_call with the page's
 * identity, and collects the reply that comes back through the record's callback. The fakes answer
 * from plain fields that a test sets beforehand or reads afterwards, while grants, subscriptions
 * and configuration are the real ones. The remaining tests check event subscriptions, event names
 * and the built configuration directly.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/builtins.hpp"

namespace vx::shell {
namespace {

namespace bj = boost::json;

struct FakeApp : AppHandle {
    // The two windows differ on purpose in visibility and maximised state, so a reply shows which
    // window was asked. std::less<> lets the map be searched with a string_view without building a
    // string.
    std::map<std::string, WindowState, std::less<>> windows{
        {"main", {.visible = false, .maximized = true, .inner_width = 1280, .inner_height = 800,
                  .outer_width = 1280, .outer_height = 800, .title = "Vantorix"}},
        {"splashscreen", {.visible = true, .title = "Vantorix"}}};
    std::vector<std::string> emitted;

    bool has_window(std::string_view l) override { return windows.contains(l); }
    void close_window(std::string_view) override {}
    Result<void> maximize_window(std::string_view) override { return ok(); }
    Result<void> show_window(std::string_view) override { return ok(); }
    Result<void> focus_window(std::string_view) override { return ok(); }
    Result<void> set_fullscreen(std::string_view, bool) override { return ok(); }
    Result<bool> is_fullscreen(std::string_view l) override { return windows.find(l)->second.fullscreen; }
    Result<WindowState> window_state(std::string_view l) override { return windows.find(l)->second; }
    // Applies the real name check, then records the event as name=JSON, so a test can compare name
    // and payload as one text.
    Result<void> emit(std::string_view e, const bj::value& p) override {
        if (!is_valid_event_name(e)) return err("invalid event name");
        emitted.push_back(std::string(e) + "=" + bj::serialize(p));
        return ok();
    }
    void notify(std::string_view, std::string_view) override {}
    // Runs the function at once on the calling thread, which fits on_event_loop_thread answering
    // true. Work posted during a call is therefore finished before Fixture::call looks at the
    // reply.
    void post(std::function<void()> fn) override { fn(); }
    bool on_event_loop_thread() const override { return true; }
    bool save_dialog_returned(const std::filesystem::path&) const override { return false; }
};

struct FakeDialogs : DialogProvider {
    // The answer for both open and save; nullopt stands for a dialog closed without a choice.
    std::optional<std::string> next;
    std::vector<std::string> messages;
    std::optional<std::string> open(const bj::object&) override { return next; }
    std::optional<std::string> save(const bj::object&) override { return next; }
    void message(std::string_view t, std::string_view m) override {
        messages.push_back(std::string(t) + ": " + std::string(m));
    }
};

// Built on first use and then shared by the tests as a const object, so no test can change it for
// another.
const AppConfig& configuration() {
    static const AppConfig config = build_app_configuration();
    return config;
}

struct Fixture {
    const AppConfig& config = configuration();
    FakeApp app;
    FakeDialogs dialogs;
    SaveGrants save_grants;
    EventSubscriptions subs;
    // Members are initialised in the order they are declared, so builtins has to stay below the
    // objects it is constructed from.
    Builtins builtins{config, app, dialogs, save_grants, subs};
    std::vector<std::string> core_calls;

    // The core knows one command, "get_status", which answers with its window label.
    Reply call(std::string name, std::string_view args, std::string window = "main", bool local = true) {
        // The callback writes into this local by reference, so the reply has to arrive before call
        // returns. If none does, the expectation below fails and a failure reply is returned
        // instead of an empty optional being read.
        std::optional<Reply> reply;
        CallRecord rec{std::move(name), bj::parse(args), [&](Reply r) { reply = std::move(r); }, ""};
        PageInfo page{window, "page-1", local};
        // The lambda plays the core: returning false means the name is unknown, which becomes
        // "Command nope not found", and returning true means it has already answered. The call is
        // recorded before the name is checked, so core_calls also shows unknown commands that got
        // this far.
        builtins.route_call(std::move(rec), page, [&](CallRecord c) {
            core_calls.push_back(c.name + "@" + c.window_label);
            if (c.name != "get_status") return false;
            c.respond(Reply::success("\"" + c.window_label + "\""));
            return true;
        });
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Reply::failure("no reply"));
    }
};

TEST(Builtins, GrantCheckDecidesWhatRuns) {
    struct Case {
        std::string name, args, window;
        bool local;
        bool ok;
        std::string text;
    };
    // A successful text is JSON, which is why strings carry their own quotes. With "{}" the
    // calling window is meant, so is_maximized from main gives main's true, while a label picks
    // another window. For "ghost" the grant check passes and the window lookup fails, hence the
    // different message. The same is_fullscreen call is refused from the splash window and from a
    // remote page.
    const std::vector<Case> cases = {
        {"plugin:window|is_fullscreen", "{}", "main", true, true, "false"},
        {"plugin:window|is_fullscreen", "{}", "splashscreen", true, false,
         "Command plugin:window|is_fullscreen not allowed by ACL"},
        {"plugin:window|is_fullscreen", "{}", "main", false, false,
         "Command plugin:window|is_fullscreen not allowed by ACL"},
        {"plugin:window|is_maximized", "{}", "main", true, true, "true"},
        {"plugin:window|is_visible", R"({"label":"splashscreen"})", "main", true, true, "true"},
        {"plugin:window|inner_size", "{}", "main", true, true, R"({"width":1280,"height":800})"},
        {"plugin:window|is_visible", R"({"label":"ghost"})", "main", true, false, "window ghost not found"},
        {"plugin:window|set_fullscreen", R"({"value":true})", "main", true, false,
         "Command plugin:window|set_fullscreen not allowed by ACL"},
        {"plugin:window|show", "{}", "main", true, false, "Command plugin:window|show not allowed by ACL"},
        {"plugin:window|close", "{}", "main", true, false, "Command plugin:window|close not allowed by ACL"},
        {"plugin:webview|create_webview_window", "{}", "main", true, false,
         "Command plugin:webview|create_webview_window not allowed by ACL"},
        {"plugin:notification|notify", R"({"title":"x"})", "main", true, false,
         "Command plugin:notification|notify not allowed by ACL"},
        {"plugin:app|version", "{}", "main", true, true, "\"1.1.0\""},
        {"plugin:app|identifier", "{}", "main", true, true, "\"com.vantorix.app\""},
        {"plugin:app|version", "{}", "splashscreen", true, false, "Command plugin:app|version not allowed by ACL"},
        // Core commands: any local page of either window, no remote page; unknown names.
        {"get_status", "{}", "main", true, true, "\"main\""},
        {"get_status", "{}", "splashscreen", true, true, "\"splashscreen\""},
        {"get_status", "{}", "main", false, false, "Command get_status not allowed by ACL"},
        {"nope", "{}", "main", true, false, "Command nope not found"},
        {"plugin:event|listen", "{}", "main", true, false,
         "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing "
         "required key event"},
        {"plugin:event|listen", R"({"event":"has space"})", "main", true, false, "invalid event name has space"},
        {"plugin:dialog|message", R"({"message":3})", "main", true, false,
         "invalid args `message` for command `plugin:dialog|message`: invalid type: integer `3`, "
         "expected a string"},
        {"plugin:dialog|open", R"({"options":"x"})", "main", true, false,
         "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"x\", "
         "expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " from " + c.window + (c.local ? "" : " (remote)"));
        // A new fixture for each case keeps core_calls free of entries from earlier cases.
        Fixture f;
        Reply r = f.call(c.name, c.args, c.window, c.local);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.text, c.text);
        // Nothing refused by the grants reaches the core.
        if (r.text.ends_with("not allowed by ACL")) {
            EXPECT_TRUE(f.core_calls.empty());
        }
    }
}

TEST(Builtins, SaveDialogResultBecomesTheOnlyWritablePath) {
    Fixture f;
    // A cancelled save is answered with JSON null and is not an error.
    f.dialogs.next = std::nullopt;
    EXPECT_EQ(f.call("plugin:dialog|save", R"({"options":{"defaultPath":"a.csv"}})").text, "null");

    f.dialogs.next = "/tmp/out/a.csv";
    Reply r = f.call("plugin:dialog|save", R"({"options":{"defaultPath":"a.csv"}})");
    EXPECT_EQ(r.text, "\"/tmp/out/a.csv\"");
    EXPECT_TRUE(f.save_grants.contains("/tmp/out/a.csv"));
    EXPECT_FALSE(f.save_grants.contains("/tmp/out/b.csv"));
    // A path that only normalises to the chosen one is not the chosen one.
    EXPECT_FALSE(f.save_grants.contains("/tmp/out/x/../a.csv"));

    // The open dialog grants nothing and answers a list when several files were asked for.
    f.dialogs.next = "/tmp/in.kvex";
    EXPECT_EQ(f.call("plugin:dialog|open", "{}").text, "\"/tmp/in.kvex\"");
    // The fake ignores the options and returns one string, so the list around it has to come from
    // Builtins.
    EXPECT_EQ(f.call("plugin:dialog|open", R"({"options":{"multiple":true}})").text, "[\"/tmp/in.kvex\"]");
    EXPECT_FALSE(f.save_grants.contains("/tmp/in.kvex"));

    EXPECT_EQ(f.call("plugin:dialog|message", R"({"message":"Done"})").text, "null");
    // The call gave no title, so the application name is filled in before the provider sees it.
    EXPECT_EQ(f.dialogs.messages, std::vector<std::string>{"Vantorix: Done"});
}

TEST(Builtins, ListenAndEmitGoThroughSubscriptions) {
    Fixture f;
    EXPECT_TRUE(f.call("plugin:event|listen", R"({"event":"aircraft-update"})").ok);
    EXPECT_TRUE(f.subs.wants("page-1", "aircraft-update"));
    EXPECT_TRUE(f.call("plugin:event|unlisten", R"({"event":"aircraft-update"})").ok);
    EXPECT_FALSE(f.subs.wants("page-1", "aircraft-update"));

    EXPECT_TRUE(f.call("plugin:event|emit", R"({"event":"x:y","payload":{"a":1}})").ok);
    // A missing payload is sent on as JSON null, which the fake records as "bare=null".
    EXPECT_TRUE(f.call("plugin:event|emit", R"({"event":"bare"})").ok);
    EXPECT_EQ(f.app.emitted, (std::vector<std::string>{R"(x:y={"a":1})", "bare=null"}));
    // The fake refuses bad names as well, so this shows that the page gets a failure, not which
    // layer noticed it.
    EXPECT_FALSE(f.call("plugin:event|emit", R"({"event":"a b"})").ok);
}

// The page's memory gauge: a resident size of our process tree against the start-up ceiling, for
// the main page only.
TEST(Builtins, MemoryReadingForTheMainPage) {
    Fixture f;
    Reply r = f.call("plugin:app|memory", "{}");
    ASSERT_TRUE(r.ok) << r.text;
    auto v = bj::parse(r.text).as_object();
    ASSERT_TRUE(v.at("usedBytes").is_number());
    EXPECT_GT(v.at("usedBytes").to_number<double>(), 0.0);
    const double limit = v.at("limitBytes").to_number<double>();
    // The ceiling has to lie between 2 GiB and 24 GiB, whatever memory the test machine has.
    EXPECT_GE(limit, 2048.0 * 1024 * 1024);
    EXPECT_LE(limit, 24576.0 * 1024 * 1024);
    EXPECT_FALSE(f.call("plugin:app|memory", "{}", "splashscreen").ok);
}

TEST(EventSubscriptions, DroppingAPageKeepsOthers) {
    EventSubscriptions s;
    s.listen("p1", "ships-update");
    s.listen("p1", "aircraft-update");
    // "p10" begins with "p1", so dropping p1 by a prefix match would wrongly take this
    // subscription along.
    s.listen("p10", "ships-update");
    s.listen("p2", "ships-update");
    s.listen("p1", "ships-update");  // twice is once
    s.unlisten("p1", "ships-update");
    EXPECT_FALSE(s.wants("p1", "ships-update"));
    EXPECT_TRUE(s.wants("p1", "aircraft-update"));
    s.drop_page("p1");
    EXPECT_FALSE(s.wants("p1", "aircraft-update"));
    EXPECT_TRUE(s.wants("p10", "ships-update"));
    EXPECT_TRUE(s.wants("p2", "ships-update"));
    s.unlisten("p9", "never");  // unknown: nothing happens
}

TEST(EventNames, OnlyLettersDigitsAndFourMarks) {
    // Besides ASCII letters and digits only '-', '/', ':' and '_' pass. One bad character spoils
    // the whole name, and an empty name is refused too.
    const std::pair<std::string_view, bool> cases[] = {
        {"aircraft-update", true}, {"a/b:c_d-9", true}, {"Z", true},    {"", false},
        {"a b", false},            {"a.b", false},      {"é", false},   {"a\nb", false},
        {"a*", false},             {"<x>", false},
    };
    for (auto [name, ok] : cases) EXPECT_EQ(is_valid_event_name(name), ok) << name;
}

TEST(AppConfiguration, WindowsGrantsHashesAndIcon) {
    const AppConfig& c = configuration();
    // The count is asserted because the next lines index both entries.
    ASSERT_EQ(c.windows.size(), 2u);
    EXPECT_EQ(c.windows[0].label, "main");
    EXPECT_EQ(c.windows[1].label, "splashscreen");
    const WindowSpec* main = c.window("main");
    EXPECT_TRUE(main->maximised && !main->visible);
    EXPECT_TRUE(c.window("splashscreen")->visible);

    // The grant list covers plugin commands for main only. Core commands such as get_status run
    // from both windows without an entry here, so a grant for one of them would fail this loop.
    for (const auto& g : c.grants) {
        EXPECT_EQ(g.window_label, "main");
        EXPECT_TRUE(g.local_pages_only);
        EXPECT_TRUE(g.command.starts_with("plugin:")) << g.command;
        EXPECT_EQ(g.command.find("notification"), std::string::npos) << g.command;
        EXPECT_EQ(g.command.find("set_"), std::string::npos) << g.command;
    }

    ASSERT_FALSE(c.script_hashes.empty());
    for (const auto& h : c.script_hashes) {
        // A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters ending in one '='.
        // With the 8 characters of 'sha256- in front and the closing quote that makes 53.
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
    }

    EXPECT_EQ(c.window_icon.width, 256);
    EXPECT_EQ(c.window_icon.height, 256);
    // Four bytes for each pixel with alpha last: 256 * 256 * 4 = 262144.
    ASSERT_EQ(c.window_icon.pixels.size(), 262144u);
    EXPECT_EQ(c.window_icon.pixels[3], 0);                       // corner: transparent
    // Row 128, column 128 is pixel 32896, so its alpha byte is at 32896 * 4 + 3 = 131587.
    EXPECT_EQ(c.window_icon.pixels[(128 * 256 + 128) * 4 + 3], 255);  // centre: opaque
}

}  // namespace
}  // namespace vx::shell
