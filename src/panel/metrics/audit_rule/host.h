// The host part of a sniffed domain, by the usual host:port split.
#pragma once

#include <string_view>

namespace tarvex::panel::metrics::audit_rule {

enum class SplitOutcome { Ok, MissingPort, Malformed };

struct HostPort {
    SplitOutcome outcome;
    std::string_view host;  // set when outcome is Ok
    std::string_view port;  // set when outcome is Ok
};

// Splits "host:port", "[v6]:port": the port is what follows the last colon. A text with no colon,
// or a bracketed text with nothing or no colon after "]", has no port; too many colons or a
// stray bracket make it malformed.
HostPort SplitHostPort(std::string_view text);

// The host that domain rules look at: the host part when the split succeeds, the whole text when
// it carries no port, and the empty text when it is malformed. Always a substring of `domain`.
std::string_view HostOf(std::string_view domain);

}  // namespace tarvex::panel::metrics::audit_rule
