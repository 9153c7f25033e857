/*
 * Tests the v2board panel driver against a fake panel server. Construction fetches the user list
 * with retries and takes the port and cipher from the first user. A rules file sets the auditor's
 * rules and mode, and cycle() submits per-user traffic and gives back amounts that a failed submit
 * refused. The fixture points the config at the fake panel, captures all log output, and after
 * each test checks that neither the API key nor any user secret was logged. Fault entries in the
 * panel state make chosen requests fail a set number of times, and requests() reads back what the
 * driver sent.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../panel/fake_panel.h"
#include "../panelmetrics/fake_result.h"
#include "log/logger.h"
#include "panel/v2board/v2board.h"

namespace tarvex::panel::v2board {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace audit = metrics::audit_rule;

constexpr const char* kToken = "Tk-v2board-unit-5Rw";

struct Capture : log::Sink {
    std::mutex mu;
    std::string text;
    void write(std::string_view line) override {
        std::lock_guard lock(mu);
        text += line;
    }
    std::string all() {
        std::lock_guard lock(mu);
        return text;
    }
    size_t count(std::string_view needle) {
        std::string t = all();
        size_t n = 0;
        // Searching again from one past each hit also counts overlapping occurrences.
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
        return n;
    }
};

json user(int id, int port, const std::string& cipher, const std::string& secret) {
    // Secrets all start with "Pw-", so TearDown can search the log for that prefix.
    return {{"id", id}, {"port", port}, {"cipher", cipher}, {"secret", secret}};
}

class V2boardDriverTest : public testing::FakePanelSuite {
protected:
    void SetUp() override {
        panel_->ClearLog();
        // User 3 comes first, so its port and cipher are the ones the driver uses; user 4's odd
        // values are never taken.
        setPanel({{"users", json::array({user(3, 18388, "aes-128-gcm", "Pw-3"), user(4, 9, "x", "Pw-4")})}});
        log::setSink(&sink_, false);
        cfg_.PanelType = "v2board";
        cfg_.NodeID = 2;
        // Even with trailing slashes on the base URL, the requests are found under the plain API
        // paths.
        cfg_.WebApiUrl = panel_->Url() + "//";
        cfg_.WebApiKey = kToken;
        cfg_.LoggingLevel = log::Level::Debug;
        log::setLevel(log::Level::Debug, "v2board");
        auditor_ = std::make_shared<audit::Auditor>();
        metrics_ = std::make_shared<metrics::PanelMetrics>(nullptr, auditor_);
        // A 20 ms pause between user-list attempts keeps the retry tests short.
        options_.userRetryPause = 20ms;
        options_.http.requestTimeout = 3000ms;
        options_.http.connectTimeout = 1000ms;
        dir_ = std::filesystem::temp_directory_path() / fmt::format("v2board-driver-{}", ::getpid());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        log::setSink(nullptr, false);
        log::setLevel(log::Level::Warning);
        log::setLevel(log::Level::Warning, "v2board");
        log::setLevel(log::Level::Warning, "shadowsocks");
        // Every test ends by checking that the API token and the user secrets never reached the
        // log.
        EXPECT_EQ(sink_.all().find(kToken), std::string::npos);
        EXPECT_EQ(sink_.all().find("Pw-"), std::string::npos);
        std::filesystem::remove_all(dir_);
    }
    static void setPanel(json extra) {
        json p = {{"token", kToken}, {"node_id", 2}};
        // update overwrites base keys with those in extra, so a test can replace users or add
        // faults while the token and node ID stay.
        p.update(extra);
        panel_->SetState({{"v2board", p}});
    }
    std::string writeRules(const std::string& text) {
        const auto path = dir_ / "rules.txt";
        // Binary mode keeps the "\r\n" line end as written, so the rule parser has to handle it.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::shared_ptr<V2board> make() {
        auto made = New(cfg_, metrics_, options_);
        if (!made) {
            ADD_FAILURE() << made.error().what();
            return nullptr;
        }
        // A failed New is recorded as a test failure and returns null, which callers check with
        // ASSERT_TRUE.
        return std::dynamic_pointer_cast<V2board>(*made);
    }
    std::vector<json> requests(std::string_view path) {
        std::vector<json> out;
        for (json& r : panel_->Requests()) {
            if (r["path"] == path) out.push_back(std::move(r));
        }
        return out;
    }

    config::Config cfg_;
    Options options_;
    std::shared_ptr<audit::Auditor> auditor_;
    std::shared_ptr<metrics::PanelMetrics> metrics_;
    std::filesystem::path dir_;
    Capture sink_;
};

TEST_F(V2boardDriverTest, NodeIdBelowOneFailsBeforeAnyRequest) {
    for (int64_t id : {0, -1}) {
        cfg_.NodeID = id;
        auto made = New(cfg_, metrics_, options_);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().what(), "node_id must be greater that 0");
    }
    // Both values are refused before the panel is contacted.
    EXPECT_TRUE(panel_->Requests().empty());
}

TEST_F(V2boardDriverTest, PortAndCipherComeFromTheFirstUser) {
    auto driver = make();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->PanelName(), "v2board");
    EXPECT_EQ(driver->port(), 18388);
    EXPECT_EQ(driver->cipher(), "aes-128-gcm");
    auto reqs = requests(webapi::kUserPath);
    ASSERT_EQ(reqs.size(), 1u);
    // The node ID is sent as a query parameter, which the fake panel reports as an array of
    // strings.
    EXPECT_EQ(reqs[0]["query"]["node_id"], json::array({"2"}));
    const std::string log = sink_.all();
    // The start-of-fetch message is logged before the success message.
    EXPECT_LT(log.find("正在获取用户列表"), log.find("获取用户列表成功"));
    // No rules file: no rules, black list, every stream passes.
    EXPECT_TRUE(auditor_->Rules()->Rules.empty());
    EXPECT_EQ(auditor_->Rules()->Mode, audit::BlackListMode);
    auto blocked = metrics::testing::tls("blocked.test");
    // Without a rule file, an audit of any domain lets the stream through.
    EXPECT_TRUE(auditor_->Audit(&blocked, "3"));
}

TEST_F(V2boardDriverTest, SixFailuresAreToleratedTheSeventhEndsTheWait) {
    // A status fault with no count fails every user-list request.
    setPanel({{"faults", {{"user", {{"kind", "status"}, {"message", "server is busy"}}}}}});
    auto made = New(cfg_, metrics_, options_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().what(), "获取用户列表失败 > http get > server is busy");
    // Seven attempts are made: six failures are tolerated, and the seventh ends the wait with the
    // error chain above.
    EXPECT_EQ(requests(webapi::kUserPath).size(), 7u);

    panel_->ClearLog();
    setPanel({{"users", json::array({user(5, 1000, "aes-256-gcm", "Pw-5")})},
              {"faults", {{"user", {{"kind", "close"}, {"times", 6}}}}}});
    auto driver = make();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->port(), 1000);
    EXPECT_EQ(requests(webapi::kUserPath).size(), 7u);
}

TEST_F(V2boardDriverTest, AnEmptyListKeepsWaitingWithANoticeEveryTenthAttempt) {
    setPanel({{"users", json::array()}});
    std::atomic<bool> done{false};
    // Once at least 25 user-list requests have been seen, the panel starts returning a user. done
    // lets the thread stop if make() returns first.
    std::thread lister([&] {
        while (!done && requests(webapi::kUserPath).size() < 25) std::this_thread::sleep_for(5ms);
        setPanel({{"users", json::array({user(6, 2000, "chacha20-ietf-poly1305", "Pw-6")})}});
    });
    auto driver = make();
    done = true;
    lister.join();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->port(), 2000);
    EXPECT_EQ(driver->cipher(), "chacha20-ietf-poly1305");
    const size_t attempts = requests(webapi::kUserPath).size();
    EXPECT_GE(attempts, 26u);
    // Every attempt but the last saw an empty list, and one notice is logged per ten empty
    // attempts. With 26 attempts, 25 were empty, giving (26 - 1) / 10 = 2 notices.
    EXPECT_EQ(sink_.count("未检测到任何用户，继续等待用户"), (attempts - 1) / 10);
}

TEST_F(V2boardDriverTest, RulesFileModeAndTriggerLoggedOncePerPair) {
    // The file holds a comment line, a bare domain with a CRLF ending, a domain rule, an invalid
    // regular expression and a protocol rule.
    cfg_.RuleUrl = writeRules("# rules\nbare.test\r\ndomain:blocked.test\nreg:(bad\nprotocol:bittorrent\n");
    struct Case {
        std::string mode;
        audit::Mode want;
    } cases[] = {{"black", audit::BlackListMode}, {"white", audit::WhiteListMode}, {"White", audit::BlackListMode},
                 {"", audit::BlackListMode}};
    for (const Case& c : cases) {
        cfg_.RuleMode = c.mode;
        auto driver = make();
        ASSERT_TRUE(driver);
        EXPECT_EQ(auditor_->Rules()->Mode, c.want) << c.mode;
        // The comment and the invalid regexp are dropped and the CR is trimmed, leaving three raw
        // rules.
        EXPECT_EQ(driver->rawRules(), (std::vector<std::string>{"bare.test", "domain:blocked.test", "protocol:bittorrent"}));
    }
    cfg_.RuleMode = "black";
    auto driver = make();
    ASSERT_TRUE(driver);
    auto blocked = metrics::testing::tls("www.blocked.test");
    auto other = metrics::testing::http("ok.test:80");
    auto bt = metrics::testing::bittorrent();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(auditor_->Audit(&blocked, "3"));
        EXPECT_FALSE(auditor_->Audit(&blocked, "4"));
        EXPECT_FALSE(auditor_->Audit(&bt, "3"));
        EXPECT_TRUE(auditor_->Audit(&other, "3"));
    }
    // Three rounds of audits log each user and rule pair only once.
    EXPECT_EQ(sink_.count("Rule Trigger user[3] rule: domain:blocked.test"), 1u);
    EXPECT_EQ(sink_.count("Rule Trigger user[4] rule: domain:blocked.test"), 1u);
    EXPECT_EQ(sink_.count("Rule Trigger user[3] rule: protocol:bittorrent"), 1u);
    EXPECT_EQ(sink_.count("Rule Trigger"), 3u);
    // The invalid regexp is reported when the rules are loaded.
    EXPECT_NE(sink_.all().find("skipped rule > invalid regexp: (bad"), std::string::npos);
}

TEST_F(V2boardDriverTest, CycleSubmitsOnlyNonEmptyTrafficAndGivesBackAFailedSubmit) {
    auto driver = make();
    ASSERT_TRUE(driver);
    metrics_->AddClientProxyBytes("3", 10);
    metrics_->AddProxyClientBytes("3", 20);
    metrics_->AddClientProxyBytes("", 7);    // bytes of no user: never submitted
    metrics_->AddClientProxyBytes("4", 0);   // nothing to report
    metrics_->AddProxyClientBytes("5", 1);
    // The panel now lists only user 3 and fails the next submit once.
    setPanel({{"users", json::array({user(3, 18388, "aes-128-gcm", "Pw-3")})},
              {"faults", {{"submit", {{"kind", "status"}, {"message", "db down"}, {"times", 1}}}}}});
    panel_->ClearLog();
    driver->cycle();
    // The refused submit is logged with its error chain.
    EXPECT_NE(sink_.all().find("upload user traffic > http post > db down"), std::string::npos);
    // The refused amounts are back, plus what came meanwhile.
    EXPECT_EQ(metrics_->UserTraffic("3").Upload.Value(), 10);
    metrics_->AddProxyClientBytes("3", 5);
    driver->cycle();
    auto submits = requests(webapi::kSubmitPath);
    ASSERT_EQ(submits.size(), 2u);
    auto sorted = [](json list) {
        std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a["user_id"] < b["user_id"]; });
        return list;
    };
    const json want = json::array({{{"user_id", "3"}, {"u", 10}, {"d", 25}}, {{"user_id", "5"}, {"u", 0}, {"d", 1}}});
    // The second submit carries user 3's 10 up and 20 + 5 down, plus user 5's 1 down; user 4's
    // zero and the empty ID are left out. The list is sorted by user_id first, so the comparison
    // does not depend on entry order.
    EXPECT_EQ(sorted(json::parse(submits[1]["body"].get<std::string>())), want);
    for (const char* id : {"", "3", "4", "5"}) {
        // After a successful submit, every counter is zero, including the empty ID's 7 bytes that
        // were never sent.
        EXPECT_EQ(metrics_->UserTraffic(id).Upload.Value(), 0) << id;
        EXPECT_EQ(metrics_->UserTraffic(id).Download.Value(), 0) << id;
    }
    // Nothing left: no submit at all.
    driver->cycle();
    EXPECT_EQ(requests(webapi::kSubmitPath).size(), 2u);
    // The request log was cleared before the first cycle, and the three cycles made three
    // user-list requests.
    EXPECT_EQ(requests(webapi::kUserPath).size(), 3u);
}

}  // namespace
}  // namespace tarvex::panel::v2board
