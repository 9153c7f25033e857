// The driver of a V2board node: the port and cipher come from the first listed user, the speed
// limit from the node's own settings, the audit rules from a rules file read once at creation.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "panel/http_client.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/panel.h"
#include "panel/ttl_cache.h"
#include "panel/v2board/webapi/webapi.h"
#include "ssmanager/manager.h"

namespace tarvex::panel::v2board {

// The geosite file of the settings: geosite_path, or the default place when it is empty.
inline std::string geoSitePath(const config::Config& config) {
    return config.GeositePath.empty() ? std::string(config::kDefaultGeositePath) : config.GeositePath;
}

// Timing of the wait for users at creation; tests shorten it.
struct Options {
    std::chrono::milliseconds userRetryPause{std::chrono::seconds(10)};
    HttpOptions http{};
};

class V2board final : public Panel, public std::enable_shared_from_this<V2board> {
public:
    V2board(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics,
            std::unique_ptr<webapi::WebApi> api);

    std::string PanelName() const override { return "v2board"; }
    void Reload() override;
    void Start() override;
    void Shutdown(std::chrono::steady_clock::time_point deadline) override;

    // One sync cycle; the caller keeps cycles from overlapping.
    void cycle();

    int64_t port() const { return port_; }
    const std::string& cipher() const { return cipher_; }
    // The line of every loaded rule, at the position of its ID.
    const std::vector<std::string>& rawRules() const { return rawRules_; }

private:
    friend Result<std::shared_ptr<Panel>> New(config::Config& config,
                                              std::shared_ptr<metrics::PanelMetrics> panelMetrics, Options options);
    // Loads the rules file into the auditor; a rules file or geosite file that cannot be read is fatal.
    void getAuditRules();
    // Waits until the panel lists a user and takes the port and cipher from the first one.
    Result<void> waitForUsers(std::chrono::milliseconds pause);
    // Takes every user's counts and submits them; a failed submit gives them back to the counters.
    Result<void> reportTraffic(webapi::WebApi& api);
    void syncUsers();
    // The trigger function installed in the auditor.
    void trigger(std::string_view user, int64_t ruleID);
    // Logs a (user, rule) pair newly added to the trigger cache.
    void logTrigger(const std::string& key);
    std::shared_ptr<ssmanager::Manager> manager() const;

    config::Config& config_;
    std::unique_ptr<webapi::WebApi> webapi_;
    mutable std::mutex managerMu_;  // guards ssManager_: Start sets it while a shutdown may read it
    std::shared_ptr<ssmanager::Manager> ssManager_;
    std::shared_ptr<metrics::PanelMetrics> panelMetrics_;
    TtlCache emittedRules_;
    std::vector<std::string> rawRules_;  // written before any connection exists, read afterwards
    std::string cipher_;
    int64_t port_ = 0;
    CycleGate gate_;
    std::atomic<bool> stopping_{false};
};

// Makes the driver: loads the audit rules and waits until the panel lists at least one user.
Result<std::shared_ptr<Panel>> New(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics,
                                   Options options = {});

}  // namespace tarvex::panel::v2board
