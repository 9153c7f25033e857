// The node's client of the ProxyPanel node API.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "panel/http_client.h"
#include "panel/proxypanel/webapi/records.h"

namespace tarvex::panel::proxypanel::webapi {

// The API root for a panel address: trailing "/" removed, "/api/vnet/v2" appended.
std::string EndpointFor(std::string_view webapiUrl);

// Host status figures computed afresh: load, memory, network, disk, uptime.
Result<ReportNodeStatusBody> CollectNodeStatus();

// One node's client. Holds nothing mutable besides its HTTP client's cookie jar, so the driver's
// cycle and rule-trigger reports may use it at the same time from different threads.
class WebApi {
public:
    // `endpoint` as EndpointFor builds it; `nodeKey` is secret and never shown.
    WebApi(std::string endpoint, std::string nodeKey, std::int64_t nodeId, HttpOptions http = {});

    // The API root every path is appended to.
    const std::string& Endpoint() const noexcept { return endpoint_; }
    // The node's id on the panel.
    std::int64_t NodeId() const noexcept { return nodeId_; }
    // The HTTP client (tests shorten its time limits).
    HttpClient& Http() noexcept { return http_; }

    // GET /node/{id}: the node's settings.
    Result<NodeConfig> GetNodeConfig();
    // GET /userList/{id}: the node's users in the panel's order.
    Result<std::vector<User>> FetchUsers();
    // GET /nodeRule/{id}: the audit rules and their mode.
    Result<NodeRules> GetNodeRules();
    // POST /nodeStatus/{id}: the host's current status figures.
    Result<void> UploadNodeStatus();
    // POST /nodeOnline/{id}: each user's client addresses; nothing is sent for an empty map.
    Result<void> UploadOnlineIPs(const std::map<std::string, std::vector<std::string>>& ips);
    // POST /userTraffic/{id}: per-user traffic; nothing is sent for an empty list.
    Result<void> UploadUserTraffic(std::span<const UserTraffic> traffic);
    // POST /trigger/{id}: one rule hit.
    Result<void> TriggerRule(const TriggerRuleBody& body);

private:
    // One request with the "timestamp" and "key" headers; the envelope's data on success
    // (nothing when the body is empty or has no data).
    Result<std::optional<JsonValue>> request(std::string_view method, std::string_view path,
                                        std::optional<std::string> body);
    std::string path(std::string_view name) const;

    const std::string endpoint_;
    const std::string nodeKey_;
    const std::int64_t nodeId_;
    HttpClient http_;
};

// Makes a client for one node.
std::unique_ptr<WebApi> NewWebApi(std::string endpoint, std::string nodeKey, std::int64_t nodeId, HttpOptions http = {});

}  // namespace tarvex::panel::proxypanel::webapi
