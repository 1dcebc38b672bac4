/*
 * Queues each notification as an escaped copy and shows it from a pool of one thread, so they go
 * out one at a time. notify allocates a Note, and the pool passes it to show, which deletes it
 * once libnotify has been asked. Without a pool, notify does nothing.
 */
#include "shell/gtk/desktop_notifier.hpp"

#include <libnotify/notify.h>

#include <utility>

#include "base/log.hpp"

namespace vx::shell::gtk {
namespace {
struct Note {
    std::string title, body;
};

std::string escaped(std::string_view s) {
    gchar* e = g_markup_escape_text(s.data(), static_cast<gssize>(s.size()));
    std::string out(e);
    g_free(e);
    return out;
}
}  // namespace

DesktopNotifier::DesktopNotifier(const std::string& app_name) {
    notify_init(app_name.c_str());
    pool_ = g_thread_pool_new(&DesktopNotifier::show, this, 1, FALSE, nullptr);
}

DesktopNotifier::~DesktopNotifier() {
    if (pool_) g_thread_pool_free(pool_, TRUE, FALSE);
    if (notify_is_initted()) notify_uninit();
}

void DesktopNotifier::notify(std::string_view title, std::string_view body) {
    if (!pool_) return;
    g_thread_pool_push(pool_, new Note{escaped(title), escaped(body)}, nullptr);
}

void DesktopNotifier::show(gpointer item, gpointer data) {
    auto* self = static_cast<DesktopNotifier*>(data);
    auto* note = static_cast<Note*>(item);
    NotifyNotification* n = notify_notification_new(note->title.c_str(), note->body.c_str(), "dialog-information");
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        // exchange returns the old value, so of several failures only the first sees false and
        // logs.
        if (!self->failure_logged_.exchange(true)) {
            log::info("webview", "desktop notifications unavailable: {}", error ? error->message : "unknown error");
        }
        g_clear_error(&error);
    }
    g_object_unref(n);
    delete note;
}

}  // namespace vx::shell::gtk
