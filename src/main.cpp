// Start-up: flags or config file, banner, settings, driver, reload task, and the end on a signal
// or a change of the config file.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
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
#include "common/runtime.h"
#include "metrics/registry.h"
#include "metrics/shadowsocks_metrics.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/panel.h"
#include "rulesdat/geosite.h"
#include "ssmanager/manager.h"
#include "shadowsocks/salt_filter.h"

namespace {

using namespace tarvex;

// Counts the end requests (signals, config changes): the first starts an orderly shutdown, a
// second ends the process at once.
class EndRequests {
public:
    void put() {
        {
            std::lock_guard lock(mu_);
            ++count_;
        }
        cv_.notify_all();
    }
    void shutdownDone() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
    }
    void waitFirst() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return count_ > 0; });
    }
    // Until the shutdown is done, a second request comes, or the deadline passes.
    void waitShutdown(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline, [&] { return done_ || count_ > 1; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
    bool done_ = false;
};

constexpr auto kShutdownTime = std::chrono::seconds(10);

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
    // Process initialisation: the io threads, the per-user traffic sink with its IP tracker and
    // auditor, and the sniff hook.
    runtime::start(std::max(1u, std::thread::hardware_concurrency()));
    panel::metrics::InitProcessPanelMetrics(runtime::io().get_executor());
    ssmanager::InstallSniffHook();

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
    {
        auto m = metrics::NewPrometheusShadowsocksMetrics(metrics::DefaultRegistry());
        if (!m) logger.fatal("{}", m.error().what());
        (*m)->SetBuildInfo(build::kVersion);
        ssmanager::SetMetrics(*m);
    }
    if (watchError) logger.warning("config file changes will not be noticed: {}", watchError->what());

    // A stale or unreachable mirror must not keep the node down: the file on disk, if any, serves.
    if (auto r = rulesdat::Update({.path = cfg.GeositePath, .url = cfg.GeositeUrl}); !r) {
        logger.error("failed to update geosite.dat > {}", r.error().what());
    }

    cfg.SpeedLimit = config::speedLimitBytesPerSecond(cfg.SpeedLimit);

    // Signals are taken from here on: making a driver may wait long for the panel (a V2board
    // node waits for its first user), and a signal meanwhile ends the process at once, as there
    // is no port and no traffic yet.
    static EndRequests ends;
    static std::atomic<bool> driverMade{false};
    std::thread([endSignals] {
        for (;;) {
            int sig = 0;
            if (sigwait(&endSignals, &sig) != 0) continue;
            if (!driverMade.load()) quit(0);
            ends.put();
        }
    }).detach();

    auto driver = panel::GetPanel(cfg);
    if (!driver) logger.fatal("{}", driver.error().what());
    std::shared_ptr<panel::Panel> node = *driver;
    driverMade.store(true);

    std::thread([node] { node->Start(); }).detach();
    std::thread([node] {
        for (;;) {
            log::mainLog().debug("reload user list in {} seconds", cfg.CheckInterval);
            std::this_thread::sleep_for(std::chrono::seconds(cfg.CheckInterval));
            node->Reload();
        }
    }).detach();

    if (watcher) {
        watcher->onChange([] {
            log::mainLog().warning("Restarting for config changed");
            ends.put();
        });
    }

    ends.waitFirst();
    // Traffic is billed from the counts: close every connection so each is counted, post one
    // final report, then end; never longer than the shutdown time.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownTime;
    std::thread([node, deadline] {
        node->Shutdown(deadline);
        ends.shutdownDone();
    }).detach();
    ends.waitShutdown(deadline);
    quit(0);
}
