#include "core/json_keys.hpp"

#include "base/json.hpp"

namespace vx::core {
namespace {

class TopLevelKeys final : public json::KeyVisitor {
public:
    void object_begin() override {
        if (depth_ == 0) root_is_object_ = true;
        ++depth_;
    }
    void object_end() override { --depth_; }
    void array_begin() override { ++depth_; }
    void array_end() override { --depth_; }
    bool key(std::string_view k) override {
        if (depth_ == 1 && root_is_object_) keys.emplace_back(k);
        return true;
    }
    std::vector<std::string> keys;

private:
    int depth_ = 0;
    bool root_is_object_ = false;
};

}  // namespace

Result<std::vector<std::string>> top_level_keys(std::string_view text) {
    TopLevelKeys visitor;
    if (auto r = json::walk_keys(text, visitor); !r) return std::move(r).take_error();
    return std::move(visitor.keys);
}

}  // namespace vx::core
