#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "panel/panel.h"

namespace tarvex::panel {
namespace {

struct FakePanel : Panel {
    explicit FakePanel(std::string n) : name(std::move(n)) {}
    std::string PanelName() const override { return name; }
    void Reload() override {}
    void Start() override {}
    void Shutdown(std::chrono::steady_clock::time_point) override {}
    std::string name;
};

struct Built {
    std::shared_ptr<Panel> last;
};

Registry makeRegistry(Built& built) {
    Registry r;
    auto creator = [&built](std::string name) -> Creator {
        return [&built, name](config::Config&) -> Result<std::shared_ptr<Panel>> {
            built.last = std::make_shared<FakePanel>(name);
            return built.last;
        };
    };
    r.registerCastCreator(matchName("proxypanel", creator("proxypanel")));
    r.registerCastCreator(matchName("v2board", creator("v2board")));
    // A later matcher for the same name never wins: the list is ordered.
    r.registerCastCreator(matchName("v2board", creator("shadowed")));
    r.registerCastCreator(matchName("broken", [](config::Config&) -> Result<std::shared_ptr<Panel>> {
        return fail(Error("panel list empty > timeout"));
    }));
    return r;
}

TEST(Registry, PicksByExactName) {
    Built built;
    Registry r = makeRegistry(built);
    struct Case {
        std::string panelType;
        std::string driver;  // empty: expect `error`
        std::string error;
    } cases[] = {
        {"proxypanel", "proxypanel", ""},
        {"v2board", "v2board", ""},
        {"", "", "panel must be set"},
        {"ProxyPanel", "", "Unsupport panel: ProxyPanel"},
        {" v2board", "", "Unsupport panel:  v2board"},
        {"broken", "", "panel list empty > timeout"},
    };
    for (const Case& c : cases) {
        config::Config cfg;
        cfg.PanelType = c.panelType;
        built.last.reset();
        auto p = r.GetPanel(cfg);
        if (c.driver.empty()) {
            ASSERT_FALSE(p) << c.panelType;
            EXPECT_EQ(p.error().what(), c.error);
        } else {
            ASSERT_TRUE(p) << c.panelType;
            EXPECT_EQ((*p)->PanelName(), c.driver);
            EXPECT_EQ(p->get(), built.last.get());  // no wrapping
        }
    }
}

TEST(CycleGate, ReloadBeforeStartReturnsAtOnceAndCyclesNeverOverlap) {
    CycleGate gate;
    int ran = 0;
    EXPECT_FALSE(gate.runCycle([&] { ++ran; }));
    EXPECT_EQ(ran, 0);

    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    auto cycle = [&] {
        int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
        ++ran;
    };
    std::thread start([&] {
        gate.markReady();
        auto lock = gate.lockForStart();
        cycle();  // the first cycle, under Start's lock
    });
    std::vector<std::thread> reloads;
    for (int i = 0; i < 4; ++i) reloads.emplace_back([&] { gate.runCycle(cycle); });
    start.join();
    for (auto& t : reloads) t.join();
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_GE(ran, 1);
    EXPECT_TRUE(gate.runCycle(cycle));
}

}  // namespace
}  // namespace tarvex::panel
