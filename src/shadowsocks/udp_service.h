// The UDP side of one port: opens client packets by key trial, forwards them through one
// outbound socket per client address (the NAT table) and seals the targets' answers back.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.h"
#include "metrics/shadowsocks_metrics.h"
#include "shadowsocks/cipher_list.h"
#include "shadowsocks/tcp_service.h"

namespace tarvex::shadowsocks {

class UDPService {
public:
    virtual ~UDPService() = default;
    // Stop, then wait until the read loop and every NAT entry's task have ended.
    virtual asio::awaitable<Result<void>> GracefulStop() = 0;
    // Runs the read loop on the node's socket until the service is stopped; once per service.
    virtual asio::awaitable<Result<void>> Serve(asio::ip::udp::socket socket) = 0;
    // Closes the node's socket; entries end at their next read.
    virtual Result<void> Stop() = 0;
};

// `natTimeout` is how long an entry lives after its client's last datagram. The target check
// allows every address unless another is given.
std::shared_ptr<UDPService> NewUDPService(std::chrono::nanoseconds natTimeout, std::shared_ptr<CipherList> ciphers,
                                          std::shared_ptr<metrics::ShadowsocksMetrics> metrics,
                                          CheckAllowedIP checkAllowedIP = allowAll);

// Seals `plaintext` as one packet for `cipher`: a fresh salt, the sealed plaintext, the tag.
// The salt is recorded in the salt filter. `out` must hold salt, plaintext and tag.
Result<size_t> sealUDPPacket(const AeadCipher& cipher, std::span<const uint8_t> plaintext, std::span<uint8_t> out);

// Opens one packet with one key into `plain`; refuses a salt the salt filter holds, and records
// the salt once the packet opened.
Result<std::span<uint8_t>> openUDPPacket(const AeadCipher& cipher, std::span<const uint8_t> packet,
                                         std::span<uint8_t> plain);

}  // namespace tarvex::shadowsocks
