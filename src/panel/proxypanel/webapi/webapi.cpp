/*
 * Implements the node's client of the panel API. Each operation builds "/<name>/<nodeId>" under
 * the endpoint and goes through request, which sends the timestamp and key headers, unwraps the
 * JSON envelope and returns its data, which the operation then decodes into a record. Errors are
 * wrapped with a prefix naming the failed step. Status uploads gather host figures first through
 * CollectNodeStatus.
 */
#include "panel/proxypanel/webapi/webapi.h"

#include <chrono>

#include "panel/proxypanel/host_probes.h"

namespace tarvex::panel::proxypanel::webapi {
namespace {

// An error page can be large; the error keeps its start, which is what tells the story.
constexpr std::size_t kBodyInErrorMax = 4096;

// Example: a 10000-byte body keeps its first 4096 bytes followed by "... (10000 bytes in all)".
std::string bodyForError(const std::string& body) {
    if (body.size() <= kBodyInErrorMax) return body;
    return fmt::format("{}... ({} bytes in all)", std::string_view(body).substr(0, kBodyInErrorMax), body.size());
}

}  // namespace

std::string EndpointFor(std::string_view webapiUrl) {
    while (!webapiUrl.empty() && webapiUrl.back() == '/') webapiUrl.remove_suffix(1);
    return fmt::format("{}/api/vnet/v2", webapiUrl);
}

Result<ReportNodeStatusBody> CollectNodeStatus() {
    auto load = LoadAverage();
    if (!load) return fail(wrap("get system load", load.error()));
    auto mem = MemoryUsage();
    if (!mem) return fail(wrap("get memory usage", mem.error()));
    ServerTraffic traffic = GetServerTraffic();
    ReportNodeStatusBody body;
    // The one-minute load is scaled by 100, not by core count: 0.57 gives "57%", 1.5 gives "150%".
    body.CPU = FormatPercent(*load * 100.0);
    // PercentOf gives "0%" when total is 0.
    body.Mem = PercentOf(mem->used, mem->total);
    // E.g. "RX 1.2 GB TX 345 MB", or "RX NAN TX NAN" when ifconfig gives no totals.
    body.Net = fmt::format("RX {} TX {}", traffic.received, traffic.sent);
    body.Disk = GetDiskUsagePercentage();
    body.Uptime = UptimeSeconds();
    return body;
}

WebApi::WebApi(std::string endpoint, std::string nodeKey, std::int64_t nodeId, HttpOptions http)
    : endpoint_(std::move(endpoint)), nodeKey_(std::move(nodeKey)), nodeId_(nodeId), http_(http) {}

std::unique_ptr<WebApi> NewWebApi(std::string endpoint, std::string nodeKey, std::int64_t nodeId, HttpOptions http) {
    return std::make_unique<WebApi>(std::move(endpoint), std::move(nodeKey), nodeId, http);
}

std::string WebApi::path(std::string_view name) const { return fmt::format("/{}/{}", name, nodeId_); }

Result<std::optional<JsonValue>> WebApi::request(std::string_view method, std::string_view path,
                                            std::optional<std::string> body) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The timestamp is whole seconds since the epoch, in decimal.
    const HttpHeader headers[] = {
        {"timestamp", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count())},
        {"key", nodeKey_},
    };
    const std::string url = endpoint_ + std::string(path);
    auto reply = body ? http_.Do(method, url, headers, std::string_view(*body)) : http_.Do(method, url, headers, std::nullopt);
    if (!reply) return fail(reply.error());
    // The status code is not looked at: panels answer errors inside the envelope.
    if (reply->body.empty()) return std::optional<JsonValue>();
    auto parsed = ParseJson(reply->body);
    // A parse failure and an envelope that does not decode both end in the same error, carrying
    // the body.
    auto envelope = parsed ? DecodeResponse(*parsed) : Result<ResponseStruct>(std::unexpected(parsed.error()));
    if (!envelope) return fail(errorf("response body is not a valid json: {}", bodyForError(reply->body)));
    // Status must equal "success" exactly; the error carries the panel's own message.
    if (envelope->Status != "success") {
        return fail(errorf("response status is not success with message: {}", envelope->Message));
    }
    // Data is empty when the envelope has no data key.
    return std::move(envelope->Data);
}

Result<NodeConfig> WebApi::GetNodeConfig() {
    auto data = request("GET", path("node"), std::nullopt);
    if (!data) return fail(wrap("http get", data.error()));
    // An empty body or an envelope without data is reported as end of input.
    if (!*data) return fail(wrap("decode node config", Error(std::string(kEndOfInput))));
    auto config = DecodeNodeConfig(**data);
    if (!config) return fail(wrap("decode node config", config.error()));
    return config;
}

Result<std::vector<User>> WebApi::FetchUsers() {
    auto data = request("GET", path("userList"), std::nullopt);
    if (!data) return fail(wrap("http get", data.error()));
    // Here and from DecodeUsers the error is returned without a prefix.
    if (!*data) return fail(Error(std::string(kEndOfInput)));
    return DecodeUsers(**data);
}

Result<NodeRules> WebApi::GetNodeRules() {
    auto data = request("GET", path("nodeRule"), std::nullopt);
    if (!data) return fail(wrap("http get", data.error()));
    if (!*data) return fail(wrap("unmarshal node rules", Error(std::string(kEndOfInput))));
    auto rules = DecodeNodeRules(**data);
    if (!rules) return fail(wrap("unmarshal node rules", rules.error()));
    return rules;
}

Result<void> WebApi::UploadNodeStatus() {
    auto status = CollectNodeStatus();
    // When host figures cannot be read, nothing is posted.
    if (!status) return fail(status.error());
    auto sent = request("POST", path("nodeStatus"), DumpCompact(ToJson(*status)));
    if (!sent) return fail(wrap("http post", sent.error()));
    return {};
}

Result<void> WebApi::UploadOnlineIPs(const std::map<std::string, std::vector<std::string>>& ips) {
    if (ips.empty()) return {};
    Json list = Json::array();
    for (const auto& [user, addresses] : ips) {
        std::string joined;
        for (const std::string& a : addresses) {
            // Addresses "a" and "b" join to "a,b".
            if (!joined.empty()) joined += ',';
            joined += a;
        }
        list.push_back(ToJson(UserOnline{user, std::move(joined)}));
    }
    auto sent = request("POST", path("nodeOnline"), DumpCompact(list));
    if (!sent) return fail(sent.error());
    return {};
}

Result<void> WebApi::UploadUserTraffic(std::span<const UserTraffic> traffic) {
    // An empty list sends nothing and reports success, so reportTraffic has nothing to give back.
    if (traffic.empty()) return {};
    Json list = Json::array();
    for (const UserTraffic& t : traffic) list.push_back(ToJson(t));
    auto sent = request("POST", path("userTraffic"), DumpCompact(list));
    if (!sent) return fail(wrap("http post", sent.error()));
    return {};
}

Result<void> WebApi::TriggerRule(const TriggerRuleBody& body) {
    auto sent = request("POST", path("trigger"), DumpCompact(ToJson(body)));
    if (!sent) return fail(wrap("http post", sent.error()));
    return {};
}

}  // namespace tarvex::panel::proxypanel::webapi
