// An application handle for tests: a set of open windows, requests recorded in order as
// "request label" lines, failures scripted per request, and the save-dialog paths granted.
#pragma once
#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace vx::testing {

// Tests set the public fields to shape the answers and read requests() afterwards to check what
// was asked and in what order. The mutex guards only the recorded lines, so the public fields
// should not be changed while another thread uses the object.
class ScriptedApp : public shell::AppHandle {
public:
    std::set<std::string> windows{"main", "splashscreen"};
    // The key is the first word of the recorded line, such as "show" or "fullscreen-on", and
    // applies whatever the label. "close" and "notify" cannot be made to fail, as they bypass
    // request().
    std::map<std::string, std::string> failures;  // request name -> error text
    bool fullscreen = false;
    std::set<std::filesystem::path> granted;

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    bool has_window(std::string_view label) override { return windows.count(std::string(label)) > 0; }
    void close_window(std::string_view label) override {
        note("close", label);
        windows.erase(std::string(label));
    }
    Result<void> maximize_window(std::string_view label) override { return request("maximize", label); }
    Result<void> show_window(std::string_view label) override { return request("show", label); }
    Result<void> focus_window(std::string_view label) override { return request("focus", label); }
    Result<void> set_fullscreen(std::string_view label, bool on) override {
        auto r = request(on ? "fullscreen-on" : "fullscreen-off", label);
        // A scripted failure leaves the flag as it was, and switching on and off fail under
        // separate names.
        if (r) fullscreen = on;
        return r;
    }
    Result<bool> is_fullscreen(std::string_view label) override {
        // The query is recorded as well, so it appears among the lines a test compares.
        if (auto r = request("query-fullscreen", label); !r) return std::move(r).take_error();
        return fullscreen;
    }
    Result<void> emit(std::string_view event, const boost::json::value&) override {
        return request("emit", event);
    }
    void notify(std::string_view title, std::string_view body) override {
        // Title and body share one line: "Saved" and "trip" give "notify Saved|trip".
        note("notify", std::string(title) + "|" + std::string(body));
    }
    void post(std::function<void()> fn) override { fn(); }
    bool on_event_loop_thread() const override { return true; }
    bool save_dialog_returned(const std::filesystem::path& path) const override {
        return granted.count(path) > 0;
    }

private:
    void note(std::string_view what, std::string_view arg) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::string(what) + " " + std::string(arg));
    }
    Result<void> request(std::string_view what, std::string_view arg) {
        // Noted before the failure lookup, so a request that fails is still recorded. The window
        // set is not consulted, so requests for unknown labels succeed unless scripted otherwise.
        note(what, arg);
        if (auto f = failures.find(std::string(what)); f != failures.end()) return err(f->second);
        return ok();
    }

    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace vx::testing
