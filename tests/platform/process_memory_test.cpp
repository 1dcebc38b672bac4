/*
 * Checks how resident memory is added up over a process tree: the two text parsers on literal
 * lines, then the walk over a made-up /proc folder, then the running process itself. The fixture
 * writes one numbered folder per process, holding just the fields the parsers read, and each tree
 * test passes that folder and the pid to start from.
 */
#include "platform/process_memory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace vx::platform {
namespace {

TEST(ProcStat, ReadsPidNameAndParent) {
    auto st = parse_proc_stat("4242 (WebKitWebProces) S 100 4242 100 0 -1 ...");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 4242);
    EXPECT_EQ(st->comm, "WebKitWebProces");
    EXPECT_EQ(st->ppid, 100);
    // A name with blanks and a closing parenthesis of its own.
    auto odd = parse_proc_stat("7 (a) b (c)) R 3 7 ...");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->comm, "a) b (c)");
    EXPECT_EQ(odd->ppid, 3);
    // In order: no text, no closing parenthesis, a pid that is not a number, no parent, a parent
    // that is not a number.
    for (const char* bad : {"", "7 (x", "x (y) S 1", "7 (y) S", "7 (y) S z"}) EXPECT_FALSE(parse_proc_stat(bad)) << bad;
}

TEST(ProcStatus, ReadsTheResidentSize) {
    EXPECT_EQ(parse_status_rss("Name:\tx\nVmRSS:\t  2048 kB\nVmSwap: 0 kB\n"), 2048u * 1024);
    EXPECT_FALSE(parse_status_rss("Name:\tkthreadd\n"));  // kernel threads have no VmRSS
    EXPECT_FALSE(parse_status_rss("VmRSS: many kB\n"));
    EXPECT_FALSE(parse_status_rss("VmRSS: 12 MB\n"));
}

// A /proc-like folder with a few processes: pid, parent, name, resident KiB (-1: no status).
class ProcTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test runs at the same time out of each other's folder.
        root_ = std::filesystem::temp_directory_path() /
                ("vx-proc-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void add(int pid, int ppid, const std::string& comm, long rss_kib) {
        auto dir = root_ / std::to_string(pid);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << ppid << " 1 1 0\n";
        if (rss_kib >= 0) std::ofstream(dir / "status") << "Name:\t" << comm << "\nVmRSS:\t" << rss_kib << " kB\n";
    }
    std::filesystem::path root_;
};

TEST_F(ProcTree, CountsOnlyTheWebContentDescendants) {
    add(1, 0, "init", 10);
    add(100, 1, "vantorix", 1000);
    add(101, 100, "WebKitNetworkPr", 200);
    add(102, 100, "bwrap", 5);
    add(103, 102, "WebKitWebProces", 3000);  // sandboxed: a grandchild
    add(104, 100, "WebKitWebProces", 400);
    add(200, 1, "WebKitWebProces", 9999);  // another program's web view
    // A folder whose name is not a pid must not disturb the listing.
    std::filesystem::create_directories(root_ / "self");
    // 104 is a direct child and 103 is reached through 102, so 3000 + 400 KiB. The root, the
    // network process and bwrap add nothing once web content is found.
    EXPECT_EQ(web_content_resident_bytes(root_, 100), (3000u + 400u) * 1024);
}

TEST_F(ProcTree, FallsBackToTheWholeTreeWithoutWebContent) {
    add(1, 0, "init", 10);
    add(100, 1, "vantorix", 1000);
    add(101, 100, "helper", 200);
    add(102, 101, "grandchild", 30);
    add(103, 100, "ended", -1);  // gone between the listing and the read
    add(300, 1, "other", 5000);
    // The root counts here too: 1000 + 200 + 30 KiB. The ended process adds nothing and does not
    // spoil the sum.
    EXPECT_EQ(web_content_resident_bytes(root_, 100), (1000u + 200u + 30u) * 1024);
}

TEST_F(ProcTree, NothingWhenTheProcessItselfCannotBeRead) {
    // The stat file exists but the status file does not, so the size is unknown rather than zero.
    add(100, 1, "vantorix", -1);
    EXPECT_FALSE(web_content_resident_bytes(root_, 100));
    EXPECT_FALSE(web_content_resident_bytes(root_ / "missing", 100));
}

TEST(ProcessMemory, ThisProcessHasAResidentSize) {
    auto bytes = web_content_resident_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_GT(*bytes, 0u);
}

}  // namespace
}  // namespace vx::platform
