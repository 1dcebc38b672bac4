/*
 * Turns JSON options from the page into native GTK dialogs and hands back the answer.
 * NativeDialogs hops to the main thread through call_on_main, then runs a file chooser or message
 * box to its end before returning. Script dialogs take another path: on_script_dialog shows a box
 * and returns at once, and on_script_box_response later answers WebKit and frees what was kept for
 * it. The parent window is asked for when a dialog opens, never stored.
 */
#include "shell/gtk/native_dialogs.hpp"

#include <boost/json.hpp>

#include <cctype>
#include <filesystem>
#include <string>

#include "shell/gtk/main_thread.hpp"

namespace vx::shell::gtk {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type both read as an empty string, so callers handle them
// as "not given".
std::string text_option(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool bool_option(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    return v && v->is_bool() && v->get_bool();
}

// GTK 3 patterns are case-sensitive; "*.[kK][vV][eE][xX]" matches the extension in any case.
std::string extension_pattern(std::string_view ext) {
    if (ext == "*" || ext.empty()) return "*";
    std::string p = "*.";
    // The unsigned char keeps isalpha defined for bytes above 127. Digits pass through as they
    // are: "mp4" becomes "*.[mM][pP]4".
    for (unsigned char c : ext) {
        if (std::isalpha(c)) {
            p += '[';
            p += static_cast<char>(std::tolower(c));
            p += static_cast<char>(std::toupper(c));
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // In brackets a wildcard stands for itself: "a*" becomes "*.[aA][*]".
            p += '[';
            p += static_cast<char>(c);
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

void add_filters(GtkFileChooser* chooser, const bj::object& options) {
    const bj::value* filters = options.if_contains("filters");
    if (!filters || !filters->is_array()) return;
    for (const auto& f : filters->get_array()) {
        if (!f.is_object()) continue;
        const auto& fo = f.get_object();
        GtkFileFilter* filter = gtk_file_filter_new();
        const std::string name = text_option(fo, "name");
        gtk_file_filter_set_name(filter, name.empty() ? "Files" : name.c_str());
        bool any = false;
        if (const bj::value* exts = fo.if_contains("extensions"); exts && exts->is_array()) {
            for (const auto& e : exts->get_array()) {
                if (!e.is_string()) continue;
                gtk_file_filter_add_pattern(filter, extension_pattern(e.get_string()).c_str());
                any = true;
            }
        }
        // A filter with no pattern would match no file, so a missing, empty or all-non-string list
        // shows everything instead.
        if (!any) gtk_file_filter_add_pattern(filter, "*");
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

std::optional<std::string> run_chooser(GtkWindow* parent, const bj::object& options, bool saving) {
    // "directory" counts only when opening; a save always asks for a file name.
    const bool folder = !saving && bool_option(options, "directory");
    const GtkFileChooserAction action = saving ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_option(options, "title");
    if (title.empty()) title = saving ? "Save" : "Open";
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options);

    const std::string default_path = text_option(options, "defaultPath");
    if (!default_path.empty()) {
        // With the error code, a path that cannot be examined counts as absent instead of
        // throwing.
        std::error_code ec;
        const fs::path p(default_path);
        if (fs::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (saving) {
            // For "/home/u/a.txt" the folder becomes "/home/u" and the suggested name "a.txt". If
            // the folder does not exist, only the name is suggested.
            if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            }
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else if (fs::exists(p, ec)) {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }

    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            chosen = name;
            g_free(name);
        }
    }
    // The native chooser is a plain object rather than a widget, so this reference is ours to
    // drop. The name was copied into chosen before that.
    g_object_unref(native);
    return chosen;
}

GtkWidget* message_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const char* title,
                       const char* text) {
    // "%s" keeps the page's text from being read as a format or as markup.
    GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                            buttons, "%s", text);
    gtk_window_set_title(GTK_WINDOW(box), title);
    return box;
}

// Lives from on_script_dialog until the box's response and holds one reference on the WebKit
// dialog.
struct PendingScriptDialog {
    WebKitScriptDialog* dialog;
    bool confirm;
};

void on_script_box_response(GtkDialog* box, gint response, gpointer data) {
    auto* pending = static_cast<PendingScriptDialog*>(data);
    if (pending->confirm) {
        // The answer must be set before the close, which sends it to the page. Closing the window
        // gives a response other than OK and so counts as a refusal.
        webkit_script_dialog_confirm_set_confirmed(pending->dialog, response == GTK_RESPONSE_OK);
    }
    webkit_script_dialog_close(pending->dialog);
    webkit_script_dialog_unref(pending->dialog);
    delete pending;
    gtk_widget_destroy(GTK_WIDGET(box));
}

}  // namespace

std::optional<std::string> NativeDialogs::open(const bj::object& options) {
    // Capturing by reference works because call_on_main returns only after the lambda has
    // finished.
    return call_on_main([&] { return run_chooser(parent_(), options, false); });
}

std::optional<std::string> NativeDialogs::save(const bj::object& options) {
    return call_on_main([&] { return run_chooser(parent_(), options, true); });
}

void NativeDialogs::message(std::string_view title, std::string_view text) {
    call_on_main([&] {
        // A string_view need not end in a null byte, which GTK's C strings require, hence the
        // copies.
        const std::string t(title), m(text);
        GtkWidget* box = message_box(parent_(), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, t.c_str(), m.c_str());
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
    });
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer window_title) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // FALSE leaves the dialog to WebKit.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    GtkWidget* box = message_box(parent, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                 confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                 static_cast<const char*>(window_title), webkit_script_dialog_get_message(dialog));
    // The reference keeps the dialog, and with it the waiting script, open after this handler
    // returns; the response handler releases it.
    auto* pending = new PendingScriptDialog{webkit_script_dialog_ref(dialog), confirm};
    g_signal_connect(box, "response", G_CALLBACK(on_script_box_response), pending);
    gtk_widget_show_all(box);
    return TRUE;
}

}  // namespace vx::shell::gtk
