// Native file choosers and message boxes for the page: the dialog built-ins and the page's own
// alert() and confirm().
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/builtins.hpp"

namespace vx::shell::gtk {

class NativeDialogs final : public DialogProvider {
public:
    // parent: the window a dialog belongs to at the moment it opens (may give null).
    explicit NativeDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    // Each runs on the main thread (queued there from other threads) and blocks its caller until
    // the user answers; the main loop keeps running meanwhile.
    std::optional<std::string> open(const boost::json::object& options) override;
    std::optional<std::string> save(const boost::json::object& options) override;
    void message(std::string_view title, std::string_view text) override;

private:
    std::function<GtkWindow*()> parent_;
};

// The "script-dialog" handler: alert() becomes a native message box and confirm() a native
// question box, answered without a nested loop. Prompts and leave-page questions keep WebKit's
// own handling.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer window_title);

}  // namespace vx::shell::gtk
