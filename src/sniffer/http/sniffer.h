// Recognises an HTTP/1.x request head and takes the host it is meant for from its Host header.
#pragma once

#include <string>

#include "sniffer/sniffer.h"

namespace tarvex::sniffer::http {

// The bytes do not begin with a method of the table; compared by identity.
inline const Error ErrNotHTTPMethod{"not an HTTP method"};

// An HTTP request for `host` (lower-cased "host:port").
class SniffHeader final : public SniffedResult {
public:
    explicit SniffHeader(std::string host) : host_(std::move(host)) {}
    std::string Domain() const override { return host_; }
    std::string Protocol() const override { return "http"; }

private:
    std::string host_;
};

// Passes when the bytes begin with a known method (any case); undecided while they are shorter than
// a method still to be tried.
Result<void> beginWithHTTPMethod(std::span<const uint8_t> data);

// An HTTP result once a Host header has been seen; undecided until then; ErrNotHTTPMethod or the
// Host value's parse error for a stream that is not (usable) HTTP.
SniffAnswer Sniff(std::span<const uint8_t> data);

}  // namespace tarvex::sniffer::http
