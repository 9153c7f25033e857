/*
 * Implements the Shadowsocks metrics interface on top of the metric registry, and also feeds
 * per-user byte totals to a process-wide totals sink. NewPrometheusShadowsocksMetrics builds
 * twelve families and registers them in one call; after that, connection handlers report events
 * through the Add* methods. Each event becomes counter or histogram updates. AuditRule runs the
 * optional sniff and audit hooks on a new connection's first bytes and hands the reader back with
 * a verdict. MeasuredConn wraps a connection to add its byte counts to caller-owned totals.
 */
#include "metrics/shadowsocks_metrics.h"

#include <atomic>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"

namespace tarvex::metrics {

// Both hooks are empty until something assigns them. AuditRule then treats a missing SniffHook as
// "no sniffing" and a missing AuditHook as "allow whatever was sniffed".
SniffHookFn SniffHook;
AuditHookFn AuditHook;

namespace {

// Replaced only during initialisation; sinks ever installed stay alive so that a reference taken
// by a connection task can never dangle.
std::atomic<ITotalMetrics*>& totalSink() {
    // The initial sink is allocated once and never freed, so TotalMetrics always has a target even
    // before SetTotalMetrics is called.
    static auto* nope = new NopeTotalMetrics();
    static std::atomic<ITotalMetrics*> sink{nope};
    return sink;
}

// Fractional milliseconds, so 1,500,000 ns becomes 1.5 for the millisecond histograms.
double millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Supplies the found_key label: an empty access key is reported as "false" and any other key as
// "true".
std::string_view isFound(std::string_view accessKey) { return accessKey.empty() ? "false" : "true"; }

class PrometheusMetrics final : public ShadowsocksMetrics {
public:
    // The label names fixed here define the order of the values every update must pass. For
    // example, dataBytes expects dir, proto, location, status, access_key. Full names join the
    // parts, so tcpOpenConnections renders as shadowsocks_tcp_connections_opened.
    PrometheusMetrics()
        : buildInfo(std::make_shared<GaugeVec>(Opts{"shadowsocks", "", "build_info", "Information on the kelvane-ss-server build"},
                                               std::vector<std::string>{"version"})),
          accessKeys(std::make_shared<GaugeVec>(Opts{"shadowsocks", "", "keys", "Count of access keys"}, std::vector<std::string>{})),
          ports(std::make_shared<GaugeVec>(Opts{"shadowsocks", "", "ports", "Count of open Shadowsocks ports"}, std::vector<std::string>{})),
          dataBytes(std::make_shared<CounterVec>(Opts{"shadowsocks", "", "data_bytes", "Bytes transferred by the proxy"},
                                                 std::vector<std::string>{"dir", "proto", "location", "status", "access_key"})),
          appProtocols(std::make_shared<CounterVec>(Opts{"shadowsocks", "", "application_protocols", "Application protocols"},
                                                    std::vector<std::string>{"proto", "domain", "access_key"})),
          timeToCipherMs(std::make_shared<HistogramVec>(Opts{"shadowsocks", "", "time_to_cipher_ms", "Time needed to find the cipher"},
                                                        std::vector<std::string>{"proto", "found_key"},
                                                        std::vector<double>{0.1, 1, 10, 100, 1000})),
          tcpProbes(std::make_shared<HistogramVec>(
              Opts{"shadowsocks", "", "tcp_probes", "Histogram of number of bytes from client to proxy, for detecting possible probes"},
              std::vector<std::string>{"location", "port", "status", "error"}, std::vector<double>{0, 48, 49, 50, 51, 52})),
          tcpOpenConnections(std::make_shared<CounterVec>(Opts{"shadowsocks", "tcp", "connections_opened", "Count of open TCP connections"},
                                                          std::vector<std::string>{"location"})),
          tcpClosedConnections(std::make_shared<CounterVec>(Opts{"shadowsocks", "tcp", "connections_closed", "Count of closed TCP connections"},
                                                            std::vector<std::string>{"location", "status", "access_key"})),
          tcpConnectionDurationMs(std::make_shared<HistogramVec>(
              Opts{"shadowsocks", "tcp", "connection_duration_ms", "TCP connection duration distributions."},
              std::vector<std::string>{"status"}, std::vector<double>{100, 1000, 60000, 3600000, 86400000, 604800000})),
          udpAddedNatEntries(std::make_shared<CounterVec>(Opts{"shadowsocks", "udp", "nat_entries_added", "Entries added to the UDP NAT table"},
                                                          std::vector<std::string>{})),
          udpRemovedNatEntries(std::make_shared<CounterVec>(
              Opts{"shadowsocks", "udp", "nat_entries_removed", "Entries removed from the UDP NAT table"}, std::vector<std::string>{})) {}

    // All twelve families are registered in one call, so they are registered together or not at
    // all; this list also sets their render order.
    Result<void> registerWith(Registry& registry) {
        return registry.Register({buildInfo, accessKeys, ports, tcpOpenConnections, tcpProbes, tcpClosedConnections,
                                  tcpConnectionDurationMs, dataBytes, timeToCipherMs, udpAddedNatEntries,
                                  udpRemovedNatEntries, appProtocols});
    }

    // The totals sink gets upload (client to proxy) and download (proxy to client) per access key.
    // dataBytes gets all four directions under the labels c>p, p>t, p<t and c<p.
    void AddClosedTCPConnection(std::string_view location, std::string_view accessKey, std::string_view status,
                                const ProxyMetrics& data, std::chrono::nanoseconds timeToCipher,
                                std::chrono::nanoseconds duration) override {
        TotalMetrics().AddClientProxyBytes(accessKey, data.ClientProxy);
        TotalMetrics().AddProxyClientBytes(accessKey, data.ProxyClient);
        // Label values are passed in the order of the label names declared for
        // tcpClosedConnections.
        tcpClosedConnections->Inc({location, status, accessKey});
        tcpConnectionDurationMs->Observe({status}, millis(duration));
        timeToCipherMs->Observe({"tcp", isFound(accessKey)}, millis(timeToCipher));
        dataBytes->Add({"c>p", "tcp", location, status, accessKey}, static_cast<double>(data.ClientProxy));
        dataBytes->Add({"p>t", "tcp", location, status, accessKey}, static_cast<double>(data.ProxyTarget));
        dataBytes->Add({"p<t", "tcp", location, status, accessKey}, static_cast<double>(data.TargetProxy));
        dataBytes->Add({"c<p", "tcp", location, status, accessKey}, static_cast<double>(data.ProxyClient));
    }

    void AddOpenTCPConnection(std::string_view location) override { tcpOpenConnections->Inc({location}); }

    // The port becomes a string label (443 becomes "443"), and the observed value is the number of
    // bytes the client sent.
    void AddTCPProbe(std::string_view location, std::string_view status, std::string_view drainResult, int port,
                     const ProxyMetrics& data) override {
        const std::string portText = std::to_string(port);
        tcpProbes->Observe({location, portText, status, drainResult}, static_cast<double>(data.ClientProxy));
    }

    void AddUDPNatEntry() override { udpAddedNatEntries->Inc({}); }
    void RemoveUDPNatEntry() override { udpRemovedNatEntries->Inc({}); }

    // For UDP, the user's upload in the totals is the client-to-proxy byte count of the packet,
    // and only this direction's time-to-cipher is observed.
    void AddUDPPacketFromClient(std::string_view location, std::string_view accessKey, std::string_view status,
                                int64_t clientProxyBytes, int64_t proxyTargetBytes,
                                std::chrono::nanoseconds timeToCipher) override {
        TotalMetrics().AddClientProxyBytes(accessKey, clientProxyBytes);
        timeToCipherMs->Observe({"udp", isFound(accessKey)}, millis(timeToCipher));
        dataBytes->Add({"c>p", "udp", location, status, accessKey}, static_cast<double>(clientProxyBytes));
        dataBytes->Add({"p>t", "udp", location, status, accessKey}, static_cast<double>(proxyTargetBytes));
    }

    void AddUDPPacketFromTarget(std::string_view location, std::string_view accessKey, std::string_view status,
                                int64_t targetProxyBytes, int64_t proxyClientBytes) override {
        // A user's UDP download is the payload the target sent, not the sealed packet.
        TotalMetrics().AddProxyClientBytes(accessKey, targetProxyBytes);
        // These two directions are recorded only for packets coming back from the target.
        dataBytes->Add({"p<t", "udp", location, status, accessKey}, static_cast<double>(targetProxyBytes));
        dataBytes->Add({"c<p", "udp", location, status, accessKey}, static_cast<double>(proxyClientBytes));
    }

    asio::awaitable<AuditOutcome> AuditRule(std::shared_ptr<net::AsyncReader> reader, std::string accessKey,
                                            SetReadDeadline setReadDeadline) override {
        // The reader always travels back in the outcome, so the caller can keep reading from it
        // whichever branch returns.
        if (!SniffHook) co_return AuditOutcome{std::move(reader), std::nullopt};
        // The awaitable is made in a statement of its own: GCC 12 may destroy temporaries of a
        // co_await expression twice.
        auto sniffing = SniffHook(std::move(reader), std::move(setReadDeadline));
        SniffOutcome sniffed = co_await std::move(sniffing);
        // Without a result, the sniff's error (if any) is passed on, and no application protocol
        // is counted.
        if (!sniffed.result) co_return AuditOutcome{std::move(sniffed.reader), std::move(sniffed.error)};
        // One count per sniffed connection, labelled by protocol, domain and access key.
        appProtocols->Inc({sniffed.result->Protocol(), sniffed.result->Domain(), accessKey});
        if (AuditHook) {
            // A match may report to the panel, which can take long: the hook runs on the blocking
            // pool while this task waits without holding an io thread.
            std::shared_ptr<SniffedResult> result = sniffed.result;
            auto auditing = runtime::offload([result, accessKey] { return AuditHook(*result, accessKey); });
            const bool allowed = co_await std::move(auditing);
            // A rejected connection returns ErrBlockedConn, still with the reader.
            if (!allowed) co_return AuditOutcome{std::move(sniffed.reader), ErrBlockedConn};
        }
        // An error that came with a result is dropped: the result decides.
        co_return AuditOutcome{std::move(sniffed.reader), std::nullopt};
    }

    // Always succeeds with an empty location.
    Result<std::string> GetLocation(std::string_view) override { return std::string(); }

    // The gauge is set to 1, and the version lives in the label.
    void SetBuildInfo(std::string_view version) override { buildInfo->Set({version}, 1); }

    // Both gauges are unlabelled and are overwritten with the current counts on each call.
    void SetNumAccessKeys(int numAccessKeys, int numPorts) override {
        accessKeys->Set({}, numAccessKeys);
        ports->Set({}, numPorts);
    }

private:
    std::shared_ptr<GaugeVec> buildInfo, accessKeys, ports;
    std::shared_ptr<CounterVec> dataBytes, appProtocols;
    std::shared_ptr<HistogramVec> timeToCipherMs, tcpProbes;
    std::shared_ptr<CounterVec> tcpOpenConnections, tcpClosedConnections;
    std::shared_ptr<HistogramVec> tcpConnectionDurationMs;
    std::shared_ptr<CounterVec> udpAddedNatEntries, udpRemovedNatEntries;
};

// Counts bytes through a connection; every other operation goes straight through.
class MeasuredConn final : public net::DuplexConn, public net::WriterTo, public net::ReaderFrom {
public:
    // The counters are owned by the caller, must outlive this object, and are only ever added to.
    MeasuredConn(std::shared_ptr<net::DuplexConn> conn, int64_t* readCount, int64_t* writeCount)
        : conn_(std::move(conn)), readCount_(readCount), writeCount_(writeCount) {}

    asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
        Result<size_t> n = co_await conn_->read(buf);
        // Only a successful call adds to the count, by the number of bytes it reports.
        if (n) *readCount_ += static_cast<int64_t>(*n);
        co_return n;
    }
    asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override {
        Result<size_t> n = co_await conn_->write(data);
        if (n) *writeCount_ += static_cast<int64_t>(*n);
        co_return n;
    }
    asio::awaitable<Result<size_t>> readv(std::span<const std::span<uint8_t>> bufs) override {
        Result<size_t> n = co_await conn_->readv(bufs);
        if (n) *readCount_ += static_cast<int64_t>(*n);
        co_return n;
    }
    asio::awaitable<Result<size_t>> writev(std::span<const std::span<const uint8_t>> parts) override {
        Result<size_t> n = co_await conn_->writev(parts);
        if (n) *writeCount_ += static_cast<int64_t>(*n);
        co_return n;
    }
    // Bulk copies count their total once the whole copy has ended.
    asio::awaitable<net::CopyResult> WriteTo(net::AsyncWriter& sink) override {
        // The copy reads conn_ directly rather than through read(), so bytes are not counted
        // twice. The copied total is added whatever the copy's outcome.
        net::CopyResult r = co_await net::copyStream(sink, *conn_);
        *readCount_ += r.n;
        co_return r;
    }
    asio::awaitable<net::CopyResult> ReadFrom(net::AsyncReader& source) override {
        // Bytes written here through the bulk path count toward writeCount_, the same as with
        // write().
        net::CopyResult r = co_await net::copyStream(*conn_, source);
        *writeCount_ += r.n;
        co_return r;
    }
    // Closing, addresses and deadlines go straight to the wrapped connection.
    void Close() override { conn_->Close(); }
    void CloseRead() override { conn_->CloseRead(); }
    void CloseWrite() override { conn_->CloseWrite(); }
    std::string LocalAddr() const override { return conn_->LocalAddr(); }
    std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
    void SetReadDeadline(net::TimePoint t) override { conn_->SetReadDeadline(t); }
    void SetWriteDeadline(net::TimePoint t) override { conn_->SetWriteDeadline(t); }

private:
    std::shared_ptr<net::DuplexConn> conn_;
    int64_t* readCount_;
    int64_t* writeCount_;
};

}  // namespace

// The acquire load pairs with the release store in SetTotalMetrics, so a newly set sink is seen
// fully constructed.
ITotalMetrics& TotalMetrics() { return *totalSink().load(std::memory_order_acquire); }

void SetTotalMetrics(std::shared_ptr<ITotalMetrics> sink) {
    // Every sink ever set is kept alive here, so a reference returned earlier by TotalMetrics
    // never dangles after a replacement.
    static auto* keep = new std::vector<std::shared_ptr<ITotalMetrics>>();
    keep->push_back(sink);
    totalSink().store(sink.get(), std::memory_order_release);
}

Result<std::shared_ptr<ShadowsocksMetrics>> NewPrometheusShadowsocksMetrics(Registry& registry) {
    auto m = std::make_shared<PrometheusMetrics>();
    // A second call on the same registry fails on the first name already taken,
    // "shadowsocks_build_info", and nothing from that call is registered.
    if (auto r = m->registerWith(registry); !r) return fail(r.error());
    return m;
}

std::shared_ptr<net::DuplexConn> MeasureConn(std::shared_ptr<net::DuplexConn> conn, int64_t* readCount,
                                             int64_t* writeCount) {
    // The wrapper shares ownership of the connection, and the counters are passed through as they
    // are.
    return std::make_shared<MeasuredConn>(std::move(conn), readCount, writeCount);
}

}  // namespace tarvex::metrics
