// An application handle that does nothing: windows are absent, events and notifications vanish,
// posted work runs at once.
#pragma once
#include <boost/json/value.hpp>

#include "shell/shell.hpp"

namespace vx::test {

struct NullApp : shell::AppHandle {
    bool has_window(std::string_view) override { return false; }
    void close_window(std::string_view) override {}
    // Window requests succeed although has_window denies every window, so code that skips that
    // check carries on as if the window were there.
    Result<void> maximize_window(std::string_view) override { return ok(); }
    Result<void> show_window(std::string_view) override { return ok(); }
    Result<void> focus_window(std::string_view) override { return ok(); }
    Result<void> set_fullscreen(std::string_view, bool) override { return ok(); }
    Result<bool> is_fullscreen(std::string_view) override { return false; }
    Result<void> emit(std::string_view, const boost::json::value&) override { return ok(); }
    void notify(std::string_view, std::string_view) override {}
    // fn runs on the caller's thread and finishes before post returns, so a caller must not hold a
    // non-recursive lock that fn takes. This fits on_event_loop_thread, which always says yes.
    void post(std::function<void()> fn) override { fn(); }
    bool on_event_loop_thread() const override { return true; }
    bool save_dialog_returned(const std::filesystem::path&) const override { return false; }
};

}  // namespace vx::test
