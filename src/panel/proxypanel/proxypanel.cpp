/*
 * Drives a ProxyPanel node. Start fetches the node's settings from the panel, retrying, and opens
 * the manager on the port and method they name. Each cycle then re-applies log levels and, in a
 * fixed order, refreshes node settings, posts host status, online addresses and traffic, and
 * applies rules and users. Settings and rules are compared as indented JSON text with the copies
 * kept in rawNodeConfig_ and rawRules_, so an unchanged reply changes nothing. Traffic is taken
 * from the counters before posting and given back when the post fails, and reportTrigger parses
 * "uid:rule" keys into rule-hit reports.
 */
#include "panel/proxypanel/proxypanel.h"

#include <map>
#include <thread>

#include "log/logger.h"

namespace tarvex::panel::proxypanel {

namespace {

using namespace std::chrono_literals;
namespace audit = metrics::audit_rule;

// Built once on first use; every driver step logs through this "proxypanel" logger, whose level
// cycle() resets from the config.
const log::Logger& driverLog() {
    static const log::Logger l("proxypanel");
    return l;
}

// Rule conversion reports through a logger of its own whose level stays at INFO whatever the
// node's level: a skipped rule always shows.
const log::Logger& ruleLog() {
    // The level is set inside the initializer, so it is applied once, before the first rule line;
    // cycle() never resets "rules", so the per-rule debug line below stays hidden at INFO.
    static const log::Logger l = [] {
        log::setLevel(log::Level::Info, "rules");
        return log::Logger("rules");
    }();
    return l;
}

// Start tries GetNodeConfig up to five times with a 5 s pause after each failure, so a node whose
// panel is unreachable waits about 25 s before the fatal log.
constexpr int kStartAttempts = 5;
constexpr auto kStartRetryPause = 5s;
}  // namespace

// "domain" and "ip" share DomainMatcher; a "reg" pattern that RegMatcher::New rejects is logged
// and skipped; unknown types are dropped without a log. Each kept rule keeps the panel's ID.
// Example: types ip, reg with a bad pattern and foo give one rule, the ip one.
std::vector<audit::Rule> toAuditRules(const std::vector<webapi::Rule>& rules) {
    std::vector<audit::Rule> out;
    for (const webapi::Rule& r : rules) {
        std::shared_ptr<const audit::Matcher> matcher;
        if (r.Type == "domain" || r.Type == "ip") {
            matcher = std::make_shared<audit::DomainMatcher>(r.Pattern);
        } else if (r.Type == "reg") {
            auto reg = audit::RegMatcher::New(r.Pattern);
            if (!reg) {
                ruleLog().warning("skipped rule > invalid regexp: {}", r.Pattern);
                continue;
            }
            matcher = *reg;
        } else if (r.Type == "protocol") {
            matcher = std::make_shared<audit::ProtocolMatcher>(r.Pattern);
        } else {
            continue;
        }
        ruleLog().debug("add new rule type={} pattern={}", r.Type, r.Pattern);
        out.push_back(audit::Rule{r.ID, std::move(matcher)});
    }
    return out;
}

ProxyPanel::ProxyPanel(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics,
                       std::unique_ptr<webapi::WebApi> api)
    : NodeDriver(std::move(panelMetrics), driverLog()), config_(config), webapi_(std::move(api)) {}

Result<std::shared_ptr<Panel>> New(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics) {
    auto api = webapi::NewWebApi(webapi::EndpointFor(config.WebApiUrl), config.WebApiKey, config.NodeID);
    return std::shared_ptr<Panel>(std::make_shared<ProxyPanel>(config, std::move(panelMetrics), std::move(api)));
}

void ProxyPanel::Start() {
    const log::Logger& logger = driverLog();
    // The loop always runs at least once, so this placeholder error is always replaced; it only
    // gives the variable a starting value.
    Result<webapi::NodeConfig> nodeConfig = fail(Error("no attempt"));
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        nodeConfig = webapi_->GetNodeConfig();
        if (nodeConfig) break;
        logger.error("get node config > {}", nodeConfig.error().what());
        // The pause also follows the fifth failure, before the fatal log.
        std::this_thread::sleep_for(kStartRetryPause);
    }
    if (!nodeConfig) logger.fatal("get node config > {}", nodeConfig.error().what());
    startManager(static_cast<int>(nodeConfig->Port), nodeConfig->Method);
}

void ProxyPanel::cycle() {
    // config_ is held by reference, so a changed LoggingLevel takes effect at the next cycle.
    log::setLevel(config_.LoggingLevel);
    log::setLevel(config_.LoggingLevel, "proxypanel");
    log::setLevel(config_.LoggingLevel, "shadowsocks");

    // Each step logs its own failure and the cycle goes on; the node config comes first so the
    // manager's client limit is current before users are synced.
    syncNodeConfig();
    if (Result<void> r = webapi_->UploadNodeStatus(); !r) driverLog().error("upload node status > {}", r.error().what());
    reportOnlineIPs();
    if (Result<void> r = reportTraffic(*webapi_); !r) driverLog().error("upload user traffic > {}", r.error().what());
    syncRules();
    syncUsers();
}

void ProxyPanel::syncNodeConfig() {
    Result<webapi::NodeConfig> fetched = webapi_->GetNodeConfig();
    if (!fetched) {
        driverLog().error("get node config > {}", fetched.error().what());
        return;
    }
    // Comparing indented JSON text skips the update when nothing changed.
    std::string raw = webapi::ToJson(*fetched).dump(2);
    if (raw == rawNodeConfig_) return;
    rawNodeConfig_ = std::move(raw);
    nodeConfig_ = *fetched;
    // When manager() gives nothing, only the stored copy changes; rawNodeConfig_ is already
    // updated, so that limit is not applied later unless the panel's config changes again.
    if (auto m = manager()) m->SetIPCountLimit(fetched->ClientLimit);
}

void ProxyPanel::reportOnlineIPs() {
    std::map<std::string, std::vector<std::string>> online;
    // std::map groups addresses by user in key order, the order UploadOnlineIPs posts them in.
    panelMetrics_->IPTracker()->Loop([&](const std::string& user, const boost::asio::ip::address& ip) {
        online[user].push_back(ip.to_string());
        return true;
    });
    // No tracked addresses means no request at all.
    if (online.empty()) return;
    if (Result<void> r = webapi_->UploadOnlineIPs(online); !r) driverLog().error("upload online ips > {}", r.error().what());
}

Result<void> ProxyPanel::reportTraffic(webapi::WebApi& api) {
    // api is a parameter so finalTrafficReport can post through a client with other HTTP options.
    const TakenTraffic taken = TakenTraffic::From(*panelMetrics_);
    std::vector<webapi::UserTraffic> report;
    report.reserve(taken.Rows().size());
    for (const TakenTraffic::Row& row : taken.Rows()) {
        report.push_back(webapi::UserTraffic{row.User, row.Amount.Upload, row.Amount.Download});
    }
    Result<void> posted = api.UploadUserTraffic(report);
    // On failure the counts go back to the counters and are reported next time; on success they
    // are gone.
    if (!posted) taken.GiveBack();
    return posted;
}

void ProxyPanel::syncRules() {
    const log::Logger& logger = driverLog();
    Result<webapi::NodeRules> fetched = webapi_->GetNodeRules();
    if (!fetched) {
        logger.error("get node rules > {}", fetched.error().what());
        return;
    }
    std::string raw = webapi::ToJson(*fetched).dump(2);
    if (raw == rawRules_) return;
    // rawRules_ is updated before the auditor check, so without an auditor the rules count as
    // applied and are not retried.
    rawRules_ = raw;
    logger.info("applied new rules: {}\n", raw);

    const std::shared_ptr<audit::Auditor>& auditor = panelMetrics_->Auditor();
    if (!auditor) return;
    audit::TriggerFunc triggerFn = triggerFunc();
    std::shared_ptr<const audit::RuleSet> current = auditor->Rules();
    // Starting from the current set means an unknown mode keeps the existing rules and mode, which
    // are still re-installed with a fresh trigger function.
    std::vector<audit::Rule> rules = current ? current->Rules : std::vector<audit::Rule>{};
    audit::Mode mode = current ? current->Mode : audit::BlackListMode;
    if (fetched->Mode == "all") {
        rules.clear();
        mode = audit::BlackListMode;
    } else if (fetched->Mode == "reject") {
        rules = toAuditRules(fetched->Rules);
        mode = audit::BlackListMode;
    } else if (fetched->Mode == "allow") {
        rules = toAuditRules(fetched->Rules);
        mode = audit::WhiteListMode;
    }
    auditor->Replace(std::move(rules), mode, std::move(triggerFn));
}

void ProxyPanel::syncUsers() {
    Result<std::vector<webapi::User>> fetched = webapi_->FetchUsers();
    if (!fetched) {
        driverLog().error("load users > {}", fetched.error().what());
        return;
    }
    std::vector<ssmanager::User> users;
    users.reserve(fetched->size());
    for (const webapi::User& u : *fetched) {
        // The numeric user ID becomes its decimal string, e.g. 42 becomes "42".
        users.push_back(ssmanager::User{std::to_string(u.ID), u.Password, u.SpeedLimit});
    }
    if (auto m = manager()) m->SyncSSUsers(users);
}

void ProxyPanel::reportTrigger(const std::string& key) {
    const size_t colon = key.find(':');
    // "12:7" gives uid 12 and rule 7; "12" has no colon, so substr takes the whole key as uid and
    // rule stays empty, which is logged and dropped.
    std::optional<int64_t> uid = parseDecimal(std::string_view(key).substr(0, colon));
    std::optional<int64_t> rule = colon == std::string::npos ? std::nullopt : parseDecimal(std::string_view(key).substr(colon + 1));
    if (!uid || !rule) {
        driverLog().error("上报用户审计记录出错：{}", fmt::format("bad trigger key {:?}", key));
        return;
    }
    // The reason is always sent empty.
    if (Result<void> r = webapi_->TriggerRule(webapi::TriggerRuleBody{*uid, *rule, ""}); !r) {
        driverLog().error("上报用户审计记录出错：{}", r.error().what());
    }
}

Result<void> ProxyPanel::finalTrafficReport(const HttpOptions& quick) {
    // A new client with the same endpoint and node id but the given HTTP options; the key comes
    // from config_.
    auto api = webapi::NewWebApi(webapi_->Endpoint(), config_.WebApiKey, webapi_->NodeId(), quick);
    return reportTraffic(*api);
}

}  // namespace tarvex::panel::proxypanel
