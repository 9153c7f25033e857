// A sniff result with a given domain and protocol.
#pragma once

#include <string>

#include "metrics/shadowsocks_metrics.h"

namespace tarvex::panel::metrics::testing {

// Only the two accessors are overridden. Each returns a copy of its public field, so a test can
// change the field after construction.
struct FakeResult final : ::tarvex::metrics::SniffedResult {
    FakeResult(std::string d, std::string p) : domain(std::move(d)), protocol(std::move(p)) {}
    std::string Domain() const override { return domain; }
    std::string Protocol() const override { return protocol; }
    std::string domain;
    std::string protocol;
};

inline FakeResult tls(std::string serverName) { return {std::move(serverName), "tls"}; }
inline FakeResult http(std::string hostPort) { return {std::move(hostPort), "http"}; }
// bittorrent and unknown results carry an empty domain, which the matchers treat as having no
// host.
inline FakeResult bittorrent() { return {"", "bittorrent"}; }
inline FakeResult unknown() { return {"", "unknown"}; }

}  // namespace tarvex::panel::metrics::testing
