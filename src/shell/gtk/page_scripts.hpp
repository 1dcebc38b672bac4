// The scripts the desktop shell puts into its own pages at document start, top frame only.
#pragma once
#include <string>
#include <string_view>

namespace vx::shell::gtk {

// The origin every page of the application is served from.
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Sets window.__VANTORIX_SECRET__ for the bridge, only on a page of the application's origin.
std::string secret_script(std::string_view secret);

// Forwards the page's console output and uncaught errors to the shell's "vantorixConsole"
// handler, each message carrying the secret.
std::string console_script(std::string_view secret);

// Test hooks only: exercises the call path once the page has loaded and logs what it saw, each
// line beginning with "[probe]"; then, as they change, where the main page's controls are
// ("[probe] layout"), what its playback holds ("[probe] playback") and the weather panel's
// controls with the weather overlays on the map ("[probe] weather").
std::string probe_script(std::string_view secret);
// With VANTORIX_BENCH=1: the transport measurements of bench/transports.sh, run a few seconds
// after the main page has loaded and logged as one "[bench] result: <json>" console line.
// options_json: the measuring function's options, a JSON object ("{}" for its defaults).
std::string bench_script(std::string_view options_json);

// Defines window.__VANTORIX_EVENT__, through which the shell's event scripts hand events to the
// bridge one after another, whether they carry their payload or have the page fetch it.
std::string event_queue_script();

// The script that delivers one event with its payload (JSON text). name must be a valid event
// name.
std::string dispatch_script(std::string_view name, std::string_view payload_json);
// The script that has the page fetch the event's payload from path on the application's origin
// and then deliver it, in order with the events before and after it.
std::string fetch_dispatch_script(std::string_view name, std::string_view path);
// The body of the function the shell calls with the arguments `name` and `text` (the payload's
// JSON text, handed over as a string): the page parses it and delivers the event in its turn.
extern const char* const kTextDispatchBody;

}  // namespace vx::shell::gtk
