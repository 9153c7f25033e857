// What every panel driver shares: the manager it starts, the gate that keeps cycles apart, the
// audit trigger cache, the traffic hand-over and the orderly end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "log/logger.h"
#include "panel/http_client.h"
#include "panel/metrics/audit_rule/auditor.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/panel.h"
#include "panel/ttl_cache.h"
#include "ssmanager/manager.h"

namespace tarvex::panel {

// Counts taken from the users' counters for one report. The panel bills by them, so a report that
// fails gives them back to be sent next time.
class TakenTraffic {
public:
    struct Row {
        std::string User;
        metrics::TrafficAmount Amount;
    };
    using Keep = std::function<bool(const std::string& user, const metrics::TrafficAmount& amount)>;

    // Takes every user's counts; a row that `keep` refuses is left out of the report and its counts
    // are dropped, not given back.
    static TakenTraffic From(metrics::PanelMetrics& panelMetrics, const Keep& keep = {});

    const std::vector<Row>& Rows() const { return rows_; }
    void GiveBack() const;

private:
    std::vector<Row> rows_;
    std::vector<metrics::Traffic*> from_;  // counters stay valid for the life of the PanelMetrics
};

// The decimal number that is the whole of `text`.
std::optional<int64_t> parseDecimal(std::string_view text);

class NodeDriver : public Panel, public std::enable_shared_from_this<NodeDriver> {
public:
    void Reload() override;
    // Marks the driver stopping (no cycle after this), waits for a running cycle for a third of the
    // time at most, closes every connection so that it is counted, then sends a final traffic
    // report with HTTP limits that end by `deadline`.
    void Shutdown(std::chrono::steady_clock::time_point deadline) override;

    // One sync cycle; the caller keeps cycles from overlapping.
    virtual void cycle() = 0;

protected:
    NodeDriver(std::shared_ptr<metrics::PanelMetrics> panelMetrics, const log::Logger& logger);

    // Creates and starts the manager (a failure ends the process), then runs the first cycle with
    // Reloads held back until it ends.
    void startManager(int port, const std::string& cipher);
    std::shared_ptr<ssmanager::Manager> manager() const;

    // The function the auditor calls when a rule matches: adds "user:rule" to the trigger cache,
    // which calls reportTrigger once per pair and ten minutes.
    metrics::audit_rule::TriggerFunc triggerFunc();
    virtual void reportTrigger(const std::string& key) = 0;

    // Sends the final report of the orderly end, with the given short HTTP limits.
    virtual Result<void> finalTrafficReport(const HttpOptions& quick) = 0;

    const std::shared_ptr<metrics::PanelMetrics> panelMetrics_;

private:
    const log::Logger& logger_;
    mutable std::mutex managerMu_;  // guards ssManager_: Start sets it while a shutdown may read it
    std::shared_ptr<ssmanager::Manager> ssManager_;
    TtlCache emittedRules_;
    CycleGate gate_;
    std::atomic<bool> stopping_{false};
};

}  // namespace tarvex::panel
