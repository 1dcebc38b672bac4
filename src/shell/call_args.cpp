/*
 * Builds the fixed error texts for argument reading and looks up keys in JSON payloads.
 */
#include "shell/call_args.hpp"

#include <fmt/format.h>

namespace vx::shell {

// Wraps a cause from the functions below: key `label` of command `x` gives "invalid args `label`
// for command `x`: " followed by the cause.
std::string args_error(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key_cause(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_cause(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       command, key);
}

const bj::value* find_arg(const bj::value& payload, std::string_view key) {
    const bj::object* o = payload.if_object();
    if (!o) return nullptr;
    return o->if_contains(key);
}

}  // namespace vx::shell
