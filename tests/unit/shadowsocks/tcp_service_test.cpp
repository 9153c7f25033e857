/*
 * Runs a Shadowsocks TCP service end to end over loopback and checks what it reports to a
 * recording metrics sink. One io_context runs on a background thread. Each test body is a
 * coroutine passed to run(), which blocks the test thread on a future until the coroutine
 * finishes. Clients either speak the AEAD stream through Writer and Reader or send raw bytes.
 * Targets are local acceptors made by target(). The service reports through RecordingMetrics, and
 * waitClosed lets the test thread block until the expected number of closures has been recorded.
 * TearDown gracefully stops the service before it stops and joins the loop.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/socks.h"
#include "shadowsocks/stream.h"
#include "shadowsocks/tcp_service.h"

namespace tarvex::shadowsocks {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// One reported closed connection: the access key id, which is empty when no key matched the
// stream, the status string and the byte counters.
struct Closed {
    std::string key, status;
    metrics::ProxyMetrics data;
};
// One reported probe: its status, how draining ended ("eof" or "timeout" in these tests), the
// service's listening port and the byte counters.
struct Probe {
    std::string status, drain;
    int port;
    metrics::ProxyMetrics data;
};

// Records what the service reports; the audit step is whatever the test installs.
struct RecordingMetrics final : metrics::ShadowsocksMetrics {
    // Guards closed, probes and opened, because reports come from the loop thread while the test
    // thread reads them.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Closed> closed;
    std::vector<Probe> probes;
    // Counts AddOpenTCPConnection calls; the shutdown test polls it to learn that its three
    // clients were accepted.
    int opened = 0;
    // When set, AuditRule hands the decrypted client reader to this function; when empty, the
    // reader passes through with no error.
    std::function<asio::awaitable<metrics::AuditOutcome>(std::shared_ptr<net::AsyncReader>)> audit;

    void AddClosedTCPConnection(std::string_view, std::string_view key, std::string_view status,
                                const metrics::ProxyMetrics& data, std::chrono::nanoseconds,
                                std::chrono::nanoseconds) override {
        std::lock_guard lock(mu);
        closed.push_back({std::string(key), std::string(status), data});
        // Wakes waitClosed, whose predicate rechecks the count.
        cv.notify_all();
    }
    void AddOpenTCPConnection(std::string_view) override {
        std::lock_guard lock(mu);
        ++opened;
    }
    void AddTCPProbe(std::string_view, std::string_view status, std::string_view drain, int port,
                     const metrics::ProxyMetrics& data) override {
        std::lock_guard lock(mu);
        probes.push_back({std::string(status), std::string(drain), port, data});
    }
    void AddUDPNatEntry() override {}
    void AddUDPPacketFromClient(std::string_view, std::string_view, std::string_view, int64_t, int64_t,
                                std::chrono::nanoseconds) override {}
    void AddUDPPacketFromTarget(std::string_view, std::string_view, std::string_view, int64_t, int64_t) override {}
    // Ignores the rule argument and the deadline setter, so only the installed audit decides the
    // outcome.
    asio::awaitable<metrics::AuditOutcome> AuditRule(std::shared_ptr<net::AsyncReader> reader, std::string,
                                                     metrics::SetReadDeadline) override {
        if (audit) co_return co_await audit(std::move(reader));
        co_return metrics::AuditOutcome{std::move(reader), std::nullopt};
    }
    // Reports an empty location for every address.
    Result<std::string> GetLocation(std::string_view) override { return std::string(); }
    void RemoveUDPNatEntry() override {}
    void SetBuildInfo(std::string_view) override {}
    void SetNumAccessKeys(int, int) override {}

    // Waits (bounded) until `n` connections were reported closed.
    std::vector<Closed> waitClosed(size_t n) {
        std::unique_lock lock(mu);
        // After 10s it returns whatever was recorded, possibly fewer than n entries, so a caller
        // that indexes must not assume the count.
        cv.wait_for(lock, 10s, [&] { return closed.size() >= n; });
        return closed;
    }
};

// Keeps every byte written, so a test can send a server's stream back to it.
struct Recorder final : net::AsyncWriter {
    // Appends each written span to bytes before forwarding it, so inner must outlive the Recorder.
    explicit Recorder(net::AsyncWriter& inner) : inner(inner) {}
    net::AsyncWriter& inner;
    std::vector<uint8_t> bytes;
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
        co_return co_await inner.write(data);
    }
};

std::vector<uint8_t> toBytes(std::string_view s) { return {s.begin(), s.end()}; }

class TcpServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is checked both for success and for a non-empty value before the double
        // dereference copies the cipher derived from the password.
        auto c = PickAeadCipher("chacha20-ietf-poly1305", "user-7-password");
        ASSERT_TRUE(c && *c);
        cipher_ = **c;
        // "7" is the id that closures and probes report as the key once this entry authenticates a
        // stream.
        entry_ = MakeCipherEntry("7", cipher_, "user-7-password");
        // The checker reads allowIP_ on every call, so a test can flip it between connections.
        entry_->ClientIPChecker = [this](const IPAddress&) { return allowIP_.load(); };
        list_ = NewCipherList();
        ASSERT_TRUE(list_->AddCipherEntry(entry_));
        metrics_ = std::make_shared<RecordingMetrics>();
        // The service is spawned before the loop thread starts; Serve only begins running once
        // io_.run() does.
        startService(59s);
        // The work guard keeps io_.run() from returning while no coroutine is pending between test
        // steps.
        work_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        // The graceful stop is awaited on the loop; only then is the guard released, the loop
        // stopped and the thread joined.
        run([this]() -> asio::awaitable<int> {
            co_await service_->GracefulStop();
            co_return 0;
        }());
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void startService(std::chrono::nanoseconds readTimeout) {
        // Port 0 lets the OS choose a free port, which is read before the acceptor is moved into
        // Serve.
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor.local_endpoint().port();
        service_ = NewTCPService(list_, std::make_shared<ReplayCache>(0), metrics_, readTimeout, allowAll);
        asio::co_spawn(io_, service_->Serve(std::move(acceptor)), asio::detached);
    }

    template <typename T>
    T run(asio::awaitable<T> a) {
        // On timeout the process aborts instead of returning, because the still-running coroutine
        // may hold references into the test's stack frame.
        auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
        if (f.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "timed out";
            std::abort();
        }
        // get() returns the coroutine's value or rethrows any exception it raised.
        return f.get();
    }

    // A target that runs `serve` on each accepted socket; returns its port.
    uint16_t target(std::function<asio::awaitable<void>(tcp::socket)> serve) {
        // The acceptor is shared between the accept loop and targets_, which keeps it alive for
        // the whole fixture; the loop ends on the first accept error.
        auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        uint16_t port = acceptor->local_endpoint().port();
        asio::co_spawn(io_, [acceptor, serve]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                // Each connection is served in its own detached coroutine, so the accept loop
                // keeps taking new ones.
                asio::co_spawn(acceptor->get_executor(), serve(std::move(s)), asio::detached);
            }
        }, asio::detached);
        targets_.push_back(acceptor);
        return port;
    }

    // Echoes each chunk back until a read fails, EOF included; the write result is discarded.
    static asio::awaitable<void> echo(tcp::socket s) {
        std::array<char, 4096> buf{};
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        }
    }

    // Opens a plain TCP connection to the service's current port_ with no Shadowsocks framing.
    asio::awaitable<std::shared_ptr<net::TcpConn>> dial() {
        tcp::socket s(io_);
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                 asio::as_tuple(asio::use_awaitable));
        co_return std::make_shared<net::TcpConn>(std::move(s));
    }

    std::vector<uint8_t> address(uint16_t port) { return net::encodeSocksAddress("127.0.0.1", port).value(); }

    asio::io_context io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    // Replaced in SetUp by the password-derived cipher.
    AeadCipher cipher_{CipherKind::Aes128Gcm, std::vector<uint8_t>(16)};
    std::shared_ptr<CipherEntry> entry_;
    std::shared_ptr<CipherList> list_;
    std::shared_ptr<RecordingMetrics> metrics_;
    std::shared_ptr<TCPService> service_;
    uint16_t port_ = 0;
    // Atomic because the checker reads it on the loop thread while the test thread writes it.
    std::atomic<bool> allowIP_{true};
    std::vector<std::shared_ptr<tcp::acceptor>> targets_;
};

TEST_F(TcpServiceTest, RelaysAndReportsClientWireBytes) {
    const uint16_t echoPort = target(echo);
    auto [sent, received] = run([&]() -> asio::awaitable<std::pair<int64_t, int64_t>> {
        auto conn = co_await dial();
        metrics::ProxyMetrics wire;
        // Counts encrypted bytes on the client's socket, so the service's ClientProxy and
        // ProxyClient must match what the client saw, salt and tags included.
        auto measured = metrics::MeasureConn(conn, &wire.ProxyClient, &wire.ClientProxy);
        Writer w(*measured, cipher_);
        Reader r(*measured, cipher_);
        std::vector<uint8_t> request = address(echoPort);
        // Under the Shadowsocks AEAD limit of 0x3FFF payload bytes per chunk, 40000 bytes need
        // several chunks in each direction.
        std::vector<uint8_t> payload(40000, 'x');
        request.insert(request.end(), payload.begin(), payload.end());
        EXPECT_TRUE(co_await w.write(request));
        std::vector<uint8_t> back(payload.size());
        EXPECT_TRUE(co_await net::readFull(r, back));
        EXPECT_EQ(back, payload);
        // Half-closing makes the service see EOF and pass it to echo, which closes; the service
        // then ends its stream, and the next read must report a clean ErrEOF.
        conn->CloseWrite();
        std::array<uint8_t, 16> rest{};
        Result<size_t> end = co_await r.read(rest);
        EXPECT_TRUE(!end && end.error().is(net::ErrEOF));
        conn->Close();
        co_return std::pair{wire.ClientProxy, wire.ProxyClient};
    }());
    auto closed = metrics_->waitClosed(1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].status, "OK");
    EXPECT_EQ(closed[0].key, "7");
    EXPECT_EQ(closed[0].data.ClientProxy, sent);
    EXPECT_EQ(closed[0].data.ProxyClient, received);
    // Target-side counts are plaintext payload only: 40000, not counting the address header that
    // request also carries.
    EXPECT_EQ(closed[0].data.ProxyTarget, 40000);
    EXPECT_EQ(closed[0].data.TargetProxy, 40000);
    EXPECT_TRUE(metrics_->probes.empty());
}

// 100 random bytes authenticate under no key, so the service drains until the client's EOF,
// reports an empty key and counts all 100 bytes as a probe.
TEST_F(TcpServiceTest, RandomBytesAreDrainedAsAProbe) {
    run([&]() -> asio::awaitable<int> {
        auto conn = co_await dial();
        std::vector<uint8_t> junk(100);
        EXPECT_TRUE(randomBytes(junk));
        co_await conn->write(junk);
        conn->CloseWrite();
        std::array<uint8_t, 16> buf{};
        // The read's result is ignored; it only waits for the node to close.
        co_await conn->read(buf);  // the node closes once drained
        co_return 0;
    }());
    auto closed = metrics_->waitClosed(1);
    EXPECT_EQ(closed[0].status, "ERR_CIPHER");
    EXPECT_EQ(closed[0].key, "");
    ASSERT_EQ(metrics_->probes.size(), 1u);
    EXPECT_EQ(metrics_->probes[0].drain, "eof");
    EXPECT_EQ(metrics_->probes[0].data.ClientProxy, 100);
    EXPECT_EQ(metrics_->probes[0].port, port_);
}

// The 59s service is stopped first; startService then replaces service_ and port_ with a 300ms
// read timeout while keeping the same metrics sink.
TEST_F(TcpServiceTest, ShortHeaderTimesOut) {
    run([&]() -> asio::awaitable<int> {
        co_await service_->GracefulStop();
        co_return 0;
    }());
    startService(300ms);
    run([&]() -> asio::awaitable<int> {
        auto conn = co_await dial();
        // Ten bytes are fewer than the 32-byte chacha20-poly1305 salt, so no key can be tried;
        // with no half-close, only the read deadline ends the drain.
        std::vector<uint8_t> ten(10, 1);
        co_await conn->write(ten);
        std::array<uint8_t, 16> buf{};
        co_await conn->read(buf);  // held until the deadline, then closed
        co_return 0;
    }());
    auto closed = metrics_->waitClosed(1);
    EXPECT_EQ(closed[0].status, "ERR_CIPHER");
    ASSERT_EQ(metrics_->probes.size(), 1u);
    EXPECT_EQ(metrics_->probes[0].drain, "timeout");
    EXPECT_EQ(metrics_->probes[0].data.ClientProxy, 10);
}

TEST_F(TcpServiceTest, OwnServerStreamSentBackIsAReplay) {
    const uint16_t echoPort = target(echo);
    std::vector<uint8_t> fromServer = run([&]() -> asio::awaitable<std::vector<uint8_t>> {
        auto conn = co_await dial();
        Writer w(*conn, cipher_);
        std::vector<uint8_t> request = address(echoPort);
        request.push_back('x');
        co_await w.write(request);
        // Salt, the encrypted 2-byte length plus its 16-byte tag, then the one echoed byte plus
        // its tag; with the 32-byte chacha20 salt that is 32+2+16+1+16 = 67 bytes.
        std::vector<uint8_t> raw(cipher_.SaltSize() + 2 + 16 + 1 + 16);
        co_await net::readFull(*conn, raw);
        conn->Close();
        co_return raw;
    }());
    // Waiting for the first closure makes the second connection's report closed[1].
    metrics_->waitClosed(1);
    run([&]() -> asio::awaitable<int> {
        auto conn = co_await dial();
        // This stream opens with a salt the service itself produced, so it decrypts under key 7
        // and is still refused as ERR_REPLAY_SERVER and counted as a probe.
        co_await conn->write(fromServer);
        conn->CloseWrite();
        std::array<uint8_t, 16> buf{};
        co_await conn->read(buf);
        co_return 0;
    }());
    auto closed = metrics_->waitClosed(2);
    EXPECT_EQ(closed[1].status, "ERR_REPLAY_SERVER");
    EXPECT_EQ(closed[1].key, "7");
    ASSERT_EQ(metrics_->probes.size(), 1u);
    EXPECT_EQ(metrics_->probes[0].status, "ERR_REPLAY_SERVER");
}

// Refusals after the key is proven close at once, without draining.
TEST_F(TcpServiceTest, RefusalsAfterTheKeyIsFound) {
    // Binding and then closing gives a local port where a connect is expected to be refused.
    tcp::acceptor closedPort(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t refused = closedPort.local_endpoint().port();
    closedPort.close();
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
        bool allowIP;
        std::string status;
    } cases[] = {
        {"ip_limit", address(9), false, "ERR_IP_COUNT_LIMIT"},
        {"bad_address_type", {5, 1, 2, 3, 4, 0, 80}, true, "ERR_READ_ADDRESS"},
        {"refused", address(refused), true, "ERR_CONNECT"},
    };
    size_t done = 0;
    for (const Case& c : cases) {
        allowIP_ = c.allowIP;
        // Each case runs on its own connection with allowIP_ set beforehand.
        run([&]() -> asio::awaitable<int> {
            auto conn = co_await dial();
            Writer w(*conn, cipher_);
            co_await w.write(c.request);
            std::array<uint8_t, 16> buf{};
            co_await conn->read(buf);  // closed by the node without waiting for more
            co_return 0;
        }());
        // ++done raises the wait target by one each iteration, so closed.back() is this case's
        // report.
        auto closed = metrics_->waitClosed(++done);
        EXPECT_EQ(closed.back().status, c.status) << c.name;
        EXPECT_EQ(closed.back().key, "7") << c.name;
    }
    // The key was proven in all three cases, so none of them counts as a probe.
    EXPECT_TRUE(metrics_->probes.empty());
}

TEST_F(TcpServiceTest, BlockedByAuditSendsNothingToTarget) {
    auto received = std::make_shared<std::atomic<size_t>>(0);
    const uint16_t port = target([received](tcp::socket s) -> asio::awaitable<void> {
        std::array<char, 1024> buf{};
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            *received += n;
        }
    });
    // Reads up to 64 decrypted bytes and then blocks the connection; the service must report
    // ERR_RULES and forward no payload to the target.
    metrics_->audit = [](std::shared_ptr<net::AsyncReader> reader) -> asio::awaitable<metrics::AuditOutcome> {
        std::array<uint8_t, 64> peek{};
        co_await reader->read(peek);
        co_return metrics::AuditOutcome{reader, metrics::ErrBlockedConn};
    };
    run([&]() -> asio::awaitable<int> {
        auto conn = co_await dial();
        Writer w(*conn, cipher_);
        std::vector<uint8_t> request = address(port);
        // The payload after the header gives the audit bytes to read.
        request.insert(request.end(), {'G', 'E', 'T', ' '});
        co_await w.write(request);
        std::array<uint8_t, 16> buf{};
        co_await conn->read(buf);
        co_return 0;
    }());
    auto closed = metrics_->waitClosed(1);
    EXPECT_EQ(closed[0].status, "ERR_RULES");
    EXPECT_EQ(*received, 0u);
    EXPECT_EQ(closed[0].data.ProxyTarget, 0);
}

// The target speaks first; the audit waits for the client's first bytes.
TEST_F(TcpServiceTest, ServerFirstTargetIsNotHeldByTheAudit) {
    // The target sends its greeting before reading anything, while the audit is still waiting for
    // client bytes, so the greeting shows that target-to-client relaying does not wait for the
    // audit.
    const uint16_t port = target([](tcp::socket s) -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(std::string_view("220 ready\r\n")), asio::as_tuple(asio::use_awaitable));
        co_await echo(std::move(s));
    });
    metrics_->audit = [](std::shared_ptr<net::AsyncReader> reader) -> asio::awaitable<metrics::AuditOutcome> {
        std::vector<uint8_t> first(64);
        Result<size_t> n = co_await reader->read(first);
        // A failed read is treated as zero captured bytes.
        first.resize(n ? *n : 0);
        // Replays the captured bytes ahead of the remaining stream, so the relay still forwards
        // everything the audit consumed.
        auto replay = std::make_shared<net::PrefixedReader>(first, *reader);
        // Keep the original alive as long as the replaying reader.
        co_return metrics::AuditOutcome{std::shared_ptr<net::AsyncReader>(replay.get(), [replay, reader](auto*) {}),
                                        std::nullopt};
    };
    run([&]() -> asio::awaitable<int> {
        auto conn = co_await dial();
        Writer w(*conn, cipher_);
        Reader r(*conn, cipher_);
        co_await w.write(address(port));
        std::vector<uint8_t> greeting(11);
        EXPECT_TRUE(co_await net::readFull(r, greeting));
        EXPECT_EQ(greeting, toBytes("220 ready\r\n"));
        // These are the first client bytes after the header; the audit consumes them, the
        // replaying reader passes them on, and echo returns them.
        co_await w.write(toBytes("EHLO x\r\n"));
        std::vector<uint8_t> echoed(8);
        EXPECT_TRUE(co_await net::readFull(r, echoed));
        EXPECT_EQ(echoed, toBytes("EHLO x\r\n"));
        conn->Close();
        co_return 0;
    }());
    auto closed = metrics_->waitClosed(1);
    EXPECT_EQ(closed[0].status, "OK");
}

TEST_F(TcpServiceTest, ShutdownEndsEveryConnectionAndCountsItsBytes) {
    // A target that never sends and never closes: only a shutdown can end the relay.
    const uint16_t silentPort = target([](tcp::socket s) -> asio::awaitable<void> {
        std::array<char, 4096> buf{};
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    });
    std::vector<std::shared_ptr<net::TcpConn>> clients;
    int64_t relayedSent = 0;
    // Three clients: one fully relayed to the silent target, one that sent only 10 raw bytes, and
    // one that sent nothing.
    run([&]() -> asio::awaitable<int> {
        auto relayed = co_await dial();
        Writer w(*relayed, cipher_);
        std::vector<uint8_t> request = address(silentPort);
        request.resize(request.size() + 5000, 'u');
        EXPECT_TRUE(co_await w.write(request));
        // The 5007-byte request (7-byte IPv4 address plus 5000) fits one chunk: 32-byte salt, 2
        // length bytes, two 16-byte tags and 5007 payload bytes make 5073.
        relayedSent = static_cast<int64_t>(cipher_.SaltSize() + 2 + 2 * kTagSize + request.size());  // one chunk
        auto partial = co_await dial();
        std::vector<uint8_t> ten(10, 1);
        co_await partial->write(ten);
        auto silent = co_await dial();
        clients = {relayed, partial, silent};
        co_return 0;
    }());
    // Wait until the relayed connection reached its target.
    for (int i = 0; i < 200 && metrics_->opened < 3; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);

    const auto started = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<int> {
        // Shutdown must end all three connections well inside the 59s read timeout, even though no
        // peer closes.
        auto stopping = service_->Shutdown();
        EXPECT_TRUE(co_await std::move(stopping));
        co_return 0;
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto closed = metrics_->waitClosed(3);
    ASSERT_EQ(closed.size(), 3u);
    int64_t total = 0;
    bool keyed = false;
    for (const Closed& c : closed) {
        total += c.data.ClientProxy;
        if (c.key == "7") {
            keyed = true;
            EXPECT_EQ(c.data.ClientProxy, relayedSent);
            EXPECT_EQ(c.data.ProxyTarget, 5000);
        }
    }
    EXPECT_TRUE(keyed);
    // The silent client adds 0 bytes and the partial one adds its 10 raw bytes to the relayed
    // stream's count.
    EXPECT_EQ(total, relayedSent + 10);
    // A client arriving after the shutdown is not served.
    run([&]() -> asio::awaitable<int> {
        tcp::socket s(io_);
        auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                             asio::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(ec);
        co_return 0;
    }());
    // Clients close only after the checks, so none of them ended its own connection.
    for (auto& c : clients) c->Close();
}

TEST_F(TcpServiceTest, ServeOnceAndStopKeepsOpenConnections) {
    const uint16_t echoPort = target(echo);
    tcp::acceptor second(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A second Serve on the running service must fail with an error rather than accept.
    auto again = run(service_->Serve(std::move(second)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().what(), "Serve can only be called once");

    run([&]() -> asio::awaitable<int> {
        auto conn = co_await dial();
        Writer w(*conn, cipher_);
        Reader r(*conn, cipher_);
        std::vector<uint8_t> request = address(echoPort);
        request.push_back('a');
        co_await w.write(request);
        std::vector<uint8_t> one(1);
        EXPECT_TRUE(co_await net::readFull(r, one));
        // Stop ends accepting, but the open connection keeps relaying, as the next write and read
        // check.
        EXPECT_TRUE(service_->Stop());
        // Still relaying after Stop.
        co_await w.write(toBytes("b"));
        EXPECT_TRUE(co_await net::readFull(r, one));
        EXPECT_EQ(one[0], 'b');
        conn->Close();
        // No new connections.
        tcp::socket s(io_);
        auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                             asio::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(ec);
        co_return 0;
    }());
    // Waits for the relayed connection's closure report before TearDown runs.
    metrics_->waitClosed(1);
}

}  // namespace
}  // namespace tarvex::shadowsocks
