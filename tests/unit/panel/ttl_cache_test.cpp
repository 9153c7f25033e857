#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "panel/ttl_cache.h"

namespace tarvex::panel {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    TtlCache::Clock::time_point t{std::chrono::hours(1)};
    TtlCache::NowFn fn() {
        return [this] { return t; };
    }
};

TEST(TtlCache, LivesExactlyOneTtlFromTheAddAndLookupsDoNotExtend) {
    FakeClock clock;
    std::vector<std::string> added;
    TtlCache cache(600s, [&](const std::string& k) { added.push_back(k); }, clock.fn());
    const auto start = clock.t;

    EXPECT_FALSE(cache.Contains("5:4"));
    EXPECT_TRUE(cache.Add("5:4"));
    clock.t = start + 599s;
    EXPECT_TRUE(cache.Contains("5:4"));
    EXPECT_FALSE(cache.Add("5:4"));  // present: no action, no new expiry
    clock.t = start + 600s - 1ns;
    EXPECT_TRUE(cache.Contains("5:4"));
    clock.t = start + 600s;
    EXPECT_FALSE(cache.Contains("5:4"));
    EXPECT_TRUE(cache.Add("5:4"));  // expired: added again, reported again
    clock.t = start + 1199s;
    EXPECT_TRUE(cache.Contains("5:4"));
    clock.t = start + 1200s;
    EXPECT_FALSE(cache.Contains("5:4"));
    EXPECT_EQ(added, (std::vector<std::string>{"5:4", "5:4"}));
}

TEST(TtlCache, KeysAreIndependent) {
    FakeClock clock;
    int actions = 0;
    TtlCache cache(10s, [&](const std::string&) { ++actions; }, clock.fn());
    EXPECT_TRUE(cache.Add("1:1"));
    clock.t += 5s;
    EXPECT_TRUE(cache.Add("1:2"));
    clock.t += 5s;
    EXPECT_FALSE(cache.Contains("1:1"));
    EXPECT_TRUE(cache.Contains("1:2"));
    EXPECT_EQ(actions, 2);
}

TEST(TtlCache, ActionRunsOutsideTheLock) {
    // The action may use the cache (a report may take long and others must go on meanwhile).
    TtlCache* self = nullptr;
    bool sawItself = false;
    TtlCache cache(600s, [&](const std::string& k) { sawItself = self->Contains(k) && !self->Add(k); });
    self = &cache;
    EXPECT_TRUE(cache.Add("7:1"));
    EXPECT_TRUE(sawItself);
}

TEST(TtlCache, SimultaneousAddsOfOneKeyReportOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> actions{0};
    TtlCache cache(600s, [&](const std::string&) { actions.fetch_add(1); });
    std::atomic<int> wins{0};
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();
                if (cache.Add("u:" + std::to_string(round))) wins.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), kRounds);
    EXPECT_EQ(actions.load(), kRounds);
}

TEST(TtlCache, ExpiredKeysAreSweptAsItGrows) {
    FakeClock clock;
    TtlCache cache(10s, {}, clock.fn());
    std::size_t largest = 0;
    for (int i = 0; i < 20000; ++i) {
        cache.Add(std::to_string(i));
        if (i % 100 == 99) clock.t += 11s;  // at most 100 live keys at a time
        largest = std::max(largest, cache.Size());
    }
    EXPECT_LE(largest, 2 * 101u + 1);
}

}  // namespace
}  // namespace tarvex::panel
