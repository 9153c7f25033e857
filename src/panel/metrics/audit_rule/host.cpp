#include "panel/metrics/audit_rule/host.h"

namespace tarvex::panel::metrics::audit_rule {

HostPort SplitHostPort(std::string_view text) {
    const HostPort missing{SplitOutcome::MissingPort, {}, {}};
    const HostPort malformed{SplitOutcome::Malformed, {}, {}};
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return missing;

    std::string_view host;
    size_t afterOpen = 0;   // where a "[" is no longer allowed
    size_t afterClose = 0;  // where a "]" is no longer allowed
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return malformed;
        if (close + 1 == text.size()) return missing;
        if (close + 1 != colon) {
            return text[close + 1] == ':' ? malformed : missing;
        }
        host = text.substr(1, close - 1);
        afterOpen = 1;
        afterClose = close + 1;
    } else {
        host = text.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return malformed;
    }
    if (text.find('[', afterOpen) != std::string_view::npos) return malformed;
    if (text.find(']', afterClose) != std::string_view::npos) return malformed;
    return HostPort{SplitOutcome::Ok, host, text.substr(colon + 1)};
}

std::string_view HostOf(std::string_view domain) {
    const HostPort hp = SplitHostPort(domain);
    switch (hp.outcome) {
        case SplitOutcome::Ok: return hp.host;
        case SplitOutcome::MissingPort: return domain;
        case SplitOutcome::Malformed: break;
    }
    return {};
}

}  // namespace tarvex::panel::metrics::audit_rule
