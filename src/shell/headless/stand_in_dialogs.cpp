/*
 * Answers dialog requests from two optional values fixed at construction, so no call waits for a
 * person. An absent value makes the matching dialog report a cancel.
 */
#include "shell/headless/stand_in_dialogs.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"

namespace vx::shell::headless {
namespace {

// A variable set to empty text counts as unset, so it cancels the dialog instead of yielding an
// empty path.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

}  // namespace

StandInDialogs::StandInDialogs(std::optional<std::string> save_dir, std::optional<std::string> open_file)
    : save_dir_(std::move(save_dir)), open_file_(std::move(open_file)) {}

StandInDialogs StandInDialogs::from_environment() {
    return StandInDialogs(env("VANTORIX_TEST_SAVE_DIR"), env("VANTORIX_TEST_OPEN_FILE"));
}

std::optional<std::string> StandInDialogs::open(const boost::json::object&) { return open_file_; }

std::optional<std::string> StandInDialogs::save(const boost::json::object& options) {
    if (!save_dir_) return std::nullopt;
    // Only the file name of the suggestion is used, so the choice stays inside the folder.
    std::filesystem::path name = "export";
    if (const auto* d = options.if_contains("defaultPath"); d && d->is_string()) {
        std::filesystem::path suggested = std::string(d->get_string());
        auto file = suggested.filename();
        // A suggestion such as "reports/" has an empty file name, and "." or ".." would name a
        // folder; these keep "export". "/a/b/track.csv" becomes track.csv inside the save folder.
        if (!file.empty() && file != "." && file != "..") name = file;
    }
    return (std::filesystem::path(*save_dir_) / name).string();
}

void StandInDialogs::message(std::string_view title, std::string_view text) {
    log::info("shell", "message: {}: {}", title, text);
}

}  // namespace vx::shell::headless
