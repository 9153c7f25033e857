// The TCP side of one port: accepts clients, finds their keys, checks salts and client IPs,
// dials targets, audits and relays.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "metrics/shadowsocks_metrics.h"
#include "net/duplex.h"
#include "shadowsocks/cipher_list.h"
#include "shadowsocks/replay.h"

namespace tarvex::shadowsocks {

// Refuses a target IP with a connection error, or lets it through.
using CheckAllowedIP = std::function<std::optional<net::ConnectionError>(const asio::ip::address&)>;

class TCPService {
public:
    virtual ~TCPService() = default;
    // Stop, then wait until the accept loop and every connection task have ended.
    virtual asio::awaitable<Result<void>> GracefulStop() = 0;
    // Runs the accept loop until the service is stopped.
    virtual asio::awaitable<Result<void>> Serve(asio::ip::tcp::acceptor listener) = 0;
    // Stops accepting; open connections go on.
    virtual Result<void> Stop() = 0;
    // Stops accepting and closes every open connection on both sides, so that each ends and is
    // counted as at a normal end; then waits until every connection task has ended.
    virtual asio::awaitable<Result<void>> Shutdown() = 0;
};

// `readTimeout` bounds the first phase of a connection (key search, salt checks, draining).
std::shared_ptr<TCPService> NewTCPService(std::shared_ptr<CipherList> ciphers, std::shared_ptr<ReplayCache> replayCache,
                                          std::shared_ptr<metrics::ShadowsocksMetrics> metrics,
                                          std::chrono::nanoseconds readTimeout, CheckAllowedIP checkAllowedIP);

// Lets every IP through.
std::optional<net::ConnectionError> allowAll(const asio::ip::address&);

}  // namespace tarvex::shadowsocks
