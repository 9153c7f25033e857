/*
 * Tests the v2board web API client. EndpointFor cleans the base address. QueryEscape and
 * RequestUrl build URLs carrying node id and token. ReadEnvelope reads the panel's JSON reply.
 * WebApi's FetchUsers and UploadUserTraffic talk to a fake panel process. The V2boardWebApiTest
 * fixture resets the shared fake panel and makes a fresh client per test. A per-endpoint fault
 * entry in the panel state replaces that endpoint's reply, so each kind of reply can be driven.
 * Every error text collected through errorOf is checked in TearDown to hold no part of the token,
 * raw or encoded.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../panel/fake_panel.h"
#include "panel/v2board/webapi/webapi.h"

namespace tarvex::panel::v2board::webapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// "&", "=", a space, "/", "+" and a non-ASCII letter: all must travel percent-encoded.
constexpr const char* kToken = "t0k&en=se cret/+\xC3\xA9";
// Shows up as node_id=7 in every expected query.
constexpr std::int64_t kNodeId = 7;

// Only trailing slashes go; a path such as "/sub" is kept.
TEST(V2boardEndpoint, OnlyTrailingSlashesAreRemoved) {
    EXPECT_EQ(EndpointFor("https://p.example///"), "https://p.example");
    EXPECT_EQ(EndpointFor("https://p.example/sub/"), "https://p.example/sub");
    EXPECT_EQ(EndpointFor("https://p.example"), "https://p.example");
}

TEST(V2boardQuery, EscapesAllButUnreservedCharacters) {
    EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
    // Each byte outside letters, digits and "-_.~" becomes %XX with upper-case hex, space
    // included. A two-byte letter becomes two escapes.
    EXPECT_EQ(QueryEscape(kToken), "t0k%26en%3Dse%20cret%2F%2B%C3%A9");
    EXPECT_EQ(QueryEscape(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(QueryEscape(""), "");
}

TEST(V2boardQuery, NodeIdThenTokenAfterQuestionMarkOrAmpersand) {
    struct Case {
        std::string endpoint;
        std::string want;
    } cases[] = {
        {"http://p.example", "http://p.example/api/v1/server/shadowsocksTidalab/user?node_id=7&token=k%26%3D"},
        {"http://p.example/x?a=b", "http://p.example/x?a=b/api/v1/server/shadowsocksTidalab/user&node_id=7&token=k%26%3D"},
        {"http://p.example/?", "http://p.example/?/api/v1/server/shadowsocksTidalab/user&node_id=7&token=k%26%3D"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RequestUrl(c.endpoint, kUserPath, 7, "k&="), c.want) << c.endpoint;
    }
}

// ReadEnvelope checks in order. An empty body succeeds with no data. A body that is not an object
// with well-typed fields fails as invalid JSON. A "data" key, even null, succeeds with that data.
// A non-empty "message", with its key in any case, fails with that text. ret 1 succeeds without
// data. Anything else fails with "response code is not 1" plus msg. ret must be an integer, msg
// and message strings, and null counts as absent.
TEST(V2boardEnvelope, RulesApplyInOrder) {
    struct Case {
        std::string name;
        std::string body;
        std::string error;            // empty: success
        std::optional<json> data;     // expected data on success
    } cases[] = {
        {"empty body", "", "", std::nullopt},
        {"data wins over ret 0", R"({"ret":0,"data":[1,2]})", "", json::array({1, 2})},
        {"data wins over message", R"({"data":{"a":1},"message":"ignored"})", "", json{{"a", 1}}},
        {"null data is data", R"({"data":null,"message":"ignored"})", "", json(nullptr)},
        {"message wins over ret 1", R"({"ret":1,"message":"token is error"})", "token is error", std::nullopt},
        {"message key in any case", R"({"MESSAGE":"Server Error"})", "Server Error", std::nullopt},
        {"message kept as sent", R"({"message":"  spaced: \u00e9 "})", "  spaced: \xC3\xA9 ", std::nullopt},
        {"empty message falls through", R"({"ret":1,"message":""})", "", std::nullopt},
        {"ret 1 without data", R"({"ret":1,"msg":"ok"})", "", std::nullopt},
        {"ret 0 with msg", R"({"ret":0,"msg":"db down"})", "response code is not 1 with message: db down", std::nullopt},
        {"nothing at all", "{}", "response code is not 1 with message: ", std::nullopt},
        {"ret 2", R"({"ret":2})", "response code is not 1 with message: ", std::nullopt},
        {"not json", "<html>502</html>", "response body is not a valid json: <html>502</html>", std::nullopt},
        {"trailing garbage", R"({"ret":1} x)", "response body is not a valid json: {\"ret\":1} x", std::nullopt},
        {"array envelope", "[1]", "response body is not a valid json: [1]", std::nullopt},
        {"ret as text", R"({"ret":"1"})", "response body is not a valid json: {\"ret\":\"1\"}", std::nullopt},
        {"ret fractional", R"({"ret":1.0})", "response body is not a valid json: {\"ret\":1.0}", std::nullopt},
        {"ret bool", R"({"ret":true})", "response body is not a valid json: {\"ret\":true}", std::nullopt},
        {"msg as number", R"({"ret":0,"msg":5})", "response body is not a valid json: {\"ret\":0,\"msg\":5}", std::nullopt},
        {"message as object", R"({"message":{}})", "response body is not a valid json: {\"message\":{}}", std::nullopt},
        {"null fields are absent", R"({"ret":1,"msg":null,"message":null})", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ReadEnvelope(c.body);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().what(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().what();
        // The result holds an optional: no value means no data, while a JSON null is data.
        EXPECT_EQ(got->has_value(), c.data.has_value());
        if (c.data && *got) {
            EXPECT_EQ(**got, *c.data);
        }
    }
}

// A broken body is quoted in the error, but every "secret" value is masked. The key matches in any
// case, with spaces around the colon, and an escaped quote does not end the value.
TEST(V2boardEnvelope, BrokenBodyShowsNoPasswordsAndIsBounded) {
    // A PHP notice in front of a user list: the body is shown, its passwords are not.
    const std::string body = "Notice: x\n{\"data\":[{\"id\":1,\"secret\":\"Pw-one-9Xa\"},{\"id\":2,\"Secret\" : \"Pw-t\\\"wo\"}]}";
    auto got = ReadEnvelope(body);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().what().find("response body is not a valid json: Notice: x"), std::string::npos);
    EXPECT_EQ(got.error().what().find("Pw-"), std::string::npos) << got.error().what();
    // A body cut inside a password (here by the size bound) is masked to its end.
    const std::string longBody = std::string(4096 - 12, ' ') + "{\"secret\":\"Pw-cut-\xC3\xA9" + std::string(100, 'z');
    got = ReadEnvelope(longBody);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().what().find("Pw-cut"), std::string::npos) << got.error().what();
    // The quote is cut short, but the error still reports the full body length.
    EXPECT_NE(got.error().what().find(fmt::format("({} bytes in all)", longBody.size())), std::string::npos);
    EXPECT_LT(got.error().what().size(), 4300u);
}

class V2boardWebApiTest : public testing::FakePanelSuite {
protected:
    // panel_ is shared by the suite, so its request log and state are cleared for each test.
    void SetUp() override {
        panel_->ClearLog();
        setPanel(json::object());
        // EndpointFor strips the added slash, so requests go to the panel's root paths.
        api_ = NewWebApi(EndpointFor(panel_->Url() + "/"), kToken, kNodeId);
        api_->Http().SetTimeouts(3000ms, 1000ms, 1000ms);
    }
    void TearDown() override {
        // Whatever a request did, the token never shows in an error text.
        for (const std::string& e : errors_) EXPECT_EQ(e.find("se cret"), std::string::npos) << e;
        for (const std::string& e : errors_) EXPECT_EQ(e.find("se%20cret"), std::string::npos) << e;
    }
    // update lays extra over token and node_id. The whole state is replaced, so users or faults
    // from an earlier call are gone.
    static void setPanel(json extra) {
        json p = {{"token", kToken}, {"node_id", kNodeId}};
        p.update(extra);
        panel_->SetState({{"v2board", p}});
    }
    // Sets one endpoint's fault and drops any other state such as users.
    static void fault(const std::string& endpoint, json f) { setPanel({{"faults", {{endpoint, std::move(f)}}}}); }
    template <typename R>
    std::string errorOf(const R& r) {
        if (r) return "";
        errors_.push_back(r.error().what());
        return r.error().what();
    }

    std::unique_ptr<WebApi> api_;
    std::vector<std::string> errors_;
};

// Field names match in any case, unknown fields like "extra" are ignored, and users keep the
// panel's order.
TEST_F(V2boardWebApiTest, FetchUsersSendsEncodedQueryAndKeepsOrder) {
    setPanel({{"users",
               {{{"id", 9}, {"port", 8388}, {"cipher", "aes-128-gcm"}, {"secret", "s9"}, {"extra", {1, 2}}},
                {{"ID", 3}, {"Port", 1}, {"CIPHER", "chacha20-ietf-poly1305"}, {"Secret", "s3"}}}}});
    auto users = api_->FetchUsers();
    ASSERT_TRUE(users) << errorOf(users);
    ASSERT_EQ(users->size(), 2u);
    EXPECT_EQ((*users)[0].ID, 9);
    EXPECT_EQ((*users)[0].Port, 8388);
    EXPECT_EQ((*users)[0].Cipher, "aes-128-gcm");
    EXPECT_EQ((*users)[0].Secret, "s9");
    EXPECT_EQ((*users)[1].ID, 3);
    EXPECT_EQ((*users)[1].Cipher, "chacha20-ietf-poly1305");

    auto reqs = panel_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["path"], kUserPath);
    // The raw query carries the exact escaped token; the decoded query gives back the original.
    EXPECT_EQ(reqs[0]["raw_query"], "node_id=7&token=t0k%26en%3Dse%20cret%2F%2B%C3%A9");
    EXPECT_EQ(reqs[0]["query"]["token"], json::array({kToken}));
    EXPECT_EQ(reqs[0]["body"], "");
}

// Errors are checked as prefixes. null data and [] both give an empty list. Decoding failures
// carry no "http get >" prefix, and a reply without data fails to decode.
TEST_F(V2boardWebApiTest, FetchUsersReplies) {
    struct Case {
        std::string name;
        json fault;          // the reply of the user endpoint
        std::string error;   // empty: an empty list
    } cases[] = {
        {"null data", {{"kind", "raw"}, {"body", R"({"data":null})"}}, ""},
        {"empty array", {{"kind", "raw"}, {"body", R"({"data":[]})"}}, ""},
        {"empty body", {{"kind", "empty"}}, "unexpected end of JSON input"},
        {"success without data", {{"kind", "raw"}, {"body", R"({"ret":1})"}}, "unexpected end of JSON input"},
        {"refusal", {{"kind", "status"}, {"message", "token is error"}}, "http get > token is error"},
        {"ret 0", {{"kind", "raw"}, {"body", R"({"ret":0,"msg":"no"})"}}, "http get > response code is not 1 with message: no"},
        {"html page", {{"kind", "html"}}, "http get > response body is not a valid json: <html>"},
        {"id as text", {{"kind", "raw"}, {"body", R"({"data":[{"id":"1"}]})"}}, "json: cannot decode string into User.id"},
        {"port fractional", {{"kind", "raw"}, {"body", R"({"data":[{"port":1.5}]})"}}, "json: cannot decode fractional number into User.port"},
        {"secret as number", {{"kind", "raw"}, {"body", R"({"data":[{"secret":123}]})"}}, "json: cannot decode number into User.secret"},
        {"data an object", {{"kind", "raw"}, {"body", R"({"data":{"id":1}})"}}, "json: cannot decode object into []User"},
        {"element not an object", {{"kind", "raw"}, {"body", R"({"data":[1]})"}}, "json: cannot decode number into User"},
        {"connection closed", {{"kind", "close"}}, "http get > GET http://127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fault("user", c.fault);
        auto users = api_->FetchUsers();
        if (c.error.empty()) {
            ASSERT_TRUE(users) << errorOf(users);
            EXPECT_TRUE(users->empty());
        } else {
            ASSERT_FALSE(users);
            // rfind from position 0 matches only at the start, so this is a prefix test.
            EXPECT_EQ(errorOf(users).rfind(c.error, 0), 0u) << users.error().what();
        }
    }
}

// A wrong token brings the panel's refusal text; a wrong node id brings "server is not exist" on
// upload.
TEST_F(V2boardWebApiTest, WrongTokenIsThePanelsMessage) {
    api_ = NewWebApi(EndpointFor(panel_->Url()), "wrong", kNodeId);
    auto users = api_->FetchUsers();
    ASSERT_FALSE(users);
    EXPECT_EQ(errorOf(users), "http get > token is error");
    api_ = NewWebApi(EndpointFor(panel_->Url()), kToken, kNodeId + 1);
    auto sent = api_->UploadUserTraffic(std::vector<UserTraffic>{{"1", 1, 2}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(errorOf(sent), "http post > server is not exist");
}

TEST_F(V2boardWebApiTest, UploadUserTrafficPostsTheListAndNothingWhenEmpty) {
    // An empty list succeeds without sending any request.
    ASSERT_TRUE(api_->UploadUserTraffic({}));
    EXPECT_TRUE(panel_->Requests().empty());

    const std::vector<UserTraffic> traffic = {{"1", 10, 20}, {"22", 0, 5}};
    auto sent = api_->UploadUserTraffic(traffic);
    ASSERT_TRUE(sent) << errorOf(sent);
    auto reqs = panel_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], kSubmitPath);
    EXPECT_EQ(reqs[0]["raw_query"], "node_id=7&token=t0k%26en%3Dse%20cret%2F%2B%C3%A9");
    EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json; charset=UTF-8");
    // Each entry is sent as user_id (a string), then u and d, in list order.
    EXPECT_EQ(reqs[0]["body"], R"([{"user_id":"1","u":10,"d":20},{"user_id":"22","u":0,"d":5}])");
}

// Unlike FetchUsers, upload also succeeds on an empty body, on ret 1 without data, and on data
// beside ret 0.
TEST_F(V2boardWebApiTest, UploadUserTrafficFailures) {
    const std::vector<UserTraffic> traffic = {{"1", 10, 20}};
    struct Case {
        std::string name;
        json fault;
        std::string error;  // empty: success
    } cases[] = {
        {"ret 1", {{"kind", "raw"}, {"body", R"({"ret":1,"msg":"ok"})"}}, ""},
        {"data and ret 0", {{"kind", "raw"}, {"body", R"({"ret":0,"data":true})"}}, ""},
        {"empty body", {{"kind", "empty"}}, ""},
        {"ret 0", {{"kind", "raw"}, {"body", R"({"ret":0,"msg":"busy"})"}}, "http post > response code is not 1 with message: busy"},
        {"refusal", {{"kind", "status"}, {"message", "db down"}}, "http post > db down"},
        {"broken json", {{"kind", "raw"}, {"body", "[1,2,"}}, "http post > response body is not a valid json: [1,2,"},
        {"closed", {{"kind", "close"}}, "http post > POST http://127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fault("submit", c.fault);
        auto sent = api_->UploadUserTraffic(traffic);
        if (c.error.empty()) {
            EXPECT_TRUE(sent) << errorOf(sent);
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(errorOf(sent).rfind(c.error, 0), 0u) << sent.error().what();
        }
    }
}

TEST_F(V2boardWebApiTest, TransportErrorsNameTheAddressWithoutItsQuery) {
    // Nothing listens on port 1, so the request fails at transport level. The error must name
    // method and address but neither token nor node_id.
    api_ = NewWebApi("http://127.0.0.1:1", kToken, kNodeId);
    api_->Http().SetTimeouts(2000ms, 1000ms, 1000ms);
    auto users = api_->FetchUsers();
    ASSERT_FALSE(users);
    const std::string e = errorOf(users);
    EXPECT_EQ(e.rfind("http get > GET http://127.0.0.1:1/api/v1/server/shadowsocksTidalab/user: ", 0), 0u) << e;
    EXPECT_EQ(e.find("token"), std::string::npos) << e;
    EXPECT_EQ(e.find("node_id"), std::string::npos) << e;
}

}  // namespace
}  // namespace tarvex::panel::v2board::webapi
