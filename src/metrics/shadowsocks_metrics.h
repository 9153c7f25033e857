// The metrics sink of the services, the per-user byte sink, the sniff and audit hooks, and the
// measured connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "metrics/registry.h"
#include "net/duplex.h"

namespace tarvex::metrics {

namespace asio = boost::asio;

// The byte counts of one proxied TCP connection. Each counter has one writer (the task reading or
// writing that side); the owner reads them after both relay directions have finished.
struct ProxyMetrics {
    int64_t ClientProxy = 0;  // read from the client
    int64_t ProxyTarget = 0;  // written to the target
    int64_t TargetProxy = 0;  // read from the target
    int64_t ProxyClient = 0;  // written to the client
};

// What the sniff found in a client's first bytes.
class SniffedResult {
public:
    virtual ~SniffedResult() = default;
    virtual std::string Domain() const = 0;
    virtual std::string Protocol() const = 0;
};

// Sets the client connection's read deadline (TimePoint{} clears it).
using SetReadDeadline = std::function<void(net::TimePoint)>;

struct SniffOutcome {
    std::shared_ptr<net::AsyncReader> reader;  // replays the sniffed bytes, then the rest
    std::shared_ptr<SniffedResult> result;     // none when nothing was recognised
    std::optional<Error> error;
};

using SniffHookFn = std::function<asio::awaitable<SniffOutcome>(std::shared_ptr<net::AsyncReader>, SetReadDeadline)>;
using AuditHookFn = std::function<bool(const SniffedResult&, std::string_view accessKey)>;

// Installed during process initialisation (sniff) and before the port opens (audit); only read
// while the services run.
extern SniffHookFn SniffHook;
extern AuditHookFn AuditHook;

// A refused destination; compared by identity.
inline const Error ErrBlockedConn{"blocked conn"};

// The per-user byte sink.
class ITotalMetrics {
public:
    virtual ~ITotalMetrics() = default;
    virtual void AddClientProxyBytes(std::string_view accessKey, int64_t n) = 0;
    virtual void AddProxyClientBytes(std::string_view accessKey, int64_t n) = 0;
};

class NopeTotalMetrics final : public ITotalMetrics {
public:
    void AddClientProxyBytes(std::string_view, int64_t) override {}
    void AddProxyClientBytes(std::string_view, int64_t) override {}
};

// The process-wide per-user byte sink: a NopeTotalMetrics until initialisation replaces it.
ITotalMetrics& TotalMetrics();
void SetTotalMetrics(std::shared_ptr<ITotalMetrics> sink);

struct AuditOutcome {
    std::shared_ptr<net::AsyncReader> reader;
    std::optional<Error> error;
};

// The sink through which both services report.
class ShadowsocksMetrics {
public:
    virtual ~ShadowsocksMetrics() = default;
    virtual void AddClosedTCPConnection(std::string_view clientLocation, std::string_view accessKey,
                                        std::string_view status, const ProxyMetrics& data,
                                        std::chrono::nanoseconds timeToCipher, std::chrono::nanoseconds duration) = 0;
    virtual void AddOpenTCPConnection(std::string_view clientLocation) = 0;
    virtual void AddTCPProbe(std::string_view clientLocation, std::string_view status, std::string_view drainResult,
                             int port, const ProxyMetrics& data) = 0;
    virtual void AddUDPNatEntry() = 0;
    virtual void AddUDPPacketFromClient(std::string_view clientLocation, std::string_view accessKey,
                                        std::string_view status, int64_t clientProxyBytes, int64_t proxyTargetBytes,
                                        std::chrono::nanoseconds timeToCipher) = 0;
    virtual void AddUDPPacketFromTarget(std::string_view clientLocation, std::string_view accessKey,
                                        std::string_view status, int64_t targetProxyBytes, int64_t proxyClientBytes) = 0;
    // Sniffs and audits the client's first bytes; the returned reader replays what was sniffed.
    virtual asio::awaitable<AuditOutcome> AuditRule(std::shared_ptr<net::AsyncReader> reader,
                                                    std::string accessKey, SetReadDeadline setReadDeadline) = 0;
    // The client's country code; always the empty text without a country database.
    virtual Result<std::string> GetLocation(std::string_view addr) = 0;
    virtual void RemoveUDPNatEntry() = 0;
    virtual void SetBuildInfo(std::string_view version) = 0;
    virtual void SetNumAccessKeys(int numAccessKeys, int numPorts) = 0;
};

// Builds the families and registers them with `registry` in one call, which must succeed.
// The node supplies no country database.
Result<std::shared_ptr<ShadowsocksMetrics>> NewPrometheusShadowsocksMetrics(Registry& registry);

// Wraps a connection, adding the bytes its reads deliver to *readCount and the bytes its writes
// accept to *writeCount.
std::shared_ptr<net::DuplexConn> MeasureConn(std::shared_ptr<net::DuplexConn> conn, int64_t* readCount,
                                             int64_t* writeCount);

}  // namespace tarvex::metrics
