// A blocking HTTP(S) client for the panel drivers, over libcurl.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvex::panel {

// Limits of one client; the defaults are those a panel deserves in production.
struct HttpOptions {
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(120)};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
    std::size_t maxBodyBytes = std::size_t{16} << 20;
    int maxRedirects = 10;
};

// One request header. Values may be secrets: they never appear in an error text.
struct HttpHeader {
    std::string name;
    std::string value;
};

// A reply: the status code and the whole body.
struct HttpResponse {
    long status = 0;
    std::string body;
};

// The content type of every JSON body the panels receive.
inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// A panel client: TLS verification on, proxies from the environment, one in-memory cookie jar
// shared by all its requests, bounded time and body size. Safe for concurrent use; each call
// blocks its thread until the reply is complete or fails.
class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a GET request.
    Result<HttpResponse> Get(std::string_view url, std::span<const HttpHeader> headers = {});

    // Sends a POST request with a JSON body.
    Result<HttpResponse> PostJson(std::string_view url, std::string_view body,
                                  std::span<const HttpHeader> headers = {});

    // Sends any request; `body` goes out with `contentType` when present.
    Result<HttpResponse> Do(std::string_view method, std::string_view url, std::span<const HttpHeader> headers,
                            std::optional<std::string_view> body, std::string_view contentType = kJsonContentType);

    // Changes the per-request and connect time limits (tests use short ones).
    void SetTimeouts(std::chrono::milliseconds request, std::chrono::milliseconds connect,
                     std::chrono::milliseconds tlsHandshake);

    // The body size limit in bytes.
    std::size_t MaxBodyBytes() const noexcept { return maxBodyBytes_; }

    // `url` with user name, password, query and fragment removed: safe to show in logs and errors.
    static std::string RedactUrl(std::string_view url);

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
    std::atomic<long> requestTimeoutMs_;
    std::atomic<long> connectTimeoutMs_;
    std::atomic<long> tlsTimeoutMs_;
    const std::size_t maxBodyBytes_;
    const int maxRedirects_;
};

}  // namespace tarvex::panel
