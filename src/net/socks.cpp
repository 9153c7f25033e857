/*
 * Parses and builds the SOCKS5 address form: a type byte, then 4 IPv4 bytes, 16 IPv6 bytes or a
 * length byte and that many name bytes, then a big-endian port. readSocksAddress pulls the pieces
 * from a stream with readFull, parseSocksAddress reads them from a buffer and reports the size
 * taken, and both hand the body to format for the text form; encodeSocksAddress goes the other
 * way.
 */
#include "net/socks.h"

#include <array>

#include <boost/asio/ip/address.hpp>

#include "net/duplex.h"

namespace tarvex::net {
namespace {

constexpr uint8_t kIPv4 = 1;
constexpr uint8_t kDomain = 3;
constexpr uint8_t kIPv6 = 4;
// RFC 1928's reply code for an unsupported address type.
const Error ErrAddressType{"SOCKS error: 8"};

// Bytes that follow the type byte (and, for names, the length byte), port included.
size_t bodySize(uint8_t type, uint8_t nameLength) {
    // For a name of length 11 the body is 13 bytes; unknown types give 0, but both callers reject
    // them first.
    switch (type) {
        case kIPv4: return 4 + 2;
        case kIPv6: return 16 + 2;
        case kDomain: return size_t{nameLength} + 2;
    }
    return 0;
}

std::string format(uint8_t type, std::span<const uint8_t> body) {
    // The port is the last two bytes, high byte first: 0x01 0xBB gives 443.
    const uint16_t port = static_cast<uint16_t>(body[body.size() - 2] << 8 | body[body.size() - 1]);
    auto host = body.first(body.size() - 2);
    if (type == kIPv4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(host.begin(), host.end(), b.begin());
        return joinHostPort(asio::ip::address_v4(b).to_string(), port);
    }
    if (type == kIPv6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(host.begin(), host.end(), b.begin());
        return joinHostPort(asio::ip::address_v6(b).to_string(), port);
    }
    // Name bytes are copied as they are, without checking their characters.
    return joinHostPort(std::string(host.begin(), host.end()), port);
}

}  // namespace

asio::awaitable<Result<std::string>> readSocksAddress(AsyncReader& reader) {
    // The buffer holds the longest address, so each piece fits.
    std::array<uint8_t, kMaxSocksAddressSize> buf{};
    if (auto r = co_await readFull(reader, std::span(buf).first(1)); !r) co_return fail(r.error());
    const uint8_t type = buf[0];
    if (type != kIPv4 && type != kIPv6 && type != kDomain) co_return fail(ErrAddressType);
    uint8_t nameLength = 0;
    if (type == kDomain) {
        if (auto r = co_await readFull(reader, std::span(buf).subspan(1, 1)); !r) {
            // EOF after the type byte means the address had begun, so it becomes ErrUnexpectedEOF;
            // an EOF on the type byte itself stays ErrEOF.
            co_return fail(r.error().is(ErrEOF) ? ErrUnexpectedEOF : r.error());
        }
        nameLength = buf[1];
    }
    const size_t offset = type == kDomain ? 2 : 1;
    auto body = std::span(buf).subspan(offset, bodySize(type, nameLength));
    if (auto r = co_await readFull(reader, body); !r) co_return fail(r.error().is(ErrEOF) ? ErrUnexpectedEOF : r.error());
    co_return format(type, body);
}

Result<ParsedAddress> parseSocksAddress(std::span<const uint8_t> data) {
    if (data.empty()) return fail(ErrUnexpectedEOF);
    const uint8_t type = data[0];
    if (type != kIPv4 && type != kIPv6 && type != kDomain) return fail(ErrAddressType);
    size_t offset = 1;
    uint8_t nameLength = 0;
    if (type == kDomain) {
        if (data.size() < 2) return fail(ErrUnexpectedEOF);
        nameLength = data[1];
        offset = 2;
    }
    const size_t size = bodySize(type, nameLength);
    // An IPv4 address needs 7 bytes in all, so 6 bytes give ErrUnexpectedEOF and the returned size
    // is 7.
    if (data.size() < offset + size) return fail(ErrUnexpectedEOF);
    return ParsedAddress{format(type, data.subspan(offset, size)), offset + size};
}

Result<std::vector<uint8_t>> encodeSocksAddress(std::string_view host, uint16_t port) {
    std::vector<uint8_t> out;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(std::string(host), ec);
    // IP literals take the fixed-size forms; anything make_address rejects is treated as a name.
    if (!ec && ip.is_v4()) {
        out.push_back(kIPv4);
        auto b = ip.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else if (!ec) {
        out.push_back(kIPv6);
        auto b = ip.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        // One length byte limits names to 1..255 bytes.
        if (host.empty() || host.size() > 255) return fail(errorf("host name length {} out of range", host.size()));
        out.push_back(kDomain);
        out.push_back(static_cast<uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    return out;
}

}  // namespace tarvex::net
