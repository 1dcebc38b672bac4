// A temporary folder that removes itself, unique per process and object.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace vx::test {

// Paths taken from this object are good only while it lives, since its destructor deletes the
// folder and everything inside.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("vx-core-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With the error_code overload a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the same folder twice.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

private:
    std::filesystem::path path_;
};

}  // namespace vx::test
