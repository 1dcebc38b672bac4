// The headless shell's stand-in for the native dialogs. Without a person to answer them, the
// environment decides: VANTORIX_TEST_SAVE_DIR makes the save dialog "choose"
// <dir>/<file name of defaultPath, or "export">, VANTORIX_TEST_OPEN_FILE is what the open dialog
// returns; without them both dialogs are cancelled. Messages are logged.
#pragma once
#include <optional>
#include <string>

#include "shell/builtins.hpp"

namespace vx::shell::headless {

class StandInDialogs final : public DialogProvider {
public:
    StandInDialogs(std::optional<std::string> save_dir, std::optional<std::string> open_file);
    static StandInDialogs from_environment();

    std::optional<std::string> open(const boost::json::object& options) override;
    std::optional<std::string> save(const boost::json::object& options) override;
    void message(std::string_view title, std::string_view text) override;

private:
    std::optional<std::string> save_dir_;
    std::optional<std::string> open_file_;
};

}  // namespace vx::shell::headless
