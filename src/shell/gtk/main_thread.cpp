/*
 * Hands closures to the GLib main loop as one-shot sources and keeps the main thread's id for
 * on_main_thread to compare.
 */
#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace vx::shell::gtk {
namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
    // GLib calls free_posted when the source goes away, so the heap copy is freed even if it never
    // ran.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

}  // namespace vx::shell::gtk
