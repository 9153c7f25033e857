/*
 * Tests FileWatcher against real files in a temporary directory made for each test. The fixture
 * writes node.ini, and watch() starts a watcher and registers a handler that bumps an atomic
 * counter; eventually() then polls for the handler's effect. A direct write, a rename over the
 * file and a symlink swapped by rename must each trigger the handler. Writes to other files,
 * changes after the watched file is removed, and changes made before a handler is registered must
 * not.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/watcher.h"

namespace tarvex::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name make the directory unique per test and per process; removing
        // it first clears leftovers from an earlier run.
        dir_ = fs::temp_directory_path() / ("tarvex-watch-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / "node.ini";
        std::ofstream(file_) << "node_id = 1\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<FileWatcher> watch(const fs::path& path) {
        auto w = FileWatcher::start(path.string());
        // The handler is registered right after start, so every change the test body makes
        // afterwards can be reported.
        EXPECT_TRUE(w) << w.error().what();
        (*w)->onChange([this] { calls_++; });
        return std::move(*w);
    }

    // Bounded wait for a condition.
    template <typename F>
    static bool eventually(F f) {
        // Up to 200 tries 10 ms apart, about two seconds; the check after the loop catches a
        // condition that became true during the final sleep.
        for (int i = 0; i < 200; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return f();
    }

    fs::path dir_;
    fs::path file_;
    // Atomic because the handler increments it while the test thread polls it.
    std::atomic<int> calls_{0};
};

TEST_F(WatcherTest, WriteCallsHandler) {
    auto w = watch(file_);
    std::ofstream(file_, std::ios::app) << "node_id = 2\n";
    EXPECT_TRUE(eventually([&] { return calls_ > 0; }));
}

TEST_F(WatcherTest, ReplacedByRenameCallsHandler) {
    auto w = watch(file_);
    std::ofstream(dir_ / "tmp") << "node_id = 3\n";
    fs::rename(dir_ / "tmp", file_);
    EXPECT_TRUE(eventually([&] { return calls_ > 0; }));
}

TEST_F(WatcherTest, SymlinkTargetChangeCallsHandler) {
    std::ofstream(dir_ / "a.ini") << "a\n";
    std::ofstream(dir_ / "b.ini") << "b\n";
    fs::path link = dir_ / "current.ini";
    fs::create_symlink(dir_ / "a.ini", link);
    auto w = watch(link);
    // Swap the link the way config deployers do: a new link renamed over the old one.
    fs::create_symlink(dir_ / "b.ini", dir_ / "next.ini");
    fs::rename(dir_ / "next.ini", link);
    EXPECT_TRUE(eventually([&] { return calls_ > 0; }));
}

TEST_F(WatcherTest, OtherFilesAndRemovalDoNotCall) {
    auto w = watch(file_);
    std::ofstream(dir_ / "other.ini") << "x\n";
    fs::remove(file_);
    // Removing the watched file ends the watch, and watching() reports this once the removal is
    // noticed.
    EXPECT_TRUE(eventually([&] { return !w->watching(); }));
    std::ofstream(file_) << "node_id = 4\n";  // the watch has ended: no call
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls_, 0);
}

// A handler set after a change does not receive that change later; only the change made after
// registration counts.
TEST_F(WatcherTest, ChangesBeforeHandlerAreIgnored) {
    auto w = FileWatcher::start(file_.string());
    ASSERT_TRUE(w);
    std::ofstream(file_, std::ios::app) << "early\n";
    std::this_thread::sleep_for(100ms);
    (*w)->onChange([this] { calls_++; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls_, 0);
    std::ofstream(file_, std::ios::app) << "late\n";
    EXPECT_TRUE(eventually([&] { return calls_ > 0; }));
}

}  // namespace
}  // namespace tarvex::config
