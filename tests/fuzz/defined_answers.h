// What the sniffers may answer on any input: the fuzz entry points and the garbage-input tests hold
// every answer to these.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sniffer/bittorrent/sniffer.h"
#include "sniffer/http/host.h"
#include "sniffer/http/sniffer.h"
#include "sniffer/tls/sniffer.h"

namespace tarvex::sniffer::fuzz {

inline bool isHostError(const Error& e) {
    using namespace http;
    return e == ErrMissingBracket || e == ErrTooManyColons || e == ErrUnexpectedOpenBracket ||
           e == ErrUnexpectedCloseBracket || e == ErrPortSyntax || e == ErrPortRange;
}

// ParseHost: "host:port" with a decimal port, or an error of the split or of the port.
inline bool definedParseHost(std::string_view raw, const Result<std::string>& got) {
    if (!got) return isHostError(got.error());
    const size_t colon = got->rfind(':');
    if (colon == std::string::npos || got->size() - colon < 2) return false;
    std::string_view port = std::string_view(*got).substr(colon + 1);
    if (port.front() == '-') port.remove_prefix(1);
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return got->size() <= raw.size() + 24;
}

inline bool definedHTTP(const SniffAnswer& got) {
    if (!got) return got.error() == ErrUndecided || got.error() == http::ErrNotHTTPMethod || isHostError(got.error());
    return *got && (*got)->Protocol() == "http" && (*got)->Domain().find(':') != std::string::npos;
}

inline bool definedTLS(const SniffAnswer& got, std::span<const uint8_t> in) {
    if (!got) {
        return got.error() == ErrUndecided || got.error() == tls::ErrNotTLSHeader || got.error() == tls::ErrNotClientHello;
    }
    // The name is taken from the input, so it can be no longer than it.
    return *got && (*got)->Protocol() == "tls" && (*got)->Domain().size() < in.size() && !(*got)->Domain().ends_with('.');
}

inline bool definedBitTorrent(const SniffAnswer& got) {
    if (!got) return got.error() == ErrUndecided || got.error() == bittorrent::ErrNotBittorrentHeader;
    return *got && (*got)->Protocol() == "bittorrent" && (*got)->Domain().empty();
}

}  // namespace tarvex::sniffer::fuzz
