// The panel driver contract and the registry that picks a driver by the panel_type setting.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace tarvex::panel {

// A panel driver: brings the node up and keeps it in step with its panel.
class Panel {
public:
    virtual ~Panel() = default;
    // "proxypanel" or "v2board".
    virtual std::string PanelName() const = 0;
    // One sync cycle with the panel. Called every check_interval seconds.
    virtual void Reload() = 0;
    // Learns the port and cipher, creates the manager, opens the port, runs the first cycle.
    // Called once, on a thread of its own; a driver that cannot bring the node up is fatal.
    virtual void Start() = 0;
    // Before the process ends: stops serving, closes every connection so that its bytes are
    // counted, and posts one final traffic report, all before `deadline`. No cycle runs after it.
    virtual void Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// Builds a driver from the settings; drivers keep the reference for the life of the process.
using Creator = std::function<Result<std::shared_ptr<Panel>>(config::Config&)>;
// One driver's matcher: its creator when PanelType names that driver exactly, nothing otherwise.
using CastCreator = std::function<std::optional<Creator>(const config::Config&)>;

// An ordered list of matchers; the first that answers wins.
class Registry {
public:
    void registerCastCreator(CastCreator matcher);
    Result<std::shared_ptr<Panel>> GetPanel(config::Config& config) const;

private:
    std::vector<CastCreator> creators_;
};

// The process-wide registry, filled with the built-in drivers in order on first use.
Registry& defaultRegistry();

// Picks and builds the driver for config.PanelType from the process-wide registry.
Result<std::shared_ptr<Panel>> GetPanel(config::Config& config);

// A matcher that answers with `creator` when PanelType equals `name` exactly (case and all).
CastCreator matchName(std::string name, Creator creator);

// Keeps driver cycles from overlapping and holds back cycles until Start has created the manager.
class CycleGate {
public:
    // Held by Start around its first cycle; taken after the manager exists, so that a Reload
    // arriving meanwhile waits for that cycle instead of overlapping it.
    std::unique_lock<std::timed_mutex> lockForStart() { return std::unique_lock(mu_); }
    // Waits for a running cycle to end, at most until `deadline`; the lock may come back unowned.
    std::unique_lock<std::timed_mutex> lockUntil(std::chrono::steady_clock::time_point deadline) {
        return std::unique_lock(mu_, deadline);
    }
    // Called by Start once the manager exists, before or while holding the lock.
    void markReady() { ready_.store(true, std::memory_order_release); }
    // Runs one cycle unless Start has not created the manager yet (then returns false at once).
    // A cycle already running is waited for, never overlapped.
    bool runCycle(const std::function<void()>& cycle);

private:
    std::timed_mutex mu_;
    std::atomic<bool> ready_{false};
};

}  // namespace tarvex::panel
