// The driver of a V2board node: the port and cipher come from the first listed user, the speed
// limit from the node's own settings, the audit rules from a rules file read once at creation.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "panel/http_client.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/node_driver.h"
#include "panel/v2board/webapi/webapi.h"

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

class V2board final : public NodeDriver {
public:
    V2board(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics,
            std::unique_ptr<webapi::WebApi> api);

    std::string PanelName() const override { return "v2board"; }
    void Start() override;
    void cycle() override;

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
    // Logs a (user, rule) pair newly added to the trigger cache.
    void reportTrigger(const std::string& key) override;
    Result<void> finalTrafficReport(const HttpOptions& quick) override;

    config::Config& config_;
    std::unique_ptr<webapi::WebApi> webapi_;
    std::vector<std::string> rawRules_;  // written before any connection exists, read afterwards
    std::string cipher_;
    int64_t port_ = 0;
};

// Makes the driver: loads the audit rules and waits until the panel lists at least one user.
Result<std::shared_ptr<Panel>> New(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics,
                                   Options options = {});

}  // namespace tarvex::panel::v2board
