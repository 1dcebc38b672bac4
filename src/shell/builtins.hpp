// The shell's own built-in commands ("plugin:<module>|<command>"): event subscriptions, native
// dialogs and read-only application and window queries. Both shells route every call through
// route_call(), which checks grants, answers built-ins and hands the rest to the core.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/shell.hpp"

namespace vx::shell {

inline constexpr std::string_view kBuiltinPrefix = "plugin:";
bool is_builtin_command(std::string_view name);

// Native file and message dialogs. The desktop shell uses GTK's; the headless shell a stand-in
// chosen by environment for tests. Results: the chosen path, or none when cancelled.
class DialogProvider {
public:
    virtual ~DialogProvider() = default;
    // options as the page passed them: title, defaultPath, filters [{name, extensions}], ...
    virtual std::optional<std::string> open(const boost::json::object& options) = 0;
    virtual std::optional<std::string> save(const boost::json::object& options) = 0;
    virtual void message(std::string_view title, std::string_view text) = 0;
};

// Paths the save dialog returned since the shell started: the only files the export command
// may write. Thread-safe.
class SaveGrants {
public:
    void add(const std::filesystem::path& p);
    bool contains(const std::filesystem::path& p) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> paths_;
};

// Which events each page listens to, so that events go only where they are wanted.
class EventSubscriptions {
public:
    void listen(std::string_view page, std::string_view event);
    void unlisten(std::string_view page, std::string_view event);
    void drop_page(std::string_view page);
    bool wants(std::string_view page, std::string_view event) const;

private:
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> subs_;
};

struct PageInfo {
    std::string window_label;  // "main", "splashscreen"
    std::string page_id;       // one per loaded page (a reload is a new page)
    bool local = true;         // served from the app's own origin
};

class Builtins {
public:
    Builtins(const AppConfig& config, AppHandle& app, DialogProvider& dialogs, SaveGrants& save_grants,
             EventSubscriptions& subscriptions);

    // Routes one call from a page: refuses what the grants do not allow ("Command {} not allowed
    // by ACL"), answers built-ins, hands core commands to the handler and answers
    // "Command {} not found" when the handler does not know the name.
    void route_call(CallRecord call, const PageInfo& page, const CommandHandler& core);

    // Whether a grant opens this built-in command to the page.
    bool granted(std::string_view command, const PageInfo& page) const;

private:
    void answer_builtin(CallRecord& call, const PageInfo& page);
    Reply builtin_reply(CallRecord& call, const PageInfo& page);

    const AppConfig& config_;
    AppHandle& app_;
    DialogProvider& dialogs_;
    SaveGrants& save_grants_;
    EventSubscriptions& subscriptions_;
};

}  // namespace vx::shell
