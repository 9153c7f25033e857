/*
 * Tests parseFlags and usage against the node's flag table. It covers defaults when nothing is
 * given, the "--name value" and "--name=value" forms, ignored positionals, help requests and the
 * exact error texts for bad input. parse runs the node table over a literal argument list.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/flags.h"

namespace tarvex::config {
namespace {

FlagParse parse(std::initializer_list<std::string_view> args) {
    std::vector<std::string_view> v(args);
    return parseFlags(nodeFlags(), v);
}

TEST(Flags, DefaultsWhenNothingGiven) {
    FlagParse p = parse({});
    ASSERT_EQ(p.outcome, FlagParse::Outcome::Ok);
    // With no arguments, values still holds 13 defaults and given stays empty.
    EXPECT_EQ(p.values.size(), 13u);
    EXPECT_EQ(p.values["geosite_path"], "/etc/tvx/geosite.dat");
    EXPECT_EQ(p.values["geosite_url"], "https://github.com/v2fly/domain-list-community/releases/latest/download/dlc.dat");
    EXPECT_EQ(p.values["check_interval"], 60);
    EXPECT_EQ(p.values["log_level"], "warning");
    EXPECT_EQ(p.values["rule_mode"], "black");
    EXPECT_EQ(p.values["version"], false);
    EXPECT_EQ(p.values["node_id"], 0);
    EXPECT_TRUE(p.given.empty());
}

TEST(Flags, BothValueFormsAndPositionalsIgnored) {
    // "serve" and "extra" are positionals and are skipped. The value "-3" is accepted after '='.
    // The bare "--log_level" takes the following "--x" as its value.
    FlagParse p = parse({"serve", "--node_id", "5", "--webapi_url=https://x/?a=b", "extra", "--speed_limit=-3",
                         "--version=false", "--log_level", "--x"});
    ASSERT_EQ(p.outcome, FlagParse::Outcome::Ok) << p.error;
    EXPECT_EQ(p.values["node_id"], 5);
    EXPECT_EQ(p.values["webapi_url"], "https://x/?a=b");
    EXPECT_EQ(p.values["speed_limit"], -3);
    EXPECT_EQ(p.values["version"], false);
    EXPECT_EQ(p.values["log_level"], "--x");  // the next argument is the value, whatever it looks like
    // A bare boolean flag means true, the same as "=true".
    EXPECT_TRUE(parse({"--version"}).values["version"].get<bool>());
    EXPECT_TRUE(parse({"--version=true"}).values["version"].get<bool>());
    // After "--" everything is positional.
    EXPECT_EQ(parse({"--", "--node_id", "x"}).outcome, FlagParse::Outcome::Ok);
}

TEST(Flags, HelpAndErrors) {
    struct Case {
        std::vector<std::string_view> args;
        FlagParse::Outcome outcome;
        std::string error;
    } cases[] = {
        {{"-h"}, FlagParse::Outcome::Help, ""},
        {{"--help"}, FlagParse::Outcome::Help, ""},
        {{"--nope"}, FlagParse::Outcome::Error, "unknown flag: --nope"},
        {{"-node_id", "1"}, FlagParse::Outcome::Error, "unknown shorthand flag: 'n' in -node_id"},
        {{"--node_id"}, FlagParse::Outcome::Error, "flag needs an argument: --node_id"},
        {{"--node_id", "abc"}, FlagParse::Outcome::Error, "invalid argument \"abc\" for \"--node_id\" flag: not a valid int"},
        {{"--speed_limit=99999999999999999999"}, FlagParse::Outcome::Error,
         "invalid argument \"99999999999999999999\" for \"--speed_limit\" flag: not a valid int64"},
        {{"--version=maybe"}, FlagParse::Outcome::Error, "invalid argument \"maybe\" for \"--version\" flag: not a valid bool"},
        {{"---x"}, FlagParse::Outcome::Error, "bad flag syntax: ---x"},
    };
    // Errors are compared exactly, so their wording is part of what this test pins down; help
    // cases expect an empty error.
    for (const Case& c : cases) {
        FlagParse p = parseFlags(nodeFlags(), c.args);
        EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(Flags, UsageListsEveryFlagWithHelpAndDefault) {
    std::string u = usage("tarvex", nodeFlags());
    EXPECT_TRUE(u.starts_with("Usage of tarvex:\n"));
    for (const FlagSpec& f : nodeFlags()) {
        EXPECT_NE(u.find(fmt::format("--{}", f.name)), std::string::npos) << f.name;
        EXPECT_NE(u.find(f.help), std::string::npos) << f.name;
    }
    // Each usage line shows the flag's type after its name and the default in parentheses, with
    // string defaults quoted.
    EXPECT_NE(u.find("--check_interval int"), std::string::npos);
    EXPECT_NE(u.find("(default 60)"), std::string::npos);
    EXPECT_NE(u.find("(default \"warning\")"), std::string::npos);
    EXPECT_NE(u.find("--speed_limit int64"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::config
