// Runs tests/fakepanel/fakepanel.py as a child process for the panel client tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace tarvex::testing {

// The fake panel on a free loopback port, with its state file and request log in a temporary
// directory. Stopped and cleaned up by the destructor.
class FakePanelProcess {
public:
    FakePanelProcess() {
        char tmpl[] = "/tmp/tarvex-fakepanel-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        SetState(nlohmann::json::object());
        std::ofstream(logPath()).close();
        const std::string script = std::string(TARVEX_SOURCE_DIR) + "/tests/fakepanel/fakepanel.py";
        const std::string ready = dir_ + "/ready";
        std::vector<std::string> args = {"python3", script, "--state", statePath(), "--log", logPath(),
                                         "--port", "0", "--ready-file", ready, "--exit-with-parent"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start python3");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(ready);
            if (in >> port_ && port_ > 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        throw std::runtime_error("fake panel did not start");
    }
    ~FakePanelProcess() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakePanelProcess(const FakePanelProcess&) = delete;
    FakePanelProcess& operator=(const FakePanelProcess&) = delete;

    // "http://127.0.0.1:PORT"
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }

    // Replaces the panel's state in one step.
    void SetState(const nlohmann::json& state) {
        const std::string tmp = statePath() + ".tmp";
        std::ofstream(tmp) << state.dump();
        std::filesystem::rename(tmp, statePath());
    }

    // Forgets the requests logged so far.
    void ClearLog() { std::ofstream(logPath(), std::ios::trunc).close(); }

    // The requests logged so far, oldest first.
    std::vector<nlohmann::json> Requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(logPath());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

private:
    std::string statePath() const { return dir_ + "/state.json"; }
    std::string logPath() const { return dir_ + "/requests.jsonl"; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A fixture whose tests share one fake panel, started for the suite and stopped after it.
class FakePanelSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { panel_ = new FakePanelProcess(); }
    static void TearDownTestSuite() {
        delete panel_;
        panel_ = nullptr;
    }
    static inline FakePanelProcess* panel_ = nullptr;
};

}  // namespace tarvex::testing
