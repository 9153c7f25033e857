/*
 * Tests the metrics layer through its rendered text. The tests cover Registry families in the
 * Prometheus exposition format, the twelve families from NewPrometheusShadowsocksMetrics, and the
 * global total-bytes sink. They also cover AuditRule's sniff and audit hooks and MeasureConn's
 * byte counting. sample() and linesWith() pull values and lines out of render() output, so most
 * checks compare exact series text, label order included. SniffHook, AuditHook and the total sink
 * are globals: the SsMetrics fixture replaces the sink, and its TearDown restores a
 * NopeTotalMetrics and clears both hooks.
 */
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../net/fake_conn.h"
#include "metrics/registry.h"
#include "metrics/shadowsocks_metrics.h"
#include "net/memory_stream.h"

namespace tarvex::metrics {
namespace {

using namespace std::chrono_literals;
using tarvex::testing::bytes;
using tarvex::testing::FakeConn;
using tarvex::testing::run;

// The value of one exposed series, given as its full text before the value; nullopt when absent.
std::optional<double> sample(const std::string& text, std::string_view series) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The series text must be followed by a space, so a longer series that starts the same way
        // does not match. The rest of the line is parsed as the value, so "ns_temp -2.5" gives
        // -2.5.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
        }
    }
    return std::nullopt;
}

// Lines that start with `prefix`.
std::vector<std::string> linesWith(const std::string& text, std::string_view prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
}

// ---- Registry ----

TEST(Registry, RendersCounterGaugeAndHistogram) {
    // Family names join namespace, subsystem and name with underscores and skip empty parts
    // (ns_temp, lat); families render in registration order.
    Registry reg;
    auto requests = std::make_shared<CounterVec>(Opts{"ns", "sub", "requests", "Served.\nSecond \\ line"},
                                                 std::vector<std::string>{"code", "path"});
    auto temp = std::make_shared<GaugeVec>(Opts{"ns", "", "temp", "T"}, std::vector<std::string>{});
    auto latency = std::make_shared<HistogramVec>(Opts{"", "", "lat", "Latency"}, std::vector<std::string>{"op"},
                                                  std::vector<double>{1, 2.5});
    ASSERT_TRUE(reg.Register({requests, temp, latency}));

    // Label values escape the quote, the backslash and the newline, while HELP text escapes only
    // the backslash and the newline.
    requests->Add({"200", "a\"b\\c\nd"}, 3);
    requests->Inc({"200", "a\"b\\c\nd"});
    // The negative add is ignored, and because nothing else touches the 500 series, it never
    // appears in the output.
    requests->Add({"500", "/"}, -1);  // a counter never goes down
    temp->Set({}, -2.5);
    // Buckets are cumulative with inclusive bounds: 0.5 counts in le=1, 2.5 joins at le=2.5 and
    // 7.0 falls only in +Inf, giving sum 10 and count 3.
    for (double v : {0.5, 2.5, 7.0}) latency->Observe({"get"}, v);

    EXPECT_EQ(reg.render(),
              "# HELP ns_sub_requests Served.\\nSecond \\\\ line\n"
              "# TYPE ns_sub_requests counter\n"
              "ns_sub_requests{code=\"200\",path=\"a\\\"b\\\\c\\nd\"} 4\n"
              "# HELP ns_temp T\n"
              "# TYPE ns_temp gauge\n"
              "ns_temp -2.5\n"
              "# HELP lat Latency\n"
              "# TYPE lat histogram\n"
              "lat_bucket{op=\"get\",le=\"1\"} 1\n"
              "lat_bucket{op=\"get\",le=\"2.5\"} 2\n"
              "lat_bucket{op=\"get\",le=\"+Inf\"} 3\n"
              "lat_sum{op=\"get\"} 10\n"
              "lat_count{op=\"get\"} 3\n");
}

// A batch fails if any name is already registered or repeats within the batch. A failed batch adds
// none of its members: render stays unchanged, and b and c can still be registered afterwards.
TEST(Registry, DuplicateRegistrationFailsAndRegistersNothing) {
    Registry reg;
    auto make = [](std::string name) {
        return std::make_shared<CounterVec>(Opts{"", "", std::move(name), "h"}, std::vector<std::string>{});
    };
    ASSERT_TRUE(reg.Register({make("a")}));
    const std::string before = reg.render();
    EXPECT_FALSE(reg.Register({make("b"), make("a")}));
    EXPECT_FALSE(reg.Register({make("c"), make("c")}));
    EXPECT_EQ(reg.render(), before);
    EXPECT_TRUE(reg.Register({make("b"), make("c")}));
}

TEST(Registry, ConcurrentUpdatesLoseNothing) {
    Registry reg;
    auto counter = std::make_shared<CounterVec>(Opts{"", "", "c", "h"}, std::vector<std::string>{"k"});
    auto hist = std::make_shared<HistogramVec>(Opts{"", "", "h", "h"}, std::vector<std::string>{"k"},
                                               std::vector<double>{1});
    ASSERT_TRUE(reg.Register({counter, hist}));
    std::vector<std::thread> threads;
    // Four threads each add 5000 to a shared series and to their own. Totals of 20000 per shared
    // series, 5000 per own key and a histogram sum of 0.5 × 20000 = 10000 show that no update was
    // lost.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = std::to_string(t);
            for (int i = 0; i < 5000; ++i) {
                counter->Inc({"shared"});
                counter->Inc({own});
                hist->Observe({"shared"}, 0.5);
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::string text = reg.render();
    EXPECT_EQ(sample(text, "c{k=\"shared\"}"), 20000);
    EXPECT_EQ(sample(text, "c{k=\"3\"}"), 5000);
    EXPECT_EQ(sample(text, "h_count{k=\"shared\"}"), 20000);
    EXPECT_EQ(sample(text, "h_sum{k=\"shared\"}"), 10000);
}

// ---- ShadowsocksMetrics ----

struct Call {
    // op is up or down; the defaulted equality lets tests compare whole call lists.
    std::string op;
    std::string key;
    int64_t n;
    bool operator==(const Call&) const = default;
};

// Records the total-bytes calls, so tests can see which direction's count reaches the global sink.
class RecordingTotals final : public ITotalMetrics {
public:
    void AddClientProxyBytes(std::string_view key, int64_t n) override { calls.push_back({"up", std::string(key), n}); }
    void AddProxyClientBytes(std::string_view key, int64_t n) override { calls.push_back({"down", std::string(key), n}); }
    std::vector<Call> calls;
};

class SsMetrics : public ::testing::Test {
protected:
    // Each test gets its metrics built on its own registry, with totals routed to the recorder;
    // the ASSERT aborts SetUp if construction fails.
    void SetUp() override {
        auto made = NewPrometheusShadowsocksMetrics(reg);
        ASSERT_TRUE(made) << made.error().what();
        m = *made;
        SetTotalMetrics(totals);
    }
    // Restores the process-wide state the tests change; TotalMetricsSink relies on the sink being
    // a NopeTotalMetrics again.
    void TearDown() override {
        SetTotalMetrics(std::make_shared<NopeTotalMetrics>());
        SniffHook = nullptr;
        AuditHook = nullptr;
    }
    std::optional<double> value(std::string_view series) const { return sample(reg.render(), series); }

    Registry reg;
    std::shared_ptr<ShadowsocksMetrics> m;
    std::shared_ptr<RecordingTotals> totals = std::make_shared<RecordingTotals>();
};

// The HELP and TYPE lines must list every family in this order under the shadowsocks_ prefix. A
// second construction on the same registry fails on the duplicate names and leaves the output as
// it was.
TEST_F(SsMetrics, RegistersTheTwelveFamiliesInOrderOnce) {
    struct Family {
        const char* name;
        const char* type;
        const char* help;
    };
    const std::vector<Family> want = {
        {"build_info", "gauge", "Information on the kelvane-ss-server build"},
        {"keys", "gauge", "Count of access keys"},
        {"ports", "gauge", "Count of open Shadowsocks ports"},
        {"tcp_connections_opened", "counter", "Count of open TCP connections"},
        {"tcp_probes", "histogram", "Histogram of number of bytes from client to proxy, for detecting possible probes"},
        {"tcp_connections_closed", "counter", "Count of closed TCP connections"},
        {"tcp_connection_duration_ms", "histogram", "TCP connection duration distributions."},
        {"data_bytes", "counter", "Bytes transferred by the proxy"},
        {"time_to_cipher_ms", "histogram", "Time needed to find the cipher"},
        {"udp_nat_entries_added", "counter", "Entries added to the UDP NAT table"},
        {"udp_nat_entries_removed", "counter", "Entries removed from the UDP NAT table"},
        {"application_protocols", "counter", "Application protocols"},
    };
    const std::string text = reg.render();
    std::vector<std::string> wantHelp, wantType;
    for (const Family& f : want) {
        wantHelp.push_back(fmt::format("# HELP shadowsocks_{} {}", f.name, f.help));
        wantType.push_back(fmt::format("# TYPE shadowsocks_{} {}", f.name, f.type));
    }
    EXPECT_EQ(linesWith(text, "# HELP "), wantHelp);
    EXPECT_EQ(linesWith(text, "# TYPE "), wantType);

    EXPECT_FALSE(NewPrometheusShadowsocksMetrics(reg));
    EXPECT_EQ(reg.render(), text);
}

TEST_F(SsMetrics, HistogramBucketBounds) {
    // One closed connection and one probe are enough to give all three histograms a series, so
    // their bucket lines appear.
    m->AddClosedTCPConnection("", "k", "OK", ProxyMetrics{}, 0ns, 0ns);
    m->AddTCPProbe("", "ERR_CIPHER", "eof", 8388, ProxyMetrics{50, 0, 0, 0});
    const std::string text = reg.render();
    auto bounds = [&](std::string_view family) {
        std::vector<std::string> out;
        for (const std::string& line : linesWith(text, fmt::format("shadowsocks_{}_bucket{{", family))) {
            const size_t at = line.find("le=\"") + 4;
            out.push_back(line.substr(at, line.find('"', at) - at));
        }
        return out;
    };
    using V = std::vector<std::string>;
    // The probe bounds step one by one around 50; a probe with 50 client bytes lands in le=50 and
    // not in le=49, showing the bounds are inclusive.
    EXPECT_EQ(bounds("tcp_probes"), (V{"0", "48", "49", "50", "51", "52", "+Inf"}));
    EXPECT_EQ(bounds("tcp_connection_duration_ms"),
              (V{"100", "1000", "60000", "3600000", "86400000", "604800000", "+Inf"}));
    EXPECT_EQ(bounds("time_to_cipher_ms"), (V{"0.1", "1", "10", "100", "1000", "+Inf"}));

    // Probe series carry their labels in the order location, port, status, error, with le last.
    const std::string probe = "shadowsocks_tcp_probes_bucket{location=\"\",port=\"8388\",status=\"ERR_CIPHER\",error=\"eof\",";
    EXPECT_EQ(sample(text, probe + "le=\"49\"}"), 0);
    EXPECT_EQ(sample(text, probe + "le=\"50\"}"), 1);
}

TEST_F(SsMetrics, ClosedTCPConnectionPassesTheKeyOnEvenWhenEmpty) {
    // The key reaches the totals sink and the labels even when empty. An empty key marks the
    // cipher as not found, so only found_key=false gets a time_to_cipher series.
    for (std::string key : {"", "user-1"}) {
        SCOPED_TRACE("key \"" + key + "\"");
        Registry fresh;
        auto made = NewPrometheusShadowsocksMetrics(fresh);
        ASSERT_TRUE(made);
        totals->calls.clear();
        (*made)->AddClosedTCPConnection("CN", key, "ERR_RELAY", ProxyMetrics{1000, 900, 5000, 5100}, 1500us, 1500us);
        // ProxyMetrics fields are, in order, client to proxy, proxy to target, target to proxy and
        // proxy to client. So up totals get 1000 and down totals 5100, and 1500us shows as 1.5 in
        // both millisecond sums.
        EXPECT_EQ(totals->calls, (std::vector<Call>{{"up", key, 1000}, {"down", key, 5100}}));

        const std::string text = fresh.render();
        const std::string found = key.empty() ? "false" : "true";
        const std::string notFound = key.empty() ? "true" : "false";
        EXPECT_EQ(sample(text, fmt::format("shadowsocks_tcp_connections_closed{{location=\"CN\",status=\"ERR_RELAY\",access_key=\"{}\"}}", key)), 1);
        EXPECT_EQ(sample(text, "shadowsocks_tcp_connection_duration_ms_sum{status=\"ERR_RELAY\"}"), 1.5);
        EXPECT_EQ(sample(text, "shadowsocks_time_to_cipher_ms_sum{proto=\"tcp\",found_key=\"" + found + "\"}"), 1.5);
        EXPECT_EQ(sample(text, "shadowsocks_time_to_cipher_ms_count{proto=\"tcp\",found_key=\"" + notFound + "\"}"),
                  std::nullopt);
        const std::pair<const char*, double> dirs[] = {{"c>p", 1000}, {"p>t", 900}, {"p<t", 5000}, {"c<p", 5100}};
        for (auto [dir, n] : dirs) {
            EXPECT_EQ(sample(text, fmt::format("shadowsocks_data_bytes{{dir=\"{}\",proto=\"tcp\",location=\"CN\","
                                               "status=\"ERR_RELAY\",access_key=\"{}\"}}", dir, key)), n)
                << dir;
        }
    }
}

// A client packet passes sealed then plain bytes (144, 100), and a target packet passes plain then
// sealed (100, 144). The up total takes the sealed 144 and the down total the plain 100, while
// data_bytes records all four directions.
TEST_F(SsMetrics, UDPPacketsCountSealedUploadAndPlainDownload) {
    m->AddUDPPacketFromClient("CN", "u", "OK", 144, 100, 1500us);
    m->AddUDPPacketFromTarget("CN", "u", "OK", 100, 144);
    EXPECT_EQ(totals->calls, (std::vector<Call>{{"up", "u", 144}, {"down", "u", 100}}));
    const std::string text = reg.render();
    const std::pair<const char*, double> dirs[] = {{"c>p", 144}, {"p>t", 100}, {"p<t", 100}, {"c<p", 144}};
    for (auto [dir, n] : dirs) {
        EXPECT_EQ(sample(text, fmt::format("shadowsocks_data_bytes{{dir=\"{}\",proto=\"udp\",location=\"CN\",status=\"OK\","
                                           "access_key=\"u\"}}", dir)), n)
            << dir;
    }
    EXPECT_EQ(sample(text, "shadowsocks_time_to_cipher_ms_sum{proto=\"udp\",found_key=\"true\"}"), 1.5);
}

TEST_F(SsMetrics, GaugesCountersAndLocation) {
    m->SetBuildInfo("1.2.3");
    // The first argument sets the keys gauge and the second sets the ports gauge.
    m->SetNumAccessKeys(7, 2);
    m->AddOpenTCPConnection("");
    m->AddOpenTCPConnection("");
    // Added and removed NAT entries are separate counters, so a removal does not lower the added
    // count.
    m->AddUDPNatEntry();
    m->AddUDPNatEntry();
    m->RemoveUDPNatEntry();
    const std::string text = reg.render();
    EXPECT_EQ(sample(text, "shadowsocks_build_info{version=\"1.2.3\"}"), 1);
    EXPECT_EQ(sample(text, "shadowsocks_keys"), 7);
    EXPECT_EQ(sample(text, "shadowsocks_ports"), 2);
    EXPECT_EQ(sample(text, "shadowsocks_tcp_connections_opened{location=\"\"}"), 2);
    EXPECT_EQ(sample(text, "shadowsocks_udp_nat_entries_added"), 2);
    EXPECT_EQ(sample(text, "shadowsocks_udp_nat_entries_removed"), 1);

    // Without a country database every address, even a malformed one, has the empty location.
    for (const char* addr : {"127.0.0.1:5", "[::]:1", "10.1.2.3:5", "example:1", "no-port"}) {
        Result<std::string> loc = m->GetLocation(addr);
        ASSERT_TRUE(loc) << addr;
        EXPECT_EQ(*loc, "") << addr;
    }
}

// The sink is process-wide, so this check of its starting type only holds if every earlier test
// restored it; the calls then go to a sink that ignores them.
TEST(TotalMetricsSink, StartsAsNopeAndNopeIgnoresCounts) {
    // Every test that replaces the sink puts a NopeTotalMetrics back.
    EXPECT_NE(dynamic_cast<NopeTotalMetrics*>(&TotalMetrics()), nullptr);
    Registry reg;
    auto made = NewPrometheusShadowsocksMetrics(reg);
    ASSERT_TRUE(made);
    (*made)->AddClosedTCPConnection("", "", "OK", ProxyMetrics{1, 2, 3, 4}, 0ns, 0ns);
    (*made)->AddUDPPacketFromTarget("", "k", "OK", 1, 2);
}

// ---- AuditRule ----

class FakeSniffed final : public SniffedResult {
public:
    // Fixed answers make the counted series predictable: proto tls and domain example.com.
    std::string Domain() const override { return "example.com"; }
    std::string Protocol() const override { return "tls"; }
};

const Error kSniffError("sniff failed");
const net::TimePoint kSniffDeadline = net::TimePoint{} + 12345s;

// Reports kSniffDeadline through the callback before returning, so tests can see that AuditRule
// hands its own deadline setter to the sniffer.
asio::awaitable<SniffOutcome> sniffReturning(SniffOutcome out, SetReadDeadline setReadDeadline) {
    setReadDeadline(kSniffDeadline);
    co_return out;
}

enum class Audit { None, Allow, Deny };
enum class Outcome { Allowed, Blocked, SniffError };

struct AuditCase {
    const char* name;
    bool result;
    bool sniffError;
    Audit audit;
    Outcome want;
};

void PrintTo(const AuditCase& c, std::ostream* os) { *os << c.name; }

// Combines the SsMetrics fixture with parameters through WithParamInterface, the gtest pattern for
// parameterised tests on an existing fixture.
class AuditRuleCases : public SsMetrics, public ::testing::WithParamInterface<AuditCase> {};

// Whatever the outcome, the sniffer reads from the original stream and AuditRule returns the
// reader the sniffer gave back. A sniffed result is counted under application_protocols and, when
// an audit hook exists, decides the outcome and drops any sniff error: deny blocks, while allow or
// no hook lets the connection through. Without a result, the sniff error, if any, is returned and
// the audit hook is never called.
TEST_P(AuditRuleCases, ReturnsTheSniffReaderAndCountsEveryResult) {
    const AuditCase& c = GetParam();
    auto original = std::make_shared<net::MemoryStream>();
    auto replay = std::make_shared<net::MemoryStream>();
    std::shared_ptr<net::AsyncReader> sniffedFrom;
    // c.result decides whether a sniffed result exists and c.sniffError whether an error comes
    // with it; replay is the reader the sniffer hands back for later use.
    SniffOutcome out{replay, c.result ? std::make_shared<FakeSniffed>() : nullptr,
                     c.sniffError ? std::optional<Error>(kSniffError) : std::nullopt};
    // The hook records which reader it was given and returns the prepared outcome.
    SniffHook = [&sniffedFrom, out](std::shared_ptr<net::AsyncReader> r, SetReadDeadline set) {
        sniffedFrom = r;
        return sniffReturning(out, std::move(set));
    };
    std::vector<std::string> audited;
    if (c.audit != Audit::None) {
        // The verdict is fixed per case, and each call records domain/key so the test can check
        // what the audit saw.
        AuditHook = [&audited, allow = c.audit == Audit::Allow](const SniffedResult& r, std::string_view key) {
            audited.push_back(r.Domain() + "/" + std::string(key));
            return allow;
        };
    }
    net::TimePoint deadlineSet{};

    // run drives the coroutine to completion, and the callback stores whatever deadline AuditRule
    // forwards.
    AuditOutcome got = run(m->AuditRule(original, "k1", [&](net::TimePoint t) { deadlineSet = t; }));

    EXPECT_EQ(sniffedFrom, original);
    EXPECT_EQ(got.reader, replay);
    EXPECT_EQ(deadlineSet, kSniffDeadline);
    switch (c.want) {
        case Outcome::Allowed: EXPECT_FALSE(got.error) << got.error->what(); break;
        case Outcome::Blocked:
            ASSERT_TRUE(got.error);
            EXPECT_TRUE(got.error->is(ErrBlockedConn));
            EXPECT_EQ(got.error->what(), "blocked conn");
            break;
        case Outcome::SniffError:
            ASSERT_TRUE(got.error);
            EXPECT_EQ(*got.error, kSniffError);
            break;
    }
    const auto counted = value("shadowsocks_application_protocols{proto=\"tls\",domain=\"example.com\",access_key=\"k1\"}");
    if (c.result) {
        EXPECT_EQ(counted, 1);
        if (c.audit != Audit::None) {
            EXPECT_EQ(audited, std::vector<std::string>{"example.com/k1"});
        }
    } else {
        EXPECT_EQ(counted, std::nullopt);
        EXPECT_TRUE(audited.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditRuleCases,
    ::testing::Values(AuditCase{"Denied", true, false, Audit::Deny, Outcome::Blocked},
                      AuditCase{"DeniedErrorDropped", true, true, Audit::Deny, Outcome::Blocked},
                      AuditCase{"AllowedErrorDropped", true, true, Audit::Allow, Outcome::Allowed},
                      AuditCase{"NoAuditHookAllows", true, false, Audit::None, Outcome::Allowed},
                      AuditCase{"NoResultKeepsError", false, true, Audit::Deny, Outcome::SniffError},
                      AuditCase{"NoResultNoError", false, false, Audit::Deny, Outcome::Allowed}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a SniffHook nothing is sniffed, so even a deny-all audit hook is never consulted: the
// original reader comes back with no error and no protocol series.
TEST_F(SsMetrics, AuditRuleWithoutSniffHookReturnsTheSameReader) {
    AuditHook = [](const SniffedResult&, std::string_view) { return false; };
    auto original = std::make_shared<net::MemoryStream>();
    AuditOutcome got = run(m->AuditRule(original, "k1", [](net::TimePoint) {}));
    EXPECT_EQ(got.reader, original);
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(linesWith(reg.render(), "shadowsocks_application_protocols{").empty());
}

// ---- MeasureConn ----

// Checks, on every read or write, that a counter has not moved yet.
struct Watching : net::AsyncReader, net::AsyncWriter {
    const int64_t* counter;
    int64_t expected;
    bool moved = false;
    net::MemoryStream inner;
    Watching(const int64_t* c, int64_t e, std::string_view input) : counter(c), expected(e), inner(bytes(input)) {
        // Limits each inner read to 3 bytes, so a copy runs over several chunks and a counter
        // update mid-copy would be seen.
        inner.script({net::MemoryStream::upTo(3)});
    }
    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
        // moved stays true once any read or write has seen the counter differ from expected.
        moved |= *counter != expected;
        co_return co_await inner.read(buf);
    }
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override {
        moved |= *counter != expected;
        co_return co_await inner.write(data);
    }
};

// Single reads and writes are counted as they happen; during copyStream the counter keeps its old
// value, and the copied total is added once at the end.
TEST(MeasureConn, CountsReadsWritesAndBulkCopiesOnceAtTheEnd) {
    auto conn = std::make_shared<FakeConn>("hello world");
    // The first read returns at most 5 bytes, hello, which leaves six bytes for the copy.
    conn->stream.script({net::MemoryStream::upTo(5)});
    int64_t readCount = 0, writeCount = 0;
    std::shared_ptr<net::DuplexConn> measured = MeasureConn(conn, &readCount, &writeCount);

    std::array<uint8_t, 64> buf{};
    ASSERT_EQ(run(measured->read(buf)).value_or(0), 5u);
    ASSERT_TRUE(run(measured->write(bytes("abc"))));
    EXPECT_EQ(readCount, 5);
    EXPECT_EQ(writeCount, 3);

    Watching sink(&readCount, 5, "");
    // copyStream takes the destination first: the remaining 6 bytes of hello world move into sink,
    // and readCount goes from 5 to 11 only after the copy ends.
    net::CopyResult out = run(net::copyStream(sink, *measured));
    EXPECT_EQ(out.n, 6);
    EXPECT_FALSE(sink.moved);
    EXPECT_EQ(readCount, 11);

    Watching source(&writeCount, 3, "0123456789");
    // Ten bytes flow from source into the connection, raising writeCount from 3 to 13; the wrapped
    // connection then holds abc followed by the copied digits.
    net::CopyResult in = run(net::copyStream(*measured, source));
    EXPECT_EQ(in.n, 10);
    EXPECT_FALSE(source.moved);
    EXPECT_EQ(writeCount, 13);
    EXPECT_EQ(conn->written(), "abc0123456789");

    // The deadline, the half-close and the close each reach the wrapped connection exactly once.
    const net::TimePoint t = net::Clock::now() + 1s;
    measured->SetReadDeadline(t);
    measured->CloseWrite();
    measured->Close();
    EXPECT_EQ(conn->readDeadline, t);
    EXPECT_EQ(conn->closeWrites, 1);
    EXPECT_EQ(conn->closes, 1);
}

}  // namespace
}  // namespace tarvex::metrics
