// Host and port of an HTTP Host header value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvex::sniffer::http {

// Errors of SplitHostPort and of the port number; each compared by identity.
inline const Error ErrMissingPort{"missing port in address"};
inline const Error ErrTooManyColons{"too many colons in address"};
inline const Error ErrMissingBracket{"missing ']' in address"};
inline const Error ErrUnexpectedOpenBracket{"unexpected '[' in address"};
inline const Error ErrUnexpectedCloseBracket{"unexpected ']' in address"};
inline const Error ErrPortSyntax{"invalid port: not a decimal number"};
inline const Error ErrPortRange{"invalid port: value out of range"};

struct HostPort {
    std::string_view host;
    std::string_view port;
};

// Splits "host:port", "[v6]:port" at the last colon; the brackets are dropped. Fails with
// ErrMissingPort when there is no port to split off.
Result<HostPort> SplitHostPort(std::string_view hostport);

// A decimal integer with an optional sign, within the signed 64-bit range.
Result<int64_t> ParsePort(std::string_view text);

// "host:port" from a raw Host value; `defaultPort` when the value names none (or an empty one).
// The port is not range-checked.
Result<std::string> ParseHost(std::string_view raw, int64_t defaultPort);

}  // namespace tarvex::sniffer::http
