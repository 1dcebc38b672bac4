#include "app/commands.hpp"

namespace vx::app {

CommandRegistry build_command_table() {
    CommandRegistry reg;
    reg.sync<>("get_status", 1, {}, [](CommandContext&) -> Result<void> { return err("get_status is not available in this build"); });
    return reg;
}

}  // namespace vx::app
