/*
 * Installs the sniff hook and drives the metrics' AuditRule over a fake client. The request is
 * sniffed as HTTP, and the audit callback sees the normalised domain, which also labels the
 * Prometheus counter. The returned reader replays the whole request. When the callback returns
 * false, the connection gets ErrBlockedConn.
 */
#include <gtest/gtest.h>

#include "../net/fake_conn.h"
#include "metrics/registry.h"
#include "sniff_helpers.h"
#include "sniffer/hook.h"

namespace tarvex::sniffer {
namespace {

using tarvex::testing::run;

// Both hooks are globals, so TearDown clears them to keep this test's callbacks out of later
// tests.
class InstalledHook : public ::testing::Test {
protected:
    void TearDown() override {
        metrics::SniffHook = nullptr;
        metrics::AuditHook = nullptr;
    }
};

TEST_F(InstalledHook, AuditRuleSniffsThroughThePipeline) {
    ASSERT_FALSE(metrics::SniffHook);
    InstallSniffHook();
    ASSERT_TRUE(metrics::SniffHook);
    std::vector<std::string> audited;
    metrics::AuditHook = [&audited](const metrics::SniffedResult& r, std::string_view) {
        audited.push_back(r.Protocol() + " " + r.Domain());
        // Returning false refuses the connection; only this one domain is refused.
        return r.Domain() != "blocked.example:80";
    };
    metrics::Registry reg;
    auto m = metrics::NewPrometheusShadowsocksMetrics(reg);
    ASSERT_TRUE(m) << m.error().what();

    const std::string request = "GET / HTTP/1.1\r\nHost: Allowed.Example\r\n\r\n";
    auto client = std::make_shared<testing::DeadlineClient>();
    client->stream.feed(request);
    client->stream.close();
    metrics::AuditOutcome out = run((*m)->AuditRule(client, "7", client->setter()));
    EXPECT_FALSE(out.error);
    // The host is lowercased and given port 80, so "Allowed.Example" becomes "allowed.example:80".
    EXPECT_EQ(audited, std::vector<std::string>{"http allowed.example:80"});
    EXPECT_NE(reg.render().find(R"(proto="http",domain="allowed.example:80",access_key="7"} 1)"), std::string::npos)
        << reg.render();
    std::array<uint8_t, 256> buf{};
    Result<size_t> n = run(out.reader->read(buf));
    ASSERT_TRUE(n);
    // The bytes read while sniffing are given back, so the reader yields the request from its
    // first byte.
    EXPECT_EQ(testing::text(std::span(buf).first(*n)), request);

    auto blocked = std::make_shared<testing::DeadlineClient>();
    // This stream is left open, because the complete Host line is already enough for a decision.
    blocked->stream.feed("GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n");
    metrics::AuditOutcome refused = run((*m)->AuditRule(blocked, "7", blocked->setter()));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(*refused.error, metrics::ErrBlockedConn);
}

}  // namespace
}  // namespace tarvex::sniffer
