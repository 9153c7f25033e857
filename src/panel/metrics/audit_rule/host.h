// The host that domain rules look at.
#pragma once

#include <string_view>

namespace tarvex::panel::metrics::audit_rule {

// The host part of `domain` split as host:port; the whole text when it carries no port; the
// empty text when it is malformed. Always a substring of `domain`.
std::string_view HostOf(std::string_view domain);

}  // namespace tarvex::panel::metrics::audit_rule
