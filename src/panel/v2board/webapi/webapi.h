// The node's client of the V2board server API for Shadowsocks nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "panel/http_client.h"
#include "panel/v2board/webapi/records.h"

namespace tarvex::panel::v2board::webapi {

inline constexpr std::string_view kUserPath = "/api/v1/server/shadowsocksTidalab/user";
inline constexpr std::string_view kSubmitPath = "/api/v1/server/shadowsocksTidalab/submit";

// The API root for a panel address: trailing "/" removed, nothing appended.
std::string EndpointFor(std::string_view webapiUrl);

// Percent-encodes one query component: only A-Z a-z 0-9 - _ . ~ stay as they are.
std::string QueryEscape(std::string_view text);

// endpoint + path + "?node_id=…&token=…" ("&" instead of "?" when the address already holds a "?").
// The result carries the node key: it must never be logged or put into an error text.
std::string RequestUrl(std::string_view endpoint, std::string_view path, std::int64_t nodeId, std::string_view nodeKey);

// Reads a reply body as the envelope: the data when there is some (a JSON null included), nothing
// for an empty body or a success without data, otherwise the panel's refusal as the error.
Result<std::optional<JsonValue>> ReadEnvelope(std::string_view body);

// One node's client. Holds nothing mutable besides its HTTP client's cookie jar.
class WebApi {
public:
    // `nodeKey` is secret and never shown.
    WebApi(std::string endpoint, std::string nodeKey, std::int64_t nodeId, HttpOptions http = {});

    const std::string& Endpoint() const noexcept { return endpoint_; }
    std::int64_t NodeId() const noexcept { return nodeId_; }
    // The HTTP client (tests shorten its time limits).
    HttpClient& Http() noexcept { return http_; }

    // GET the user list, in the panel's order.
    Result<std::vector<User>> FetchUsers();
    // POST per-user traffic; nothing is sent for an empty list.
    Result<void> UploadUserTraffic(std::span<const UserTraffic> traffic);

private:
    Result<std::optional<JsonValue>> request(std::string_view method, std::string_view path,
                                             std::optional<std::string> body);

    const std::string endpoint_;
    const std::string nodeKey_;
    const std::int64_t nodeId_;
    HttpClient http_;
};

// Makes a client for one node; `endpoint` as EndpointFor builds it.
std::unique_ptr<WebApi> NewWebApi(std::string endpoint, std::string nodeKey, std::int64_t nodeId, HttpOptions http = {});

}  // namespace tarvex::panel::v2board::webapi
