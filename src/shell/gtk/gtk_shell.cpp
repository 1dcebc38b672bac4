/*
 * Hosts the application's pages in GTK windows, one WebKit view per window, and carries calls,
 * events and assets between them and the C++ side. make_gtk_shell prepares GTK, the page secret
 * and the web context; run then creates the windows and holds the main loop until exit. Calls from
 * a page arrive as script messages, are checked for the secret and routed to the builtins. Events
 * go the other way, as text made on the emitting thread and delivered on the main one. Window
 * records belong to the main thread; state_mutex_ guards the small copies that other threads read.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/data_dir.hpp"
#include "shell/asset_request.hpp"
#include "shell/content_policy.hpp"
#include "shell/builtins.hpp"
#include "shell/event_payloads.hpp"
#include "shell/gtk/desktop_notifier.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/native_dialogs.hpp"
#include "shell/gtk/page_scripts.hpp"
#include "shell/gtk/pending_reply.hpp"

namespace vx::shell {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using gtk::call_on_main;
using gtk::on_main_thread;
using gtk::PendingReply;
using gtk::post_to_main;
using gtk::reply_json;

// The window event that carries the paths of files dropped on a window.
constexpr const char* kFileDropEvent = "window:file-drop";
// Longest console line forwarded to the log; the rest is cut.
constexpr std::size_t kConsoleLineLimit = 4000;
// Payloads above this size reach the page by fetch instead of inside the event's script: WebKit
// parses a script of tens of megabytes for seconds, while fetch and JSON parsing take a fraction
// of that.
constexpr std::size_t kInlinePayloadLimit = 256 * 1024;
// Payloads above the inline limit and up to this one are handed to the page as the text argument
// of a function call, parsed there at once (a live frame of 2,000 aircraft, 0.9 MB, in 3-7 ms; of
// 10,000 ships, 3 MB, in 13-16 ms): one task of the page's, where a fetch took three (the notice,
// the answer, its body) and the worker's answers one each, every one waiting behind the map's
// redraws. Larger ones are fetched and read in the bridge's worker.
constexpr std::size_t kArgumentPayloadLimit = 4 * 1024 * 1024;

// Returns 32 random bytes as 64 hex digits, or an empty string when the generator fails, which
// make_gtk_shell takes as a reason not to start. The high half of a byte goes first, so 0x3a gives
// "3a".
std::string random_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// One line of log text from page-controlled input: control characters become spaces so that a
// page cannot forge further log lines, and the length is bounded.
std::string one_line(std::string_view s, std::size_t limit = kConsoleLineLimit) {
    std::string out;
    out.reserve(std::min(s.size(), limit));
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, do
    // not turn negative and pass for control characters.
    for (unsigned char c : s) {
        // Tested before the append, so input of exactly the limit passes whole and only a further
        // byte brings the ellipsis, which comes on top of the limit.
        if (out.size() >= limit) {
            out += "…";
            break;
        }
        out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    return out;
}

// Accepts the origin alone or followed by a slash. A bare prefix test would also accept a longer
// host name that merely begins with the origin. Reading the byte after the prefix stays in bounds,
// because a string equal to the origin has already matched and one that gets this far is longer.
bool is_app_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == gtk::kAppOrigin || (u.starts_with(gtk::kAppOrigin) && u[gtk::kAppOrigin.size()] == '/');
}

// Goes through JSON text: WebKit serialises the value and our parser reads it back. The result is
// empty both when the value has no JSON form, as with undefined, and when the text does not parse.
std::optional<bj::value> parse_js_value(JSCValue* value) {
    gchar* text = jsc_value_to_json(value, 0);
    if (!text) return std::nullopt;
    auto parsed = json::parse(text);
    g_free(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// An empty secret matches nothing. The sizes are compared first because CRYPTO_memcmp reads the
// same number of bytes from both sides; its running time does not depend on where the first
// difference lies, so it does not tell how much of a guess was right.
bool secret_matches(const bj::object& message, const std::string& secret) {
    const bj::value* s = message.if_contains("secret");
    if (!s || !s->is_string() || secret.empty()) return false;
    const auto& given = s->get_string();
    return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Features are found by identifier in the list of the WebKit in use. An identifier it does not
// have leaves the settings as they are, without an error.
void disable_feature(WebKitSettings* settings, WebKitFeatureList* features, std::string_view id) {
    for (gsize i = 0, n = webkit_feature_list_get_length(features); i < n; ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        if (id == webkit_feature_get_identifier(f)) {
            webkit_settings_set_feature_enabled(settings, f, FALSE);
            return;
        }
    }
}

class GtkShell;

// One window's record, owned by windows_ and handed to the signal handlers as a raw pointer. It is
// created in create_window and erased in on_destroy, which first disconnects those handlers.
struct ShellWindow {
    GtkShell* shell = nullptr;
    const WindowSpec* spec = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Holds the reference from webkit_user_content_manager_new, released in on_destroy.
    WebKitUserContentManager* content = nullptr;
    // Names the document now in the view rather than the window, and changes with each committed
    // load. Subscriptions are kept under it.
    std::string page_id;
    // This and maximized are what the last window-state event reported, not what was asked for.
    bool iconified = false;
    bool maximized = false;
    // The files of the drag in progress, read when its data arrives and sent when it drops.
    GdkDragContext* drag = nullptr;
    std::vector<std::string> drag_paths;
};

// Methods that other threads may call either queue their work for the main thread or read state
// kept under a mutex. Queued work looks its window up again by label, because the window may have
// closed while the work waited.
class GtkShell final : public Shell {
public:
    // Takes over the caller's reference to the context, which the destructor releases. builtins_
    // is given references to config_, save_grants_, subscriptions_ and dialogs_, so those must
    // stay declared before it, to be built earlier and destroyed later.
    GtkShell(const AppConfig& config, WebKitWebContext* context, std::string secret)
        : config_(config),
          context_(context),
          secret_(std::move(secret)),
          dialogs_([this] { return dialog_parent(); }),
          builtins_(config_, *this, dialogs_, save_grants_, subscriptions_),
          notifier_(config_.identity.product_name),
          test_hooks_(std::getenv("VANTORIX_TEST_HOOKS") && std::string_view(std::getenv("VANTORIX_TEST_HOOKS")) == "1"),
          bench_(std::getenv("VANTORIX_BENCH") && std::string_view(std::getenv("VANTORIX_BENCH")) == "1") {
        // At most two requests are prepared at a time. The shell is the pool's user data, which
        // answer_asset receives as its second argument.
        asset_pool_ = g_thread_pool_new(&GtkShell::answer_asset, this, 2, FALSE, nullptr);
    }

    ~GtkShell() override {
        // Begins no further request and waits for those running, since answer_asset reads
        // payloads_ through the shell pointer and the members go right after this body.
        if (asset_pool_) g_thread_pool_free(asset_pool_, TRUE, TRUE);
        g_object_unref(context_);
    }

    // ---- Shell -------------------------------------------------------------------------------

    int run(ShellHooks hooks) override {
        hooks_ = std::move(hooks);
        for (const auto& spec : config_.windows) {
            if (spec.create_at_start) create_window(spec);
        }
        // GLib calls these handlers from the main loop and not in signal context, so on_signal may
        // log, take locks and run the exit hook.
        g_unix_signal_add(SIGINT, &GtkShell::on_signal, this);
        g_unix_signal_add(SIGTERM, &GtkShell::on_signal, this);
        g_unix_signal_add(SIGHUP, &GtkShell::on_signal, this);
        // The pages load while the hook runs, but their calls are served by this thread and so
        // reach the commands only after it has returned.
        if (hooks_.setup) hooks_.setup(*this);
        // An exit may have been requested before there was a loop to quit. Entering the loop then
        // would wait for another request, which request_exit ignores once exiting_ is set.
        if (!exiting_) gtk_main();
        return 0;
    }

    // ---- AppHandle: windows ------------------------------------------------------------------

    bool has_window(std::string_view label) override {
        // Asks the label set and not windows_, which other threads must not touch.
        std::lock_guard lock(state_mutex_);
        return labels_.contains(std::string(label));
    }

    void close_window(std::string_view label) override {
        // The label is copied because the view passed in may be gone by the time the main thread
        // runs this. A window closed meanwhile is passed over, and the record itself goes later,
        // in on_destroy.
        post_to_main([this, label = std::string(label)] {
            if (ShellWindow* w = find(label)) gtk_window_close(GTK_WINDOW(w->window));
        });
    }

    Result<void> maximize_window(std::string_view label) override {
        return request(label, [](ShellWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window)); });
    }

    Result<void> show_window(std::string_view label) override {
        return request(label, [](ShellWindow& w) { gtk_widget_show_all(w.window); });
    }

    Result<void> focus_window(std::string_view label) override {
        return request(label, [](ShellWindow& w) {
            GtkWindow* win = GTK_WINDOW(w.window);
            // gtk_window_present also shows a hidden window and restores a minimised one, so those
            // are left alone here. The call still reports success for them.
            if (gtk_widget_get_visible(w.window) && !w.iconified && !gtk_window_is_active(win)) {
                gtk_window_present(win);
            }
        });
    }

    Result<void> set_fullscreen(std::string_view label, bool on) override {
        return request(label, [this, on](ShellWindow& w) {
            if (on) {
                gtk_window_fullscreen(GTK_WINDOW(w.window));
            } else {
                gtk_window_unfullscreen(GTK_WINDOW(w.window));
            }
            // The window manager confirms later (or never, without one); the request is the
            // state the page asked for until then.
            set_fullscreen_state(w.label, on);
        });
    }

    Result<bool> is_fullscreen(std::string_view label) override {
        std::lock_guard lock(state_mutex_);
        // Looked up with find, since indexing would add an entry for an unknown label and answer
        // false for a window that does not exist.
        auto it = fullscreen_.find(std::string(label));
        if (it == fullscreen_.end()) return err(fmt::format("window {} not found", label));
        return it->second;
    }

    Result<WindowState> window_state(std::string_view label) override {
        // The lambda captures label as a view, which holds because the result is needed here and
        // the caller's string therefore outlives the lambda's run.
        return call_on_main([this, label]() -> Result<WindowState> {
            ShellWindow* w = find(label);
            if (!w) return err(fmt::format("window {} not found", label));
            GtkWindow* win = GTK_WINDOW(w->window);
            WindowState st;
            st.visible = gtk_widget_get_visible(w->window);
            st.maximized = w->maximized;
            st.minimized = w->iconified;
            st.focused = gtk_window_is_active(win);
            st.inner_width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
            st.inner_height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
            // A window not realised yet has no GdkWindow to ask for its frame, so the outer size
            // starts out equal to the inner one, which is the web view's.
            st.outer_width = st.inner_width;
            st.outer_height = st.inner_height;
            if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
                GdkRectangle frame{};
                gdk_window_get_frame_extents(gdk, &frame);
                st.outer_width = frame.width;
                st.outer_height = frame.height;
            }
            st.scale_factor = gtk_widget_get_scale_factor(w->window);
            st.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
            {
                std::lock_guard lock(state_mutex_);
                // Indexing adds nothing here: a window returned by find has its entry, as
                // create_window adds and on_destroy removes both on this same thread.
                st.fullscreen = fullscreen_[w->label];
            }
            return st;
        });
    }

    // ---- AppHandle: events, notifications, the loop ------------------------------------------

    Result<void> emit(std::string_view event, const bj::value& payload) override {
        // The payload becomes text on the caller's thread; the main thread only hands it on.
        return emit_text(event, std::make_shared<const std::string>(json::to_text(payload)));
    }

    // Picks the road by size. Text of up to 256 KiB is built into a script here; larger text
    // travels as a shared pointer, and deliver chooses between a function argument and a fetch. So
    // 200 KiB goes inline, 1 MiB of valid UTF-8 as an argument and 5 MiB by fetch. Success means
    // that the event was queued, not that a page received it.
    Result<void> emit_text(std::string_view event, std::shared_ptr<const std::string> text) override {
        if (!is_valid_event_name(event)) return err(fmt::format("invalid event name {}", event));
        if (!text) return err("no payload text");
        std::shared_ptr<const std::string> script;
        const bool traced = text->size() >= kTracedEventBytes;
        // A fresh record replaces the previous traced event's marks, so that no later time of the
        // old one is left standing beside the new start.
        if (traced) mark_delivery([](DeliveryMarks& m) { m = DeliveryMarks{wall_ms_now()}; });
        if (text->size() <= kInlinePayloadLimit) {
            script = std::make_shared<const std::string>(gtk::dispatch_script(event, *text));
            // The script now holds the text. Clearing the pointer leaves exactly one of script and
            // text set, and deliver tells the roads apart by that.
            text.reset();
        }
        // A large payload is kept as it is for the page's one fetch, never copied.
        post_to_main([this, name = std::string(event), script, text, traced] {
            if (traced) mark_delivery([](DeliveryMarks& m) { m.dequeued = wall_ms_now(); });
            deliver(name, script, text, traced);
        });
        return ok();
    }

    DeliveryMarks last_delivery() const override {
        // Returns a copy under the lock, because the emitting thread and the main thread both
        // write the marks.
        std::lock_guard lock(delivery_mutex_);
        return delivery_;
    }

    void notify(std::string_view title, std::string_view body) override { notifier_.notify(title, body); }

    void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }

    bool on_event_loop_thread() const override { return on_main_thread(); }

    bool save_dialog_returned(const fs::path& path) const override { return save_grants_.contains(path); }

    // The application scheme's handler, registered on the web context.
    static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        // The job holds its own reference to the request, because the answer comes after this
        // handler has returned; the function posted by answer_asset releases it. The path and the
        // origin test are taken here so that the worker need not call into WebKit.
        auto* job = new AssetJob{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), path ? path : "",
                                 is_app_uri(webkit_uri_scheme_request_get_uri(request))};
        // Decompressing the larger assets takes a while; it happens off the main thread.
        g_thread_pool_push(self->asset_pool_, job, nullptr);
    }

private:
    // What a worker needs to answer one request. When local is false the URI lies outside the
    // application's origin and gets a 404 whatever its path.
    struct AssetJob {
        WebKitURISchemeRequest* request;
        std::string path;
        bool local;
    };

    // ---- windows -----------------------------------------------------------------------------

    ShellWindow* find(std::string_view label) {
        // For the main thread only. The pointer is good until on_destroy erases the record, so
        // look it up afresh after returning to the main loop.
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }

    // Applies a change to a window from whichever thread asks. On the main thread it happens at
    // once; elsewhere the label is checked against labels_ and the change is queued, so success
    // then means accepted and not yet done. apply is copied into the queue and must not refer to
    // the caller's locals.
    template <class F>
    Result<void> request(std::string_view label, F apply) {
        if (on_main_thread()) {
            ShellWindow* w = find(label);
            if (!w) return err(fmt::format("window {} not found", label));
            apply(*w);
            return ok();
        }
        if (!has_window(label)) return err(fmt::format("window {} not found", label));
        post_to_main([this, label = std::string(label), apply] {
            if (ShellWindow* w = find(label)) apply(*w);
        });
        return ok();
    }

    // Written with the state asked for by set_fullscreen and later with the state reported in
    // on_window_state, so a report corrects the request.
    void set_fullscreen_state(const std::string& label, bool on) {
        std::lock_guard lock(state_mutex_);
        fullscreen_[label] = on;
    }

    GtkWindow* dialog_parent() {
        // The order is the preference: the main window if it is visible, else the splash screen,
        // so a dialog opened while the main window is still hidden gets the splash as parent. With
        // neither visible the dialog has no parent.
        for (const char* label : {"main", "splashscreen"}) {
            if (ShellWindow* w = find(label); w && gtk_widget_get_visible(w->window)) return GTK_WINDOW(w->window);
        }
        return nullptr;
    }

    // Builds the record, the scripts and handlers, the view and the window in that order, and
    // loads the page last, so that the first document already finds all of them in place. The
    // handlers keep the raw pointer w; moving the owner into windows_ does not move the record
    // itself.
    void create_window(const WindowSpec& spec) {
        auto owned = std::make_unique<ShellWindow>();
        ShellWindow* w = owned.get();
        w->shell = this;
        w->spec = &spec;
        w->label = spec.label;

        w->content = webkit_user_content_manager_new();
        add_page_scripts(w->content);
        // Connected before the name is registered, so that no message can arrive in between with
        // nobody listening. The part after the colons must equal the registered name. This handler
        // can reply to the page; the console one below only receives.
        g_signal_connect(w->content, "script-message-with-reply-received::vantorix", G_CALLBACK(on_call), w);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "vantorix", nullptr);
        g_signal_connect(w->content, "script-message-received::vantorixConsole", G_CALLBACK(on_console), w);
        webkit_user_content_manager_register_script_message_handler(w->content, "vantorixConsole");

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                               w->content, nullptr));
        configure_settings(*w);
        // The data is the title inside config_ and not w, so the disconnecting by data in
        // on_destroy leaves this handler connected.
        g_signal_connect(w->view, "script-dialog", G_CALLBACK(gtk::on_script_dialog),
                         const_cast<char*>(spec.title.c_str()));
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
        if (spec.drag_drop) {
            g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
            g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
        }

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        gtk_window_set_title(win, spec.title.c_str());
        gtk_window_set_resizable(win, spec.resizable);
        gtk_window_set_decorated(win, spec.decorations);
        gtk_window_set_deletable(win, spec.closable);
        gtk_window_set_keep_above(win, spec.always_on_top);
        gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
        gtk_window_set_accept_focus(win, spec.focus);
        gtk_window_set_focus_on_map(win, spec.focus);
        if (spec.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        if (spec.resizable) {
            gtk_window_set_default_size(win, spec.size.width, spec.size.height);
        } else {
            // A window that cannot be resized takes the size its content asks for.
            gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.size.width, spec.size.height);
        }
        if (spec.min_size) {
            GdkGeometry geometry{};
            geometry.min_width = spec.min_size->width;
            geometry.min_height = spec.min_size->height;
            gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        if (spec.transparent) make_transparent(*w);
        set_icon(win);
        // The window is not shown yet; GTK remembers both requests and applies them when it is.
        if (spec.maximised) gtk_window_maximize(win);
        if (spec.fullscreen) gtk_window_fullscreen(win);
        // The container takes over the view's floating reference and owns the view from here on;
        // the record keeps a plain pointer to it.
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "map-event", G_CALLBACK(on_map), w);
        g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

        {
            // From here other threads can see the window. A request they queue at once still finds
            // the record, because it runs on this thread, after windows_ has been filled below.
            std::lock_guard lock(state_mutex_);
            labels_.insert(spec.label);
            fullscreen_[spec.label] = spec.fullscreen;
        }
        // Gives the window an id before any document has loaded; on_load_changed replaces it when
        // the first one commits.
        w->page_id = next_page_id(spec.label);
        windows_.emplace(spec.label, std::move(owned));

        const std::string uri = fmt::format("{}/{}", gtk::kAppOrigin, spec.page);
        webkit_web_view_load_uri(w->view, uri.c_str());
        if (spec.visible) {
            gtk_widget_show_all(w->window);
        } else {
            // GTK ignores a size given to a hidden child widget, so the view is marked visible
            // first, although its window is not.
            gtk_widget_show(GTK_WIDGET(w->view));
            give_hidden_view_its_size(*w);
        }
    }

    // A window not shown yet has no size, and its page lays out and draws at none of its own: the
    // main window's map, drawn behind the splash, was drawn again at the window's size once the
    // window was shown (1.5 s of the start-up on the desktop). The view is given the size the
    // window will have, so that the page is drawn at that size while hidden and the first frame
    // shown is whole: the monitor's work area (its whole area) for a window maximised (full
    // screen) by a window manager, else the window's default size, which is also what a
    // maximised window keeps where no window manager runs.
    static bool window_manager_maximises(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
        // An X11 window manager lists the hints it supports on the root window. With none running
        // the maximise hint is missing and the answer is no. The display type is tested first
        // because the call below takes an X11 screen only.
        if (GDK_IS_X11_DISPLAY(display)) {
            return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                                       gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
        }
#endif
        // Displays of other kinds, Wayland among them, are taken to honour maximising.
        return display != nullptr;
    }

    void give_hidden_view_its_size(ShellWindow& w) {
        int width = w.spec->size.width;
        int height = w.spec->size.height;
        GdkDisplay* display = gtk_widget_get_display(w.window);
        // Take a maximised window with a default size of 1280 by 800 on a monitor whose work area
        // is 1920 by 1040: with a window manager the view gets 1920 by 1040, without one it keeps
        // 1280 by 800.
        if ((w.spec->maximised || w.spec->fullscreen) && window_manager_maximises(display)) {
            GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
            // A display may name no primary monitor, and then its first one serves. If there is
            // none at all, the default size stays.
            if (!monitor) monitor = gdk_display_get_monitor(display, 0);
            if (monitor) {
                GdkRectangle area{};
                if (w.spec->fullscreen) {
                    gdk_monitor_get_geometry(monitor, &area);
                } else {
                    gdk_monitor_get_workarea(monitor, &area);
                }
                width = area.width;
                height = area.height;
            }
        }
        // There is nothing to lay out at an empty size, so the view then waits for its window to
        // be shown.
        if (width <= 0 || height <= 0) return;
        GtkAllocation allocation{0, 0, width, height};
        gtk_widget_size_allocate(GTK_WIDGET(w.view), &allocation);
    }

    // The scripts run at document start, before the page's own, in the top frame and on addresses
    // matching the allow list. This keeps the secret out of embedded frames and of documents from
    // elsewhere.
    void add_page_scripts(WebKitUserContentManager* content) {
        static const gchar* const allow[] = {"app://localhost/*", nullptr};
        auto add = [&](const std::string& source) {
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            // The manager holds its own reference to the script, so this drops ours.
            webkit_user_script_unref(script);
        };
        add(gtk::secret_script(secret_));
        add(gtk::event_queue_script());
        add(gtk::console_script(secret_));
        if (test_hooks_) add(gtk::probe_script(secret_));
        if (bench_) {
            // Options come from the benchmark runner; anything that is not a JSON object is ignored.
            const char* env = std::getenv("VANTORIX_BENCH_OPTIONS");
            // An unset variable counts as an empty object, and so do text that does not parse and
            // JSON of another kind. What goes into the script is written out again from the parsed
            // value, never the variable's raw text.
            auto options = json::parse(env ? env : "{}");
            add(gtk::bench_script(options && options->is_object() ? json::to_text(*options) : "{}"));
        }
    }

    void configure_settings(ShellWindow& w) {
        WebKitSettings* s = webkit_web_view_get_settings(w.view);
        webkit_settings_set_enable_javascript(s, TRUE);
        webkit_settings_set_enable_developer_extras(s, FALSE);
        // Console lines reach the log through on_console instead.
        webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
        webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
        if (w.spec->background_throttling_disabled) {
            // WebKit keeps timers and animations of a hidden page at full rate with these off;
            // it still pauses rendering (requestAnimationFrame) while the window is unmapped.
            WebKitFeatureList* features = webkit_settings_get_all_features();
            disable_feature(s, features, "HiddenPageDOMTimerThrottling");
            disable_feature(s, features, "HiddenPageCSSAnimationSuspension");
            disable_feature(s, features, "PageVisibilityBasedProcessSuppression");
            webkit_feature_list_unref(features);
        }
        webkit_web_view_set_zoom_level(w.view, 1.0);
    }

    // Three things have to agree: a visual with an alpha channel, GTK leaving the window
    // background unpainted, and a clear background in the web view. The visual has to be chosen
    // before the window is realised, hence before it is shown. On a screen without such a visual
    // the default one stays.
    void make_transparent(ShellWindow& w) {
        GdkScreen* screen = gtk_widget_get_screen(w.window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w.window, rgba);
        gtk_widget_set_app_paintable(w.window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
    }

    void set_icon(GtkWindow* win) {
        const auto& icon = config_.window_icon;
        // The pixels must be packed RGBA, four bytes each, so a 64 by 64 icon needs exactly 16,384
        // bytes. With any other length GdkPixbuf could read past the buffer, and the window goes
        // without an icon. The width is widened first so that the product is not computed in int.
        if (icon.width <= 0 || icon.height <= 0 ||
            icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
            return;
        }
        // The pixbuf borrows the pixels without copying them and has no function to free them;
        // they stay in place in config_.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
    }

    // One counter serves all windows, so an id does not come back when a document is replaced.
    // With two windows the ids may run main#1, splashscreen#2 and then main#3 once the main
    // document commits.
    std::string next_page_id(const std::string& label) { return fmt::format("{}#{}", label, ++page_counter_); }

    void request_exit() {
        // The flag is set before the hook runs, so a hook that leads back here returns at once and
        // the hook runs a single time.
        if (exiting_) return;
        exiting_ = true;
        if (hooks_.on_exit_requested) hooks_.on_exit_requested();
        // Outside the loop there is nothing to quit; run looks at exiting_ before entering it.
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    // ---- events ------------------------------------------------------------------------------

    template <typename Change>
    void mark_delivery(Change change) {
        // The change runs under the lock, so it must be short and must not call mark_delivery or
        // last_delivery itself, as the mutex is not recursive.
        std::lock_guard lock(delivery_mutex_);
        change(delivery_);
    }

    // The web process has run the function a large payload was handed to.
    static void on_delivery_answered(GObject* view, GAsyncResult* result, gpointer data) {
        // The mark is set whether the function succeeded or failed; the result is then collected
        // only to finish the call and release the value.
        static_cast<GtkShell*>(data)->mark_delivery([](DeliveryMarks& m) { m.answered = wall_ms_now(); });
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
    }

    // Either script (the payload inline) or payload (to be fetched by the page) is given. A traced
    // delivery marks its road for the first window that takes it.
    void deliver(const std::string& name, const std::shared_ptr<const std::string>& inline_script,
                 const std::shared_ptr<const std::string>& payload, bool traced) {
        for (auto& [label, w] : windows_) {
            // Asked by page id and not by label, so a document that has replaced another gets the
            // event only if it has subscribed itself.
            if (!subscriptions_.wants(w->page_id, name)) continue;
            if (traced) mark_delivery([](DeliveryMarks& m) { m.write_began = wall_ms_now(); });
            // A GVariant string must be valid UTF-8 without zero bytes. g_utf8_validate_len
            // refuses both faults, and such text takes the fetch road below even when it is small
            // enough for this one.
            if (!inline_script && payload->size() <= kArgumentPayloadLimit &&
                g_utf8_validate_len(payload->data(), payload->size(), nullptr)) {
                GVariantBuilder args;
                g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
                // The variant adopts the copy made here. The payload itself stays shared, because
                // other windows may still need it in this loop.
                g_variant_builder_add(&args, "{sv}", "text",
                                      g_variant_new_take_string(g_strndup(payload->data(), payload->size())));
                // The builder returns a floating reference. Sinking it makes it ours, so that the
                // unref after the call releases exactly that one.
                GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
                // An untraced delivery passes neither callback nor shell pointer, so nothing comes
                // back for it.
                GAsyncReadyCallback answered = traced ? on_delivery_answered : nullptr;
                webkit_web_view_call_async_javascript_function(w->view, gtk::kTextDispatchBody, -1, arguments, nullptr,
                                                               nullptr, nullptr, answered, traced ? this : nullptr);
                g_variant_unref(arguments);
                if (traced) mark_delivery([](DeliveryMarks& m) { m.written = wall_ms_now(); });
                traced = false;
                continue;
            }
            std::string notice;
            // Each window gets a path of its own, because take gives a payload out only once. With
            // two subscribed pages the store holds two entries that share one text.
            if (!inline_script) notice = gtk::fetch_dispatch_script(name, payloads_.put(payload));
            const std::string& script = inline_script ? *inline_script : notice;
            webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            if (traced) mark_delivery([](DeliveryMarks& m) { m.written = wall_ms_now(); });
            traced = false;
        }
    }

    // ---- calls from the page -----------------------------------------------------------------

    static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        return w->shell->handle_call(*w, value, reply);
    }

    // Returns TRUE on each road, since the reply is dealt with here: a refusal is sent at once,
    // and any other answer comes through the responder, possibly later and from another thread.
    gboolean handle_call(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
        auto message = parse_js_value(value);
        // Points into message, which therefore has to stay unmoved while obj is in use.
        const bj::object* obj = message && message->is_object() ? &message->get_object() : nullptr;
        auto refuse = [&](std::string_view why) {
            PendingReply(reply, jsc_value_get_context(value)).send(reply_json(Reply::failure(std::string(why))));
            return TRUE;
        };
        // The secret is checked before the command name is looked at, and a message that is not an
        // object is refused in the same way.
        if (!obj || !secret_matches(*obj, secret_)) {
            log::info("webview", "refused a call in {} that did not carry the page secret", w.label);
            return refuse("call refused: not from the application's page");
        }
        const bj::value* name = obj->if_contains("name");
        if (!name || !name->is_string()) return refuse("call refused: it names no command");
        const bj::value* args = obj->if_contains("args");
        // Missing and null arguments both become an empty object, so a command does not have to
        // tell them apart. The value is copied because message ends with this function, while the
        // command may run on.
        bj::value payload = (args && !args->is_null()) ? *args : bj::value(bj::object{});

        // Whether the page is ours is judged by the view's address at the moment of the call,
        // separately from the secret.
        PageInfo page{w.label, w.page_id, is_app_uri(webkit_web_view_get_uri(w.view))};
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        std::string command(name->get_string());
        Responder respond = [pending, command](Reply r) {
            // Commands may answer from any thread; only an answer that wins the claim goes
            // further, and others are dropped here.
            if (!pending->claim()) return;
            // An unknown command is recognised by its failure text alone, so this wording must
            // stay the same as that of whoever produces it.
            if (!r.ok && r.text == fmt::format("Command {} not found", command)) {
                log::info("webview", "unknown command {}", one_line(command, 200));
            }
            // A successful result above 256 KiB goes out as bare text; smaller ones and failures
            // of any size are wrapped by reply_json. The choice is stored first because the next
            // line moves r.text away, after which its size says nothing.
            const bool as_text = r.ok && r.text.size() > kInlinePayloadLimit;
            auto text = std::make_shared<std::string>(as_text ? std::move(r.text) : reply_json(r));
            auto answer = [pending, text, as_text] { as_text ? pending->send_text(*text) : pending->send(*text); };
            if (on_main_thread()) {
                answer();
            } else {
                // The reply belongs to WebKit and is used on the main thread. The shared pointers
                // captured in answer keep it and the text alive until its turn comes.
                post_to_main(answer);
            }
        };
        // respond already captured its own copy of the name, so moving command into the record
        // does not empty the one it compares with.
        builtins_.route_call(CallRecord{std::move(command), std::move(payload), std::move(respond), w.label}, page,
                             hooks_.commands);
        return TRUE;
    }

    static void on_console(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        auto message = parse_js_value(webkit_javascript_result_get_js_value(result));
        // Messages that are malformed or lack the secret are dropped without a word, as no reply
        // is awaited for a console line.
        if (!message || !message->is_object()) return;
        const auto& obj = message->get_object();
        if (!secret_matches(obj, w->shell->secret_)) return;
        const bj::value* level = obj.if_contains("level");
        const bj::value* text = obj.if_contains("text");
        if (!level || !level->is_string() || !text || !text->is_string()) return;
        // Level and text both come from the page, so both go through one_line, the level cut at 16
        // bytes.
        log::info("webview", "console: {} {}: {}", one_line(level->get_string(), 16), w->label,
                  one_line(text->get_string()));
    }

    // ---- the application scheme --------------------------------------------------------------

    struct AssetReply {
        int status = 200;
        std::string mime;
        // Shared, so that a stored payload reaches WebKit without being copied.
        std::shared_ptr<const std::string> body;
        // Makes finish_asset send the map frame's own content policy and a Referrer-Policy header.
        bool maps_frame = false;
    };

    // Runs on a pool worker. It settles status, type and body there and leaves the WebKit calls to
    // a function posted to the main thread. The origin is tested first, so a foreign address
    // cannot use up a stored payload.
    static void answer_asset(gpointer item, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        // Frees the job on return, but not the request reference inside it, which passes to the
        // posted function as a plain pointer.
        std::unique_ptr<AssetJob> job(static_cast<AssetJob*>(item));
        auto reply = std::make_shared<AssetReply>();
        if (!job->local) {
            reply->status = 404;
        } else if (EventPayloadStore::is_payload_path(job->path)) {
            // Taking removes the payload, so a second request for the same path finds nothing and
            // gets a 404.
            reply->body = self->payloads_.take(job->path);
            reply->mime = "application/json";
            if (!reply->body) reply->status = 404;
        } else if (auto answer = answer_asset_request(job->path)) {
            reply->maps_frame = job->path == kMapsFramePath;
            reply->mime = std::move(answer->mime);
            reply->body = std::make_shared<const std::string>(std::move(answer->bytes));
        } else {
            reply->status = 404;
        }
        // Gives each kind of 404 the same plain body, so that body is not null when finish_asset
        // asks for its size.
        if (reply->status == 404) {
            reply->mime = "text/plain";
            reply->body = std::make_shared<const std::string>("Not found");
        }
        WebKitURISchemeRequest* request = job->request;
        post_to_main([request, reply] {
            finish_asset(request, *reply);
            g_object_unref(request);
        });
    }

    static void finish_asset(WebKitURISchemeRequest* request, const AssetReply& reply) {
        const int status = reply.status;
        const char* reason = status == 200 ? "OK" : "Not Found";
        const std::string& mime = reply.mime;
        // WebKit reads the text where it lies. This heap copy of the shared pointer keeps it
        // alive, and the free function deletes the copy when the last reference to the bytes goes,
        // perhaps long after this function has returned.
        auto* body = new std::shared_ptr<const std::string>(reply.body);
        const gsize size = (*body)->size();
        GBytes* bytes = g_bytes_new_with_free_func(
            (*body)->data(), size, [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
            body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        // Drops our reference only; the stream keeps its own to the bytes, as the response does to
        // the stream below.
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, status, reason);
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        // Made once, on the main thread, from the embedded pages and the endpoints table.
        static const std::string policy = content_security_policy();
        static const std::string frame_policy = maps_frame_security_policy();
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    reply.maps_frame ? frame_policy.c_str() : policy.c_str());
        if (reply.maps_frame) soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
        // With headers of its own the response's type is read from them, nosniff included.
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // ---- signals -----------------------------------------------------------------------------

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        // Until the commit the old document is still in place and a load may yet fail, so its
        // subscriptions are kept up to this point.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        // A new document is a new page: what the old one listened to goes with it.
        w->shell->subscriptions_.drop_page(w->page_id);
        // Comes after the drop, which needs the old id.
        w->page_id = w->shell->next_page_id(w->label);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        // Only these two kinds carry a navigation decision, which the cast below relies on.
        // Returning FALSE leaves the choice to WebKit.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* w = static_cast<ShellWindow*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A file dropped where the page does not take it would otherwise replace the application
        // with that file; local files are never pages of ours.
        if (uri && g_str_has_prefix(uri, "file:")) {
            log::info("webview", "{} did not open a local file as a page", w->label);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                               : "was ended";
        log::info("webview", "the web process of {} {}", w->label, why);
    }

    static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                      guint, guint, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        gchar** uris = gtk_selection_data_get_uris(selection);
        if (!uris) return;
        w->drag = context;
        w->drag_paths.clear();
        // The list ends with a null pointer. An address that is not a local file has no file name
        // and is skipped.
        for (gchar** u = uris; *u; ++u) {
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                w->drag_paths.emplace_back(file);
                g_free(file);
            }
        }
        g_strfreev(uris);
    }

    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        // The paths are sent only for the drag that delivered them. They go out as an ordinary
        // event, so each subscribed page gets them, whichever window took the drop.
        if (context == w->drag && !w->drag_paths.empty()) {
            bj::array paths;
            for (const auto& p : w->drag_paths) paths.emplace_back(p);
            (void)w->shell->emit(kFileDropEvent, bj::object{{"paths", std::move(paths)}});
        }
        // Forgets the drag either way, so that its files cannot be sent again with a later one.
        w->drag = nullptr;
        w->drag_paths.clear();
        return FALSE;  // the page still gets its own drop events
    }

    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        log::info("webview", "window {} shown", w->label);
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        const auto state = event->new_window_state;
        w->iconified = state & GDK_WINDOW_STATE_ICONIFIED;
        w->maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
        // Other changes, such as losing focus, also bring this event with the old fullscreen bit.
        // Writing only when that bit has changed keeps them from overwriting a request the window
        // manager has not answered yet.
        if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
            w->shell->set_fullscreen_state(w->label, state & GDK_WINDOW_STATE_FULLSCREEN);
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        GtkShell* self = w->shell;
        // A copy, because the record that holds the label is erased below while the label is still
        // needed.
        const std::string label = w->label;
        log::info("webview", "window {} closed", label);
        self->subscriptions_.drop_page(w->page_id);
        {
            std::lock_guard lock(self->state_mutex_);
            self->labels_.erase(label);
            self->fullscreen_.erase(label);
        }
        // The web view and its content manager may outlive the window; nothing of theirs may
        // reach this record once it is gone.
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(w->content, w);
        g_signal_handlers_disconnect_by_data(w->window, w);
        // Releases the reference taken in create_window; the view may still hold its own.
        g_object_unref(w->content);
        // Deletes the record, so w must not be used after this line.
        self->windows_.erase(label);
        // Closing the main window, or the last one, ends the application.
        if (label == "main" || self->windows_.empty()) self->request_exit();
    }

    static gboolean on_signal(gpointer data) {
        log::line("webview", "stop requested by signal");
        static_cast<GtkShell*>(data)->request_exit();
        // Keeps the handler installed. Removing it would bring back the signal's default action,
        // and a second signal during the exit would end the process at once; as it is,
        // request_exit ignores it.
        return G_SOURCE_CONTINUE;
    }

    // A copy of our own that must stay unchanged: window records point to their specs in it,
    // dialog handlers to its titles and icons to its pixels.
    const AppConfig config_;
    WebKitWebContext* context_;
    const std::string secret_;
    SaveGrants save_grants_;
    EventSubscriptions subscriptions_;
    gtk::NativeDialogs dialogs_;
    Builtins builtins_;
    gtk::DesktopNotifier notifier_;
    EventPayloadStore payloads_;
    const bool test_hooks_;
    const bool bench_;
    GThreadPool* asset_pool_ = nullptr;
    ShellHooks hooks_;
    // Erasing an entry deletes the record that signal handlers point to, so on_destroy disconnects
    // them first.
    std::map<std::string, std::unique_ptr<ShellWindow>> windows_;  // main thread only
    std::uint64_t page_counter_ = 0;
    bool exiting_ = false;

    // Separate from state_mutex_, so marking a delivery does not hold up questions about windows.
    mutable std::mutex delivery_mutex_;
    DeliveryMarks delivery_;

    mutable std::mutex state_mutex_;  // what other threads may ask about windows
    // Mirrors the keys of windows_ for other threads, and so has to change wherever they do: in
    // create_window and on_destroy.
    std::set<std::string> labels_;
    std::map<std::string, bool> fullscreen_;

};

fs::path web_data_folder(const AppConfig& config) {
    // Without a local data folder the pages' storage goes under the temporary one, where it may
    // not last. The error code keeps a failed lookup there from throwing.
    if (auto base = platform::local_data_dir()) return *base / config.identity.identifier / "webview";
    std::error_code ec;
    return fs::temp_directory_path(ec) / "vantorix" / "webview";
}

}  // namespace

// Call this on the thread that will run the loop, as it is marked as the main one before anything
// else. Null means that there is no display or no random source, and the reason has been logged.
std::unique_ptr<Shell> make_gtk_shell(const AppConfig& config) {
    gtk::mark_main_thread();
    // Unlike gtk_init, this returns when no display can be opened instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        log::line("webview", "cannot open the display for the desktop shell");
        return nullptr;
    }
    std::string secret = random_secret();
    // With an empty secret secret_matches refuses everything, so no page could make a call.
    if (secret.empty()) {
        log::line("webview", "no random source for the page secret");
        return nullptr;
    }
    g_set_application_name(config.identity.product_name.c_str());

    const std::string data_dir = web_data_folder(config).string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                     "base-cache-directory", data_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager.
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    // Hands our context reference to the shell; the context is still used below, which is fine
    // while the shell lives.
    auto shell = std::make_unique<GtkShell>(config, context, std::move(secret));
    // Registered before run creates a view, since the first page already loads through this
    // scheme. The handler keeps the plain shell pointer, which stays the same when the unique_ptr
    // is returned.
    webkit_web_context_register_uri_scheme(context, "app", &GtkShell::on_app_request, shell.get(), nullptr);
    return shell;
}

}  // namespace vx::shell
