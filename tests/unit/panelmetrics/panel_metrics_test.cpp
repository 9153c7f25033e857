/*
 * Tests that PanelMetrics keeps per-user byte counts fed through the shared metrics interface,
 * gates connections through its auditor and IP tracker, and can become the process-wide byte sink
 * and audit hook. Counts are read back by draining every user's Traffic through LoopUserTraffic.
 * The last test changes global state and puts the audit hook back to null before it ends.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fake_result.h"
#include "metrics/shadowsocks_metrics.h"
#include "panel/metrics/panel_metrics.h"

namespace tarvex::panel::metrics {
namespace {

using namespace ::tarvex::panel::metrics::testing;
using boost::asio::ip::make_address;

// Take resets each user's counters as it reads them, so calling this twice in a row gives the same
// users with zero amounts.
std::map<std::string, TrafficAmount> take(PanelMetrics& pm) {
    std::map<std::string, TrafficAmount> out;
    pm.LoopUserTraffic([&](const std::string& id, Traffic& t) {
        out[id] = t.Take();
        return true;
    });
    return out;
}

// auditor is declared before pm so that it is already constructed when pm's initializer reads it;
// swapping the two members would pass pm an object that does not exist yet.
struct Fixture {
    boost::asio::io_context io;
    std::shared_ptr<audit_rule::Auditor> auditor = std::make_shared<audit_rule::Auditor>();
    PanelMetrics pm{iptracker::New(io.get_executor(), 300), auditor};
};

TEST(PanelMetrics, ByteOperationsFeedUploadAndDownload) {
    Fixture f;
    ::tarvex::metrics::ITotalMetrics& sink = f.pm;
    // Client-to-proxy bytes count as Upload and proxy-to-client bytes as Download; the empty ID is
    // kept as a user of its own.
    sink.AddClientProxyBytes("3", 100);
    sink.AddProxyClientBytes("3", 40);
    sink.AddClientProxyBytes("", 7);
    auto t = take(f.pm);
    EXPECT_EQ(t["3"].Upload, 100);
    EXPECT_EQ(t["3"].Download, 40);
    EXPECT_EQ(t[""].Upload, 7);
}

TEST(PanelMetrics, AuditWithoutAuditorAllowsEverything) {
    boost::asio::io_context io;
    PanelMetrics pm(iptracker::New(io.get_executor(), 300), nullptr);
    const FakeResult r = tls("blocked.example");
    EXPECT_TRUE(pm.Audit(&r, "1"));
    // With no auditor, Audit allows even a null result.
    EXPECT_TRUE(pm.Audit(nullptr, "1"));
}

TEST(PanelMetrics, AuditAndClientCheckPassThrough) {
    Fixture f;
    f.auditor->Replace({{5, std::make_shared<audit_rule::DomainMatcher>("blocked.example")}}, audit_rule::BlackListMode, nullptr);
    const FakeResult blocked = tls("blocked.example"), other = tls("ok.example");
    EXPECT_FALSE(f.pm.Audit(&blocked, "1"));
    EXPECT_TRUE(f.pm.Audit(&other, "1"));

    // With the same last argument of 1 in each call, user 1's first address is accepted and a
    // second address refused, while user 2 still gets a first address of its own.
    EXPECT_TRUE(f.pm.IsClientAllowed("1", make_address("198.51.100.1"), 1));
    EXPECT_FALSE(f.pm.IsClientAllowed("1", make_address("198.51.100.2"), 1));
    EXPECT_TRUE(f.pm.IsClientAllowed("2", make_address("198.51.100.2"), 1)) << "limits are per user";
}

TEST(PanelMetrics, ProcessInstanceBecomesTheByteSinkAndTheAuditHook) {
    boost::asio::io_context io;
    std::shared_ptr<PanelMetrics> pm = InitProcessPanelMetrics(io.get_executor());
    EXPECT_EQ(ProcessPanelMetrics(), pm);
    ::tarvex::metrics::TotalMetrics().AddClientProxyBytes("9", 1234);
    EXPECT_EQ(pm->UserTraffic("9").Upload.Value(), 1234);

    ASSERT_NE(pm->Auditor(), nullptr);
    EXPECT_EQ(pm->Auditor()->Rules()->Mode, audit_rule::BlackListMode);
    EXPECT_TRUE(pm->Auditor()->Rules()->Rules.empty());

    InstallAuditHook(pm);
    ASSERT_TRUE(::tarvex::metrics::AuditHook);
    const FakeResult r = http("x.example:80");
    EXPECT_TRUE(::tarvex::metrics::AuditHook(r, "9"));
    pm->Auditor()->Replace({{1, std::make_shared<audit_rule::ProtocolMatcher>("http")}}, audit_rule::BlackListMode, nullptr);
    // Rules replaced on the shared auditor take effect through the installed hook without
    // installing it again; the hook is cleared right after so later tests in the process do not
    // reach this instance.
    EXPECT_FALSE(::tarvex::metrics::AuditHook(r, "9"));
    ::tarvex::metrics::AuditHook = nullptr;
}

}  // namespace
}  // namespace tarvex::panel::metrics
