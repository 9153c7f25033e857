/*
 * Checks logger output through a capturing sink installed for each test. The tests cover
 * formatLine's layout and colour codes, newline handling, default and per-logger level filtering
 * that skips argument formatting, and parseLevel. Levels and the sink are process-wide, so
 * TearDown detaches the sink and restores the Warning default, and the level test resets the named
 * override it sets.
 */
#include <regex>

#include <gtest/gtest.h>

#include "log/logger.h"

namespace tarvex::log {
namespace {

// Keeps each line exactly as the logger passes it, newline included, so tests can inspect line
// endings.
struct Capture : Sink {
    std::vector<std::string> lines;
    void write(std::string_view line) override { lines.emplace_back(line); }
};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { setSink(&sink_, false); }
    void TearDown() override {
        setSink(nullptr, false);
        setLevel(Level::Warning);
    }
    Capture sink_;
};

// Counts how often it is formatted.
struct Expensive {
    // Incremented by the formatter below, so a count of zero proves that a filtered call never
    // formatted its arguments.
    int* formatted;
};

}  // namespace
}  // namespace tarvex::log

// The specialization lives in namespace fmt, outside the test namespaces; it reuses string_view's
// parsing and always prints the word expensive.
template <>
struct fmt::formatter<tarvex::log::Expensive> : fmt::formatter<std::string_view> {
    auto format(const tarvex::log::Expensive& e, fmt::format_context& ctx) const {
        ++*e.formatted;
        return fmt::formatter<std::string_view>::format("expensive", ctx);
    }
};

namespace tarvex::log {
namespace {

TEST_F(LoggerTest, LineFormat) {
    const std::regex plain(R"(\[(CRIT|ERRO|WARN|NOTI|INFO|DEBU) \d\d-\d\d \d\d:\d\d:\d\d\] hello)");
    // Levels 0 to 5 cover all six tags, and each tag is the first four letters of levelName.
    for (int l = 0; l <= 5; ++l) {
        std::string line = formatLine(static_cast<Level>(l), "hello", false);
        EXPECT_TRUE(std::regex_match(line, plain)) << line;
        EXPECT_EQ(line.substr(1, 4), levelName(static_cast<Level>(l)).substr(0, 4));
    }
    // With colour on, every level except Info opens with its ANSI escape before the bracket, and
    // the reset follows the closing bracket, so the message itself stays uncoloured.
    const std::pair<Level, std::string> colours[] = {{Level::Critical, "\x1b[35m"}, {Level::Error, "\x1b[31m"},
                                                     {Level::Warning, "\x1b[33m"}, {Level::Notice, "\x1b[32m"},
                                                     {Level::Info, ""}, {Level::Debug, "\x1b[36m"}};
    for (const auto& [level, colour] : colours) {
        std::string line = formatLine(level, "m", true);
        EXPECT_TRUE(line.starts_with(colour + "[")) << levelName(level);
        EXPECT_TRUE(line.ends_with("]\x1b[0m m")) << levelName(level);
    }
}

// A newline is added only when the message lacks one; inner newlines stay as written, so a
// multi-line message reaches the sink as one line.
TEST_F(LoggerTest, NewlineAddedOnlyWhenMissing) {
    Logger l("ssmanager");
    l.warning("one");
    l.warning("two\n  rule\n");
    ASSERT_EQ(sink_.lines.size(), 2u);
    EXPECT_TRUE(sink_.lines[0].ends_with("] one\n"));
    EXPECT_TRUE(sink_.lines[1].ends_with("] two\n  rule\n"));
}

// At Warning the ss logger passes only warning and error, giving 2 lines, and its debug call never
// formats the Expensive argument.
TEST_F(LoggerTest, LevelsFollowDefaultUnlessSetAndSkipFormatting) {
    Logger ss("shadowsocks");
    Logger pp("proxypanel");
    setLevel(Level::Warning);
    int formatted = 0;
    ss.debug("TCP({}): {}", "1.2.3.4", Expensive{&formatted});
    ss.info("info");
    ss.warning("warn");
    ss.error("err");
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(sink_.lines.size(), 2u);

    setLevel(Level::Debug, "proxypanel");
    pp.debug("{}", Expensive{&formatted});
    EXPECT_EQ(formatted, 1);
    ss.debug("still off");
    EXPECT_EQ(sink_.lines.size(), 3u);
    setLevel(Level::Warning, "proxypanel");
}

// Only full level names are accepted, in any case; the short form and the empty string give
// nullopt.
TEST(LogLevel, ParsesWithoutCase) {
    EXPECT_EQ(parseLevel("debug"), Level::Debug);
    EXPECT_EQ(parseLevel("Warning"), Level::Warning);
    EXPECT_EQ(parseLevel("CRITICAL"), Level::Critical);
    EXPECT_EQ(parseLevel("notice"), Level::Notice);
    EXPECT_EQ(parseLevel("verbose"), std::nullopt);
    EXPECT_EQ(parseLevel("warn"), std::nullopt);
    EXPECT_EQ(parseLevel(""), std::nullopt);
}

}  // namespace
}  // namespace tarvex::log
