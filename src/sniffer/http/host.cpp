/*
 * Turns Host header values into a normalised "host:port". SplitHostPort cuts the host from the
 * port at the last colon and checks the brackets. ParsePort reads a signed decimal. ParseHost
 * joins the two, using a default port when the value has none.
 */
#include "sniffer/http/host.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace tarvex::sniffer::http {

Result<HostPort> SplitHostPort(std::string_view hostport) {
    const size_t lastColon = hostport.rfind(':');
    // An empty value has no colon, so it fails here before front() is read below.
    if (lastColon == std::string_view::npos) return fail(ErrMissingPort);

    HostPort out;
    // No '[' may appear from `openFrom` on, and no ']' from `closeFrom` on.
    size_t openFrom = 0, closeFrom = 0;
    // The ']' must sit right before the last colon: "[::1]:80" passes, "[::1]x:80" gives
    // ErrMissingPort and "[::1]::80" gives ErrTooManyColons.
    if (hostport.front() == '[') {
        const size_t end = hostport.find(']');
        if (end == std::string_view::npos) return fail(ErrMissingBracket);
        if (end + 1 == hostport.size()) return fail(ErrMissingPort);
        if (end + 1 != lastColon) {
            if (hostport[end + 1] == ':') return fail(ErrTooManyColons);
            return fail(ErrMissingPort);
        }
        out.host = hostport.substr(1, end - 1);
        // Only the '[' at index 0 is allowed, and no ']' may follow the closing one.
        openFrom = 1;
        closeFrom = end + 1;
    } else {
        out.host = hostport.substr(0, lastColon);
        // A bare IPv6 value such as "::1:80" leaves "::1" as the host, which still holds a colon.
        if (out.host.find(':') != std::string_view::npos) return fail(ErrTooManyColons);
    }
    if (hostport.find('[', openFrom) != std::string_view::npos) return fail(ErrUnexpectedOpenBracket);
    if (hostport.find(']', closeFrom) != std::string_view::npos) return fail(ErrUnexpectedCloseBracket);
    // The port may be empty, as in "example.com:", and ParseHost then uses the default.
    out.port = hostport.substr(lastColon + 1);
    return out;
}

Result<int64_t> ParsePort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return fail(ErrPortSyntax);
    for (char c : text) {
        if (c < '0' || c > '9') return fail(ErrPortSyntax);
    }
    uint64_t magnitude = 0;
    // Only digits remain, so from_chars fails only on overflow, and the range check then applies.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Negatives may reach 2^63 so that the int64 minimum is accepted; positives stop at 2^63-1.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (ec != std::errc{} || end != text.data() + text.size() || magnitude > limit) return fail(ErrPortRange);
    if (!negative) return static_cast<int64_t>(magnitude);
    // -2^63 has no positive counterpart: negate in unsigned arithmetic.
    return static_cast<int64_t>(~magnitude + 1);
}

Result<std::string> ParseHost(std::string_view raw, int64_t defaultPort) {
    std::string_view host = raw;
    int64_t port = defaultPort;
    Result<HostPort> split = SplitHostPort(raw);
    if (split) {
        host = split->host;
        if (!split->port.empty()) {
            Result<int64_t> parsed = ParsePort(split->port);
            if (!parsed) return fail(parsed.error());
            port = *parsed;
        }
    } else if (split.error() != ErrMissingPort) {
        return fail(split.error());
    }
    return fmt::format("{}:{}", host, port);
}

}  // namespace tarvex::sniffer::http
