/*
 * Tests the Shadowsocks manager: creating it with a port and cipher, starting its TCP listener,
 * syncing a user list into its users and key list, and its client-IP limit. The suite starts the
 * shared runtime and installs Prometheus metrics once; each test builds its own manager on a free
 * port through started(). SyncSSUsers is exercised in steps covering removals, additions,
 * duplicates and rate-limit changes. The IP checker is shown to read the current limit at each
 * call.
 */
#include "ssmanager/manager.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/runtime.h"
#include "metrics/registry.h"
#include "shadowsocks/tcp_service.h"

namespace tarvex::ssmanager {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::shared_ptr<panel::metrics::PanelMetrics> panelMetrics() {
    // One panel-metrics object is made on first use and shared by every test.
    static auto pm = panel::metrics::InitProcessPanelMetrics(runtime::io().get_executor());
    return pm;
}

class ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime::start(2);
        // Static, so the registry and the metrics built from it outlive the tests that use them.
        static metrics::Registry registry;
        static auto m = metrics::NewPrometheusShadowsocksMetrics(registry);
        ASSERT_TRUE(m);
        SetMetrics(*m);
    }

    // A manager with its port open on a free port.
    std::shared_ptr<Manager> started() {
        // Binding port 0 lets the system pick a free port, which is released again so the manager
        // can take it.
        tcp::acceptor probe(runtime::io(), tcp::endpoint(tcp::v4(), 0));
        const int port = probe.local_endpoint().port();
        probe.close();
        auto m = New(port, "chacha20-ietf-poly1305", panelMetrics());
        EXPECT_TRUE(m);
        EXPECT_TRUE((*m)->Start());
        return *m;
    }

    static std::vector<std::string> ids(const Manager& m) {
        std::vector<std::string> out;
        for (const User& u : m.Users()) out.push_back(u.ID);
        return out;
    }
};

TEST_F(ManagerTest, RefusesUnknownAndNonAeadCiphers) {
    auto dummy = New(1, "dummy", panelMetrics());
    ASSERT_FALSE(dummy);
    // An unknown name and a known non-AEAD cipher are refused with different messages.
    EXPECT_EQ(dummy.error().what(), "Only AEAD ciphers are supported. Found dummy");
    auto cfb = New(1, "aes-256-cfb", panelMetrics());
    ASSERT_FALSE(cfb);
    EXPECT_EQ(cfb.error().what(), "cipher not supported");
}

TEST_F(ManagerTest, PortTakenForTcpFailsToStart) {
    // Holding the port on IPv6 is enough to make the manager's TCP start fail.
    tcp::acceptor holder(runtime::io(), tcp::endpoint(tcp::v6(), 0));
    const int port = holder.local_endpoint().port();
    auto m = New(port, "aes-128-gcm", panelMetrics());
    ASSERT_TRUE(m);
    Result<void> r = (*m)->Start();
    ASSERT_FALSE(r);
    // rfind from position 0 matches only at the start, so this checks the message prefix and
    // allows any system error text after it.
    EXPECT_EQ(r.error().what().rfind(fmt::format("Failed to start TCP on port {}: ", port), 0), 0u) << r.error().what();
}

TEST_F(ManagerTest, SyncFollowsTheListInThreePhases) {
    auto m = started();
    const User a{"1", "pa", 0}, b{"2", "pb", 0}, c{"3", "pc", 0}, d{"4", "pd", 0};
    m->SyncSSUsers({a, b, c});
    EXPECT_EQ(ids(*m), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(m->keyList()->size(), 3u);

    // A is removed (C fills its place), B is removed, D is added.
    m->SyncSSUsers({c, d});
    EXPECT_EQ(ids(*m), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(m->keyList()->size(), 2u);

    // The same list again changes nothing; a duplicate is added once.
    m->SyncSSUsers({c, d, d});
    EXPECT_EQ(ids(*m), (std::vector<std::string>{"3", "4"}));
    // The duplicate entry for d yields one key, so there are still two.
    EXPECT_EQ(m->keyList()->size(), 2u);

    // A changed rate limit is a new user: removed, then added again.
    const User dLimited{"4", "pd", 1048576};
    m->SyncSSUsers({c, dLimited});
    ASSERT_EQ(m->Users().size(), 2u);
    // The replaced user is placed after C. With a nonzero limit its entry gets separate upload and
    // download buckets, while C's entry gets none.
    EXPECT_EQ(m->Users()[1], dLimited);
    EXPECT_EQ(m->keyList()->size(), 2u);
    auto snap = m->keyList()->SnapshotForClientIP(std::nullopt);
    int limited = 0;
    for (const auto& h : snap.candidates) {
        if (h->entry->ID == "4") {
            ASSERT_TRUE(h->entry->UploadSpeedBucket && h->entry->DownloadSpeedBucket);
            EXPECT_NE(h->entry->UploadSpeedBucket, h->entry->DownloadSpeedBucket);
            ++limited;
        } else {
            EXPECT_FALSE(h->entry->UploadSpeedBucket);
        }
    }
    EXPECT_EQ(limited, 1);

    // Two users with one ID and different passwords both get keys.
    m->SyncSSUsers({c, User{"3", "other", 0}});
    // The key list holds two keys, since both entries with ID "3" get one.
    EXPECT_EQ(m->keyList()->size(), 2u);

    m->SyncSSUsers({});
    EXPECT_TRUE(m->Users().empty());
    EXPECT_EQ(m->keyList()->size(), 0u);
}

TEST_F(ManagerTest, IpCountLimitIsReadAtEachCheck) {
    auto m = started();
    m->SyncSSUsers({User{"77", "p", 0}});
    auto snap = m->keyList()->SnapshotForClientIP(std::nullopt);
    ASSERT_EQ(snap.candidates.size(), 1u);
    const auto& check = snap.candidates[0]->entry->ClientIPChecker;
    ASSERT_TRUE(check);
    const auto ip = [](const char* s) { return asio::ip::make_address(s); };
    EXPECT_TRUE(check(ip("192.0.2.1")));
    EXPECT_TRUE(check(ip("192.0.2.2")));  // no limit yet
    m->SetIPCountLimit(2);
    // Two addresses were already seen, so a limit of 2 refuses a third. The IPv4-mapped form of a
    // seen address counts as that address, and a limit of 0 accepts again.
    EXPECT_FALSE(check(ip("192.0.2.3")));
    EXPECT_TRUE(check(ip("::ffff:192.0.2.1")));  // a known address, mapped form
    m->SetIPCountLimit(0);
    EXPECT_TRUE(check(ip("192.0.2.3")));
}

}  // namespace
}  // namespace tarvex::ssmanager
