// Helpers of the core tests: a temporary folder that removes itself and a log capture.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/null_app.hpp"
#include "support/temp_dir.hpp"
#include "shell/shell.hpp"

namespace vx::test {

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Files in a folder, by name.
inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}



}  // namespace vx::test
