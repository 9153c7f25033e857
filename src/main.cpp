// Start-up: flags or config file, banner, settings, driver, reload task, and the end on a signal
// or a change of the config file.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "build_info.h"
#include "config/config.h"
#include "config/flags.h"
#include "config/settings.h"
#include "config/watcher.h"
#include "log/logger.h"
#include "panel/panel.h"
#include "shadowsocks/salt_filter.h"

namespace {

using namespace tarvex;

// Holds at most one signal; puts into a full queue are dropped (the first one ends the process).
class SignalQueue {
public:
    void put(int sig) {
        {
            std::lock_guard lock(mu_);
            if (signal_) return;
            signal_ = sig;
        }
        cv_.notify_one();
    }
    int take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return signal_.has_value(); });
        return *signal_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<int> signal_;
};

[[noreturn]] void quit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

[[noreturn]] void loadConfigFailed(const Error& err) {
    fmt::print("Load config > {}\n", err.what());
    quit(1);
}

// Many concurrent connections need many descriptors.
void raiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Block the end signals before any thread starts, so only the signal thread takes them.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    // The UDP salt filter's settings come from the environment; bad ones stop the process here,
    // before anything else runs.
    shadowsocks::SaltFilter();

    const log::Logger& logger = log::mainLog();
    const std::string_view program = argc > 0 ? argv[0] : "tarvex";
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    config::FlagParse flags = config::parseFlags(config::nodeFlags(), args);
    if (flags.outcome != config::FlagParse::Outcome::Ok) {
        if (flags.outcome == config::FlagParse::Outcome::Error) fmt::print(stderr, "{}\n", flags.error);
        fmt::print(stderr, "{}", config::usage(program, config::nodeFlags()));
        quit(2);
    }
    if (flags.values["version"].get<bool>()) {
        fmt::print("{}\n", build::kVersion);
        quit(0);
    }

    std::optional<config::Settings> settings;
    std::unique_ptr<config::FileWatcher> watcher;
    std::optional<Error> watchError;
    if (const std::string path = flags.values["config"].get<std::string>(); !path.empty()) {
        auto read = config::Settings::readFile(path);
        if (!read) loadConfigFailed(read.error());
        settings = std::move(*read);
        settings->aliasDefaultKeys();
        auto started = config::FileWatcher::start(path);
        if (started) {
            watcher = std::move(*started);
        } else {
            watchError = started.error();
        }
    } else {
        settings = config::Settings::fromFlags(flags.values);
    }

    fmt::print("Shadowsocks-Tarvex\n");
    fmt::print("Version: {}({})\n", build::kVersion, build::kRevision);
    fmt::print("Homepage: {}\n", build::kHomepage);
    fmt::print("\n");

    // Drivers keep a reference to the settings for the life of the process.
    static config::Config cfg;
    if (auto r = config::unmarshalConfig(*settings, cfg); !r) loadConfigFailed(r.error());

    fmt::print("{}", config::dumpSettings(*settings));
    std::fflush(stdout);

    log::setLevel(cfg.LoggingLevel);
    if (watchError) logger.warning("config file changes will not be noticed: {}", watchError->what());

    cfg.SpeedLimit = config::speedLimitBytesPerSecond(cfg.SpeedLimit);

    auto driver = panel::GetPanel(cfg);
    if (!driver) logger.fatal("{}", driver.error().what());
    std::shared_ptr<panel::Panel> node = *driver;

    std::thread([node] { node->Start(); }).detach();
    std::thread([node] {
        for (;;) {
            log::mainLog().debug("reload user list in {} seconds", cfg.CheckInterval);
            std::this_thread::sleep_for(std::chrono::seconds(cfg.CheckInterval));
            node->Reload();
        }
    }).detach();

    static SignalQueue signals;
    std::thread([endSignals] {
        for (;;) {
            int sig = 0;
            if (sigwait(&endSignals, &sig) == 0) signals.put(sig);
        }
    }).detach();

    if (watcher) {
        watcher->onChange([] {
            log::mainLog().warning("Restarting for config changed");
            signals.put(SIGTERM);
        });
    }

    signals.take();
    quit(0);
}
