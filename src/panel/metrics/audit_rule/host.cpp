#include "panel/metrics/audit_rule/host.h"

#include "sniffer/http/host.h"

namespace tarvex::panel::metrics::audit_rule {

std::string_view HostOf(std::string_view domain) {
    // The same split the HTTP sniffer used to build the domain.
    auto split = sniffer::http::SplitHostPort(domain);
    if (split) return split->host;
    if (split.error().is(sniffer::http::ErrMissingPort)) return domain;
    return {};
}

}  // namespace tarvex::panel::metrics::audit_rule
