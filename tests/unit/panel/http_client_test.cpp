#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_panel.h"
#include "panel/http_client.h"

namespace tarvex::panel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A loopback port that accepts connections (the kernel completes them) but never answers.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port with nothing listening.
int closedPort() {
    SilentListener l;
    return l.Port();
}

class HttpClientTest : public testing::FakePanelSuite {
protected:
    void SetUp() override {
        panel_->ClearLog();
        panel_->SetState(json::object());
    }
    static void fault(const json& f) { panel_->SetState({{"proxypanel", {{"faults", {{"node", f}}}}}}); }
    static std::string nodeUrl() { return panel_->Url() + "/api/vnet/v2/node/1"; }
};

TEST(HttpClientRedact, RemovesCredentialsQueryAndFragment) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://panel.example/api/v1/x?node_id=1&token=abc", "https://panel.example/api/v1/x"},
        {"https://user:pw@panel.example:8443/p#frag", "https://panel.example:8443/p"},
        {"http://panel.example", "http://panel.example"},
        {"http://proxy-user:proxy@pass@proxy:3128", "http://proxy:3128"},
        {"not a url?secret", "not a url"},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpClient::RedactUrl(c.url), c.want) << c.url;
}

TEST(HttpClientErrors, NameTheRequestButNeverItsQueryOrHeaderValues) {
    HttpClient client;
    const std::string url = fmt::format("http://127.0.0.1:{}/api/x?node_id=1&token=t0ken-s3cret", closedPort());
    const HttpHeader headers[] = {{"key", "k3y-s3cret"}};
    auto r = client.Get(url, headers);
    ASSERT_FALSE(r);
    const std::string& text = r.error().what();
    EXPECT_TRUE(text.starts_with(fmt::format("GET {}: ", url.substr(0, url.find('?'))))) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("token"), std::string::npos) << text;

    const HttpHeader injected[] = {{"key", "k3y-s3cret\r\nX-Evil: 1"}};
    auto bad = client.Get(url, injected);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what(), fmt::format("GET {}: invalid value for header key", HttpClient::RedactUrl(url)));
}

TEST(HttpClientErrors, UnansweredRequestEndsAtTheTimeLimit) {
    SilentListener silent;
    HttpClient client;
    client.SetTimeouts(300ms, 1000ms, 1000ms);
    const auto started = std::chrono::steady_clock::now();
    auto r = client.Get(fmt::format("http://127.0.0.1:{}/api/vnet/v2/node/1", silent.Port()));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("timed out"), std::string::npos) << r.error().what();
    EXPECT_LT(took, 3s);
}

TEST(HttpClientErrors, StalledTlsHandshakeEndsAtItsOwnLimit) {
    SilentListener silent;
    HttpClient client;
    client.SetTimeouts(5000ms, 5000ms, 300ms);
    const auto started = std::chrono::steady_clock::now();
    const std::string url = fmt::format("https://127.0.0.1:{}/api?token=x", silent.Port());
    auto r = client.Get(url);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), fmt::format("GET https://127.0.0.1:{}/api: TLS handshake timed out after 300 ms", silent.Port()));
    EXPECT_LT(took, 3s);
}

TEST_F(HttpClientTest, SendsHeadersAndJsonBody) {
    HttpClient client;
    const HttpHeader headers[] = {{"key", "abc"}, {"X-Empty", ""}};
    auto r = client.PostJson(nodeUrl(), R"({"a":1})", headers);
    ASSERT_TRUE(r) << r.error().what();
    auto reqs = panel_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["body"], R"({"a":1})");
    EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json; charset=UTF-8");
    EXPECT_EQ(reqs[0]["headers"]["key"], "abc");
    EXPECT_EQ(reqs[0]["headers"]["x-empty"], "");
    EXPECT_FALSE(reqs[0]["headers"].contains("expect"));
}

TEST_F(HttpClientTest, KeepsCookiesPerClient) {
    HttpClient first, second;
    ASSERT_TRUE(first.Get(nodeUrl()));
    ASSERT_TRUE(first.Get(nodeUrl()));
    ASSERT_TRUE(second.Get(nodeUrl()));
    auto reqs = panel_->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0]["headers"].contains("cookie"));
    EXPECT_EQ(reqs[1]["headers"].value("cookie", ""), "fakepanel_session=s1");
    EXPECT_FALSE(reqs[2]["headers"].contains("cookie"));
}

TEST_F(HttpClientTest, ReturnsStatusAndBodyWhateverTheStatus) {
    fault({{"kind", "html"}, {"code", 500}});
    HttpClient client;
    auto r = client.Get(nodeUrl());
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.starts_with("<html>"));
}

TEST_F(HttpClientTest, RefusesBodiesOverTheLimit) {
    fault({{"kind", "huge"}, {"bytes", 3 << 20}});
    HttpOptions options;
    options.maxBodyBytes = 1 << 20;
    HttpClient client(options);
    auto r = client.Get(nodeUrl());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), fmt::format("GET {}: response body exceeds 1048576 bytes", nodeUrl()));
    // Exactly at the limit is fine.
    fault({{"kind", "huge"}, {"bytes", 1 << 20}});
    auto exact = client.Get(nodeUrl());
    ASSERT_TRUE(exact) << exact.error().what();
    EXPECT_EQ(exact->body.size(), 1u << 20);
}

TEST_F(HttpClientTest, ConnectionClosedWithoutAnswerFails) {
    fault({{"kind", "close"}});
    HttpClient client;
    auto r = client.Get(nodeUrl());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().what().starts_with(fmt::format("GET {}: ", nodeUrl()))) << r.error().what();
}

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpClientTest, TakesProxiesFromTheEnvironment) {
    // The fake panel serves absolute-form requests too, so it can stand in for a forward proxy.
    ScopedEnv env({{"http_proxy", panel_->Url()}, {"no_proxy", ""}, {"NO_PROXY", ""}});
    HttpClient client;
    auto r = client.Get("http://panel.invalid/api/vnet/v2/node/1");
    ASSERT_TRUE(r) << r.error().what();
    auto reqs = panel_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/api/vnet/v2/node/1");
    EXPECT_EQ(reqs[0]["headers"]["host"], "panel.invalid");
}

TEST_F(HttpClientTest, RedirectsKeepHeadersOnlyWithinTheOrigin) {
    HttpClient client;
    const HttpHeader headers[] = {{"key", "abc"}};
    struct Case {
        std::string name;
        std::string location;
        bool keyKept;
    } cases[] = {
        {"same origin", panel_->Url() + "/api/vnet/v2/node/2", true},
        {"other origin", fmt::format("http://localhost:{}/api/vnet/v2/node/2", panel_->Port()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel_->ClearLog();
        fault({{"kind", "redirect"}, {"location", c.location}, {"times", 1}, {"case", c.name}});
        auto r = client.PostJson(nodeUrl(), "{}", headers);
        ASSERT_TRUE(r) << r.error().what();
        auto reqs = panel_->Requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1]["path"], "/api/vnet/v2/node/2");
        EXPECT_EQ(reqs[1]["method"], "GET");  // a POST answered with 302 continues as a GET
        EXPECT_EQ(reqs[1]["headers"].contains("key"), c.keyKept);
    }
}

}  // namespace
}  // namespace tarvex::panel
