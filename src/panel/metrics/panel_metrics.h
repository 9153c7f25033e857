// What the node reports to its panel: per-user traffic, the client IP tracker and the auditor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "metrics/shadowsocks_metrics.h"
#include "panel/metrics/audit_rule/auditor.h"
#include "panel/metrics/iptracker/ip_tracker.h"
#include "panel/metrics/traffic.h"

namespace tarvex::panel::metrics {

// The per-user byte sink of the services, read and reset by the panel driver once per cycle.
// Counting bytes for a known user takes no lock: one map probe and one atomic addition.
class PanelMetrics final : public ::tarvex::metrics::ITotalMetrics {
public:
    // `auditor` may be null: then every stream passes.
    PanelMetrics(std::shared_ptr<iptracker::IPTracker> tracker, std::shared_ptr<audit_rule::Auditor> auditor);

    // Adds to the user's upload (bytes from the user's clients); makes the user on first use.
    void AddClientProxyBytes(std::string_view user, int64_t n) override;
    // Adds to the user's download (bytes toward the user's clients).
    void AddProxyClientBytes(std::string_view user, int64_t n) override;

    // Calls fn(user, traffic) once per user in no fixed order until fn returns false. Resets
    // nothing: a reporter takes the counts (Traffic::Take) and, if the panel refuses them, may put
    // them back (Traffic::GiveBack) through the same reference, which stays valid for the life of
    // this object.
    void LoopUserTraffic(const std::function<bool(const std::string&, Traffic&)>& fn);

    // The user's counters, made at zero on first use; valid for the life of this object.
    Traffic& UserTraffic(std::string_view user) { return userTraffic_.Get(user); }

    // True when there is no auditor, otherwise the auditor's answer.
    bool Audit(const audit_rule::SniffedResult* result, std::string_view user) const;

    // The tracker's answer for a new connection of `user` from `ip` under `limit`.
    bool IsClientAllowed(std::string_view user, const boost::asio::ip::address& ip, int64_t limit);

    const std::shared_ptr<iptracker::IPTracker>& IPTracker() const { return ipTracker_; }
    const std::shared_ptr<audit_rule::Auditor>& Auditor() const { return auditor_; }

private:
    UserTrafficMap userTraffic_;
    std::shared_ptr<iptracker::IPTracker> ipTracker_;
    std::shared_ptr<audit_rule::Auditor> auditor_;
};

// Makes the process-wide PanelMetrics: no users, a tracker with a 300-second expiry whose sweep
// runs on `executor`, and an auditor with no rules in black-list mode. Installs it as the engine's
// per-user byte sink (TotalMetrics) and returns it. Called once, during initialisation.
std::shared_ptr<PanelMetrics> InitProcessPanelMetrics(boost::asio::any_io_executor executor);

// The instance InitProcessPanelMetrics made; null before.
std::shared_ptr<PanelMetrics> ProcessPanelMetrics();

// Installs the engine's audit hook with a function that answers with pm->Audit. Called by the
// manager before the port opens.
void InstallAuditHook(std::shared_ptr<PanelMetrics> pm);

}  // namespace tarvex::panel::metrics
