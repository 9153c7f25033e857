/*
 * Routes the engine's per-user byte counts into a traffic map and passes audit and address-limit
 * questions to the auditor and IP tracker it was given. InitProcessPanelMetrics builds the
 * process-wide instance, registers it as the engine's total-metrics sink and stores it for
 * ProcessPanelMetrics; InstallAuditHook then points the engine's audit hook at an instance.
 */
#include "panel/metrics/panel_metrics.h"

namespace tarvex::panel::metrics {

PanelMetrics::PanelMetrics(std::shared_ptr<iptracker::IPTracker> tracker, std::shared_ptr<audit_rule::Auditor> auditor)
    : ipTracker_(std::move(tracker)), auditor_(std::move(auditor)) {}

// Upload counts bytes from the client toward the proxy; AddProxyClientBytes below counts the
// opposite direction as download.
void PanelMetrics::AddClientProxyBytes(std::string_view user, int64_t n) { userTraffic_.Get(user).Upload.Add(n); }

void PanelMetrics::AddProxyClientBytes(std::string_view user, int64_t n) { userTraffic_.Get(user).Download.Add(n); }

void PanelMetrics::LoopUserTraffic(const std::function<bool(const std::string&, Traffic&)>& fn) { userTraffic_.Loop(fn); }

bool PanelMetrics::Audit(const audit_rule::SniffedResult* result, std::string_view user) const {
    // A null auditor passes every stream.
    if (!auditor_) return true;
    return auditor_->Audit(result, user);
}

bool PanelMetrics::IsClientAllowed(std::string_view user, const boost::asio::ip::address& ip, int64_t limit) {
    return ipTracker_->Access(user, ip, limit);
}

namespace {
std::shared_ptr<PanelMetrics>& processInstance() {
    // Function-local static: holds null until InitProcessPanelMetrics stores the instance.
    static std::shared_ptr<PanelMetrics> pm;
    return pm;
}
}  // namespace

std::shared_ptr<PanelMetrics> InitProcessPanelMetrics(boost::asio::any_io_executor executor) {
    constexpr int64_t kIPExpirySeconds = 300;
    auto pm = std::make_shared<PanelMetrics>(iptracker::New(std::move(executor), kIPExpirySeconds),
                                             std::make_shared<audit_rule::Auditor>());
    ::tarvex::metrics::SetTotalMetrics(pm);
    processInstance() = pm;
    return pm;
}

std::shared_ptr<PanelMetrics> ProcessPanelMetrics() { return processInstance(); }

// The hook owns its own reference to pm, so the instance stays alive for as long as the hook is
// installed.
void InstallAuditHook(std::shared_ptr<PanelMetrics> pm) {
    ::tarvex::metrics::AuditHook = [pm = std::move(pm)](const ::tarvex::metrics::SniffedResult& result,
                                                        std::string_view user) { return pm->Audit(&result, user); };
}

}  // namespace tarvex::panel::metrics
