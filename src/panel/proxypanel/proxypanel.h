// The driver of a ProxyPanel node: learns the port and cipher from the panel, opens the port and
// keeps users, rules and reports in step with the panel every cycle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/node_driver.h"
#include "panel/proxypanel/webapi/webapi.h"

namespace tarvex::panel::proxypanel {

class ProxyPanel final : public NodeDriver {
public:
    ProxyPanel(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics,
               std::unique_ptr<webapi::WebApi> api);

    std::string PanelName() const override { return "proxypanel"; }
    void Start() override;
    void cycle() override;

private:
    void syncNodeConfig();
    void reportOnlineIPs();
    // Takes every user's counts and posts them; a failed post gives them back to the counters.
    Result<void> reportTraffic(webapi::WebApi& api);
    void syncRules();
    void syncUsers();
    // Reports a (user, rule) pair newly added to the trigger cache.
    void reportTrigger(const std::string& key) override;
    Result<void> finalTrafficReport(const HttpOptions& quick) override;

    config::Config& config_;
    std::unique_ptr<webapi::WebApi> webapi_;
    std::string rawNodeConfig_;
    std::optional<webapi::NodeConfig> nodeConfig_;
    std::string rawRules_;
};

// Makes the driver; never fails.
Result<std::shared_ptr<Panel>> New(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics);

// Converts the panel's rules in order; rules of unknown types and bad patterns are left out.
std::vector<metrics::audit_rule::Rule> toAuditRules(const std::vector<webapi::Rule>& rules);

}  // namespace tarvex::panel::proxypanel
