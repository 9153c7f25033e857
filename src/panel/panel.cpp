/*
 * Picks a panel driver by walking an ordered list of matchers, each answering for one exact panel
 * type, and builds the driver with the first creator that answers. Also defines
 * CycleGate::runCycle, which refuses cycles until markReady and then runs them one at a time on
 * the gate's mutex.
 */
#include "panel/panel.h"

#include "panel/metrics/panel_metrics.h"
#include "panel/proxypanel/proxypanel.h"
#include "panel/v2board/v2board.h"

namespace tarvex::panel {

void Registry::registerCastCreator(CastCreator matcher) { creators_.push_back(std::move(matcher)); }

Result<std::shared_ptr<Panel>> Registry::GetPanel(config::Config& config) const {
    if (config.PanelType.empty()) return fail(Error("panel must be set"));
    for (const CastCreator& cast : creators_) {
        // The first match returns whatever its creator gives, failure included; later matchers are
        // not tried.
        if (std::optional<Creator> creator = cast(config)) return (*creator)(config);
    }
    return fail(errorf("Unsupport panel: {}", config.PanelType));
}

CastCreator matchName(std::string name, Creator creator) {
    return [name = std::move(name), creator = std::move(creator)](const config::Config& c) -> std::optional<Creator> {
        if (c.PanelType == name) return creator;
        return std::nullopt;
    };
}

Registry& defaultRegistry() {
    // The built-in drivers in order: ProxyPanel, then V2board.
    static Registry* registry = [] {
        auto* r = new Registry();
        r->registerCastCreator(matchName("proxypanel", [](config::Config& c) {
            return proxypanel::New(c, metrics::ProcessPanelMetrics());
        }));
        // Waits until the panel lists a user: start-up is held until then.
        r->registerCastCreator(matchName("v2board", [](config::Config& c) {
            return v2board::New(c, metrics::ProcessPanelMetrics());
        }));
        return r;
    }();
    return *registry;
}

Result<std::shared_ptr<Panel>> GetPanel(config::Config& config) { return defaultRegistry().GetPanel(config); }

bool CycleGate::runCycle(const std::function<void()>& cycle) {
    // Checked before locking, so a call made ahead of Start returns false at once instead of
    // waiting on the mutex.
    if (!ready_.load(std::memory_order_acquire)) return false;
    std::unique_lock lock(mu_);
    cycle();
    return true;
}

}  // namespace tarvex::panel
