/*
 * Holds what every panel driver shares. TakenTraffic empties the per-user counters into report
 * rows and can put them back. NodeDriver starts the manager, runs every cycle through the
 * CycleGate, turns audit matches into throttled reportTrigger calls and runs the orderly end. A
 * driver calls startManager once from Start; Reload runs cycles only after that, and Shutdown sets
 * stopping_ so that no new cycle begins.
 */
#include "panel/node_driver.h"

#include <charconv>

#include <fmt/format.h>

namespace tarvex::panel {

namespace {
constexpr auto kTriggerTTL = std::chrono::seconds(600);
}  // namespace

TakenTraffic TakenTraffic::From(metrics::PanelMetrics& panelMetrics, const Keep& keep) {
    TakenTraffic taken;
    // Every counter is emptied, whether its row is kept or not. rows_ and from_ grow together, so
    // entry i of one matches entry i of the other, which GiveBack relies on.
    panelMetrics.LoopUserTraffic([&](const std::string& user, metrics::Traffic& traffic) {
        const metrics::TrafficAmount amount = traffic.Take();
        if (!keep || keep(user, amount)) {
            taken.rows_.push_back(Row{user, amount});
            taken.from_.push_back(&traffic);
        }
        return true;
    });
    return taken;
}

void TakenTraffic::GiveBack() const {
    for (size_t i = 0; i < rows_.size(); ++i) from_[i]->GiveBack(rows_[i].Amount);
}

std::optional<int64_t> parseDecimal(std::string_view text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only an optional leading minus and digits are accepted: "12a", " 12", "+12" and values past
    // int64_t all give nullopt.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

NodeDriver::NodeDriver(std::shared_ptr<metrics::PanelMetrics> panelMetrics, const log::Logger& logger)
    : panelMetrics_(std::move(panelMetrics)),
      logger_(logger),
      emittedRules_(kTriggerTTL, [this](const std::string& key) { reportTrigger(key); }) {}

std::shared_ptr<ssmanager::Manager> NodeDriver::manager() const {
    std::lock_guard lock(managerMu_);
    return ssManager_;
}

void NodeDriver::startManager(int port, const std::string& cipher) {
    auto created = ssmanager::New(port, cipher, panelMetrics_);
    if (!created) logger_.fatal("new ssmanager > {}", created.error().what());
    if (Result<void> started = (*created)->Start(); !started) {
        logger_.fatal("start ssmanager > {}", started.error().what());
    }
    // The gate is taken only after the manager has started, and it is held through the first
    // cycle. A Reload before markReady returns at once; one after it blocks until this cycle ends.
    auto lock = gate_.lockForStart();
    {
        std::lock_guard managerLock(managerMu_);
        ssManager_ = *created;
    }
    gate_.markReady();
    if (!stopping_.load()) cycle();
}

void NodeDriver::Reload() {
    if (stopping_.load()) return;
    gate_.runCycle([this] {
        // Checked again under the gate, because Shutdown may have set stopping_ while this call
        // waited for a running cycle.
        if (!stopping_.load()) cycle();
    });
}

metrics::audit_rule::TriggerFunc NodeDriver::triggerFunc() {
    // A weak reference, so an auditor that outlives the driver does nothing rather than touch it.
    // A match for user u1 and rule 7 adds the key "u1:7".
    std::weak_ptr<NodeDriver> self = weak_from_this();
    return [self](std::string_view user, int64_t ruleID) {
        if (auto p = self.lock()) p->emittedRules_.Add(fmt::format("{}:{}", user, ruleID));
    };
}

void NodeDriver::Shutdown(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    stopping_.store(true);
    // Wait for a running cycle, but not past a share of the time: the final report matters more.
    const auto now = steady_clock::now();
    auto lock = gate_.lockUntil(now + (deadline - now) / 3);
    // With 30 s to the deadline, the gate is waited on for at most 10 s. If that wait used all 10
    // s, 20 s remain, and the manager gets until about 6.7 s before the deadline; the report keeps
    // the rest.
    if (auto m = manager()) m->Shutdown(deadline - (deadline - steady_clock::now()) / 3);

    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds::zero()) {
        logger_.error("upload user traffic > no time left for the final report");
        return;
    }
    HttpOptions quick;
    quick.requestTimeout = left;
    quick.connectTimeout = std::min<milliseconds>(left, quick.connectTimeout);
    quick.tlsHandshakeTimeout = std::min<milliseconds>(left, quick.tlsHandshakeTimeout);
    if (Result<void> r = finalTrafficReport(quick); !r) {
        logger_.error("upload user traffic > {}", r.error().what());
    } else {
        logger_.info("final traffic report sent");
    }
}

}  // namespace tarvex::panel
