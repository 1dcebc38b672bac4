// Certificates made at test time: a root and a leaf for 127.0.0.1 / localhost signed by it.
#pragma once
#include <string>
#include <string_view>

namespace vx::test {

struct TestPki {
    std::string root_pem;
    std::string leaf_pem;
    std::string leaf_key_pem;
};

// A fresh P-256 root named `root_cn` and a server certificate it signed, valid for a day.
TestPki make_test_pki(std::string_view root_cn);

}  // namespace vx::test
