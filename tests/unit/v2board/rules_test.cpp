/*
 * Tests the v2board rule-list code. ParseRuleLines splits and trims text into typed lines.
 * ToAuditRule and ToAuditRules turn those lines into audit matchers, asking a category lookup for
 * geosite lines. FileGetContents reads rule text from a path, a file URL or HTTP. The RulesTest
 * fixture sends the "v2board" logger into an in-memory Capture sink so tests can search what
 * conversion logs. FileGetContentsTest writes files into a per-process temporary directory and
 * deletes it after each test.
 */
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../panel/fake_panel.h"
#include "log/logger.h"
#include "panel/v2board/rules.h"

namespace tarvex::panel::v2board {
namespace {

namespace audit = metrics::audit_rule;

// Keeps every logged line under a mutex so writes from any thread are safe; all() joins them in
// arrival order for substring searches.
struct Capture : log::Sink {
    std::mutex mu;
    std::vector<std::string> lines;
    void write(std::string_view line) override {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    }
    std::string all() {
        std::lock_guard lock(mu);
        std::string out;
        for (const auto& l : lines) out += l;
        return out;
    }
};

class RulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setSink(&sink_, false);
        // Debug lets conversion messages of every level reach the sink; TearDown puts Warning back
        // so later tests see the usual level.
        log::setLevel(log::Level::Debug, "v2board");
    }
    void TearDown() override {
        // Detaches the sink before sink_ is destroyed with the fixture, so the logger is left with
        // no pointer to it.
        log::setSink(nullptr, false);
        log::setLevel(log::Level::Warning, "v2board");
    }
    Capture sink_;
};

// A category lookup over fixed categories that records the names asked for.
struct Categories {
    // Keys are upper-case because the tests expect "geosite:cn" and "geosite:Cn" both to be asked
    // for as "CN".
    std::map<std::string, std::vector<audit::DomainEntry>> byName;
    std::vector<std::string> asked;
    // The lambda captures this, so the Categories object must outlive the lookup. Each call
    // records the name in asked, then returns a copy of the entries, or nullopt for an unknown
    // name.
    CategoryLookup lookup() {
        return [this](std::string_view name) -> std::optional<std::vector<audit::DomainEntry>> {
            asked.emplace_back(name);
            auto it = byName.find(std::string(name));
            if (it == byName.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Flattens each parsed line to "type|pattern|line" so a whole parse compares with one vector
// equality; "reg:^a:b$" becomes "reg|^a:b$|reg:^a:b$".
std::vector<std::string> typesOf(const RuleLines& r) {
    std::vector<std::string> out;
    for (const auto& l : r.Lines) out.push_back(l.Type + "|" + l.Pattern + "|" + l.Line);
    return out;
}

// Only complete, shortest-form encodings of white space are trimmed at either end; every other
// byte sequence, valid or not, is kept as is.
TEST(RuleLineTrim, UnicodeAndIdeographicSpaces) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\v\f\r a \n", "a"},
        {"\xE3\x80\x80" "domain:x" "\xE3\x80\x80", "domain:x"},           // U+3000
        {" \xE3\x80\x80 x \xE3\x80\x80 ", "x"},
        {"\xC2\xA0x\xC2\x85", "x"},                                       // U+00A0, U+0085
        {"\xE2\x80\x83x\xE2\x80\xAF\xE2\x81\x9F", "x"},                   // U+2003, U+202F, U+205F
        {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},                   // U+1680, U+2028, U+2029
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},       // zero-width space is not white space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                               // nor is a byte order mark
        {"\xFF x \xFF", "\xFF x \xFF"},                                   // invalid bytes stay
        {" \xE3\x80 x", "\xE3\x80 x"},                                    // a cut-off U+3000 is not a space
        {"x \xC0\xA0", "x \xC0\xA0"},                                     // an overlong space is not a space
        {"\xE3\x80\x80\xE3\x80\x80", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TrimRuleLine(c.in), c.want) << ::testing::PrintToString(c.in);
}

// After trimming, a line starting with '#' is a comment and empty lines vanish. The first colon
// splits type from pattern. A line without a colon gets type "contains" and the whole line as
// pattern.
TEST(RuleLines, Table) {
    struct Case {
        std::string name, text;
        std::vector<std::string> want;  // type|pattern|line
    } cases[] = {
        {"comments and empty lines", "# c\n\n   \n  # indented comment\nexample.com\n",
         {"contains|example.com|example.com"}},
        {"first colon splits", "reg:^a:b$\ndomain::x", {"reg|^a:b$|reg:^a:b$", "domain|:x|domain::x"}},
        {"parts are not trimmed again", "domain: x.test\ndomain :y", {"domain| x.test|domain: x.test", "domain |y|domain :y"}},
        {"CRLF and a last line without line end", "a\r\nb\r\nc", {"contains|a|a", "contains|b|b", "contains|c|c"}},
        {"a lone CR in a line stays", "a\rb\n", {"contains|a\rb|a\rb"}},
        {"ideographic spaces", "\xE3\x80\x80" "full:x.test" "\xE3\x80\x80\r\n", {"full|x.test|full:x.test"}},
        {"hash after text is no comment", "x#y\n", {"contains|x#y|x#y"}},
        {"empty type and pattern", ":x\ny:\n", {"|x|:x", "y||y:"}},
        {"nothing", "", {}},
        {"only line ends", "\n\r\n\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuleLines got = ParseRuleLines(c.text);
        // None of these inputs comes near the line length limit, so none may be truncated.
        EXPECT_FALSE(got.Truncated);
        EXPECT_EQ(typesOf(got), c.want);
    }
}

TEST(RuleLines, LineOf64KiBOrMoreEndsTheReading) {
    const std::string limit(kMaxRuleLineBytes - 1, 'a');
    struct Case {
        std::string name, text;
        size_t lines;
        bool truncated;
        size_t at;
    } cases[] = {
        {"65535 bytes are read", "x\n" + limit + "\ny\n", 3, false, 0},
        {"65535 bytes and CRLF are read", "x\r\n" + limit + "\r\ny", 3, false, 0},
        {"65536 bytes end it", "x\n" + limit + "a\ny\n", 1, true, 2},
        {"65536 bytes with CRLF end it", "x\r\n" + limit + "a\r\ny\n", 1, true, 2},
        {"a long last line ends it", "x\n\ny\n" + limit + "aa", 2, true, 4},
        {"65536 spaces are too long too", "x\n" + std::string(kMaxRuleLineBytes, ' ') + "\ny", 1, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuleLines got = ParseRuleLines(c.text);
        EXPECT_EQ(got.Lines.size(), c.lines);
        EXPECT_EQ(got.Truncated, c.truncated);
        EXPECT_EQ(got.TruncatedAtLine, c.at);
    }
}

TEST(RuleLines, GarbageNeverBreaksTheReader) {
    // The fixed seed makes all 200 rounds replay the same inputs.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string text(rng() % 4096, '\0');
        // One byte in four comes from line ends, colon, space, '#' or two bytes that begin a
        // multi-byte sequence, so the splitting and trimming branches run often.
        for (char& ch : text) ch = static_cast<char>(rng() % 4 == 0 ? "\n\r: #\xE3\x80"[rng() % 7] : rng());
        RuleLines got = ParseRuleLines(text);
        // Every kept line must be non-empty, not a comment, a single line and already trimmed.
        for (const RuleLine& l : got.Lines) {
            EXPECT_FALSE(l.Line.empty());
            EXPECT_NE(l.Line.front(), '#');
            EXPECT_EQ(l.Line.find('\n'), std::string::npos);
            EXPECT_EQ(TrimRuleLine(l.Line), l.Line);
        }
        // Conversion of garbage lines leaves out what it cannot build and never throws.
        AuditRules rules = ToAuditRules(got.Lines, {});
        // Rules and RawRules stay paired index for index, whatever lines are dropped.
        EXPECT_EQ(rules.Rules.size(), rules.RawRules.size());
    }
    // Invalid UTF-8 in a pattern is kept byte for byte.
    RuleLines got = ParseRuleLines("domain:\xFF\xFE.test\n");
    ASSERT_EQ(got.Lines.size(), 1u);
    EXPECT_EQ(got.Lines[0].Pattern, "\xFF\xFE.test");
}

// Each case parses one line and converts it with ToAuditRule. Types are case-sensitive: "Domain",
// "REG" and an empty type give no matcher. A geosite line fails when the name is unknown, its list
// is empty, or any entry cannot be built.
TEST_F(RulesTest, ConvertsEveryTypeAndLeavesOutTheRest) {
    Categories cats;
    cats.byName["CN"] = {{3, "full.cn"}, {2, "dom.cn"}};
    cats.byName["EMPTY"] = {};
    cats.byName["BROKEN"] = {{9, "x"}};
    cats.byName["BADREG"] = {{1, "(x"}};
    struct Probe {
        std::string domain, protocol;
        bool match;
    };
    struct Case {
        std::string line;
        bool built;
        std::vector<Probe> probes;
    } cases[] = {
        {"ip:10.0.0.1", true, {{"10.0.0.1", "tls", true}, {"110.0.0.1", "tls", false}}},
        {"domain:x.test", true, {{"www.x.test", "tls", true}, {"x.test:8080", "http", true}, {"ax.test", "tls", false}}},
        {"reg:^ab+c$", true, {{"abbc", "tls", true}, {"abbc:80", "http", true}, {"xabbc", "tls", false}}},
        {"regexp:b+c", true, {{"abbc", "tls", true}, {"ac", "tls", false}}},
        {"full:x.test", true, {{"x.test", "tls", true}, {"www.x.test", "tls", false}}},
        {"contains::80", true, {{"x.test:80", "http", true}, {"x.test", "tls", false}}},
        {"bare.test", true, {{"a.bare.test", "tls", true}, {"bare.tes", "tls", false}}},
        {"protocol:bittorrent", true, {{"", "bittorrent", true}, {"", "unknown", false}}},
        {"geosite:cn", true, {{"full.cn", "tls", true}, {"a.full.cn", "tls", false}, {"a.dom.cn", "tls", true}}},
        {"geosite:Cn", true, {{"dom.cn", "tls", true}}},
        {"Domain:x.test", false, {}},
        {"REG:x", false, {}},
        {"ipv6:x", false, {}},
        {":x.test", false, {}},
        {"reg:(unclosed", false, {}},
        {"geosite:missing", false, {}},
        {"geosite:empty", false, {}},
        {"geosite:broken", false, {}},
        {"geosite:badreg", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RuleLines parsed = ParseRuleLines(c.line);
        ASSERT_EQ(parsed.Lines.size(), 1u);
        auto matcher = ToAuditRule(parsed.Lines[0], cats.lookup());
        // ASSERT ends the case before the probes could call through a null matcher.
        ASSERT_EQ(matcher != nullptr, c.built);
        for (const Probe& p : c.probes) {
            // "x.test:8080" matching domain:x.test shows domain and reg rules ignore the port.
            // contains::80 matching "x.test:80" shows contains rules see the whole subject.
            EXPECT_EQ(matcher->MatchSubject(audit::Subject(p.domain, p.protocol)), p.match) << p.domain;
        }
    }
    const std::string log = sink_.all();
    // Skipped lines are logged with their reason; geosite names appear upper-cased.
    EXPECT_NE(log.find("skipped rule > invalid regexp: (unclosed"), std::string::npos);
    for (const char* name : {"MISSING", "EMPTY", "BROKEN", "BADREG"}) {
        EXPECT_NE(log.find(fmt::format("skipped rule > invalid geosite: {}", name)), std::string::npos) << name;
    }
    // Unknown types are left out without a word.
    EXPECT_EQ(log.find("x.test\n", log.find("Domain")), std::string::npos);
    EXPECT_NE(log.find("add new rule type=reg pattern=b+c"), std::string::npos);
    EXPECT_NE(log.find("add new rule type=geosite pattern=CN"), std::string::npos);
    EXPECT_NE(log.find("add new rule type=contains pattern=bare.test"), std::string::npos);
    // At least one captured message carries the error-level tag.
    EXPECT_NE(log.find("[ERRO"), std::string::npos);
}

// IDs run 0, 1, 2 over converted rules only. The bad reg line takes no ID, so geosite:cn gets 2.
// The lookup is asked once, for "CN".
TEST_F(RulesTest, IdsCountOverTheRulesThatConvert) {
    Categories cats;
    cats.byName["CN"] = {{2, "example.cn"}};
    const std::string text =
        "# my rules\n"
        "\n"
        "bare.example\n"
        "domain:blocked.test\n"
        "reg:(bad\n"
        "geosite:cn\n";
    RuleLines parsed = ParseRuleLines(text);
    AuditRules rules = ToAuditRules(parsed.Lines, cats.lookup());
    ASSERT_EQ(rules.Rules.size(), 3u);
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(rules.Rules[i].ID, i);
    EXPECT_EQ(rules.RawRules, (std::vector<std::string>{"bare.example", "domain:blocked.test", "geosite:cn"}));
    EXPECT_TRUE(rules.Rules[0].Matcher->MatchSubject(audit::Subject("www.bare.example:80", "http")));
    EXPECT_TRUE(rules.Rules[1].Matcher->MatchSubject(audit::Subject("a.blocked.test", "tls")));
    EXPECT_TRUE(rules.Rules[2].Matcher->MatchSubject(audit::Subject("www.example.cn", "tls")));
    EXPECT_EQ(cats.asked, std::vector<std::string>{"CN"});
    EXPECT_NE(sink_.all().find("skipped rule > invalid regexp: (bad"), std::string::npos);
    EXPECT_TRUE(NeedsGeoSite(parsed.Lines));
    // NeedsGeoSite looks for the exact type "geosite". A bare "geosite" line has type contains,
    // and "Geosite" differs in case.
    EXPECT_FALSE(NeedsGeoSite(ParseRuleLines("domain:x\ngeosite\nGeosite:cn\n").Lines));
}

TEST_F(RulesTest, ThousandsOfRules) {
    // Info keeps the per-rule debug messages of 20000 conversions out of the sink.
    log::setLevel(log::Level::Info, "v2board");
    std::string text;
    // Every i divisible by 3 is a full rule. 12345 (digit sum 15) is full, so "a.host12345.test"
    // must not match. 12346 is a domain rule and matches its subdomain.
    for (int i = 0; i < 20000; ++i) text += fmt::format("{}:host{}.test\r\n", i % 3 == 0 ? "full" : "domain", i);
    RuleLines parsed = ParseRuleLines(text);
    AuditRules rules = ToAuditRules(parsed.Lines, {});
    ASSERT_EQ(rules.Rules.size(), 20000u);
    EXPECT_EQ(rules.Rules.back().ID, 19999);
    EXPECT_EQ(rules.RawRules[12346], "domain:host12346.test");
    // Rules are moved into the set, so rules.Rules must not be read afterwards. MatchRule returns
    // the matching rule's ID, or -1.
    audit::RuleSet set{std::move(rules.Rules), audit::BlackListMode, {}};
    EXPECT_EQ(audit::MatchRule(set, audit::Subject("a.host12346.test", "tls")), 12346);
    EXPECT_EQ(audit::MatchRule(set, audit::Subject("a.host12345.test", "tls")), -1);  // a full rule
}

class FileGetContentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes apart.
        dir_ = std::filesystem::temp_directory_path() / fmt::format("v2board-rules-{}", ::getpid());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        // Binary mode writes every byte, including NUL, unchanged. The temporary stream flushes
        // and closes at the end of the statement, before any read.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(FileGetContentsTest, LocalPathsAndFileUrls) {
    // The length 11 is given because the content holds a NUL that would end a C string.
    const std::string path = write("rules.txt", std::string("domain:x\n\xFF\x00y", 11));
    EXPECT_EQ(FileGetContents(path).value(), std::string("domain:x\n\xFF\x00y", 11));
    EXPECT_EQ(FileGetContents("file://" + path).value(), std::string("domain:x\n\xFF\x00y", 11));

    struct Case {
        std::string location, error;
    } cases[] = {
        {(dir_ / "missing").string(), "open " + (dir_ / "missing").string() + ": No such file or directory"},
        {"file://" + (dir_ / "missing").string(), "open " + (dir_ / "missing").string() + ": No such file or directory"},
        {dir_.string(), "read " + dir_.string() + ": not a regular file"},
        {"HTTP://127.0.0.1/rules", "open HTTP://127.0.0.1/rules: No such file or directory"},
        {"", "open : No such file or directory"},
    };
    for (const Case& c : cases) {
        auto got = FileGetContents(c.location);
        ASSERT_FALSE(got) << c.location;
        EXPECT_EQ(got.error().what(), c.error);
    }
}

// The bound is inclusive: 1000 bytes pass with a bound of 1000 and fail with 999.
TEST_F(FileGetContentsTest, SizeIsBounded) {
    const std::string path = write("big.txt", std::string(1000, 'x'));
    EXPECT_EQ(FileGetContents(path, 1000).value().size(), 1000u);
    auto got = FileGetContents(path, 999);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().what(), "read " + path + ": the file holds more than 999 bytes");
}

// An HTTP reply's body is the content whatever its status, and the size bound holds for HTTP too.
// A failed connection's error names the URL without its query, so the token stays out.
TEST_F(FileGetContentsTest, HttpBodyWhateverTheStatus) {
    testing::FakePanelProcess server;
    // The fake panel answers an unknown path with a 404 page: that page is the text.
    auto got = FileGetContents(server.Url() + "/rules.txt?token=abc");
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, "<html><body>404 Not Found</body></html>");
    auto small = FileGetContents(server.Url() + "/rules.txt", 10);
    ASSERT_FALSE(small);
    // Port 1 on the loopback address is expected to refuse the connection.
    auto refused = FileGetContents("http://127.0.0.1:1/rules.txt?token=abc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what().find("token=abc"), std::string::npos) << refused.error().what();
    EXPECT_NE(refused.error().what().find("http://127.0.0.1:1/rules.txt"), std::string::npos) << refused.error().what();
}

}  // namespace
}  // namespace tarvex::panel::v2board
