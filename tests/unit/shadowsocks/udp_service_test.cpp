/*
 * Tests for the Shadowsocks UDP service, run over real loopback sockets. The fixture runs one
 * io_context on two threads, registers three cipher entries and starts the service on an ephemeral
 * port. Helpers seal datagrams the way a client does and start echo targets that record their
 * source endpoints. RecordingMetrics stores each report under a mutex and signals a condition
 * variable, so the test thread can wait for reports made on io threads. Each test sends datagrams
 * through a blocking Client, then checks the answers, the recorded statuses and byte counts, and
 * how many NAT entries were added and removed.
 */
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/socks.h"
#include "shadowsocks/salt.h"
#include "shadowsocks/udp_service.h"

namespace tarvex::shadowsocks {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// One report for a datagram from the client. The tests treat in as the size of the sealed datagram
// and out as the size of the payload forwarded to the target.
struct FromClient {
    std::string location, key, status;
    int64_t in, out;
};
// One report for a datagram from a target. The tests treat in as the payload received and out as
// the size of the sealed answer.
struct FromTarget {
    std::string key, status;
    int64_t in, out;
};

// Records the UDP reports.
struct RecordingMetrics final : metrics::ShadowsocksMetrics {
    // Guards every record below; waitFor reads the records only while holding it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FromClient> client;
    std::vector<FromTarget> target;
    // Counts of NAT entries created and ended.
    int added = 0, removed = 0;

    // The TCP hooks are no-ops because these tests only exercise UDP.
    void AddClosedTCPConnection(std::string_view, std::string_view, std::string_view, const metrics::ProxyMetrics&,
                                std::chrono::nanoseconds, std::chrono::nanoseconds) override {}
    void AddOpenTCPConnection(std::string_view) override {}
    void AddTCPProbe(std::string_view, std::string_view, std::string_view, int, const metrics::ProxyMetrics&) override {}
    void AddUDPNatEntry() override { bump([&] { ++added; }); }
    void RemoveUDPNatEntry() override { bump([&] { ++removed; }); }
    void AddUDPPacketFromClient(std::string_view loc, std::string_view key, std::string_view status, int64_t in,
                                int64_t out, std::chrono::nanoseconds) override {
        bump([&] { client.push_back({std::string(loc), std::string(key), std::string(status), in, out}); });
    }
    void AddUDPPacketFromTarget(std::string_view, std::string_view key, std::string_view status, int64_t in,
                                int64_t out) override {
        bump([&] { target.push_back({std::string(key), std::string(status), in, out}); });
    }
    // Hands the reader back unchanged, with no outcome.
    asio::awaitable<metrics::AuditOutcome> AuditRule(std::shared_ptr<net::AsyncReader> r, std::string,
                                                     metrics::SetReadDeadline) override {
        co_return metrics::AuditOutcome{std::move(r), std::nullopt};
    }
    // Every lookup yields "ZZ", so a report whose location is "" shows that no lookup ran for that
    // datagram.
    Result<std::string> GetLocation(std::string_view) override { return std::string("ZZ"); }
    void SetBuildInfo(std::string_view) override {}
    void SetNumAccessKeys(int, int) override {}

    // Makes each change under the lock, then wakes all waiters, so no update can slip between a
    // waiter's check and its wait.
    template <typename F>
    void bump(F f) {
        std::lock_guard lock(mu);
        f();
        cv.notify_all();
    }
    // Waits (bounded) for `pred` over the records.
    template <typename P>
    bool waitFor(P pred, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mu);
        // The predicate is evaluated under the lock. The call returns false if the limit passes
        // first.
        return cv.wait_for(lock, limit, [&] { return pred(); });
    }
};

// Unwraps both layers of the result, so an unknown name or a failed pick throws instead of
// yielding an empty cipher.
AeadCipher cipherOf(const char* name, const char* password) { return PickAeadCipher(name, password).value().value(); }

// Seals like a client: its own salt, never recorded by the node's filter.
std::vector<uint8_t> seal(const AeadCipher& c, std::span<const uint8_t> plain) {
    // Layout is salt, then plaintext, then tag. With a 16-byte salt and a 16-byte tag, a 1-byte
    // plaintext gives 33 bytes.
    std::vector<uint8_t> out(c.SaltSize() + plain.size() + kTagSize);
    EXPECT_TRUE(randomBytes(std::span(out).first(c.SaltSize())));
    auto aead = c.AeadForSalt(std::span(out).first(c.SaltSize()));
    std::copy(plain.begin(), plain.end(), out.begin() + c.SaltSize());
    // A zero nonce works here because each datagram's fresh salt gives it its own key. The tag is
    // written after the plain.size() sealed bytes.
    aead->seal(Nonce{}, std::span(out).subspan(c.SaltSize()), plain.size());
    return out;
}

// Reverses seal. It returns nullopt when the packet cannot hold a salt and a tag, or when
// authentication fails. The packet is taken by value and decrypted in place.
std::optional<std::vector<uint8_t>> open(const AeadCipher& c, std::vector<uint8_t> packet) {
    if (packet.size() < c.SaltSize() + kTagSize) return std::nullopt;
    auto aead = c.AeadForSalt(std::span(packet).first(c.SaltSize()));
    std::span<uint8_t> body = std::span(packet).subspan(c.SaltSize());
    if (!aead->open(Nonce{}, body)) return std::nullopt;
    // Drops the trailing tag from the plaintext.
    return std::vector<uint8_t>(body.begin(), body.end() - kTagSize);
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, std::span<const uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SOCKS-style address: a type byte, the address, then the port. value() throws if encoding fails.
std::vector<uint8_t> addr(const char* host, uint16_t port) { return net::encodeSocksAddress(host, port).value(); }

// A blocking client socket with a bounded receive.
struct Client {
    // The socket is bound to an ephemeral loopback port. It is used only with blocking calls and
    // never with the io_context's handlers.
    explicit Client(asio::io_context& io, uint16_t server) : sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server(asio::ip::make_address("127.0.0.1"), server) {
        timeval tv{2, 0};
        // A 2-second receive limit makes a missing answer return nullopt from receive() instead of
        // hanging the test.
        setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(std::span<const uint8_t> packet) { sock.send_to(asio::buffer(packet.data(), packet.size()), server); }
    std::optional<std::vector<uint8_t>> receive() {
        // 65536 bytes holds any UDP datagram.
        std::vector<uint8_t> buf(65536);
        // The plain call: Asio's own receive turns the time limit's EAGAIN into an endless poll.
        const ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
        // Timeout or socket error.
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    udp::socket sock;
    udp::endpoint server;
};

class UdpServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        list_ = NewCipherList();
        for (auto [id, name, pw] : {std::tuple{"1", "aes-128-gcm", "p1"}, {"2", "aes-256-gcm", "p2"},
                                    {"3", "chacha20-ietf-poly1305", "p3"}}) {
            // Entries are added with ids "1", "2", "3" in this order. The tests rely on this order
            // when they name a key as the first or last candidate.
            ASSERT_TRUE(list_->AddCipherEntry(MakeCipherEntry(id, cipherOf(name, pw), pw)));
        }
        metrics_ = std::make_shared<RecordingMetrics>();
        // The work guard keeps io_.run() from returning while there is no pending work.
        work_.emplace(io_.get_executor());
        // Two threads let handlers of the service and of the targets run concurrently, which is
        // why the records and sources are locked.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        // Stops the service first, so its entries end before the targets go away.
        if (service_) run(service_->GracefulStop());
        // The close is posted so it runs on an io thread. It cancels the target's pending receive,
        // and its loop ends on operation_aborted.
        for (auto& s : targets_) asio::post(io_, [s] { s->close(); });
        work_.reset();
        // Once the guard is released, run() returns when the remaining work drains, and only then
        // can the threads be joined.
        for (auto& t : threads_) t.join();
    }

    void start(std::chrono::nanoseconds natTimeout) {
        // Binding here fixes the port before Serve starts, so a client can send to port_
        // immediately.
        udp::socket s(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = s.local_endpoint().port();
        service_ = NewUDPService(natTimeout, list_, metrics_);
        // served_ later reveals how the first Serve ended.
        served_ = asio::co_spawn(io_, service_->Serve(std::move(s)), asio::use_future);
    }

    template <typename T>
    T run(asio::awaitable<T> a) {
        // Blocks the test thread on the coroutine. After 20 s it aborts the whole process rather
        // than hanging, since a stuck coroutine cannot be cancelled from here.
        auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
        if (f.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "timed out";
            std::abort();
        }
        return f.get();
    }

    // A UDP server that answers every datagram with `answer(datagram)`; returns its port.
    uint16_t target(const char* host, uint16_t port = 0,
                    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> answer = [](auto d) { return d; }) {
        auto s = std::make_shared<udp::socket>(io_);
        boost::system::error_code ec;
        udp::endpoint ep(asio::ip::make_address(host), port);
        s->open(ep.protocol(), ec);
        if (!ec) s->bind(ep, ec);
        // Port 0 signals that the bind failed, for example for port 53 or ::1, so callers can skip
        // the test.
        if (ec) return 0;
        asio::co_spawn(io_, [s, answer, this]() -> asio::awaitable<void> {
            std::vector<uint8_t> buf(65536);
            for (;;) {
                udp::endpoint from;
                auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
                // Ends on cancellation or when TearDown closes the socket; other errors only skip
                // the datagram.
                if (ec == asio::error::operation_aborted || !s->is_open()) co_return;
                if (ec) continue;
                {
                    // The loop runs on io threads, so sources_ is only touched under sourcesMu_.
                    std::lock_guard lock(sourcesMu_);
                    sources_.push_back(from);
                }
                auto reply = answer(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
                co_await s->async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
            }
        }, asio::detached);
        targets_.push_back(s);
        return s->local_endpoint().port();
    }

    // The concurrency hint of 2 matches the two threads started in SetUp.
    asio::io_context io_{2};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<CipherList> list_;
    std::shared_ptr<RecordingMetrics> metrics_;
    std::shared_ptr<UDPService> service_;
    std::future<Result<void>> served_;
    uint16_t port_ = 0;
    std::vector<std::shared_ptr<udp::socket>> targets_;
    std::mutex sourcesMu_;
    std::vector<udp::endpoint> sources_;
};

// Nine datagrams in total: each of the three keys with payloads of 0, 1 and 1400 bytes, all sent
// from one client endpoint to one echo target.
TEST_F(UdpServiceTest, EchoesEachCipherAndSizeAndCountsSealedBytesUpAndPayloadDown) {
    start(300s);
    const uint16_t echo = target("127.0.0.1");
    Client client(io_, port_);
    const std::pair<const char*, const char*> keys[] = {{"aes-128-gcm", "p1"}, {"aes-256-gcm", "p2"}, {"chacha20-ietf-poly1305", "p3"}};
    size_t sent = 0;
    for (auto [name, pw] : keys) {
        const AeadCipher c = cipherOf(name, pw);
        for (size_t size : {size_t{0}, size_t{1}, size_t{1400}}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size));
            // The fill byte depends on the size: 1400 % 26 = 22, which gives 'w'.
            std::vector<uint8_t> payload(size, static_cast<uint8_t>('a' + size % 26));
            auto packet = seal(c, concat(addr("127.0.0.1", echo), payload));
            client.send(packet);
            ++sent;
            auto answer = client.receive();
            ASSERT_TRUE(answer);
            // The answer is sealed with the key that made the entry (the first packet's).
            auto plain = open(cipherOf(keys[0].first, keys[0].second), *answer);
            ASSERT_TRUE(plain);
            EXPECT_EQ(*plain, concat(addr("127.0.0.1", echo), payload));
            // Waits until both reports for this datagram have arrived before reading the last
            // entries.
            ASSERT_TRUE(metrics_->waitFor([&] { return metrics_->target.size() == sent && metrics_->client.size() == sent; }));
            std::lock_guard lock(metrics_->mu);
            const FromClient& up = metrics_->client.back();
            EXPECT_EQ(up.status, "OK");
            EXPECT_EQ(up.location, "ZZ");
            // Upstream in counts the whole sealed datagram, and out counts only the payload after
            // the address. For size 1 with a 16-byte salt and tag and a 7-byte IPv4 address, in is
            // 40 and out is 1.
            EXPECT_EQ(up.in, static_cast<int64_t>(packet.size()));
            EXPECT_EQ(up.out, static_cast<int64_t>(size));
            const FromTarget& down = metrics_->target.back();
            EXPECT_EQ(down.key, "1");
            EXPECT_EQ(down.in, static_cast<int64_t>(size));
            EXPECT_EQ(down.out, static_cast<int64_t>(answer->size()));
        }
    }
    std::lock_guard lock(metrics_->mu);
    // One entry served all nine datagrams, because they came from the same client endpoint.
    EXPECT_EQ(metrics_->added, 1);
    EXPECT_EQ(metrics_->client[3].key, "2");  // later packets are still opened by trial
}

TEST_F(UdpServiceTest, RefusesRepeatedSaltsIncludingTheNodesOwnAnswers) {
    start(300s);
    const uint16_t echo = target("127.0.0.1");
    Client client(io_, port_);
    // Key "3" is the last one tried, so the first datagram is opened only after keys "1" and "2"
    // fail.
    const AeadCipher c = cipherOf("chacha20-ietf-poly1305", "p3");  // the last candidate
    const std::string payload = "hello";
    auto packet = seal(c, concat(addr("127.0.0.1", echo), std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
    client.send(packet);
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    // This resends the identical datagram, so its salt has already been seen. The node's own
    // answer carries a salt the node produced, and it is refused too.
    client.send(packet);
    client.send(*answer);
    ASSERT_TRUE(metrics_->waitFor([&] { return metrics_->client.size() == 3; }));
    std::lock_guard lock(metrics_->mu);
    EXPECT_EQ(metrics_->client[0].key, "3");
    EXPECT_EQ(metrics_->client[1].status, "ERR_CIPHER");
    // When no key opens the datagram, the report carries an empty key.
    EXPECT_EQ(metrics_->client[1].key, "");
    EXPECT_EQ(metrics_->client[2].status, "ERR_CIPHER");
}

TEST_F(UdpServiceTest, BadDatagramsAreCountedAndTheLoopGoesOn) {
    start(300s);
    const uint16_t echo = target("127.0.0.1");
    Client client(io_, port_);
    const AeadCipher c = cipherOf("aes-128-gcm", "p1");
    auto badTag = seal(c, addr("127.0.0.1", echo));
    // Flipping the last byte corrupts the tag, so authentication must fail.
    badTag.back() ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        const char* status;
    };
    // Bad-address cases follow the SOCKS forms: type 5 is unknown, type 3 needs a length byte, a
    // length of 10 overruns a 2-byte name, and type 4 needs 1+16+2 = 19 bytes but only 18 are
    // given. 65507 bytes is the largest IPv4 UDP payload, and it is garbage under any key.
    const Case cases[] = {
        {"shorter than a salt", std::vector<uint8_t>(15, 1), "ERR_CIPHER"},
        {"shorter than salt and tag", std::vector<uint8_t>(16 + 15, 1), "ERR_CIPHER"},
        {"bad tag", badTag, "ERR_CIPHER"},
        {"largest datagram", std::vector<uint8_t>(65507, 2), "ERR_CIPHER"},
        {"empty plaintext", seal(c, {}), "ERR_READ_ADDRESS"},
        {"unknown type", seal(c, std::vector<uint8_t>{5, 1, 2, 3, 4, 5, 6}), "ERR_READ_ADDRESS"},
        {"type 3 alone", seal(c, std::vector<uint8_t>{3}), "ERR_READ_ADDRESS"},
        {"name past the end", seal(c, std::vector<uint8_t>{3, 10, 'a', 'b', 0, 53}), "ERR_READ_ADDRESS"},
        {"short IPv6", seal(c, std::vector<uint8_t>(18, 4)), "ERR_READ_ADDRESS"},
        {"unresolvable name", seal(c, addr("no-such-host.invalid", 53)), "ERR_RESOLVE_ADDRESS"},
    };
    for (const Case& k : cases) client.send(k.packet);
    // A good datagram is sent after all the bad ones; getting its answer shows the receive loop
    // kept going.
    client.send(seal(c, concat(addr("127.0.0.1", echo), std::vector<uint8_t>{'o', 'k'})));
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(open(c, *answer)->back(), 'k');
    ASSERT_TRUE(metrics_->waitFor([&] { return metrics_->client.size() == std::size(cases) + 1; }));
    std::lock_guard lock(metrics_->mu);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(metrics_->client[i].status, cases[i].status) << cases[i].name;
        // For every failure, in is the raw datagram size, nothing is forwarded, and no location
        // lookup takes place.
        EXPECT_EQ(metrics_->client[i].in, static_cast<int64_t>(cases[i].packet.size())) << cases[i].name;
        EXPECT_EQ(metrics_->client[i].out, 0) << cases[i].name;
        EXPECT_EQ(metrics_->client[i].location, "") << cases[i].name;
    }
    EXPECT_EQ(metrics_->added, 1);  // only the good datagram made an entry
}

TEST_F(UdpServiceTest, LoneDNSQueryEndsItsEntryAtTheAnswer) {
    start(300s);
    // Port 53 on a loopback alias can need privileges, so the test skips when the bind fails.
    const uint16_t dns = target("127.0.5.3", 53);
    if (dns == 0) GTEST_SKIP() << "cannot bind port 53";
    Client client(io_, port_);
    const AeadCipher c = cipherOf("aes-128-gcm", "p1");
    for (int round = 1; round <= 2; ++round) {
        client.send(seal(c, concat(addr("127.0.5.3", 53), std::vector<uint8_t>{'q'})));
        ASSERT_TRUE(client.receive());
        // Each round's entry must end soon after the single answer, well before the 300 s timeout.
        ASSERT_TRUE(metrics_->waitFor([&] { return metrics_->removed == round; }, 2000ms)) << round;
    }
    std::lock_guard lock(metrics_->mu);
    EXPECT_EQ(metrics_->added, 2);
    std::lock_guard sl(sourcesMu_);
    ASSERT_EQ(sources_.size(), 2u);
    // Different source ports show that the second round used a new outbound socket.
    EXPECT_NE(sources_[0].port(), sources_[1].port());  // a new outbound socket
}

TEST_F(UdpServiceTest, TwoDNSQueriesBeforeTheAnswerKeepTheEntry) {
    start(300s);
    std::atomic<int> seen{0};
    const uint16_t dns = target("127.0.5.4", 53, [&](std::vector<uint8_t> d) {
        // Answers only once both queries are in, so the first answer comes after the second query.
        if (++seen < 2) std::this_thread::sleep_for(200ms);
        return d;
    });
    if (dns == 0) GTEST_SKIP() << "cannot bind port 53";
    Client client(io_, port_);
    const AeadCipher c = cipherOf("aes-128-gcm", "p1");
    client.send(seal(c, concat(addr("127.0.5.4", 53), std::vector<uint8_t>{'1'})));
    client.send(seal(c, concat(addr("127.0.5.4", 53), std::vector<uint8_t>{'2'})));
    ASSERT_TRUE(client.receive());
    ASSERT_TRUE(client.receive());
    // The check is that no entry is removed within 500 ms after both answers have arrived.
    EXPECT_FALSE(metrics_->waitFor([&] { return metrics_->removed > 0; }, 500ms));
}

TEST_F(UdpServiceTest, EntryEndsAfterTheNATTimeoutAndAnswersDoNotExtendIt) {
    // With a 400 ms timeout, the answers sent at about 0, 200, 400, 600 and 800 ms straddle the
    // entry's end.
    start(400ms);
    // Every datagram makes the target answer five times over a second.
    auto s = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    targets_.push_back(s);
    asio::co_spawn(io_, [s]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(2048);
        udp::endpoint from;
        auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        // Only the first datagram is answered; the target then sends five copies of it.
        if (ec) co_return;
        asio::steady_timer t(s->get_executor());
        for (int i = 0; i < 5; ++i) {
            co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
            t.expires_after(200ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }, asio::detached);
    Client client(io_, port_);
    const AeadCipher c = cipherOf("aes-128-gcm", "p1");
    const auto start = std::chrono::steady_clock::now();
    client.send(seal(c, concat(addr("127.0.0.1", s->local_endpoint().port()), std::vector<uint8_t>{'x'})));
    ASSERT_TRUE(metrics_->waitFor([&] { return metrics_->removed == 1; }, 3000ms));
    const auto lived = std::chrono::steady_clock::now() - start;
    EXPECT_GE(lived, 350ms);
    // The entry must end around the 400 ms timeout. The answers that keep arriving must not push
    // its end near one second.
    EXPECT_LT(lived, 900ms);
    std::lock_guard lock(metrics_->mu);
    // Only answers that arrive while the entry lives are reported, which is at most the ones sent
    // near 0, 200 and 400 ms.
    EXPECT_LE(metrics_->target.size(), 3u);
}

TEST_F(UdpServiceTest, IPv6SourceGetsTheLongAddressForm) {
    start(300s);
    const uint16_t echo = target("::1");
    if (echo == 0) GTEST_SKIP() << "no IPv6 loopback";
    Client client(io_, port_);
    const AeadCipher c = cipherOf("aes-256-gcm", "p2");
    client.send(seal(c, concat(addr("::1", echo), std::vector<uint8_t>{'6'})));
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    // The answer must carry the IPv6 address form, 19 bytes long, for a source at ::1.
    EXPECT_EQ(*open(c, *answer), concat(addr("::1", echo), std::vector<uint8_t>{'6'}));
}

TEST_F(UdpServiceTest, ServeOnceStopAndGracefulStop) {
    start(300s);
    const uint16_t echo = target("127.0.0.1");
    Client client(io_, port_);
    const AeadCipher c = cipherOf("aes-128-gcm", "p1");
    client.send(seal(c, concat(addr("127.0.0.1", echo), std::vector<uint8_t>{'x'})));
    ASSERT_TRUE(client.receive());

    udp::socket second(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A second Serve on the same service must fail, while the first one keeps running.
    auto again = run(service_->Serve(std::move(second)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().what(), "Serve can only be called once");

    EXPECT_TRUE(run(service_->GracefulStop()));
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    // GracefulStop makes the first Serve finish with success.
    EXPECT_TRUE(served_.get());
    std::lock_guard lock(metrics_->mu);
    // Stopping ended the one entry that was still open.
    EXPECT_EQ(metrics_->removed, 1);
    EXPECT_EQ(metrics_->client.size(), 1u);  // the read cut short by Stop is not counted
}

TEST(UdpService, StoppedBeforeServeClosesTheSocket) {
    asio::io_context io;
    auto service = NewUDPService(300s, NewCipherList(), std::make_shared<RecordingMetrics>());
    EXPECT_TRUE(service->Stop());
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto f = asio::co_spawn(io, service->Serve(std::move(s)), asio::use_future);
    // run() returns only when no work is pending, which shows that Serve on a stopped service left
    // no receive waiting.
    io.run();
    EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace tarvex::shadowsocks
