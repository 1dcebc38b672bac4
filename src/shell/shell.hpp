// The shell contract: what the backend needs of the desktop shell (windows, the event loop,
// command delivery, pushed events, dialogs, notifications). Two implementations: the GTK/WebKitGTK
// desktop shell and the headless shell (HTTP + WebSocket on loopback) for tests and machines
// without a display. Nothing outside src/shell/ includes a GTK or WebKit header.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace vx::shell {

// What the page sent with a call: one JSON value, or (never from our page) a raw byte body.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<boost::json::value, Bytes>;

// Exactly one reply per call. ok: `text` is the result as JSON text. Not ok: `text` is the error
// sentence itself; the transport sends it to the page as a JSON string.
struct Reply {
    bool ok = false;
    std::string text;

    static Reply success(std::string json_text) { return {true, std::move(json_text)}; }
    static Reply failure(std::string message) { return {false, std::move(message)}; }
};

// One-shot: the transport ignores any call after the first.
using Responder = std::function<void(Reply)>;

struct CallRecord {
    std::string name;
    Payload payload;
    Responder respond;
    std::string window_label;  // the calling window ("main", "splashscreen")
};

// What the read-only window queries report about one window.
struct WindowState {
    bool visible = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool focused = false;
    int inner_width = 0, inner_height = 0;  // logical pixels
    int outer_width = 0, outer_height = 0;
    double scale_factor = 1.0;
    std::string title;
};

// The application handle that commands are given: window requests, events and notifications.
// Window requests are applied at once on the event-loop thread and posted otherwise.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual bool has_window(std::string_view label) = 0;
    virtual void close_window(std::string_view label) = 0;  // always posted
    virtual Result<void> maximize_window(std::string_view label) = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<void> set_fullscreen(std::string_view label, bool on) = 0;
    virtual Result<bool> is_fullscreen(std::string_view label) = 0;
    // The state of one window for the page's read-only window queries. Fails for a missing
    // window; a shell that cannot answer says so.
    virtual Result<WindowState> window_state(std::string_view label) {
        (void)label;
        return Error{"window queries are not supported by this shell"};
    }

    // Pushes an event to every page that listens to it. Thread-safe. Names may hold only
    // letters, digits, '-', '/', ':' and '_'; others are refused.
    virtual Result<void> emit(std::string_view event, const boost::json::value& payload) = 0;
    // The same with a payload that already is compact JSON text (the large live frames, written
    // by `json::Writer`): the shells send it as it is, without parsing or copying it again. A
    // handle that only takes values gets it parsed; text that does not parse is refused.
    virtual Result<void> emit_text(std::string_view event, std::shared_ptr<const std::string> payload_json);

    // A desktop notification; failures are dropped.
    virtual void notify(std::string_view title, std::string_view body) = 0;

    // Runs fn on the event-loop thread.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool on_event_loop_thread() const = 0;

    // True when the native save dialog returned exactly this path since the shell started;
    // the export command writes nowhere else.
    virtual bool save_dialog_returned(const std::filesystem::path& path) const = 0;
};

bool is_valid_event_name(std::string_view name);

// Given every call that is not one of the shell's built-in commands; returns whether the name was
// handled (false: the shell rejects the call with "Command {} not found").
using CommandHandler = std::function<bool(CallRecord)>;
// Run once on the event-loop thread when the loop is ready, before any call is delivered.
using SetupHook = std::function<void(AppHandle&)>;
// Run on the exit request, before the loop ends.
using ExitHook = std::function<void()>;

struct ShellHooks {
    SetupHook setup;
    CommandHandler commands;
    ExitHook on_exit_requested;
};

// Wall-clock moments (Unix ms, sub-millisecond) of the last large event's road through a shell,
// read by the benchmarks beside the page's own marks; 0 for a step not taken (yet). "Large" is a
// payload of at least `kTracedEventBytes`: the live frames, never the small events in between.
struct DeliveryMarks {
    double posted = 0;       // emit_text handed it to the event loop (the emitting thread)
    double dequeued = 0;     // the event loop took it
    double write_began = 0;  // headless: its socket write began; desktop: the call into WebKit began
    double written = 0;      // headless: its last byte went into the socket; desktop: WebKit took it
    double answered = 0;     // desktop: the web process answered the call (its function returned)
};
inline constexpr std::size_t kTracedEventBytes = 64 * 1024;
double wall_ms_now();

class Shell : public AppHandle {
public:
    // Runs the event loop on the calling (main) thread until the application exits; returns the
    // process exit code.
    virtual int run(ShellHooks hooks) = 0;
    // The road of the last large event; thread-safe.
    virtual DeliveryMarks last_delivery() const { return {}; }
};

}  // namespace vx::shell
