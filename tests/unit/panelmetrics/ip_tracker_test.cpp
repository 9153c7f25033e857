/*
 * Tests the per-user address tracker. Access records an address for a user and returns whether it
 * fits the limit. Sweep drops addresses older than the expiry, and Loop walks the (user, address)
 * pairs until its callback returns false. Time is an atomic counter that the tests move by hand
 * through the clock option. The Fixture also calls Sweep by hand, because its io_context is never
 * run. Only the last test runs the context, so the periodic timer does the sweeping, and it checks
 * that the timer ends once the tracker is released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "panel/metrics/iptracker/ip_tracker.h"

namespace tarvex::panel::metrics::iptracker {
namespace {

using boost::asio::ip::make_address;

// A tracker on a clock the test moves; the sweep is stepped by hand.
struct Fixture {
    // The counter is shared through a shared_ptr that the clock lambda copies, so the clock stays
    // valid however long the tracker keeps it.
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
    boost::asio::io_context io;  // never run: the timer sweep stays idle
    std::shared_ptr<IPTracker> tracker = New(io.get_executor(), IPTracker::Options{
        .expirySeconds = 300, .sweepPeriod = std::chrono::seconds(15), .clock = [n = now] { return n->load(); }});

    std::set<std::string> addresses(const std::string& user) const {
        std::set<std::string> out;
        // Returning true keeps Loop walking, so every pair is visited and the other users' pairs
        // are filtered out here.
        tracker->Loop([&](const std::string& u, const boost::asio::ip::address& a) {
            if (u == user) out.insert(a.to_string());
            return true;
        });
        return out;
    }
};

const auto A = make_address("192.0.2.1");
const auto B = make_address("192.0.2.2");
const auto C = make_address("2001:db8::3");

TEST(IPTracker, AddressLimit) {
    struct Step {
        boost::asio::ip::address addr;
        int64_t limit;
        bool allowed;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"limit 2: third address refused, known one refreshed", {{A, 2, true}, {B, 2, true}, {C, 2, false}, {A, 2, true}}},
        {"limit 0 is no limit", {{A, 0, true}, {B, 0, true}, {C, 0, true}}},
        {"negative limit is no limit", {{A, -1, true}, {B, -1, true}, {C, -1, true}}},
        {"first address ignores the limit", {{A, 1, true}, {B, 1, false}}},
        {"known address passes over a lowered limit", {{A, 0, true}, {B, 0, true}, {C, 1, false}, {B, 1, true}}},
        {"mapped IPv6 is the same IPv4 address",
         {{make_address("192.0.2.7"), 1, true}, {make_address("::ffff:192.0.2.7"), 1, true}, {B, 1, false}}},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(f.tracker->Access("u", c.steps[i].addr, c.steps[i].limit), c.steps[i].allowed)
                << c.name << ", step " << i;
        }
    }
}

TEST(IPTracker, MappedFormIsReportedAsIPv4) {
    Fixture f;
    f.tracker->Access("u", make_address("::ffff:192.0.2.7"), 0);
    f.tracker->Access("u", make_address("192.0.2.7"), 0);
    EXPECT_EQ(f.addresses("u"), (std::set<std::string>{"192.0.2.7"}));
}

TEST(IPTracker, SweepForgetsAtAge301NotAt300) {
    // Expiry is 300 s, so an address exactly 300 s old is kept and is dropped only once its age
    // passes 300.
    for (const auto& [age, kept] : std::vector<std::pair<int64_t, bool>>{{299, true}, {300, true}, {301, false}, {900, false}}) {
        Fixture f;
        f.tracker->Access("u", A, 2);
        *f.now += age;
        f.tracker->Sweep();
        EXPECT_EQ(f.addresses("u").size(), kept ? 1u : 0u) << "age " << age;
    }
}

TEST(IPTracker, ExpiredAddressMakesRoomAndEmptyUserDisappears) {
    Fixture f;
    f.tracker->Access("u", A, 2);
    f.tracker->Access("v", A, 2);
    *f.now += 200;
    f.tracker->Access("u", B, 2);
    *f.now += 101;  // A is 301 s old for both users, B 101 s
    f.tracker->Sweep();
    EXPECT_EQ(f.addresses("u"), (std::set<std::string>{"192.0.2.2"}));
    EXPECT_TRUE(f.addresses("v").empty());
    EXPECT_TRUE(f.tracker->Access("u", C, 2));
    EXPECT_FALSE(f.tracker->Access("u", A, 2));

    *f.now += 1000;
    f.tracker->Sweep();
    int seen = 0;
    f.tracker->Loop([&](const std::string&, const boost::asio::ip::address&) { return ++seen, true; });
    EXPECT_EQ(seen, 0);
    EXPECT_TRUE(f.tracker->Access("u", A, 1)) << "a user with no fresh address starts over";
}

TEST(IPTracker, SweepRemovesStaleRecordsAnywhereInTheList) {
    // List order s1 f1 s2 s3 f2 s4: stale records first, in a row, in the middle and last, so
    // that a record moved into a freed place is examined too.
    Fixture f;
    // The fresh records are accessed again 400 s later, so at the sweep they are 1 s old while the
    // stale ones are 401 s old.
    const std::vector<std::pair<std::string, bool>> list = {{"10.0.0.1", false}, {"10.0.0.2", true}, {"10.0.0.3", false},
                                                            {"10.0.0.4", false}, {"10.0.0.5", true}, {"10.0.0.6", false}};
    for (const auto& [ip, fresh] : list) f.tracker->Access("u", make_address(ip), 0);
    *f.now += 400;
    for (const auto& [ip, fresh] : list) {
        if (fresh) f.tracker->Access("u", make_address(ip), 0);
    }
    *f.now += 1;
    f.tracker->Sweep();
    EXPECT_EQ(f.addresses("u"), (std::set<std::string>{"10.0.0.2", "10.0.0.5"}));
}

TEST(IPTracker, LoopStopsWhenTheCallbackSaysSo) {
    Fixture f;
    f.tracker->Access("u", A, 0);
    f.tracker->Access("u", B, 0);
    f.tracker->Access("v", C, 0);
    int calls = 0;
    // Returning false on the first pair stops the walk across all users, not just within the first
    // one.
    f.tracker->Loop([&](const std::string&, const boost::asio::ip::address&) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
}

int count(const IPTracker& t) {
    int n = 0;
    t.Loop([&](const std::string&, const boost::asio::ip::address&) { return ++n, true; });
    return n;
}

TEST(IPTracker, TimerSweepsEveryPeriodAndStopsWithTheTracker) {
    auto now = std::make_shared<std::atomic<int64_t>>(1000);
    std::atomic<int> clockReads{0};
    boost::asio::io_context io;
    auto tracker = New(io.get_executor(), IPTracker::Options{.expirySeconds = 300,
                                                             .sweepPeriod = std::chrono::milliseconds(5),
                                                             .clock = [&, now] { return ++clockReads, now->load(); }});
    tracker->Access("u", A, 0);
    // Run until a few sweeps have read the clock (bounded wait).
    auto runSweeps = [&](int sweeps) {
        const int target = clockReads.load() + sweeps;
        // At most 1000 rounds of 5 ms, so a timer that never fires fails the ASSERT instead of
        // hanging the test.
        for (int i = 0; i < 1000 && clockReads.load() < target; ++i) io.run_for(std::chrono::milliseconds(5));
        return clockReads.load() >= target;
    };
    ASSERT_TRUE(runSweeps(3));
    EXPECT_EQ(count(*tracker), 1) << "a fresh address survives the sweeps";

    *now += 301;
    ASSERT_TRUE(runSweeps(1));
    EXPECT_EQ(count(*tracker), 0) << "the timer sweep removed the stale address";

    tracker.reset();
    io.restart();
    // stopped() is true only if run_for ran out of work before the 5 s ran out, so the sweep timer
    // must not be rescheduled once the tracker is gone.
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(io.stopped()) << "the sweep ends once the tracker is gone";
}

}  // namespace
}  // namespace tarvex::panel::metrics::iptracker
