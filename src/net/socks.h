// The SOCKS5 address form (RFC 1928) that carries a Shadowsocks target: type, address, port.
#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "net/stream.h"

namespace tarvex::net {

// The longest address: type, length, 255 name bytes, port.
inline constexpr size_t kMaxSocksAddressSize = 1 + 1 + 255 + 2;

// Reads one address from the stream and returns it as "host:port" (IPv6 hosts in brackets).
// An unknown type byte is "SOCKS error: 8".
asio::awaitable<Result<std::string>> readSocksAddress(AsyncReader& reader);

struct ParsedAddress {
    std::string hostPort;
    size_t size = 0;  // bytes the address took
};
// Parses one address at the start of `data`.
Result<ParsedAddress> parseSocksAddress(std::span<const uint8_t> data);

// Encodes "host:port" in address form (IP literals as types 1 and 4, other names as type 3).
Result<std::vector<uint8_t>> encodeSocksAddress(std::string_view host, uint16_t port);

}  // namespace tarvex::net
