// Desktop notifications through libnotify, shown from a worker thread so that a slow or missing
// notification service never holds up the main loop.
#pragma once
#include <glib.h>

#include <atomic>
#include <string>
#include <string_view>

namespace vx::shell::gtk {

class DesktopNotifier {
public:
    explicit DesktopNotifier(const std::string& app_name);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Title and body are shown as plain text: notification servers read the body as markup, so
    // both are escaped. Failures are logged once and otherwise dropped.
    void notify(std::string_view title, std::string_view body);

private:
    static void show(gpointer item, gpointer self);
    GThreadPool* pool_ = nullptr;
    std::atomic<bool> failure_logged_{false};
};

}  // namespace vx::shell::gtk
