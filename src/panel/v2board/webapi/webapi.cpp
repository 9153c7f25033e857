#include "panel/v2board/webapi/webapi.h"

#include <re2/re2.h>

namespace tarvex::panel::v2board::webapi {
namespace {

// An error page can be large; the error keeps its start, which is what tells the story.
constexpr std::size_t kBodyInErrorMax = 4096;

// A broken reply may still carry user records (a PHP notice in front of the JSON is a common way
// to break one): their passwords must not reach the log through the error text.
std::string bodyForError(std::string_view body) {
    std::string shown(body.substr(0, kBodyInErrorMax));
    static const re2::RE2 secretValue = [] {
        // Bytes, not UTF-8: a body cut inside a character must still be masked to its end.
        re2::RE2::Options options;
        options.set_encoding(re2::RE2::Options::EncodingLatin1);
        options.set_case_sensitive(false);
        return re2::RE2(R"re(("(?:secret|passwd|password|token|key)"\s*:\s*)"(?:[^"\\]|\\.)*("|$))re", options);
    }();
    re2::RE2::GlobalReplace(&shown, secretValue, R"(\1"***"\2)");
    if (body.size() > kBodyInErrorMax) shown = fmt::format("{}... ({} bytes in all)", shown, body.size());
    return shown;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

}  // namespace

std::string EndpointFor(std::string_view webapiUrl) {
    while (!webapiUrl.empty() && webapiUrl.back() == '/') webapiUrl.remove_suffix(1);
    return std::string(webapiUrl);
}

std::string QueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string RequestUrl(std::string_view endpoint, std::string_view path, std::int64_t nodeId, std::string_view nodeKey) {
    std::string url = fmt::format("{}{}", endpoint, path);
    const char joiner = url.find('?') == std::string::npos ? '?' : '&';
    return fmt::format("{}{}node_id={}&token={}", url, joiner, QueryEscape(std::to_string(nodeId)),
                       QueryEscape(nodeKey));
}

Result<std::optional<JsonValue>> ReadEnvelope(std::string_view body) {
    if (body.empty()) return std::optional<JsonValue>();
    auto parsed = ParseJson(body);
    auto envelope = parsed ? DecodeResponse(*parsed) : Result<ResponseStruct>(std::unexpected(parsed.error()));
    if (!envelope) return fail(errorf("response body is not a valid json: {}", bodyForError(body)));
    if (envelope->Data) return std::move(envelope->Data);
    if (!envelope->Message2.empty()) return fail(Error(envelope->Message2));
    if (envelope->ReturnCode == 1) return std::optional<JsonValue>();
    return fail(errorf("response code is not 1 with message: {}", envelope->Message));
}

WebApi::WebApi(std::string endpoint, std::string nodeKey, std::int64_t nodeId, HttpOptions http)
    : endpoint_(std::move(endpoint)), nodeKey_(std::move(nodeKey)), nodeId_(nodeId), http_(http) {}

std::unique_ptr<WebApi> NewWebApi(std::string endpoint, std::string nodeKey, std::int64_t nodeId, HttpOptions http) {
    return std::make_unique<WebApi>(std::move(endpoint), std::move(nodeKey), nodeId, http);
}

Result<std::optional<JsonValue>> WebApi::request(std::string_view method, std::string_view path,
                                                 std::optional<std::string> body) {
    // The client's errors show the address without its query, so the token stays out of them.
    const std::string url = RequestUrl(endpoint_, path, nodeId_, nodeKey_);
    auto reply = body ? http_.Do(method, url, {}, std::string_view(*body)) : http_.Do(method, url, {}, std::nullopt);
    if (!reply) return fail(reply.error());
    // The status code is not looked at: panels answer errors inside the envelope.
    return ReadEnvelope(reply->body);
}

Result<std::vector<User>> WebApi::FetchUsers() {
    auto data = request("GET", kUserPath, std::nullopt);
    if (!data) return fail(wrap("http get", data.error()));
    if (!*data) return fail(Error(std::string(kEndOfInput)));
    return DecodeUsers(**data);
}

Result<void> WebApi::UploadUserTraffic(std::span<const UserTraffic> traffic) {
    if (traffic.empty()) return {};
    Json list = Json::array();
    for (const UserTraffic& t : traffic) list.push_back(ToJson(t));
    auto sent = request("POST", kSubmitPath, DumpCompact(list));
    if (!sent) return fail(wrap("http post", sent.error()));
    return {};
}

}  // namespace tarvex::panel::v2board::webapi
