/*
 * Decides whether a page's call may run, then answers built-in commands here or passes other names
 * to the core handler. A call goes through the permission check, then a chain of name comparisons
 * that reads arguments from the payload and builds a reply whose body is JSON text. Two
 * mutex-guarded sets outlive the single call: the event subscriptions, which listen and unlisten
 * calls change, and the save grants, which a completed save dialog extends. Exceptions raised
 * while a command is handled become failure replies, so the page still gets an answer.
 */
#include "shell/builtins.hpp"

#include <boost/json.hpp>

#include <chrono>

#include <fmt/format.h>

#include "shell/call_args.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/memory.hpp"
#include "platform/process_memory.hpp"

namespace vx::shell {

namespace bj = boost::json;

// Only ASCII letters, digits and the four marks below pass, whatever the locale: "map:ready/1" is
// valid, "map.ready" is not, and any UTF-8 byte above 127 fails.
bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Fractional milliseconds since the system clock's epoch. This clock can be set back or forward,
// so differences between two readings are not reliable durations.
double wall_ms_now() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Parses the text first and hands the value to emit(), so a null pointer or malformed JSON returns
// an error and nothing is emitted.
Result<void> AppHandle::emit_text(std::string_view event, std::shared_ptr<const std::string> payload_json) {
    if (!payload_json) return err("no payload text");
    auto value = json::parse(*payload_json);
    if (!value) return err(fmt::format("payload of {} is not JSON: {}", event, value.error()));
    return emit(event, *value);
}

bool is_builtin_command(std::string_view name) { return name.starts_with(kBuiltinPrefix); }

// ---- SaveGrants -----------------------------------------------------------------------------

void SaveGrants::add(const std::filesystem::path& p) {
    std::lock_guard lock(mutex_);
    paths_.insert(p);
}

// Exact comparison: a path that only normalises to a granted one may lead elsewhere through a
// symbolic link, so it is not the file the user chose.
bool SaveGrants::contains(const std::filesystem::path& p) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(p);
}

// ---- EventSubscriptions ---------------------------------------------------------------------

void EventSubscriptions::listen(std::string_view page, std::string_view event) {
    std::lock_guard lock(mutex_);
    // The set holds a pair once, so repeated listens by a page collapse into one entry and a
    // single unlisten ends them.
    subs_.emplace(std::string(page), std::string(event));
}

void EventSubscriptions::unlisten(std::string_view page, std::string_view event) {
    std::lock_guard lock(mutex_);
    subs_.erase({std::string(page), std::string(event)});
}

void EventSubscriptions::drop_page(std::string_view page) {
    std::lock_guard lock(mutex_);
    // Pairs sort by page, then event, and the empty event sorts before any other. The search
    // therefore lands on the page's first entry, and the loop erases until the page changes: with
    // (p1,a), (p2,a), (p2,b), (p3,a), dropping p2 removes the middle two.
    auto it = subs_.lower_bound({std::string(page), std::string()});
    while (it != subs_.end() && it->first == page) it = subs_.erase(it);
}

bool EventSubscriptions::wants(std::string_view page, std::string_view event) const {
    std::lock_guard lock(mutex_);
    return subs_.contains({std::string(page), std::string(event)});
}

// ---- Builtins -------------------------------------------------------------------------------

namespace {

// Reply bodies are JSON text, so plain strings must be quoted and escaped before they are sent.
std::string json_string(std::string_view s) {
    std::string out;
    json::append_string(out, s);
    return out;
}

std::string size_json(int w, int h) {
    return json::to_text(bj::value{{"width", w}, {"height", h}});
}

// Options objects are optional; anything else than an object or null is an argument error.
Result<bj::object> options_arg(const CallRecord& call) {
    auto v = take_arg<Opt<Any>>(call.payload, call.name, "options");
    if (!v) return err(v.error());
    // A missing key and an explicit null both become an empty object, so the dialogs need not tell
    // them apart.
    if (!*v || (*v)->is_null()) return bj::object{};
    if (!(*v)->is_object()) {
        return err(args_error("options", call.name, decode::invalid_type(**v, "a map")));
    }
    return (*v)->get_object();
}

// The page's memory gauge where the web view has no script-heap figures: the web-content
// processes' resident size against the heap ceiling that start-up chose.
std::string memory_json() {
    // Worked out on the first call and kept for the life of the process. The ceiling is in MiB and
    // the page expects bytes: 512 becomes 536870912.
    static const std::uint64_t limit = platform::heap_ceiling_mib(platform::total_physical_memory()) * 1024 * 1024;
    bj::object o;
    if (auto used = platform::web_content_resident_bytes()) {
        o["usedBytes"] = *used;
    } else {
        // An unavailable figure is sent as null rather than 0, so the page can tell it from a real
        // reading.
        o["usedBytes"] = nullptr;
    }
    o["limitBytes"] = limit;
    return json::to_text(bj::value(std::move(o)));
}

}  // namespace

Builtins::Builtins(const AppConfig& config, AppHandle& app, DialogProvider& dialogs,
                   SaveGrants& save_grants, EventSubscriptions& subscriptions)
    : config_(config), app_(app), dialogs_(dialogs), save_grants_(save_grants),
      subscriptions_(subscriptions) {}

// A page that is not local is refused before any grant is looked at. The command is compared with
// its full name, "plugin:" included, and the grant must name this very window; no match means
// refusal.
bool Builtins::granted(std::string_view command, const PageInfo& page) const {
    if (!page.local) return false;
    for (const auto& g : config_.grants) {
        if (g.command == command && g.window_label == page.window_label) return true;
    }
    return false;
}

void Builtins::route_call(CallRecord call, const PageInfo& page, const CommandHandler& core) {
    // The label comes from the page's own record, replacing whatever the call carried, so the
    // handler sees the window that really asked.
    call.window_label = page.window_label;
    // Copied because the call is moved into the core handler below, while the name is still needed
    // for the error text.
    const std::string name = call.name;
    const bool builtin = is_builtin_command(name);
    // Built-ins need a matching grant; core commands need only a local page.
    const bool allowed = builtin ? granted(name, page) : page.local;
    if (!allowed) {
        call.respond(Reply::failure(fmt::format("Command {} not allowed by ACL", name)));
        return;
    }
    if (builtin) {
        answer_builtin(call, page);
        return;
    }
    // The responder is shared with the handler so that an unknown name can still be answered.
    Responder respond = call.respond;
    bool handled = false;
    try {
        // An empty handler counts as not handled. When the handler returns true nothing more is
        // sent from here, so answering through the responder is then its duty.
        handled = core && core(std::move(call));
    } catch (const std::exception& e) {
        respond(Reply::failure(fmt::format("command failed: {}", e.what())));
        return;
    }
    if (!handled) respond(Reply::failure(fmt::format("Command {} not found", name)));
}

void Builtins::answer_builtin(CallRecord& call, const PageInfo& page) {
    Reply reply;
    try {
        reply = builtin_reply(call, page);
    } catch (const std::exception& e) {
        reply = Reply::failure(fmt::format("command failed: {}", e.what()));
    }
    // Kept outside the try block, so that an exception from the responder itself does not lead to
    // a second answer.
    call.respond(std::move(reply));
}

Reply Builtins::builtin_reply(CallRecord& call, const PageInfo& page) {
    // Relies on route_call() having seen the prefix: "plugin:app|name" leaves "app|name". The view
    // points into call.name, which must stay unchanged while cmd is in use.
    const std::string_view cmd = std::string_view(call.name).substr(kBuiltinPrefix.size());
    const auto& id = config_.identity;

    if (cmd == "app|name") return Reply::success(json_string(id.product_name));
    if (cmd == "app|version") return Reply::success(json_string(id.version));
    if (cmd == "app|identifier") return Reply::success(json_string(id.identifier));
    if (cmd == "app|memory") return Reply::success(memory_json());

    if (cmd == "event|listen" || cmd == "event|unlisten") {
        auto event = take_arg<Text>(call.payload, call.name, "event");
        if (!event) return Reply::failure(event.error());
        // Checked before the subscriptions are touched, so a malformed name never enters the set.
        if (!is_valid_event_name(*event)) return Reply::failure(fmt::format("invalid event name {}", *event));
        if (cmd == "event|listen") {
            subscriptions_.listen(page.page_id, *event);
        } else {
            subscriptions_.unlisten(page.page_id, *event);
        }
        return Reply::success("null");
    }
    if (cmd == "event|emit") {
        auto event = take_arg<Text>(call.payload, call.name, "event");
        if (!event) return Reply::failure(event.error());
        auto payload = take_arg<Opt<Any>>(call.payload, call.name, "payload");
        if (!payload) return Reply::failure(payload.error());
        // A missing payload is emitted as JSON null, the same as an explicit one.
        auto r = app_.emit(*event, payload->value_or(bj::value(nullptr)));
        if (!r) return Reply::failure(r.error());
        return Reply::success("null");
    }

    if (cmd.starts_with("window|")) {
        auto label_arg = take_arg<Opt<Text>>(call.payload, call.name, "label");
        if (!label_arg) return Reply::failure(label_arg.error());
        // Without a label, or with null, the query is about the calling page's own window.
        const std::string label = label_arg->value_or(page.window_label);
        // Drops the seven characters of "window|", so "window|title" leaves "title".
        const std::string_view query = cmd.substr(7);
        // Tested before the query name, so an unknown window is reported even when the query is
        // unknown as well.
        if (!app_.has_window(label)) return Reply::failure(fmt::format("window {} not found", label));
        if (query == "is_fullscreen") {
            auto r = app_.is_fullscreen(label);
            if (!r) return Reply::failure(r.error());
            return Reply::success(*r ? "true" : "false");
        }
        // Fetched once for the remaining queries; full-screen state has its own call above. A
        // query that matches none of them falls through to the "not found" reply at the end.
        auto st = app_.window_state(label);
        if (!st) return Reply::failure(st.error());
        auto flag = [](bool b) { return Reply::success(b ? "true" : "false"); };
        if (query == "is_maximized") return flag(st->maximized);
        if (query == "is_minimized") return flag(st->minimized);
        if (query == "is_focused") return flag(st->focused);
        if (query == "is_visible") return flag(st->visible);
        if (query == "inner_size") return Reply::success(size_json(st->inner_width, st->inner_height));
        if (query == "outer_size") return Reply::success(size_json(st->outer_width, st->outer_height));
        if (query == "scale_factor") return Reply::success(json::to_text(bj::value(st->scale_factor)));
        if (query == "title") return Reply::success(json_string(st->title));
    }

    if (cmd == "dialog|open" || cmd == "dialog|save") {
        auto options = options_arg(call);
        if (!options) return Reply::failure(options.error());
        if (cmd == "dialog|save") {
            auto chosen = dialogs_.save(*options);
            // Cancelling is a success with null, not a failure, and grants nothing.
            if (!chosen) return Reply::success("null");
            // Recorded before the reply goes out, so the path is already granted when the page
            // learns of it. SaveGrants compares exactly, so the page must send back the same path.
            save_grants_.add(*chosen);
            return Reply::success(json_string(*chosen));
        }
        auto chosen = dialogs_.open(*options);
        if (!chosen) return Reply::success("null");
        // A page that asked for several files gets a list, as it would from a multiple chooser.
        const auto* multiple = options->if_contains("multiple");
        // Only a boolean true selects the list form; other values give a plain string. The list
        // holds the one path that the provider returned.
        if (multiple && multiple->is_bool() && multiple->get_bool()) {
            return Reply::success("[" + json_string(*chosen) + "]");
        }
        return Reply::success(json_string(*chosen));
    }
    if (cmd == "dialog|message") {
        auto message = take_arg<Text>(call.payload, call.name, "message");
        if (!message) return Reply::failure(message.error());
        auto title = take_arg<Opt<Text>>(call.payload, call.name, "title");
        if (!title) return Reply::failure(title.error());
        // Without a title the product name is used. The reply follows once the provider's call
        // returns.
        dialogs_.message(title->value_or(id.product_name), *message);
        return Reply::success("null");
    }

    return Reply::failure(fmt::format("Command {} not found", call.name));
}

}  // namespace vx::shell
