#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fake_panel.h"
#include "panel/proxypanel/webapi/webapi.h"

namespace tarvex::panel::proxypanel::webapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kKey = "n0de-k3y-secret";
constexpr std::int64_t kNodeId = 7;

class WebApiTest : public testing::FakePanelSuite {
protected:
    void SetUp() override {
        panel_->ClearLog();
        setPanel(json::object());
        api_ = NewWebApi(EndpointFor(panel_->Url() + "//"), kKey, kNodeId);
        api_->Http().SetTimeouts(3000ms, 1000ms, 1000ms);
    }
    // The panel's ProxyPanel state: the right key and node id plus `extra`.
    static void setPanel(json extra) {
        json p = {{"key", kKey}, {"node_id", kNodeId}};
        if (!extra.is_null()) p.update(extra);
        panel_->SetState({{"proxypanel", p}});
    }
    static void fault(const std::string& endpoint, json f, json extra = json::object()) {
        extra["faults"] = {{endpoint, std::move(f)}};
        setPanel(std::move(extra));
    }
    static std::vector<json> requests() { return panel_->Requests(); }

    std::unique_ptr<WebApi> api_;
};

TEST(WebApiEndpoint, TrailingSlashesGoBeforeTheApiPath) {
    EXPECT_EQ(EndpointFor("https://p.example///"), "https://p.example/api/vnet/v2");
    EXPECT_EQ(EndpointFor("https://p.example/sub"), "https://p.example/sub/api/vnet/v2");
}

TEST_F(WebApiTest, GetNodeConfigSendsKeyAndTimestampAndDecodes) {
    setPanel({{"node",
               {{"id", 7}, {"method", "aes-256-gcm"}, {"protocol", "origin"}, {"obfs", "plain"}, {"obfs_param", ""},
                {"is_udp", 1}, {"speed_limit", 0}, {"client_limit", 3}, {"single", 1}, {"port", "8388"},
                {"passwd", "x"}, {"push_port", 0}, {"unknown", json::array({1, 2})}}}});
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto config = api_->GetNodeConfig();
    ASSERT_TRUE(config) << config.error().what();
    EXPECT_EQ(config->Port, 8388);
    EXPECT_EQ(config->Method, "aes-256-gcm");
    EXPECT_EQ(config->ClientLimit, 3);
    EXPECT_EQ(config->IsUDP, 1);

    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["path"], "/api/vnet/v2/node/7");
    EXPECT_EQ(reqs[0]["headers"]["key"], kKey);
    const auto stamp = std::stoll(reqs[0]["headers"]["timestamp"].get<std::string>());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 5);
}

TEST_F(WebApiTest, NodeConfigDecodingIsStrict) {
    struct Case {
        std::string name;
        json data;
        std::int64_t port;     // when `error` is empty
        std::string error;
    } cases[] = {
        {"port as string", {{"port", "8388"}}, 8388, ""},
        {"keys without case", {{"PORT", "9"}, {"Client_Limit", 2}}, 9, ""},
        {"null data", nullptr, 0, ""},
        {"null field", {{"port", nullptr}}, 0, ""},
        {"port as number", {{"port", 8388}}, 0,
         "decode node config > json: cannot decode number into NodeConfig.port (want a string holding an integer)"},
        {"port with spaces", {{"port", " 8388"}}, 0, "decode node config > json: invalid integer in string for NodeConfig.port"},
        {"port with leading zero", {{"port", "08388"}}, 0, "decode node config > json: invalid integer in string for NodeConfig.port"},
        {"port too large", {{"port", "99999999999999999999"}}, 0, "decode node config > json: number out of range for NodeConfig.port"},
        {"string for integer", {{"client_limit", "3"}}, 0,
         "decode node config > json: cannot decode string into NodeConfig.client_limit (want an integer)"},
        {"fraction for integer", {{"speed_limit", 1.5}}, 0,
         "decode node config > json: cannot decode fractional number into NodeConfig.speed_limit (want an integer)"},
        {"bool for integer", {{"is_udp", true}}, 0,
         "decode node config > json: cannot decode bool into NodeConfig.is_udp (want an integer)"},
        {"number for string", {{"method", 5}}, 0, "decode node config > json: cannot decode number into NodeConfig.method (want a string)"},
        {"integer beyond int64", {{"id", 9223372036854775808ull}}, 0, "decode node config > json: number out of range for NodeConfig.id"},
        {"array for record", json::array({1}), 0, "decode node config > json: cannot decode array into NodeConfig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPanel({{"node", c.data}});
        auto config = api_->GetNodeConfig();
        if (c.error.empty()) {
            ASSERT_TRUE(config) << config.error().what();
            EXPECT_EQ(config->Port, c.port);
        } else {
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().what(), c.error);
        }
    }
}

TEST_F(WebApiTest, ReplyEnvelopeRules) {
    std::string manyKeys = "{";
    for (int i = 0; i < 200000; ++i) manyKeys += fmt::format(R"("k{}":0,)", i);
    manyKeys += R"("status":"success","data":{"port":"1"}})";
    struct Case {
        std::string name;
        json fault;   // on "node"; null: none
        json extra;   // other panel state
        std::string error;  // empty: success
    } cases[] = {
        {"status not success", {{"kind", "status"}, {"message", "node is disabled"}}, {},
         "http get > response status is not success with message: node is disabled"},
        {"wrong key", nullptr, {{"key", "other"}}, "http get > response status is not success with message: invalid key"},
        {"HTML page", {{"kind", "html"}}, {},
         "http get > response body is not a valid json: <html><head><title>502 Bad Gateway</title></head><body><h1>Bad "
         "Gateway</h1></body></html>"},
        {"envelope of wrong types", {{"kind", "raw"}, {"body", R"({"status":1})"}}, {},
         R"(http get > response body is not a valid json: {"status":1})"},
        {"status in other case", {{"kind", "raw"}, {"body", R"({"status":"Success","message":"m"})"}}, {},
         "http get > response status is not success with message: m"},
        {"HTTP 500 with success envelope",
         {{"kind", "raw"}, {"code", 500}, {"body", R"({"STATUS":"success","data":{"port":"1"}})"}}, {}, ""},
        {"empty body", {{"kind", "empty"}}, {}, "decode node config > unexpected end of JSON input"},
        {"no data", {{"kind", "raw"}, {"body", R"({"status":"success"})"}}, {}, "decode node config > unexpected end of JSON input"},
        {"very many keys", {{"kind", "raw"}, {"body", manyKeys}}, {}, ""},
        {"hostile nesting", {{"kind", "raw"}, {"body", std::string(100000, '[')}}, {},
         "http get > response body is not a valid json: " + std::string(4096, '[') + "... (100000 bytes in all)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json extra = c.extra;
        extra["node"] = {{"port", "1"}};
        if (!c.fault.is_null()) extra["faults"] = {{"node", c.fault}};
        setPanel(extra);
        auto config = api_->GetNodeConfig();
        if (c.error.empty()) {
            EXPECT_TRUE(config) << config.error().what();
        } else {
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().what(), c.error);
        }
    }
}

TEST_F(WebApiTest, TransportFailuresAreWrappedAndNeverShowTheKey) {
    const std::string url = panel_->Url() + "/api/vnet/v2/node/7";
    struct Case {
        std::string name;
        json fault;
        std::string prefix;
        std::string contains;
    } cases[] = {
        {"closed without answer", {{"kind", "close"}}, "http get > GET " + url + ": ", ""},
        {"hang", {{"kind", "hang"}, {"seconds", 10}}, "http get > GET " + url + ": ", "timed out"},
        {"huge body", {{"kind", "huge"}, {"bytes", 20 << 20}}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Short limits cut the hang quickly; the huge body needs time to arrive on a busy machine.
        if (c.name == "huge body") api_->Http().SetTimeouts(60000ms, 10000ms, 10000ms);
        else api_->Http().SetTimeouts(500ms, 1000ms, 1000ms);
        fault("node", c.fault);
        auto config = api_->GetNodeConfig();
        ASSERT_FALSE(config);
        const std::string& text = config.error().what();
        if (c.name == "huge body") {
            EXPECT_EQ(text, "http get > GET " + url + ": response body exceeds 16777216 bytes");
        } else {
            EXPECT_TRUE(text.starts_with(c.prefix)) << text;
            EXPECT_NE(text.find(c.contains), std::string::npos) << text;
        }
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    }
}

TEST_F(WebApiTest, FetchUsersKeepsOrderAndDecodesStrictly) {
    setPanel({{"users", json::array({{{"uid", 5}, {"passwd", "a"}, {"speed_limit", 125000}, {"enable", 0}},
                                     {{"UID", 3}, {"Passwd", "b"}},
                                     nullptr})}});
    auto users = api_->FetchUsers();
    ASSERT_TRUE(users) << users.error().what();
    ASSERT_EQ(users->size(), 3u);
    EXPECT_EQ((*users)[0].ID, 5);
    EXPECT_EQ((*users)[0].Password, "a");
    EXPECT_EQ((*users)[0].SpeedLimit, 125000);
    EXPECT_EQ((*users)[1].ID, 3);
    EXPECT_EQ((*users)[1].Password, "b");
    EXPECT_EQ((*users)[2].ID, 0);
    EXPECT_EQ(requests().back()["path"], "/api/vnet/v2/userList/7");

    struct Case {
        std::string name;
        json users;       // data; ignored with `empty`
        bool empty;       // empty reply body
        std::string error;
        std::size_t count;
    } cases[] = {
        {"null data", nullptr, false, "", 0},
        {"empty list", json::array(), false, "", 0},
        {"empty body", nullptr, true, "unexpected end of JSON input", 0},
        {"string uid", json::array({{{"uid", "5"}}}), false, "json: cannot decode string into User.uid (want an integer)", 0},
        {"object for list", json::object({{"uid", 5}}), false, "json: cannot decode object into []User", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.empty) fault("userList", {{"kind", "empty"}});
        else setPanel({{"users", c.users}});
        auto r = api_->FetchUsers();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().what();
            EXPECT_EQ(r->size(), c.count);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().what(), c.error);
        }
    }
    fault("userList", {{"kind", "status"}, {"message", "no"}});
    auto refused = api_->FetchUsers();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "http get > response status is not success with message: no");
}

TEST_F(WebApiTest, GetNodeRulesDecodesAndWraps) {
    setPanel({{"rules", {{"mode", "reject"},
                         {"rules", json::array({{{"id", 4}, {"type", "domain"}, {"pattern", "example.com"}},
                                                {{"id", 5}, {"type", "reg"}, {"pattern", "(a"}}})}}}});
    auto rules = api_->GetNodeRules();
    ASSERT_TRUE(rules) << rules.error().what();
    EXPECT_EQ(rules->Mode, "reject");
    ASSERT_EQ(rules->Rules.size(), 2u);
    EXPECT_EQ(rules->Rules[0].ID, 4);
    EXPECT_EQ(rules->Rules[1].Pattern, "(a");
    // Re-encoded in record order, as the driver compares them.
    EXPECT_EQ(DumpCompact(ToJson(*rules)),
              R"({"mode":"reject","rules":[{"id":4,"type":"domain","pattern":"example.com"},{"id":5,"type":"reg","pattern":"(a"}]})");

    setPanel({{"rules", {{"mode", "reject"}, {"rules", json::array({{{"id", "4"}}})}}}});
    auto bad = api_->GetNodeRules();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what(), "unmarshal node rules > json: cannot decode string into Rule.id (want an integer)");
    fault("nodeRule", {{"kind", "empty"}});
    auto empty = api_->GetNodeRules();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().what(), "unmarshal node rules > unexpected end of JSON input");
}

TEST_F(WebApiTest, ReportsSendCompactRecordsInKeyOrder) {
    const UserTraffic traffic[] = {{"5", 100, 200}, {"", 0, 0}};
    ASSERT_TRUE(api_->UploadUserTraffic(traffic));
    ASSERT_TRUE(api_->UploadOnlineIPs({{"5", {"192.0.2.1", "2001:db8::1"}}}));
    ASSERT_TRUE(api_->TriggerRule({5, 4, ""}));
    // Nothing to report sends nothing.
    ASSERT_TRUE(api_->UploadUserTraffic({}));
    ASSERT_TRUE(api_->UploadOnlineIPs({}));

    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    struct Want {
        const char* path;
        const char* body;
    } want[] = {
        {"/api/vnet/v2/userTraffic/7", R"([{"uid":"5","upload":100,"download":200},{"uid":"","upload":0,"download":0}])"},
        {"/api/vnet/v2/nodeOnline/7", R"([{"uid":"5","ip":"192.0.2.1,2001:db8::1"}])"},
        {"/api/vnet/v2/trigger/7", R"({"uid":5,"rule_id":4,"reason":""})"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(reqs[i]["method"], "POST");
        EXPECT_EQ(reqs[i]["path"], want[i].path);
        EXPECT_EQ(reqs[i]["body"], want[i].body);
        EXPECT_EQ(reqs[i]["headers"]["content-type"], "application/json; charset=UTF-8");
        EXPECT_EQ(reqs[i]["headers"]["key"], kKey);
    }
}

TEST_F(WebApiTest, NodeStatusCarriesTheHostFigures) {
    ASSERT_TRUE(api_->UploadNodeStatus());
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/api/vnet/v2/nodeStatus/7");
    auto body = Json::parse(reqs[0]["body"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "mem", "net", "disk", "uptime"}));
    const std::regex percent(R"(\d+%)");
    EXPECT_TRUE(std::regex_match(body["cpu"].get<std::string>(), percent)) << body["cpu"];
    EXPECT_TRUE(std::regex_match(body["mem"].get<std::string>(), percent)) << body["mem"];
    EXPECT_TRUE(std::regex_match(body["disk"].get<std::string>(), percent)) << body["disk"];
    EXPECT_TRUE(std::regex_match(body["net"].get<std::string>(), std::regex(R"(RX [^()\n]+ TX [^()\n]+)"))) << body["net"];
    EXPECT_TRUE(body["uptime"].is_number_unsigned());
}

TEST_F(WebApiTest, ReportErrorsAreWrappedByOperation) {
    const UserTraffic traffic[] = {{"1", 1, 1}};
    struct Case {
        std::string endpoint;
        std::function<Result<void>(WebApi&)> call;
        std::string prefix;
    } cases[] = {
        {"nodeStatus", [](WebApi& a) { return a.UploadNodeStatus(); }, "http post > "},
        {"userTraffic", [&](WebApi& a) { return a.UploadUserTraffic(traffic); }, "http post > "},
        {"trigger", [](WebApi& a) { return a.TriggerRule({1, 2, ""}); }, "http post > "},
        {"nodeOnline", [](WebApi& a) { return a.UploadOnlineIPs({{"1", {"192.0.2.9"}}}); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        fault(c.endpoint, {{"kind", "status"}, {"message", "refused"}});
        auto r = c.call(*api_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().what(), c.prefix + "response status is not success with message: refused");
    }
}

TEST_F(WebApiTest, ConcurrentRequestsShareOneClient) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 5; ++j) {
                if (!api_->TriggerRule({i, j, ""})) failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(requests().size(), 20u);
}

}  // namespace
}  // namespace tarvex::panel::proxypanel::webapi
