// The driver of a ProxyPanel node: learns the port and cipher from the panel, opens the port and
// keeps users, rules and reports in step with the panel every cycle.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/panel.h"
#include "panel/proxypanel/webapi/webapi.h"
#include "panel/ttl_cache.h"
#include "ssmanager/manager.h"

namespace tarvex::panel::proxypanel {

class ProxyPanel final : public Panel, public std::enable_shared_from_this<ProxyPanel> {
public:
    ProxyPanel(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics,
               std::unique_ptr<webapi::WebApi> api);

    std::string PanelName() const override { return "proxypanel"; }
    void Reload() override;
    void Start() override;
    void Shutdown(std::chrono::steady_clock::time_point deadline) override;

    // One sync cycle; the caller keeps cycles from overlapping.
    void cycle();

private:
    void syncNodeConfig();
    void reportOnlineIPs();
    // Takes every user's counts and posts them; a failed post gives them back to the counters.
    Result<void> reportTraffic(webapi::WebApi& api);
    void syncRules();
    void syncUsers();
    // The trigger function installed in the auditor.
    void trigger(std::string_view user, int64_t ruleID);
    // Reports a (user, rule) pair newly added to the trigger cache.
    void reportTrigger(const std::string& key);
    std::shared_ptr<ssmanager::Manager> manager() const;

    config::Config& config_;
    std::unique_ptr<webapi::WebApi> webapi_;
    std::shared_ptr<metrics::PanelMetrics> panelMetrics_;
    mutable std::mutex managerMu_;  // guards ssManager_: Start sets it while a shutdown may read it
    std::shared_ptr<ssmanager::Manager> ssManager_;
    std::string rawNodeConfig_;
    std::optional<webapi::NodeConfig> nodeConfig_;
    std::string rawRules_;
    TtlCache emittedRules_;
    CycleGate gate_;
    std::atomic<bool> stopping_{false};
};

// Makes the driver; never fails.
Result<std::shared_ptr<Panel>> New(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics);

// Converts the panel's rules in order; rules of unknown types and bad patterns are left out.
std::vector<metrics::audit_rule::Rule> toAuditRules(const std::vector<webapi::Rule>& rules);

}  // namespace tarvex::panel::proxypanel
