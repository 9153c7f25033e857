#include <chrono>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "panel/proxypanel/command.h"
#include "panel/proxypanel/host_probes.h"

namespace tarvex::panel::proxypanel {
namespace {

using namespace std::chrono_literals;

TEST(HostProbes, PercentFormats) {
    struct Case {
        double value;
        const char* want;
    } cases[] = {
        {0.53 * 100, "53%"}, {2.5 * 100, "250%"}, {0.004 * 100, "0%"}, {99.99, "99%"},
        {0, "0%"},           {-3, "0%"},          {NAN, "0%"},         {1e30, "18446744073709551615%"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatPercent(c.value), c.want) << c.value;
    EXPECT_EQ(PercentOf(37, 100), "37%");
    EXPECT_EQ(PercentOf(2, 3), "66%");
    EXPECT_EQ(PercentOf(5, 0), "0%");
}

TEST(HostProbes, LoadAverageText) {
    struct Case {
        const char* text;
        double want;  // < 0: an error
    } cases[] = {
        {"0.53 0.41 0.30 1/123 4567\n", 0.53}, {"2.50 1.00 0.50 2/300 1\n", 2.5}, {"  0.00 0 0", 0},
        {"", -1}, {"abc 1 2", -1}, {"-1.0 0 0", -1}, {"nan 0 0", -1}, {"1.5x 0 0", -1},
    };
    for (const Case& c : cases) {
        auto r = ParseLoadAverage(c.text);
        if (c.want < 0) {
            EXPECT_FALSE(r) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text;
            EXPECT_DOUBLE_EQ(*r, c.want);
        }
    }
    auto live = LoadAverage();
    ASSERT_TRUE(live) << live.error().what();
    EXPECT_GE(*live, 0);
}

TEST(HostProbes, MemInfo) {
    struct Case {
        const char* name;
        const char* text;
        std::uint64_t total, used;
        bool ok;
    } cases[] = {
        {"with MemAvailable", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 400 kB\nBuffers: 50 kB\nCached: 200 kB\n",
         1000 * 1024, 600 * 1024, true},
        {"old kernel", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\n", 1000 * 1024, 650 * 1024, true},
        {"available above total", "MemTotal: 10 kB\nMemAvailable: 20 kB\n", 10 * 1024, 0, true},
        {"no total", "MemFree: 100 kB\n", 0, 0, false},
        {"garbage", "\x01\x02:\n:::", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ParseMemInfo(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->total, c.total);
            EXPECT_EQ(r->used, c.used);
        }
    }
    auto live = MemoryUsage();
    ASSERT_TRUE(live) << live.error().what();
    EXPECT_GT(live->total, 0u);
    EXPECT_LE(live->used, live->total);
}

TEST(HostProbes, DiskUsage) {
    DiskStats root = DiskUsage("/");
    EXPECT_GT(root.total, 0u);
    EXPECT_EQ(root.used + root.free, root.total);
    EXPECT_LE(root.available, root.free);
    DiskStats missing = DiskUsage("/no/such/path/at/all");
    EXPECT_EQ(missing.total + missing.used + missing.free + missing.available, 0u);
    EXPECT_EQ(GetDiskUsagePercentage(), PercentOf(root.used, root.total));
}

TEST(HostProbes, ServerTrafficFromIfconfigOutput) {
    struct Case {
        const char* name;
        const char* output;
        const char* rx;
        const char* tx;
    } cases[] = {
        {"usual", "        RX packets 1234  bytes 1288490188 (1.2 GB)\n        TX packets 99  bytes 5242880 (5.0 MB)\n", "1.2 GB",
         "5.0 MB"},
        {"three totals", "RX bytes 1 (1.0 B)\nTX bytes 2 (2.0 B)\nother bytes 3 (3.0 B)\n", "NAN", "NAN"},
        {"one total", "RX bytes 1 (1.0 B)\n", "NAN", "NAN"},
        {"none", "", "NAN", "NAN"},
        {"parenthesis across lines", "RX (1.0\nB) TX (2.0 B)\n", "NAN", "NAN"},
        {"shortest match", "RX (a) (b)\n", "a", "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerTraffic t = ParseServerTraffic(c.output);
        EXPECT_EQ(t.received, c.rx);
        EXPECT_EQ(t.sent, c.tx);
    }
    // On this host: two totals or "NAN" twice, never a partial answer.
    ServerTraffic live = GetServerTraffic();
    EXPECT_EQ(live.received == "NAN", live.sent == "NAN");
    EXPECT_FALSE(live.received.empty());
    EXPECT_FALSE(live.sent.empty());
}

TEST(Command, ExitStatusAndOutput) {
    auto ok = RunCommand({"bash", "-c", "echo hello; exit 3"}, 5s, 1024);
    ASSERT_TRUE(ok) << ok.error().what();
    EXPECT_EQ(ok->exitStatus, 3);
    EXPECT_EQ(ok->output, "hello\n");
    auto missing = RunCommand({"no-such-program-tarvex"}, 5s, 1024);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().what().starts_with("run no-such-program-tarvex: ")) << missing.error().what();
}

TEST(Command, BoundedInTimeAndOutput) {
    struct Case {
        const char* name;
        const char* script;
        const char* error;
    } cases[] = {
        {"runs too long", "sleep 20", "run bash: timed out after 300 ms"},
        {"child keeps the output open", "sleep 20 & echo started", "run bash: timed out after 300 ms"},
        {"closes output but keeps running", "exec >&-; sleep 20", "run bash: timed out after 300 ms"},
        {"prints too much", "yes", "run bash: output exceeds 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        auto r = RunCommand({"bash", "-c", c.script}, 300ms, 4096);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().what(), c.error);
    }
}

}  // namespace
}  // namespace tarvex::panel::proxypanel
