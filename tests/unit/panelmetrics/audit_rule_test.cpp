/*
 * Checks the audit-rule pieces one at a time, each against FakeResult sniff results. HostOf is
 * tested on splitting a sniffed domain into its host. Each single-rule matcher and the
 * DomainListMatcher built from typed entries are tested next, and every matcher must answer false
 * for a null result. The Auditor tests load a rule set with Replace, then call MatchRule and
 * Audit, and record trigger calls through the Trigger helper. The last test runs one writer that
 * keeps swapping two loads against three readers, and checks that every audit and every Rules()
 * snapshot sees a single load whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_result.h"
#include "panel/metrics/audit_rule/auditor.h"
#include "panel/metrics/audit_rule/domain_list.h"
#include "panel/metrics/audit_rule/host.h"
#include "panel/metrics/audit_rule/matcher.h"

namespace tarvex::panel::metrics::audit_rule {
namespace {

using namespace ::tarvex::panel::metrics::testing;

TEST(HostOf, SplitsLikeHostPortAddresses) {
    struct Case {
        std::string_view domain, host;
    };
    // An empty answer stands both for malformed text and for an empty domain, so callers cannot
    // tell the two apart. Text with no colon comes back whole, and so does bracketed text not
    // followed by a colon. A trailing colon with an empty port still splits, so "example.com:"
    // gives "example.com".
    const Case cases[] = {
        {"example.com:8080", "example.com"},
        {"example.com", "example.com"},           // no port: the whole text
        {"", ""},                                 // unknown and BitTorrent results
        {"[2001:db8::1]:443", "2001:db8::1"},     // brackets dropped
        {"[2001:db8::1]", "[2001:db8::1]"},       // bracketed without a port: the whole text
        {"[::1]x", "[::1]x"},                     // something else after "]": no port
        {"example.com:", "example.com"},          // empty port still splits
        {"2001:db8::1", ""},                      // too many colons
        {"[::1]:80:80", ""},                      // too many colons after the brackets
        {"[::1:80", ""},                          // no closing bracket
        {"a]b:80", ""},                           // stray bracket
        {"[a[b]:80", ""},                         // "[" after the first character
        {"[ab]:8]0", ""},                         // "]" after the closing bracket
    };
    for (const Case& c : cases) EXPECT_EQ(HostOf(c.domain), c.host) << c.domain;
}

// The message is only streamed, and m.error() only called, when the EXPECT fails, which is when
// Build returned no value. The nullptr return then lets the caller's ASSERT_NE stop the test.
std::shared_ptr<const DomainListMatcher> buildList(std::vector<DomainEntry> entries) {
    auto m = DomainListMatcher::Build(entries);
    EXPECT_TRUE(m.has_value()) << m.error().what();
    return m.value_or(nullptr);
}

// Entry type codes: substring anywhere, regular expression, a domain with its subdomains, and an
// exact full name. BuildFails shows that 4 and -1 are refused.
constexpr int32_t kPlain = 0, kRegex = 1, kDomain = 2, kFull = 3;

// Records a failure for an expression RegMatcher refuses and returns nullptr instead of stopping
// the test.
std::shared_ptr<const Matcher> reg(std::string_view expr) {
    auto m = RegMatcher::New(expr);
    EXPECT_TRUE(m.has_value()) << expr;
    return m.value_or(nullptr);
}

TEST(Matchers, Table) {
    // One GeoSite matcher is shared by the geosite cases: "full.example" matches only itself,
    // while "dom.example" also matches any deeper name.
    auto geo = std::make_shared<GeoSiteMatcher>(buildList({{kFull, "full.example"}, {kDomain, "dom.example"}}));
    struct Case {
        const char* name;
        std::shared_ptr<const Matcher> matcher;
        FakeResult result;
        bool match;
    };
    // The reg cases show that a regular expression is searched in the host without the port.
    // StrMatcher searches the raw domain, port included. For example, "com:80" is found inside
    // "example.com:8080".
    const Case cases[] = {
        {"domain: equal", std::make_shared<DomainMatcher>("example.com"), tls("example.com"), true},
        {"domain: one more label", std::make_shared<DomainMatcher>("example.com"), tls("www.example.com"), true},
        {"domain: http host with port", std::make_shared<DomainMatcher>("example.com"), http("example.com:8080"), true},
        {"domain: ends with text but no dot", std::make_shared<DomainMatcher>("example.com"), tls("badexample.com"), false},
        {"domain: longer name of the rule", std::make_shared<DomainMatcher>("example.com"), tls("example.com.evil"), false},
        {"domain: case-sensitive", std::make_shared<DomainMatcher>("example.com"), tls("Example.com"), false},
        {"domain: unknown result's empty host", std::make_shared<DomainMatcher>("example.com"), unknown(), false},
        {"domain: ip literal", std::make_shared<DomainMatcher>("203.0.113.5"), http("203.0.113.5:80"), true},
        {"full: equal", std::make_shared<FullMatcher>("example.com"), tls("example.com"), true},
        {"full: subdomain", std::make_shared<FullMatcher>("example.com"), tls("www.example.com"), false},
        {"full: http host without port", std::make_shared<FullMatcher>("example.com"), http("example.com:80"), true},
        {"full: empty host", std::make_shared<FullMatcher>("example.com"), bittorrent(), false},
        {"reg: search, not anchored", reg("ample"), tls("www.example.com"), true},
        {"reg: anchored by itself", reg("^ample"), tls("www.example.com"), false},
        {"reg: sees the host, not the port", reg("8080"), http("example.com:8080"), false},
        {"reg: end anchor on host", reg(R"(\.com$)"), http("example.com:8080"), true},
        {"str: colon matches any http result", std::make_shared<StrMatcher>(":"), http("example.com:80"), true},
        {"str: colon never in a tls name", std::make_shared<StrMatcher>(":"), tls("example.com"), false},
        {"str: sees the port", std::make_shared<StrMatcher>("com:80"), http("example.com:8080"), true},
        {"protocol: bittorrent", std::make_shared<ProtocolMatcher>("bittorrent"), bittorrent(), true},
        {"protocol: bittorrent vs tls", std::make_shared<ProtocolMatcher>("bittorrent"), tls("a.b"), false},
        {"protocol: unknown", std::make_shared<ProtocolMatcher>("unknown"), unknown(), true},
        {"geosite: full entry exact", geo, tls("full.example"), true},
        {"geosite: full entry not subdomain", geo, tls("www.full.example"), false},
        {"geosite: domain entry exact", geo, tls("dom.example"), true},
        {"geosite: domain entry subdomain", geo, http("a.b.dom.example:443"), true},
        {"geosite: nothing", geo, tls("other.example"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matcher->Match(&c.result), c.match) << c.name;
        // Every matcher, whatever its kind, must reject an absent result rather than dereference
        // it.
        EXPECT_FALSE(c.matcher->Match(nullptr)) << c.name << ": absent result";
    }
}

TEST(DomainListMatcher, EntryTypes) {
    auto list = buildList({
        {kPlain, "tracker"},
        {kRegex, R"(^ad[0-9]+\.)"},
        {kDomain, "example.org"},
        {kDomain, "deep.sub.example.net"},
        {kDomain, "com.cn"},
        {kFull, "only.example.io"},
    });
    ASSERT_NE(list, nullptr);
    struct Case {
        std::string_view host;
        bool match;
    };
    // "sub.example.net" fails because the entry "deep.sub.example.net" needs all of its labels.
    // "org" is shorter than the entry "example.org", so it does not match either.
    const Case cases[] = {
        {"mytracker.site", true},           // plain: anywhere
        {"ad12.cdn.site", true},            // regex
        {"cdn.ad12.site", false},           // regex anchored by itself
        {"example.org", true},              // domain: equal
        {"a.b.example.org", true},          // domain: deeper
        {"xexample.org", false},            // domain: whole labels only
        {"org", false},                     // domain: shorter than the entry
        {"sub.example.net", false},         // domain: only part of a longer entry's labels
        {"x.deep.sub.example.net", true},
        {"foo.com.cn", true},
        {"com.cn.evil", false},
        {"only.example.io", true},          // full
        {"www.only.example.io", false},
        {"", false},                        // empty host matches no domain entry
    };
    for (const Case& c : cases) EXPECT_EQ(list->Match(c.host), c.match) << c.host;
}

TEST(DomainListMatcher, EntryOrderDoesNotMatter) {
    std::vector<DomainEntry> entries = {{kDomain, "a.example"}, {kDomain, "example"}, {kFull, "b.example"}, {kDomain, "x.y.example"}};
    auto forward = buildList(entries);
    std::reverse(entries.begin(), entries.end());
    auto backward = buildList(entries);
    // Every host here except "exampl" and "x.y.z" ends in the label "example". The entry {kDomain,
    // "example"} alone is therefore enough to match them, whichever order the entries were built
    // in.
    for (std::string_view host : {"example", "q.example", "a.example", "y.example", "b.example", "exampl", "x.y.z"}) {
        EXPECT_EQ(forward->Match(host), backward->Match(host)) << host;
        EXPECT_EQ(forward->Match(host), host != "exampl" && host != "x.y.z") << host;
    }
}

TEST(DomainListMatcher, ManyRegexEntriesAnswerLikeEachInTurn) {
    std::vector<DomainEntry> entries;
    // Entries cover r0 to r149 only, so r150 must fail. The "$" anchor rejects "r1.abc.test.com".
    // "r149" cannot match the r1 entry because that entry needs a dot straight after "r1".
    for (int i = 0; i < 150; ++i) entries.push_back({kRegex, "^r" + std::to_string(i) + R"(\.[a-z]+\.test$)"});
    auto list = buildList(entries);
    EXPECT_TRUE(list->Match("r149.abc.test"));
    EXPECT_TRUE(list->Match("r0.x.test"));
    EXPECT_FALSE(list->Match("r150.abc.test"));
    EXPECT_FALSE(list->Match("r1.abc.test.com"));
}

TEST(DomainListMatcher, BuildFails) {
    struct Case {
        const char* name;
        std::vector<DomainEntry> entries;
    };
    const Case cases[] = {
        {"unknown type", {{kDomain, "ok.example"}, {4, "x"}}},
        {"negative type", {{-1, "x"}}},
        {"bad regular expression", {{kRegex, "(unclosed"}}},
        {"back-reference", {{kRegex, R"((a)\1)"}}},
    };
    // One bad entry makes the whole Build fail, even after a good one. Back-references are refused
    // along with syntax errors.
    for (const Case& c : cases) EXPECT_FALSE(DomainListMatcher::Build(c.entries).has_value()) << c.name;
    // A reversed character range is refused by RegMatcher::New on its own as well.
    EXPECT_FALSE(RegMatcher::New("[z-a]").has_value());
}

// Collects (user, rule ID) pairs under a mutex, because triggers may run on other threads. fn
// captures this, so the Trigger must outlive any Auditor holding the function. In Modes it is
// declared before the Auditor for that reason.
struct Trigger {
    std::mutex mu;
    std::vector<std::pair<std::string, int64_t>> calls;
    TriggerFunc fn() {
        return [this](std::string_view user, int64_t id) {
            std::lock_guard lock(mu);
            calls.emplace_back(std::string(user), id);
        };
    }
};

TEST(Auditor, EmptyAuditorLetsEverythingPass) {
    Auditor a;
    const FakeResult r = tls("example.com");
    // With no rules loaded, even a null result passes, and MatchRule reports -1 for no rule.
    EXPECT_TRUE(a.Audit(&r, "1"));
    EXPECT_TRUE(a.Audit(nullptr, "1"));
    EXPECT_EQ(a.MatchRule(&r), -1);
}

TEST(Auditor, Modes) {
    // Rules are tried in order and the first match wins. For example, "badexample.com" has no dot
    // before "example.com", so rule 7 misses it and the substring rule 9 takes it.
    const std::vector<Rule> rules = {
        {7, std::make_shared<DomainMatcher>("example.com")},
        {9, std::make_shared<StrMatcher>("example")},  // also matches what rule 7 does: the earlier rule wins
        {11, std::make_shared<ProtocolMatcher>("bittorrent")},
    };
    struct Case {
        const char* name;
        std::optional<FakeResult> result;
        bool blackPasses;
        int64_t rule;
    };
    // blackPasses is the black-list verdict, and the white-list verdict is expected to be its
    // opposite. A match refuses in black-list mode and fires the trigger once with the user and
    // the rule ID. In white-list mode only a match passes, and no trigger fires.
    const Case cases[] = {
        {"tls name", tls("example.com"), false, 7},
        {"tls one more label", tls("www.example.com"), false, 7},
        {"http with port", http("example.com:8080"), false, 7},
        {"no dot before the name: later rule", tls("badexample.com"), false, 9},
        {"protocol rule", bittorrent(), false, 11},
        {"no rule", tls("other.org"), true, -1},
        {"absent result", std::nullopt, true, -1},
    };
    for (const Case& c : cases) {
        // An absent optional becomes a null result pointer, so the absent case reaches MatchRule
        // and Audit as nullptr.
        const FakeResult* r = c.result ? &*c.result : nullptr;
        Trigger black, white;
        Auditor a;
        a.Replace(rules, BlackListMode, black.fn());
        EXPECT_EQ(a.MatchRule(r), c.rule) << c.name;
        EXPECT_EQ(a.Audit(r, "42"), c.blackPasses) << c.name << " (black list)";
        if (c.rule == -1) {
            EXPECT_TRUE(black.calls.empty()) << c.name;
        } else {
            EXPECT_EQ(black.calls, (std::vector<std::pair<std::string, int64_t>>{{"42", c.rule}})) << c.name;
        }
        // Replace on the same Auditor swaps in the white-list load, with a fresh Trigger so
        // earlier calls are not counted.
        a.Replace(rules, WhiteListMode, white.fn());
        EXPECT_EQ(a.Audit(r, "42"), !c.blackPasses) << c.name << " (white list)";
        EXPECT_TRUE(white.calls.empty()) << c.name << ": no trigger in white-list mode";
    }
}

TEST(Auditor, BlackListWithoutTriggerStillRefuses) {
    Auditor a;
    // A black-list load with a null trigger function still refuses a match; a missing callback
    // does not turn the refusal into a pass.
    a.Replace({{1, std::make_shared<FullMatcher>("x.test")}}, BlackListMode, nullptr);
    const FakeResult r = tls("x.test");
    EXPECT_FALSE(a.Audit(&r, "1"));
}

// Two loads alternate while audits run: (white list, rule 1 matches) and (black list, rule 2
// matches, trigger B). An audit that mixed them would either refuse in white-list mode or call a
// trigger with the other load's rule.
TEST(Auditor, AuditsSeeOneLoadWhole) {
    // An empty substring is found in any domain, so each load's single rule matches "a.test".
    auto matchAll = std::make_shared<StrMatcher>("");
    std::atomic<int> mixed{0};
    std::atomic<int> triggers{0};
    std::vector<Rule> whiteRules = {{1, matchAll}};
    std::vector<Rule> blackRules = {{2, matchAll}};
    // Only the black load carries this trigger, so any ID other than 2 means an audit mixed in the
    // white load's rule.
    TriggerFunc blackTrigger = [&](std::string_view, int64_t id) {
        ++triggers;
        if (id != 2) ++mixed;
    };
    Auditor a;
    a.Replace(whiteRules, WhiteListMode, nullptr);
    std::atomic<bool> stop{false};
    // The writer starts on i = 1, so the first swap installs the black load. It then alternates
    // until the readers have finished.
    std::thread writer([&] {
        for (int i = 1; !stop.load(); ++i) {
            if (i % 2 == 0) {
                a.Replace(whiteRules, WhiteListMode, nullptr);
            } else {
                a.Replace(blackRules, BlackListMode, blackTrigger);
            }
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            const FakeResult r = tls("a.test");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int seen[2] = {0, 0};
            // Each reader stops after seeing both modes 200 times, or after 10 seconds if the
            // writer rarely shows it one of them.
            while ((seen[0] < 200 || seen[1] < 200) && std::chrono::steady_clock::now() < deadline) {
                (void)a.Audit(&r, "u");
                auto set = a.Rules();
                ++seen[set->Mode == WhiteListMode ? 1 : 0];
                // Each snapshot must pair its mode with its own trigger state and first rule:
                // white has no trigger and rule 1, black has a trigger and rule 2.
                if (set->Mode == WhiteListMode && (set->TriggerFunc || set->Rules.front().ID != 1)) ++mixed;
                if (set->Mode == BlackListMode && (!set->TriggerFunc || set->Rules.front().ID != 2)) ++mixed;
            }
        });
    }
    for (auto& t : readers) t.join();
    // stop is set only after the readers are joined, so the loads keep changing for as long as
    // audits run.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed.load(), 0);
    // At least one audit has to reach the black load; otherwise the trigger check above would
    // prove nothing.
    EXPECT_GT(triggers.load(), 0);
}

}  // namespace
}  // namespace tarvex::panel::metrics::audit_rule
