/*
 * Tests the per-user traffic counters: Counter's add and exchange arithmetic, and UserTrafficMap's
 * create-on-first-Get, Loop, Take and GiveBack. A report cycle takes each user's counts with Take
 * inside Loop, and GiveBack returns them if the report fails. Entries and references to them stay
 * in place across reports and table growth. The last test runs many writer threads against one
 * reporter thread to check that no byte is lost or counted twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "panel/metrics/traffic.h"

namespace tarvex::panel::metrics {
namespace {

// Also checks that Loop visits each ID once; later Take calls see only bytes added after this one.
std::map<std::string, TrafficAmount> takeAll(UserTrafficMap& m) {
    std::map<std::string, TrafficAmount> out;
    m.Loop([&](const std::string& id, Traffic& t) {
        EXPECT_FALSE(out.contains(id)) << "visited twice: " << id;
        out[id] = t.Take();
        return true;
    });
    return out;
}

// Add returns the running total and Set returns the value it replaced: 0 + 1500 = 1500, Set(0)
// gives back 1500, then 0 + 10 - 4 = 6.
TEST(Counter, SetExchangesAndAddReturnsTheNewCount) {
    Counter c;
    EXPECT_EQ(c.Add(1500), 1500);
    EXPECT_EQ(c.Set(0), 1500);
    EXPECT_EQ(c.Value(), 0);
    EXPECT_EQ(c.Add(10), 10);
    EXPECT_EQ(c.Add(-4), 6);
}

TEST(UserTrafficMap, FirstBytesMakeTheUserAndEntriesPersistAcrossReports) {
    UserTrafficMap m;
    m.Get("7").Upload.Add(100);
    m.Get("").Download.Add(30);  // the empty ID is a user like any other

    auto first = takeAll(m);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first["7"].Upload, 100);
    EXPECT_EQ(first["7"].Download, 0);
    EXPECT_EQ(first[""].Upload, 0);
    EXPECT_EQ(first[""].Download, 30);

    auto second = takeAll(m);
    ASSERT_EQ(second.size(), 2u);
    for (const auto& [id, a] : second) {
        EXPECT_EQ(a.Upload, 0) << id;
        EXPECT_EQ(a.Download, 0) << id;
    }
}

TEST(UserTrafficMap, LoopStopsWhenTheCallbackSaysSo) {
    UserTrafficMap m;
    // Get alone, with no bytes added, already makes the entry that Loop visits.
    for (int i = 0; i < 10; ++i) m.Get(std::to_string(i));
    int calls = 0;
    m.Loop([&](const std::string&, Traffic&) {
        ++calls;
        return false;
    });
    EXPECT_EQ(calls, 1);
}

TEST(UserTrafficMap, GrowthKeepsEveryUserAndItsCounters) {
    UserTrafficMap m;
    constexpr int kUsers = 5000;
    std::vector<Traffic*> refs;
    for (int i = 0; i < kUsers; ++i) {
        Traffic& t = m.Get(std::to_string(i));
        t.Upload.Add(i);
        refs.push_back(&t);
    }
    EXPECT_EQ(m.Size(), static_cast<size_t>(kUsers));
    for (int i = 0; i < kUsers; ++i) {
        // Get of an existing ID must return the same object, so Traffic references held by callers
        // stay valid while the map grows to 5000 entries.
        ASSERT_EQ(&m.Get(std::to_string(i)), refs[i]) << "a reference moved when the table grew";
    }
    auto all = takeAll(m);
    ASSERT_EQ(all.size(), static_cast<size_t>(kUsers));
    for (int i = 0; i < kUsers; ++i) EXPECT_EQ(all[std::to_string(i)].Upload, i);
}

TEST(UserTrafficMap, GiveBackAfterAFailedPostGoesOutWithTheNextReport) {
    UserTrafficMap m;
    m.Get("1").Upload.Add(500);
    m.Get("1").Download.Add(70);
    std::vector<std::pair<Traffic*, TrafficAmount>> taken;
    m.Loop([&](const std::string&, Traffic& t) {
        taken.emplace_back(&t, t.Take());
        return true;
    });
    m.Get("1").Upload.Add(5);  // traffic while the post was in flight
    for (auto& [t, a] : taken) t->GiveBack(a);  // the panel refused the post
    auto next = takeAll(m);
    // 500 was taken, 5 arrived while the post was in flight and the 500 was given back, so the
    // next report sends 505 up and 70 down.
    EXPECT_EQ(next["1"].Upload, 505);
    EXPECT_EQ(next["1"].Download, 70);
}

// New users appear from many threads at once, each thread also adding to users made by others,
// while a reporter takes counts: every byte is taken exactly once and each user has one entry.
TEST(UserTrafficMap, ConcurrentAddsAndTakesLoseNothing) {
    UserTrafficMap m;
    constexpr int kThreads = 8;
    constexpr int kUsers = 2000;
    constexpr int kRounds = 20;
    std::atomic<bool> done{false};
    std::atomic<int64_t> added{0};
    int64_t takenTotal = 0;
    std::map<std::string, int64_t> takenPerUser;
    // Only the reporter thread writes takenTotal and takenPerUser; the main thread reads them only
    // after join.
    std::thread reporter([&] {
        auto take = [&] {
            m.Loop([&](const std::string& id, Traffic& t) {
                TrafficAmount a = t.Take();
                takenTotal += a.Upload + a.Download;
                takenPerUser[id] += a.Upload + a.Download;
                return true;
            });
        };
        while (!done.load()) take();
        // One more pass after done collects bytes added between the reporter's last pass and the
        // workers finishing.
        take();
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            int64_t mine = 0;
            for (int r = 0; r < kRounds; ++r) {
                for (int u = 0; u < kUsers; ++u) {
                    // n runs from 1 to 7 and is added to mine whichever direction it goes, so
                    // added is the total of both directions.
                    const int64_t n = 1 + (u + w + r) % 7;
                    // 7 and 2000 share no factor, so (u*7+w)%2000 reaches every user once per
                    // round in a different order per thread; all 2000 entries get made and each
                    // thread writes to users other threads created.
                    Traffic& t = m.Get(std::to_string((u * 7 + w) % kUsers));
                    if ((u + r) % 2 == 0) {
                        t.Upload.Add(n);
                    } else {
                        t.Download.Add(n);
                    }
                    mine += n;
                }
            }
            added += mine;
        });
    }
    for (auto& t : workers) t.join();
    done = true;
    reporter.join();
    EXPECT_EQ(m.Size(), static_cast<size_t>(kUsers));
    EXPECT_EQ(takenPerUser.size(), static_cast<size_t>(kUsers));
    EXPECT_EQ(takenTotal, added.load());
}

}  // namespace
}  // namespace tarvex::panel::metrics
