#include "panel/proxypanel/proxypanel.h"

#include <charconv>
#include <map>
#include <thread>

#include "log/logger.h"
#include "panel/orderly_end.h"

namespace tarvex::panel::proxypanel {

namespace {

using namespace std::chrono_literals;
namespace audit = metrics::audit_rule;

const log::Logger& driverLog() {
    static const log::Logger l("proxypanel");
    return l;
}

// Rule conversion reports through a logger of its own whose level stays at INFO whatever the
// node's level: a skipped rule always shows.
const log::Logger& ruleLog() {
    static const log::Logger l = [] {
        log::setLevel(log::Level::Info, "rules");
        return log::Logger("rules");
    }();
    return l;
}

constexpr int kStartAttempts = 5;
constexpr auto kStartRetryPause = 5s;
constexpr auto kTriggerTTL = 600s;

std::optional<int64_t> parseDecimal(std::string_view text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

}  // namespace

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
    : config_(config),
      webapi_(std::move(api)),
      panelMetrics_(std::move(panelMetrics)),
      emittedRules_(kTriggerTTL, [this](const std::string& key) { reportTrigger(key); }) {}

Result<std::shared_ptr<Panel>> New(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics) {
    auto api = webapi::NewWebApi(webapi::EndpointFor(config.WebApiUrl), config.WebApiKey, config.NodeID);
    return std::shared_ptr<Panel>(std::make_shared<ProxyPanel>(config, std::move(panelMetrics), std::move(api)));
}

std::shared_ptr<ssmanager::Manager> ProxyPanel::manager() const {
    std::lock_guard lock(managerMu_);
    return ssManager_;
}

void ProxyPanel::Start() {
    const log::Logger& logger = driverLog();
    Result<webapi::NodeConfig> nodeConfig = fail(Error("no attempt"));
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        nodeConfig = webapi_->GetNodeConfig();
        if (nodeConfig) break;
        logger.error("get node config > {}", nodeConfig.error().what());
        std::this_thread::sleep_for(kStartRetryPause);
    }
    if (!nodeConfig) logger.fatal("get node config > {}", nodeConfig.error().what());

    auto created = ssmanager::New(static_cast<int>(nodeConfig->Port), nodeConfig->Method, panelMetrics_);
    if (!created) logger.fatal("new ssmanager > {}", created.error().what());
    if (Result<void> started = (*created)->Start(); !started) {
        logger.fatal("start ssmanager > {}", started.error().what());
    }
    auto lock = gate_.lockForStart();
    {
        std::lock_guard managerLock(managerMu_);
        ssManager_ = *created;
    }
    gate_.markReady();
    if (!stopping_.load()) cycle();
}

void ProxyPanel::Reload() {
    if (stopping_.load()) return;
    gate_.runCycle([this] {
        if (!stopping_.load()) cycle();
    });
}

void ProxyPanel::cycle() {
    log::setLevel(config_.LoggingLevel);
    log::setLevel(config_.LoggingLevel, "proxypanel");
    log::setLevel(config_.LoggingLevel, "shadowsocks");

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
    std::string raw = webapi::ToJson(*fetched).dump(2);
    if (raw == rawNodeConfig_) return;
    rawNodeConfig_ = std::move(raw);
    nodeConfig_ = *fetched;
    if (auto m = manager()) m->SetIPCountLimit(fetched->ClientLimit);
}

void ProxyPanel::reportOnlineIPs() {
    std::map<std::string, std::vector<std::string>> online;
    panelMetrics_->IPTracker()->Loop([&](const std::string& user, const boost::asio::ip::address& ip) {
        online[user].push_back(ip.to_string());
        return true;
    });
    if (online.empty()) return;
    if (Result<void> r = webapi_->UploadOnlineIPs(online); !r) driverLog().error("upload online ips > {}", r.error().what());
}

Result<void> ProxyPanel::reportTraffic(webapi::WebApi& api) {
    std::vector<webapi::UserTraffic> report;
    std::vector<std::pair<metrics::Traffic*, metrics::TrafficAmount>> taken;
    panelMetrics_->LoopUserTraffic([&](const std::string& user, metrics::Traffic& traffic) {
        metrics::TrafficAmount amount = traffic.Take();
        report.push_back(webapi::UserTraffic{user, amount.Upload, amount.Download});
        taken.emplace_back(&traffic, amount);
        return true;
    });
    Result<void> posted = api.UploadUserTraffic(report);
    if (!posted) {
        // The panel bills by these counts: keep them for the next report instead of losing them.
        for (auto& [traffic, amount] : taken) traffic->GiveBack(amount);
    }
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
    rawRules_ = raw;
    logger.info("applied new rules: {}\n", raw);

    const std::shared_ptr<audit::Auditor>& auditor = panelMetrics_->Auditor();
    if (!auditor) return;
    std::weak_ptr<ProxyPanel> self = weak_from_this();
    audit::TriggerFunc triggerFn = [self](std::string_view user, int64_t ruleID) {
        if (auto p = self.lock()) p->trigger(user, ruleID);
    };
    std::shared_ptr<const audit::RuleSet> current = auditor->Rules();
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
        users.push_back(ssmanager::User{std::to_string(u.ID), u.Password, u.SpeedLimit});
    }
    if (auto m = manager()) m->SyncSSUsers(users);
}

void ProxyPanel::trigger(std::string_view user, int64_t ruleID) {
    emittedRules_.Add(fmt::format("{}:{}", user, ruleID));
}

void ProxyPanel::reportTrigger(const std::string& key) {
    const size_t colon = key.find(':');
    std::optional<int64_t> uid = parseDecimal(std::string_view(key).substr(0, colon));
    std::optional<int64_t> rule = colon == std::string::npos ? std::nullopt : parseDecimal(std::string_view(key).substr(colon + 1));
    if (!uid || !rule) {
        driverLog().error("上报用户审计记录出错：{}", fmt::format("bad trigger key {:?}", key));
        return;
    }
    if (Result<void> r = webapi_->TriggerRule(webapi::TriggerRuleBody{*uid, *rule, ""}); !r) {
        driverLog().error("上报用户审计记录出错：{}", r.error().what());
    }
}

void ProxyPanel::Shutdown(std::chrono::steady_clock::time_point deadline) {
    orderlyEnd(gate_, stopping_, [this] { return manager(); }, deadline, driverLog(), [this](const HttpOptions& quick) {
        auto api = webapi::NewWebApi(webapi_->Endpoint(), config_.WebApiKey, webapi_->NodeId(), quick);
        return reportTraffic(*api);
    });
}

}  // namespace tarvex::panel::proxypanel
