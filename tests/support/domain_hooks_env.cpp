// Every test runs with the domains' hooks in place, as the application does after start-up.
#include <gtest/gtest.h>

#include "app/command_table.hpp"

namespace {

class DomainHooksEnvironment : public ::testing::Environment {
public:
    void SetUp() override { vx::app::install_domain_hooks(); }
};

[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DomainHooksEnvironment);

}  // namespace
