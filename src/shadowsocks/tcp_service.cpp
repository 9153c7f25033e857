/*
 * Runs the Shadowsocks TCP side: Serve accepts connections on one listener and spawns
 * handleConnection for each on its connection executor, counting itself and every handler in
 * running_. Each connection finds its access key, is checked for salt replays and client-IP
 * limits, gets Reader and Writer wrappers (speed-limited when the key has both buckets), reads the
 * target address, connects, and relays both ways while an audit gates the client-to-target bytes.
 * Key failures and replays are drained by absorbProbe and counted as probes. Stop closes the
 * listener, GracefulStop polls running_ down to zero, and Shutdown also closes every tracked
 * LiveConn on its own executor.
 */
#include "shadowsocks/tcp_service.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "log/logger.h"
#include "net/socks.h"
#include "shadowsocks/stream.h"

namespace tarvex::shadowsocks {
namespace {

using asio::ip::tcp;
using net::ConnectionError;

// Function-local static, so the logger is built once on first use.
const log::Logger& ssLog() {
    static const log::Logger l("shadowsocks");
    return l;
}

// Text for logging an optional cause, "<nil>" when there is none.
std::string causeText(const std::optional<Error>& e) { return e ? e->what() : std::string("<nil>"); }

// enable_shared_from_this lets Serve hand each spawned handler's completion a `self` that keeps
// the service alive until the handler ends.
class TcpServiceImpl final : public TCPService, public std::enable_shared_from_this<TcpServiceImpl> {
public:
    // An empty checkAllowedIP becomes allowAll, so checkAllowedIP_ can always be called without a
    // null check.
    TcpServiceImpl(std::shared_ptr<CipherList> ciphers, std::shared_ptr<ReplayCache> replayCache,
                   std::shared_ptr<metrics::ShadowsocksMetrics> m, std::chrono::nanoseconds readTimeout,
                   CheckAllowedIP checkAllowedIP)
        : ciphers_(std::move(ciphers)),
          replayCache_(std::move(replayCache)),
          m_(std::move(m)),
          readTimeout_(readTimeout),
          checkAllowedIP_(checkAllowedIP ? std::move(checkAllowedIP) : CheckAllowedIP(allowAll)) {}

    asio::awaitable<Result<void>> Serve(tcp::acceptor listener) override;
    Result<void> Stop() override;
    asio::awaitable<Result<void>> GracefulStop() override;
    asio::awaitable<Result<void>> Shutdown() override;

private:
    // One open connection, as far as a shutdown needs to reach it. Fields other than `executor`
    // and `client` are touched only on the connection's executor.
    struct LiveConn {
        asio::any_io_executor executor;
        std::shared_ptr<net::TcpConn> client;
        std::function<void()> closeTarget;
        bool closed = false;
        // Sets `closed` before closing, so that proxyConnection's checks after installing
        // closeTarget see a close that ran earlier; closeTarget is optional because no target may
        // exist yet.
        void close() {
            closed = true;
            client->Close();
            if (closeTarget) closeTarget();
        }
    };
    std::shared_ptr<LiveConn> track(std::shared_ptr<net::TcpConn> client, asio::any_io_executor executor);
    void untrack(const std::shared_ptr<LiveConn>& live);

    asio::awaitable<void> handleConnection(int port, tcp::socket socket);
    asio::awaitable<std::optional<ConnectionError>> checkAndProxy(int port, const std::string& location,
                                                                  std::shared_ptr<net::TcpConn> client,
                                                                  std::shared_ptr<net::DuplexConn> measured,
                                                                  AccessKey& key, metrics::ProxyMetrics& pm,
                                                                  LiveConn& live);
    asio::awaitable<std::optional<ConnectionError>> proxyConnection(const CipherEntry& entry, LiveConn& live,
                                                                    std::shared_ptr<net::TcpConn> clientSocket,
                                                                    std::shared_ptr<net::ConnAdaptor> client,
                                                                    std::shared_ptr<Writer> writer,
                                                                    metrics::ProxyMetrics& pm);
    asio::awaitable<void> absorbProbe(int port, net::DuplexConn& client, const std::string& location,
                                      std::string_view status, const metrics::ProxyMetrics& pm);

    // Stop and the start of Serve take it exclusively; the accept-failure path in Serve only reads
    // stopped_ and takes it shared.
    std::shared_mutex mu_;  // guards listener_ and stopped_
    std::optional<tcp::acceptor> listener_;
    bool stopped_ = false;
    std::shared_ptr<CipherList> ciphers_;
    std::shared_ptr<ReplayCache> replayCache_;
    std::shared_ptr<metrics::ShadowsocksMetrics> m_;
    std::chrono::nanoseconds readTimeout_;
    CheckAllowedIP checkAllowedIP_;
    // One count for the Serve loop plus one per connection handler; GracefulStop waits for zero.
    std::atomic<int64_t> running_{0};
    std::mutex liveMu_;  // guards live_ and closing_
    std::unordered_set<std::shared_ptr<LiveConn>> live_;
    // Set by Shutdown and never cleared, so every later track() closes its connection at once.
    bool closing_ = false;
};

// Running out of descriptors makes accept fail at once: back off instead of spinning.
bool exhausted(const boost::system::error_code& ec) {
    // ENFILE is compared by raw value, the others through asio's error constants.
    return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

asio::awaitable<Result<void>> TcpServiceImpl::Serve(tcp::acceptor listener) {
    tcp::acceptor* acceptor = nullptr;
    {
        std::unique_lock lock(mu_);
        // A second Serve call closes the listener it was given and fails.
        if (listener_) {
            boost::system::error_code ec;
            listener.close(ec);
            co_return fail(Error("Serve can only be called once"));
        }
        // Stopped before serving: the listener is closed and Serve returns success, or the close
        // error.
        if (stopped_) {
            boost::system::error_code ec;
            listener.close(ec);
            if (ec) co_return fail(Error(ec.message()));
            co_return Result<void>{};
        }
        listener_.emplace(std::move(listener));
        acceptor = &*listener_;
        // Counted under the same lock that Stop takes, so a GracefulStop after Stop can never see
        // zero while this loop still starts.
        running_.fetch_add(1);
    }
    boost::system::error_code portEc;
    // The port only labels probe metrics; its error is ignored.
    const int port = acceptor->local_endpoint(portEc).port();
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer backoff(executor);
    std::chrono::milliseconds pause{5};
    for (;;) {
        // Each accepted socket is bound to the executor that runtime::connectionExecutor gives,
        // and its handler runs there.
        auto [ec, socket] = co_await acceptor->async_accept(runtime::connectionExecutor(executor),
                                                           asio::as_tuple(asio::use_awaitable));
        // After Stop closes the acceptor, accept fails; with stopped_ set the loop ends quietly
        // instead of logging.
        if (ec) {
            {
                std::shared_lock lock(mu_);
                if (stopped_) break;
            }
            ssLog().error("Accept failed: {}", ec.message());
            // Backoff doubles per exhausted failure and caps at one second: 5, 10, 20, 40, 80,
            // 160, 320, 640, then 1000 ms.
            if (exhausted(ec)) {
                backoff.expires_after(pause);
                co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
                pause = std::min(pause * 2, std::chrono::milliseconds(1000));
            }
            // Other accept errors retry at once.
            continue;
        }
        // A successful accept resets the backoff to 5 ms.
        pause = std::chrono::milliseconds(5);
        running_.fetch_add(1);
        auto connExecutor = socket.get_executor();
        // The completion logs an exception escaping the handler and decrements running_ in every
        // case; `self` keeps the service alive until then.
        asio::co_spawn(connExecutor, handleConnection(port, std::move(socket)), [self](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    ssLog().error("Panic in TCP handler: {}", ex.what());
                } catch (...) {
                    ssLog().error("Panic in TCP handler: unknown fault");
                }
            }
            self->running_.fetch_sub(1);
        });
    }
    // Balances the increment taken when Serve started.
    running_.fetch_sub(1);
    co_return Result<void>{};
}

// Sets stopped_ even before Serve, so a later Serve closes its listener and returns at once.
Result<void> TcpServiceImpl::Stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (!listener_) return {};
    boost::system::error_code ec;
    listener_->close(ec);
    if (ec) return fail(Error(ec.message()));
    return {};
}

asio::awaitable<Result<void>> TcpServiceImpl::GracefulStop() {
    // Stop's result is kept and returned after the wait.
    Result<void> stopped = Stop();
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // Polls every 10 ms rather than waiting on a signal.
    while (running_.load() > 0) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return stopped;
}

std::shared_ptr<TcpServiceImpl::LiveConn> TcpServiceImpl::track(std::shared_ptr<net::TcpConn> client,
                                                                asio::any_io_executor executor) {
    auto live = std::make_shared<LiveConn>();
    live->executor = std::move(executor);
    live->client = std::move(client);
    bool closing = false;
    {
        std::lock_guard lock(liveMu_);
        live_.insert(live);
        // closing_ is read under the same lock as the insert, so Shutdown either finds this
        // connection in live_ or this call sees closing_; none is missed.
        closing = closing_;
    }
    // Accepted while a shutdown was under way: end it like the others.
    if (closing) live->close();
    return live;
}

void TcpServiceImpl::untrack(const std::shared_ptr<LiveConn>& live) {
    std::lock_guard lock(liveMu_);
    live_.erase(live);
}

asio::awaitable<Result<void>> TcpServiceImpl::Shutdown() {
    Result<void> stopped = Stop();
    {
        std::lock_guard lock(liveMu_);
        closing_ = true;
        // Posted to each connection's executor because LiveConn fields other than executor and
        // client are touched only there.
        for (const auto& live : live_) asio::post(live->executor, [live] { live->close(); });
    }
    // Then waits like GracefulStop until every handler has finished.
    auto waiting = GracefulStop();
    Result<void> waited = co_await std::move(waiting);
    // Stop's error takes precedence over the wait's result.
    co_return stopped ? waited : stopped;
}

asio::awaitable<void> TcpServiceImpl::handleConnection(int port, tcp::socket socket) {
    auto clientSocket = std::make_shared<net::TcpConn>(std::move(socket));
    // Tracked first, so a Shutdown can reach the connection from the start.
    const std::shared_ptr<LiveConn> live = track(clientSocket, co_await asio::this_coro::executor);
    // Untracks when the frame ends, also when it is destroyed without finishing.
    struct Untrack {
        TcpServiceImpl* self;
        std::shared_ptr<LiveConn> live;
        ~Untrack() { self->untrack(live); }
    } untrackAtEnd{this, live};
    const std::string remote = clientSocket->RemoteAddr();
    const log::Logger& logger = ssLog();
    std::string location;
    // A failed lookup is logged and leaves the location empty.
    if (Result<std::string> loc = m_->GetLocation(remote); loc) {
        location = *loc;
    } else {
        logger.warning("Failed location lookup: {}", loc.error().what());
    }
    logger.debug("TCP({}): Got location \"{}\" for IP {}", remote, location, remote);
    m_->AddOpenTCPConnection(location);

    const auto start = net::Clock::now();
    clientSocket->setKeepAlive(true);
    // This deadline bounds the key search and the replay checks; it is replaced only once those
    // pass.
    clientSocket->SetReadDeadline(start + readTimeout_);

    metrics::ProxyMetrics pm;
    // Bytes through `measured` are counted into pm's client fields, so probe metrics see how much
    // a client sent.
    std::shared_ptr<net::DuplexConn> measured = metrics::MeasureConn(clientSocket, &pm.ClientProxy, &pm.ProxyClient);
    std::optional<IPAddress> clientIP;
    if (auto ep = clientSocket->remoteEndpoint()) clientIP = ep->address();

    AccessKey key = co_await findAccessKey(*measured, clientIP, *ciphers_);
    // GCC 12 may destroy non-trivial temporaries of a co_await expression twice: make the
    // awaitable in a statement of its own, then await it.
    auto proxying = checkAndProxy(port, location, clientSocket, measured, key, pm, *live);
    std::optional<ConnectionError> err = co_await std::move(proxying);

    const auto duration = net::Clock::now() - start;
    std::string status = "OK";
    if (err) {
        logger.debug("TCP({}): TCP Error: {}: {}", remote, err->Message, causeText(err->Cause));
        status = err->Status;
    }
    // No key found reports an empty ID.
    m_->AddClosedTCPConnection(location, key.entry ? std::string_view(key.entry->ID) : std::string_view(), status, pm,
                               key.timeToCipher, duration);
    clientSocket->Close();
    logger.debug("TCP({}): Done with status {}, duration {}ms", remote, status,
                 std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

asio::awaitable<std::optional<ConnectionError>> TcpServiceImpl::checkAndProxy(
    int port, const std::string& location, std::shared_ptr<net::TcpConn> clientSocket,
    std::shared_ptr<net::DuplexConn> measured, AccessKey& key, metrics::ProxyMetrics& pm, LiveConn& live) {
    const log::Logger& logger = ssLog();
    const std::string remote = clientSocket->RemoteAddr();
    // No cipher matched: the connection is drained as a probe rather than closed at once.
    if (key.error) {
        logger.debug("TCP({}): Failed to find a valid cipher after reading {} bytes: {}", remote, pm.ClientProxy,
                     key.error->what());
        co_await absorbProbe(port, *measured, location, "ERR_CIPHER", pm);
        co_return net::NewConnectionError("ERR_CIPHER", "Failed to find a valid cipher", key.error);
    }
    const CipherEntry& entry = *key.entry;

    std::string_view replayStatus;
    // A salt this server generated itself marks a reflected replay; it is checked first, so such
    // salts never enter the replay cache.
    if (entry.SaltGenerator->IsServerSalt(key.salt)) {
        replayStatus = "ERR_REPLAY_SERVER";
    } else if (!addToReplayCache(replayCache_.get(), entry.ID, key.salt)) {
        replayStatus = "ERR_REPLAY_CLIENT";
    }
    if (!replayStatus.empty()) {
        co_await absorbProbe(port, *measured, location, replayStatus, pm);
        logger.debug("TCP({}): {}: {} in {} sent {} bytes", remote, replayStatus, remote, location, pm.ClientProxy);
        co_return net::NewConnectionError(std::string(replayStatus), "Replay detected", std::nullopt);
    }

    // Key and salt are accepted, so the handshake deadline is replaced by a default TimePoint
    // before proxying.
    clientSocket->SetReadDeadline(net::TimePoint{});

    auto endpoint = clientSocket->remoteEndpoint();
    // Without a remote endpoint the per-key IP check cannot run.
    if (!endpoint) co_return net::NewConnectionError("ERR_GET_CLIENT_IP", "Failed to split hostname and port", std::nullopt);
    // The per-key IP checker is optional; when present it may refuse this client address.
    if (entry.ClientIPChecker && !entry.ClientIPChecker(endpoint->address())) {
        logger.debug("TCP({}): refused connection from {} via {}", remote, entry.ID, remote);
        co_return net::NewConnectionError("ERR_IP_COUNT_LIMIT", fmt::format("连接IP数超限 {}", remote), std::nullopt);
    }

    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<net::AsyncReader> source = std::move(key.reader);
    std::shared_ptr<net::AsyncWriter> sink = measured;
    // Limiting needs both buckets; a key with one bucket is not limited at all.
    if (entry.UploadSpeedBucket && entry.DownloadSpeedBucket) {
        // The limiters wrap the raw client reader and the measured connection beneath Reader and
        // Writer, so they charge sealed bytes.
        source = std::make_shared<UploadLimiter>(source, entry.UploadSpeedBucket, executor);
        sink = std::make_shared<DownloadLimiter>(sink, entry.DownloadSpeedBucket, executor);
    }
    // The reader and writer reference their source and sink, which the shared pointers below keep.
    auto reader = std::shared_ptr<Reader>(new Reader(*source, entry.Cipher), [source](Reader* r) { delete r; });
    auto writer = std::shared_ptr<Writer>(new Writer(*sink, entry.Cipher), [sink](Writer* w) { delete w; });
    // Using the key's salt generator lets IsServerSalt later recognise this server's salts when
    // they come back.
    writer->SetSaltGenerator(entry.SaltGenerator);
    auto client = net::WrapConn(measured, reader, writer);
    auto proxying = proxyConnection(entry, live, clientSocket, client, writer, pm);
    co_return co_await std::move(proxying);
}

asio::awaitable<std::optional<ConnectionError>> TcpServiceImpl::proxyConnection(
    const CipherEntry& entry, LiveConn& live, std::shared_ptr<net::TcpConn> clientSocket,
    std::shared_ptr<net::ConnAdaptor> client,
    std::shared_ptr<Writer> writer, metrics::ProxyMetrics& pm) {
    const log::Logger& logger = ssLog();
    // The target address is the first thing read from the decrypted client stream.
    Result<std::string> address = co_await net::readSocksAddress(*client);
    if (!address) co_return net::NewConnectionError("ERR_READ_ADDRESS", "Failed to get target address", address.error());

    // Split "host:port"; the host may be a bracketed IPv6 literal.
    const std::string& hostPort = *address;
    // The last colon splits host and port: "[::1]:443" gives host "[::1]" and port "443", then the
    // brackets are stripped to "::1".
    const size_t colon = hostPort.rfind(':');
    std::string host = hostPort.substr(0, colon);
    const std::string portText = hostPort.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    const auto executor = co_await asio::this_coro::executor;
    std::optional<tcp::endpoint> endpoint;
    boost::system::error_code parseEc;
    // A literal address skips DNS.
    auto literal = asio::ip::make_address(host, parseEc);
    if (!parseEc) {
        endpoint.emplace(literal, static_cast<uint16_t>(std::stoi(portText)));
    } else {
        tcp::resolver resolver(executor);
        auto [ec, results] = co_await resolver.async_resolve(host, portText, asio::as_tuple(asio::use_awaitable));
        if (ec || results.empty()) {
            co_return net::NewConnectionError("ERR_RESOLVE_ADDRESS",
                                              fmt::format("Failed to resolve target address {}", hostPort),
                                              Error(ec ? ec.message() : std::string("no addresses")));
        }
        // The first IPv4 result is preferred; otherwise the first result of any family is used.
        for (const auto& r : results) {
            if (r.endpoint().address().is_v4()) {
                endpoint = r.endpoint();
                break;
            }
        }
        if (!endpoint) endpoint = results.begin()->endpoint();
    }

    // Checked after resolving, so the server-wide rule applies to the address actually dialled.
    if (std::optional<ConnectionError> refused = checkAllowedIP_(endpoint->address())) co_return refused;

    tcp::socket targetSocket(executor);
    // A shutdown must reach the target side too; the closer never outlives this frame.
    live.closeTarget = [&targetSocket] {
        boost::system::error_code ignored;
        targetSocket.close(ignored);
    };
    struct ForgetTarget {
        LiveConn& live;
        ~ForgetTarget() { live.closeTarget = nullptr; }
    } forgetTarget{live};
    // Checked after installing the closer: a close that ran before that could not have reached the
    // target.
    if (live.closed) co_return net::NewConnectionError("ERR_CONNECT", "Failed to connect to target", Error("closed"));
    auto [connectEc] = co_await targetSocket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
    if (connectEc) {
        co_return net::NewConnectionError("ERR_CONNECT", "Failed to connect to target", Error(connectEc.message()));
    }
    auto targetConn = std::make_shared<net::TcpConn>(std::move(targetSocket));
    // The socket has moved into targetConn, so the closer now holds that connection instead.
    live.closeTarget = [targetConn] { targetConn->Close(); };
    // Catches a close that ran while the connect was completing.
    if (live.closed) targetConn->Close();
    targetConn->setKeepAlive(true);
    std::shared_ptr<net::DuplexConn> target = metrics::MeasureConn(targetConn, &pm.TargetProxy, &pm.ProxyTarget);

    // The target's bytes flow to the client at once, so that protocols where the server speaks
    // first work; the client's bytes wait for the audit.
    std::optional<ConnectionError> refusal;
    // Client bytes reach the target only after the audit; an audit error records the refusal and
    // closes both sockets, which also ends targetToClient.
    auto clientToTarget = [&]() -> asio::awaitable<net::CopyResult> {
        // The audit may set read deadlines on the client socket through this callback.
        metrics::SetReadDeadline setDeadline = [clientSocket](net::TimePoint t) { clientSocket->SetReadDeadline(t); };
        auto auditing = m_->AuditRule(client, entry.ID, std::move(setDeadline));
        metrics::AuditOutcome audit = co_await std::move(auditing);
        if (audit.error) {
            refusal = net::NewConnectionError("ERR_RULES", "rules err", audit.error);
            targetConn->Close();
            clientSocket->Close();
            co_return net::CopyResult{};
        }
        // Any deadline the audit left on the client socket is replaced before relaying.
        clientSocket->SetReadDeadline(net::TimePoint{});
        // The audit's reader replaces the client's reader for this direction; writes still go
        // through the same Writer.
        auto audited = net::WrapConn(client, audit.reader, writer);
        logger.debug("TCP({}): proxy {} <-> {}", clientSocket->RemoteAddr(), clientSocket->RemoteAddr(),
                     targetConn->RemoteAddr());
        co_return co_await net::copyOneWay(*target, *audited);
    };
    auto targetToClient = [&]() -> asio::awaitable<net::CopyResult> { co_return co_await net::copyOneWay(*client, *target); };

    using namespace asio::experimental::awaitable_operators;
    // Both directions run together, and this resumes when both have finished.
    auto [toClient, toTarget] = co_await (targetToClient() && clientToTarget());
    // Closing the target here covers the case where only one direction ended on its own.
    targetConn->Close();
    // A refusal takes precedence over any relay error; of those, the target-to-client one is
    // reported first.
    if (refusal) co_return refusal;
    std::optional<Error> relayError = toClient.error ? toClient.error : toTarget.error;
    if (relayError) co_return net::NewConnectionError("ERR_RELAY", "Failed to relay traffic", relayError);
    co_return std::nullopt;
}

asio::awaitable<void> TcpServiceImpl::absorbProbe(int port, net::DuplexConn& client, const std::string& location,
                                                  std::string_view status, const metrics::ProxyMetrics& pm) {
    // Data read from a probe is discarded.
    std::array<uint8_t, 4096> sink{};
    Error drainError = net::ErrEOF;
    // Reads until any error; the handshake deadline is still in force here, so a silent client
    // ends with a timeout.
    for (;;) {
        Result<size_t> n = co_await client.read(sink);
        if (!n) {
            drainError = n.error();
            break;
        }
    }
    // The drain ends as "eof", "timeout" or "other" for the probe metric.
    std::string_view result = "other";
    if (drainError.is(net::ErrEOF)) result = "eof";
    else if (drainError.is(net::ErrTimeout)) result = "timeout";
    ssLog().debug("TCP({}): Drain error: {}, drain result: {}", client.RemoteAddr(), drainError.what(), result);
    m_->AddTCPProbe(location, status, result, port, pm);
}

}  // namespace

// Returning no error means the address is allowed.
std::optional<net::ConnectionError> allowAll(const asio::ip::address&) { return std::nullopt; }

// The service is made through make_shared because Serve calls shared_from_this().
std::shared_ptr<TCPService> NewTCPService(std::shared_ptr<CipherList> ciphers, std::shared_ptr<ReplayCache> replayCache,
                                          std::shared_ptr<metrics::ShadowsocksMetrics> metrics,
                                          std::chrono::nanoseconds readTimeout, CheckAllowedIP checkAllowedIP) {
    return std::make_shared<TcpServiceImpl>(std::move(ciphers), std::move(replayCache), std::move(metrics), readTimeout,
                                            std::move(checkAllowedIP));
}

}  // namespace tarvex::shadowsocks
