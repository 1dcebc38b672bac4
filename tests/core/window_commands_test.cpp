/*
 * Drives the window, notification, link and export commands through a DispatchHarness, which takes
 * a command name with its payload and gives back an ok flag and a reply text. The harness's app
 * records the window requests and can be told to fail one by name. Link cases swap the program
 * starter for a recording one, while the SpawnDetached cases start real child processes. Export
 * cases write real files in temporary folders, and a path has to be put in the app's granted set
 * before the command will write to it.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/command_table.hpp"
#include "core/commands.hpp"
#include "platform/open_url.hpp"
#include "support/dispatch_harness.hpp"

namespace vx::core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::DispatchHarness;
using Requests = std::vector<std::string>;

TEST(WindowCommands, SplashHandOverClosesThenMaximisesShowsAndFocusesMain) {
    DispatchHarness h(app::build_command_table());
    auto r = h.call_json("close_splashscreen", "{}");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
    // The list keeps growing over the life of one harness, so the expectation after the second
    // call repeats these four entries before its own three.
    EXPECT_EQ(h.app.requests(), (Requests{"close splashscreen", "maximize main", "show main", "focus main"}));

    // The splash is gone now: a second call only repeats the main window's requests, and a
    // failing request neither stops the next ones nor reaches the page.
    h.app.failures["maximize"] = "window is busy";
    h.app.failures["show"] = "window is busy";
    r = h.call_json("close_splashscreen", "{}");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(h.app.requests(), (Requests{"close splashscreen", "maximize main", "show main", "focus main",
                                          "maximize main", "show main", "focus main"}));

    DispatchHarness none(app::build_command_table());
    // With no windows at all the command still succeeds and simply makes no request.
    none.app.windows.clear();
    EXPECT_EQ(none.call_json("close_splashscreen", "{}").text, "null");
    EXPECT_TRUE(none.app.requests().empty());
}

// Setting full screen makes two requests: the change, then a query whose answer is the reply. If
// only the query fails, the asked state is returned instead. A refused change is an error and no
// query follows.
TEST(WindowCommands, FullScreenIsSetOnMainAndReadBack) {
    struct Case {
        const char* name;
        bool main_window;
        const char* failing;  // request that fails, or ""
        const char* command;
        const char* payload;
        bool ok;
        const char* reply;
        Requests requests;
    };
    // A missing main window is an error when setting but just false when querying, and in neither
    // case is a request made.
    const Case cases[] = {
        {"set on", true, "", "set_window_fullscreen", R"({"on":true})", true, "true",
         {"fullscreen-on main", "query-fullscreen main"}},
        {"set off", true, "", "set_window_fullscreen", R"({"on":false})", true, "false",
         {"fullscreen-off main", "query-fullscreen main"}},
        {"no main window", false, "", "set_window_fullscreen", R"({"on":true})", false, "no main window", {}},
        {"request refused", true, "fullscreen-on", "set_window_fullscreen", R"({"on":true})", false,
         "window request failed", {"fullscreen-on main"}},
        {"read-back fails: the asked state", true, "query-fullscreen", "set_window_fullscreen", R"({"on":true})",
         true, "true", {"fullscreen-on main", "query-fullscreen main"}},
        {"query", true, "", "is_window_fullscreen", "{}", true, "false", {"query-fullscreen main"}},
        {"query without main", false, "", "is_window_fullscreen", "{}", true, "false", {}},
        {"query fails", true, "query-fullscreen", "is_window_fullscreen", "{}", true, "false",
         {"query-fullscreen main"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case keeps failures and recorded requests from carrying over to
        // the next.
        DispatchHarness h(app::build_command_table());
        if (!c.main_window) h.app.windows.erase("main");
        // Tests the first character, so the empty string means that no request fails.
        if (*c.failing) h.app.failures[c.failing] = "window request failed";
        auto r = h.call_json(c.command, c.payload);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.text, c.reply);
        EXPECT_EQ(h.app.requests(), c.requests);
    }

    DispatchHarness h(app::build_command_table());
    // The query cases in the table all answer false, which a constant would satisfy too; this one
    // shows that the app's state is really read.
    h.app.fullscreen = true;
    EXPECT_EQ(h.call_json("is_window_fullscreen", "{}").text, "true");
}

TEST(WindowCommands, NotifyHandsTitleAndBodyToTheShell) {
    DispatchHarness h(app::build_command_table());
    auto r = h.call_json("notify", R"({"title":"Squawk 7700","body":"<b>DLH4</b> & co"})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
    // The angle brackets and the ampersand arrive as they were sent: the command does no escaping
    // of its own. The bar is how the recorded request separates title and body.
    EXPECT_EQ(h.app.requests(), (Requests{"notify Squawk 7700|<b>DLH4</b> & co"}));
}

// Replaces the program starter for one test and records what it was asked to start.
struct LauncherSpy {
    // One entry for each start, holding the full argument list, so a link split into several words
    // would be visible.
    std::vector<std::vector<std::string>> started;
    // When set, a start is still recorded first and then answered with this error.
    std::optional<std::string> failure;
    // Put back by the destructor, so later tests get the starter that was in place before.
    platform::Launcher previous;

    LauncherSpy() {
        // The lambda holds a pointer to this object, so the spy must stay where it is until its
        // destructor has removed the lambda again.
        previous = platform::set_launcher([this](const std::vector<std::string>& argv) -> Result<void> {
            started.push_back(argv);
            if (failure) return err(*failure);
            return ok();
        });
    }
    ~LauncherSpy() { platform::set_launcher(previous); }
};

TEST(WindowCommands, OpensOnlyHttpLinksAsOneUnchangedArgument) {
    struct Case {
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        {"https://www.example.org/path?q=1", true},
        {"http://example.org", true},
        {"http://", true},
        {"https://", true},
        {"https://a.example/with space and \"quotes\" 'single' & ; $(x)", true},
        {"HTTPS://example.org", false},
        {"Http://example.org", false},
        {"httpS://example.org", false},
        {"https:/", false},
        {"https:/example.org", false},
        {"", false},
        {" https://example.org", false},
        {"ftp://example.org", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"httpx://example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.url + "]");
        // Created anew in each pass, so the count of starts below covers this link alone.
        LauncherSpy spy;
        DispatchHarness h(app::build_command_table());
        // Built as a JSON value instead of text, because one link contains quotes that would need
        // escaping.
        auto r = h.call("open_external_url", shell::Payload{bj::value{{"url", c.url}}});
        if (c.opened) {
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.text, "null");
            ASSERT_EQ(spy.started.size(), 1u);
            EXPECT_EQ(spy.started[0], (std::vector<std::string>{"xdg-open", c.url}));
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.text, "only http(s) URLs allowed");
            EXPECT_TRUE(spy.started.empty());
        }
    }

    LauncherSpy spy;
    // The starter's error text must reach the page unchanged.
    spy.failure = "No such file or directory";
    DispatchHarness h(app::build_command_table());
    auto r = h.call_json("open_external_url", R"({"url":"https://example.org"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "No such file or directory");
}

TEST(SpawnDetached, StartsWithoutAShellOrReportsTheSystemsText) {
    EXPECT_TRUE(platform::spawn_detached({"true", "ignored; false"}).ok());
    // A program that cannot be found is reported by the call itself, not merely by a child that
    // ends at once.
    auto missing = platform::spawn_detached({"vantorix-no-such-program", "x"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    // An empty list names no program to start, so it has to be an error.
    EXPECT_FALSE(platform::spawn_detached({}).ok());
}

// The child sees only the standard three descriptors, whatever this process holds open.
TEST(SpawnDetached, TheChildGetsNoDescriptorOfOurs) {
    // The random part keeps test runs at the same time from sharing one file.
    const fs::path out = fs::temp_directory_path() / ("vx-fds-" + std::to_string(std::random_device{}()));
    // Two descriptors without O_CLOEXEC, as a listener or a page's socket might be: a child would
    // inherit them.
    const int low = ::open("/dev/null", O_RDONLY);
    // Also catches a failed open, which returns -1.
    ASSERT_GE(low, 3);
    // dup2 leaves close-on-exec off in the new descriptor, so 77 and 78 would survive into the
    // child unless the starter deals with them. Both lie well above the numbers that the shell
    // uses for itself.
    ASSERT_EQ(::dup2(low, 77), 77);
    ASSERT_EQ(::dup2(low, 78), 78);
    ::close(low);
    // The shell lists its own descriptors through /proc/$$/fd and cuts each path down to the
    // number after the last slash. It writes to a .part file and renames it when done, so the
    // waiting loop below cannot see a half-written list.
    const std::string script = "for f in /proc/$$/fd/*; do echo ${f##*/}; done > " + out.string() + ".part; mv " +
                               out.string() + ".part " + out.string();
    ASSERT_TRUE(platform::spawn_detached({"sh", "-c", script}).ok());
    // The child is detached and cannot be waited for here, so the loop polls for its file: 3000
    // rounds of 10 ms, about 30 seconds at most.
    for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(77);
    ::close(78);
    // Checked only after 77 and 78 are closed, because a failed assertion returns at once and
    // would leave them open for later tests.
    ASSERT_TRUE(fs::exists(out));
    std::ifstream in(out);
    std::vector<std::string> fds;
    for (std::string l; std::getline(in, l);) fds.push_back(l);
    fs::remove(out);
    // An empty list would pass the loop below without checking anything.
    ASSERT_FALSE(fds.empty());
    // The shell's own: 0-2, its redirection and the copy it saves of its output (below 20).
    for (const auto& fd : fds) EXPECT_LT(std::stoi(fd), 20) << fd;
}

// Gives each case a randomly named folder of its own and removes it with its contents afterwards.
// The write helper sends the export command but does not grant the path; a test does that itself,
// which lets the refusal cases leave it out.
class ExportFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vx-export-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) { return dir_ / name; }
    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before a
    // command looks at it.
    static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

    DispatchHarness::Outcome write(DispatchHarness& h, const fs::path& p, const std::string& content, bool binary) {
        return h.call("write_export_file",
                      shell::Payload{bj::value{{"path", p.string()}, {"content", content}, {"binary", binary}}});
    }

    fs::path dir_;
};

TEST_F(ExportFile, WritesExactBytesToTheChosenFile) {
    struct Case {
        const char* name;
        std::string existing;  // "" : no file yet
        std::string content;
        bool binary;
        std::string written;
    };
    // aGk= decodes to the two bytes of hi, and AP8= to 0x00 0xff; that result needs an explicit
    // length of 2, as a plain literal would end at the zero byte. In the truncation case, abc over
    // ten digits must not leave 3456789 behind.
    const Case cases[] = {
        {"png bytes", "", "aGk=", true, "hi"},
        {"text as is", "", "abc", false, "abc"},
        {"longer file truncated", "0123456789", "abc", false, "abc"},
        {"utf-8 without mark or line end", "", "caf\xc3\xa9\n\"x\"", false, "caf\xc3\xa9\n\"x\""},
        {"empty", "old", "", false, ""},
        {"binary over text", "old text", "AP8=", true, std::string("\x00\xff", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DispatchHarness h(app::build_command_table());
        const fs::path p = path(std::string(c.name) + ".out");
        if (!c.existing.empty()) put(p, c.existing);
        h.app.granted.insert(p);
        auto r = write(h, p, c.content, c.binary);
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, "null");
        EXPECT_EQ(contents(p), c.written);
    }
}

TEST_F(ExportFile, RefusesAndWritesNothing) {
    struct Case {
        const char* name;
        std::string file;
        bool granted;
        std::string content;
        bool binary;
        std::string error;
    };
    // The base64 errors name the byte value and its offset. In the first, the line break is byte
    // 10 at offset 2. In aGl=, the letter l stands for 37, or 100101 in binary, whose last two
    // bits belong to no output byte and must be zero; k is 36 and passes.
    const Case cases[] = {
        {"line break in base64", "a.png", true, "aG\nk=", true, "Invalid symbol 10, offset 2."},
        {"base64 without padding", "b.png", true, "aGk", true, "Invalid padding"},
        {"base64 trailing bits", "c.png", true, "aGl=", true, "Invalid last symbol 108, offset 2."},
        {"not chosen in the dialog", "d.csv", false, "abc", false, "export path was not chosen in the save dialog"},
        {"not chosen, binary", "e.png", false, "aGk=", true, "export path was not chosen in the save dialog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal runs without and with a file at the path, showing that the content and the
        // grant are checked before anything is created or truncated.
        for (bool existed : {false, true}) {
            DispatchHarness h(app::build_command_table());
            const fs::path p = path(std::string(existed ? "old-" : "new-") + c.file);
            if (existed) put(p, "keep me");
            if (c.granted) h.app.granted.insert(p);
            auto r = write(h, p, c.content, c.binary);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.text, c.error);
            if (existed) {
                EXPECT_EQ(contents(p), "keep me");
            } else {
                EXPECT_FALSE(fs::exists(p));
            }
        }
    }

    // A granted file near the chosen one does not grant its neighbours.
    DispatchHarness h(app::build_command_table());
    h.app.granted.insert(path("chosen.csv"));
    // This name begins with the granted one, and the next path is the folder that contains it: a
    // grant covers exactly one path, not a prefix or a parent.
    EXPECT_EQ(write(h, path("chosen.csv.bak"), "x", false).text, "export path was not chosen in the save dialog");
    EXPECT_EQ(write(h, dir_, "x", false).text, "export path was not chosen in the save dialog");
}

TEST_F(ExportFile, ReportsTheSystemsTextWhenTheFolderIsMissing) {
    DispatchHarness h(app::build_command_table());
    const fs::path p = path("no-such-folder") / "out.csv";
    // Granted on purpose, so that the error comes from the file system and not from the grant
    // check.
    h.app.granted.insert(p);
    auto r = write(h, p, "abc", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "No such file or directory");
    // The export must not create the missing folder.
    EXPECT_FALSE(fs::exists(p.parent_path()));

    // A folder chosen as the file cannot be written either.
    h.app.granted.insert(dir_);
    r = write(h, dir_, "abc", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Is a directory");
}

}  // namespace
}  // namespace vx::core

namespace vx::core {
namespace {

// What stands at the chosen path decides: only a regular file is written, and nothing there can
// hold the caller (the write runs on the blocking pool, and a pipe is refused without waiting).
TEST(ExportTargets, OnlyARegularFileIsWrittenAndNothingBlocks) {
    const fs::path dir = fs::temp_directory_path() / ("vx-export-kinds-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    // The target of the symbolic link case; its text shows whether a write went through the link.
    const fs::path victim = dir / "victim.txt";
    struct Case {
        const char* name;
        // Puts the object in place at the path before the command runs; for a missing file it does
        // nothing.
        std::function<void(const fs::path&)> make;
        bool ok;
        std::string error;
    };
    // The two pipe cases fail at different points. Opening a pipe for writing without blocking
    // gives the first text when nobody reads it; with a reader the open can succeed, so the
    // refusal has to come from looking at the kind of file.
    const Case cases[] = {
        {"regular file", [](const fs::path& p) { std::ofstream(p) << "old"; }, true, ""},
        {"no file yet", [](const fs::path&) {}, true, ""},
        {"link to another file", [&](const fs::path& p) { fs::create_symlink(victim, p); }, false,
         "export path is a symbolic link"},
        {"pipe nobody reads", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, false, "No such device or address"},
        {"pipe with a reader", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, false,
         "export path is not a regular file"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, false, "Is a directory"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again in each pass, so a change made in one case cannot spoil the check in the
        // next.
        std::ofstream(victim, std::ios::trunc) << "victim";
        // Each case gets a fresh name, target-0, target-1 and so on, because earlier objects stay
        // until the folder is removed at the end.
        const fs::path p = dir / ("target-" + std::to_string(n++));
        c.make(p);
        int reader = -1;
        // O_NONBLOCK lets the read end open although no writer exists yet; without it the test
        // would hang here. The case is found by its name, so renaming it in the table means
        // changing this line too.
        if (std::string_view(c.name) == "pipe with a reader") reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
        testing::DispatchHarness h(app::build_command_table());
        h.app.granted.insert(p);
        auto pending = h.deliver("write_export_file",
                                 shell::Payload{bj::value{{"path", p.string()}, {"content", "new"}, {"binary", false}}});
        ASSERT_TRUE(pending.handled);
        auto reply = pending.wait();
        // An empty reply here means that none came, so it is checked before ok and text are read.
        ASSERT_TRUE(reply) << "no reply: the write blocked";
        EXPECT_EQ(reply->ok, c.ok) << reply->text;
        if (!c.ok) {
            EXPECT_EQ(reply->text, c.error);
        } else {
            std::ifstream in(p);
            std::string got((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(got, "new");
        }
        // Checked in each case, not just for the link.
        std::ifstream in(victim);
        std::string kept((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(kept, "victim");
        // Stays open until the reply is in, since the pipe must have a reader while the command
        // runs; -1 means that none was opened.
        if (reader >= 0) ::close(reader);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vx::core
