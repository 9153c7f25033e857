/*
 * Drives a V2board node. New checks the node id, builds the panel client, loads the audit rules
 * and blocks until the panel lists a user; Start later uses that user's port and cipher. Each
 * cycle reapplies the log levels, uploads the traffic taken from the counters and pushes the
 * panel's user list to the manager. Rule trigger keys carry a rule ID, which reportTrigger maps
 * back to the line that getAuditRules stored in rawRules_ at creation.
 */
#include "panel/v2board/v2board.h"

#include <thread>

#include "log/logger.h"
#include "panel/v2board/rules.h"
#include "rulesdat/geosite.h"

namespace tarvex::panel::v2board {

namespace {

using namespace std::chrono_literals;
namespace audit = metrics::audit_rule;

const log::Logger& driverLog() {
    static const log::Logger l("v2board");
    return l;
}

// Because failures is checked before it is incremented, six failed fetches are logged and the
// seventh ends the wait with its error.
constexpr int kUserFetchFailuresTolerated = 6;
constexpr int kWaitingNoticeEvery = 10;

// Reads and decodes the whole geosite file; categories are looked up by upper-case name.
Result<CategoryLookup> loadGeoSite(const std::string& path) {
    auto file = rulesdat::LoadGeoSite(path);
    if (!file) return fail(file.error());
    std::shared_ptr<const rulesdat::GeoSiteFile> loaded = *file;
    // The lambda holds the decoded file by shared pointer, so the file stays alive as long as any
    // copy of the lookup does.
    return CategoryLookup([loaded](std::string_view name) { return rulesdat::Category(*loaded, name); });
}

}  // namespace

V2board::V2board(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics,
                 std::unique_ptr<webapi::WebApi> api)
    : NodeDriver(std::move(panelMetrics), driverLog()), config_(config), webapi_(std::move(api)) {}

Result<std::shared_ptr<Panel>> New(config::Config& config, std::shared_ptr<metrics::PanelMetrics> panelMetrics,
                                   Options options) {
    if (config.NodeID < 1) return fail(Error("node_id must be greater that 0"));
    auto api = webapi::NewWebApi(webapi::EndpointFor(config.WebApiUrl), config.WebApiKey, config.NodeID, options.http);
    auto driver = std::make_shared<V2board>(config, std::move(panelMetrics), std::move(api));
    // Rules are loaded before the wait for users, so a rules failure is fatal before any user
    // fetch happens.
    driver->getAuditRules();
    if (Result<void> waited = driver->waitForUsers(options.userRetryPause); !waited) {
        return fail(wrap("获取用户列表失败", waited.error()));
    }
    driverLog().info("获取用户列表成功");
    return std::shared_ptr<Panel>(std::move(driver));
}

void V2board::getAuditRules() {
    const log::Logger& logger = driverLog();
    const std::shared_ptr<audit::Auditor>& auditor = panelMetrics_->Auditor();
    // Clears any earlier rules first, so with no rule_url the auditor is left empty in black-list
    // mode.
    if (auditor) auditor->Replace({}, audit::BlackListMode, {});
    if (config_.RuleUrl.empty()) return;

    // Any rule_mode other than exactly "white" gives a black list.
    const audit::Mode mode = config_.RuleMode == "white" ? audit::WhiteListMode : audit::BlackListMode;
    Result<std::string> text = FileGetContents(config_.RuleUrl);
    if (!text) logger.fatal("获取审计规则出错 > {}", text.error().what());
    RuleLines parsed = ParseRuleLines(*text);
    if (parsed.Truncated) {
        logger.error("rules file line {} is {} bytes or longer: it and the lines after it are not read",
                     parsed.TruncatedAtLine, kMaxRuleLineBytes);
    }
    CategoryLookup geosite;
    // The geosite file is only needed, and only has to exist, when a rule names a category.
    if (NeedsGeoSite(parsed.Lines)) {
        Result<CategoryLookup> loaded = loadGeoSite(geoSitePath(config_));
        if (!loaded) logger.fatal("获取geosite.dat > {}", loaded.error().what());
        geosite = std::move(*loaded);
    }
    // The rule IDs match rawRules_ positions, which reportTrigger relies on.
    AuditRules built = ToAuditRules(parsed.Lines, geosite);
    rawRules_ = std::move(built.RawRules);
    logger.info("loaded {} audit rules", built.Rules.size());
    // The raw lines are kept even when there is no auditor.
    if (!auditor) return;
    auditor->Replace(std::move(built.Rules), mode, triggerFunc());
}

Result<void> V2board::waitForUsers(std::chrono::milliseconds pause) {
    const log::Logger& logger = driverLog();
    logger.info("正在获取用户列表");
    int failures = 0;
    for (int attempt = 1;; ++attempt) {
        Result<std::vector<webapi::User>> users = webapi_->FetchUsers();
        if (users) {
            // An empty list never counts toward the failure limit, so waiting for a first user has
            // no end.
            if (!users->empty()) {
                port_ = users->front().Port;
                cipher_ = users->front().Cipher;
                return {};
            }
        } else {
            if (failures >= kUserFetchFailuresTolerated) return fail(users.error());
            ++failures;
            logger.error("load users > {}", users.error().what());
        }
        // Fires on attempts 10, 20, 30 and so on.
        if (attempt % kWaitingNoticeEvery == 0) logger.info("未检测到任何用户，继续等待用户");
        std::this_thread::sleep_for(pause);
    }
}

void V2board::Start() {
    // The port comes from the panel: one that no socket can have is refused, not wrapped around.
    if (port_ < 1 || port_ > 65535) driverLog().fatal("new ssmanager > port {} is out of range 1-65535", port_);
    startManager(static_cast<int>(port_), cipher_);
}

void V2board::cycle() {
    // The levels are read from the settings on every cycle, for the driver's own log and for the
    // shadowsocks one.
    log::setLevel(config_.LoggingLevel);
    log::setLevel(config_.LoggingLevel, "v2board");
    log::setLevel(config_.LoggingLevel, "shadowsocks");

    // A failed upload is only logged; users are still synced in the same cycle.
    if (Result<void> r = reportTraffic(*webapi_); !r) driverLog().error("upload user traffic > {}", r.error().what());
    syncUsers();
}

Result<void> V2board::reportTraffic(webapi::WebApi& api) {
    const TakenTraffic taken =
        TakenTraffic::From(*panelMetrics_, [](const std::string& user, const metrics::TrafficAmount& amount) {
            // Rows with no user name or no traffic are not reported.
            return !user.empty() && amount.Upload + amount.Download > 0;
        });
    std::vector<webapi::UserTraffic> report;
    report.reserve(taken.Rows().size());
    for (const TakenTraffic::Row& row : taken.Rows()) {
        report.push_back(webapi::UserTraffic{row.User, row.Amount.Upload, row.Amount.Download});
    }
    Result<void> sent = api.UploadUserTraffic(report);
    // Puts the taken counts back so the next report includes them instead of losing them.
    if (!sent) taken.GiveBack();
    return sent;
}

void V2board::syncUsers() {
    Result<std::vector<webapi::User>> fetched = webapi_->FetchUsers();
    if (!fetched) {
        driverLog().error("load users > {}", fetched.error().what());
        return;
    }
    std::vector<ssmanager::User> users;
    users.reserve(fetched->size());
    for (const webapi::User& u : *fetched) {
        // Users are named by their decimal panel ID, and every user gets the node-wide speed
        // limit.
        users.push_back(ssmanager::User{std::to_string(u.ID), u.Secret, config_.SpeedLimit});
    }
    // Until there is a manager, nothing is synced.
    if (auto m = manager()) m->SyncSSUsers(users);
}

void V2board::reportTrigger(const std::string& key) {
    // Splits at the last colon, so "42:3" gives user "42" and rule 3, and a user part that
    // contains colons stays whole.
    const size_t colon = key.rfind(':');
    std::optional<int64_t> rule =
        colon == std::string::npos ? std::nullopt : parseDecimal(std::string_view(key).substr(colon + 1));
    // A missing, negative or out-of-range ID is logged and never used to index rawRules_.
    if (!rule || *rule < 0 || static_cast<size_t>(*rule) >= rawRules_.size()) {
        driverLog().error("Rule Trigger with an unknown rule: {}", key);
        return;
    }
    driverLog().info("Rule Trigger user[{}] rule: {}", std::string_view(key).substr(0, colon), rawRules_[*rule]);
}

Result<void> V2board::finalTrafficReport(const HttpOptions& quick) {
    // A fresh client on the same endpoint and node, but with the given HTTP options, used only for
    // this report.
    auto api = webapi::NewWebApi(webapi_->Endpoint(), config_.WebApiKey, webapi_->NodeId(), quick);
    return reportTraffic(*api);
}

}  // namespace tarvex::panel::v2board
