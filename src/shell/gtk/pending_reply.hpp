// The answer to one page call of the desktop shell: the script message reply it settles, and the
// reply's JSON text.
#pragma once
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "base/json.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/shell.hpp"

namespace vx::shell::gtk {

// The pending answer to one page call. The page's promise settles once; the reply object and its
// script context are released on the main thread whichever thread drops the last reference.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        auto release = [reply = reply_, context = context_] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (on_main_thread()) {
            release();
        } else {
            post_to_main(release);
        }
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Returns false when an answer was already sent.
    bool claim() { return !answered_.exchange(true); }

    // Main thread only.
    void send(const std::string& reply_json) {
        JSCValue* value = jsc_value_new_from_json(context_, reply_json.c_str());
        if (!value) {
            webkit_script_message_reply_return_error_message(reply_, "the reply could not be read");
            return;
        }
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

    // Main thread only. A large value goes as its JSON text, {ok: true, text}: a string is handed
    // over as it is, where a value would be built here, copied across and rebuilt on the page's
    // thread; the page parses the text as it parses a large event's (off its thread when larger
    // than it parses itself).
    void send_text(const std::string& value_json) {
        JSCValue* value = jsc_value_new_object(context_, nullptr, nullptr);
        GBytes* bytes = g_bytes_new(value_json.data(), value_json.size());
        JSCValue* text = jsc_value_new_string_from_bytes(context_, bytes);
        g_bytes_unref(bytes);
        JSCValue* yes = jsc_value_new_boolean(context_, TRUE);
        jsc_value_object_set_property(value, "ok", yes);
        jsc_value_object_set_property(value, "text", text);
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(yes);
        g_object_unref(text);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

inline std::string reply_json(const Reply& r) {
    std::string out;
    if (r.ok) {
        out.reserve(r.text.size() + 24);
        out += "{\"ok\":true,\"value\":";
        out += r.text.empty() ? "null" : r.text;
        out += '}';
    } else {
        out = "{\"ok\":false,\"error\":";
        json::append_string(out, r.text);
        out += '}';
    }
    return out;
}

}  // namespace vx::shell::gtk
