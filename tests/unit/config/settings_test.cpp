/*
 * Exercises config loading end to end: text of a given type is parsed into Settings, "default."
 * keys are aliased, and unmarshalConfig fills a Config and validates it. One node, written in
 * thirteen spellings across the supported types, must decode to identical fields. Further tests
 * cover INI section handling, the single error reported for bad input, defaults and unit
 * conversion, and file read failures. The rest check the sorted, masked dump of raw settings,
 * Go-style quoting and the shipped example files. The only shared state is a temporary directory
 * that the file-reading test creates and removes itself.
 */
#include <fstream>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/settings.h"

namespace tarvex::config {
namespace {

// Reads text of a type the way start-up does: parse, alias "default." keys, unmarshal.
Result<Config> load(std::string_view type, std::string_view text) {
    auto s = Settings::fromText(type, text);
    // A parse error is passed on unchanged, so tests can compare its exact message.
    if (!s) return fail(s.error());
    // Aliasing runs after parsing and before unmarshalling, so values under a default group or a
    // "default." prefix are found under their plain names; the *_default cases depend on this
    // order.
    s->aliasDefaultKeys();
    Config c;
    // Decoding errors and validation errors both surface here; the validation table compares their
    // full text.
    if (auto r = unmarshalConfig(*s, c); !r) return fail(r.error());
    return c;
}

// One parameter of the format suite: name labels the test, type picks the parser the way a file
// extension would, and text is the whole file.
struct FormatCase {
    const char* name;
    const char* type;
    const char* text;
};

// The same node written in every format, with case-folded keys, "default" groups and numbers as text.
const FormatCase kFormats[] = {
    {"json_top", "json", R"({"Panel_Type":"proxypanel","node_id":7,"webapi_url":"https://p","WEBAPI_KEY":"k","log_level":"info","check_interval":"30","speed_limit":100})"},
    {"json_default", "json", R"({"default":{"panel_type":"proxypanel","node_id":"7","webapi_url":"https://p","webapi_key":"k","log_level":"info","check_interval":30,"speed_limit":"100"}})"},
    {"toml", "toml", "panel_type = \"proxypanel\"\nnode_id = 7\nwebapi_url = \"https://p\"\nwebapi_key = \"k\"\nlog_level = \"info\"\ncheck_interval = 30\nspeed_limit = 100\n"},
    {"toml_default", "toml", "[default]\npanel_type = \"proxypanel\"\nNode_ID = \"7\"\nwebapi_url = \"https://p\"\nwebapi_key = \"k\"\nlog_level = \"INFO\"\ncheck_interval = 30\nspeed_limit = 100\n"},
    {"yaml", "yaml", "panel_type: proxypanel\nnode_id: 7\nwebapi_url: https://p\nwebapi_key: k\nlog_level: info\ncheck_interval: 30\nspeed_limit: 100\n"},
    {"yml_default", "yml", "default:\n  panel_type: proxypanel\n  node_id: '7'\n  webapi_url: https://p\n  webapi_key: k\n  log_level: Info\n  check_interval: 30\n  speed_limit: 100\n"},
    {"properties", "properties", "panel_type = proxypanel\nnode_id = 7\nwebapi_url = https://p\nwebapi_key = k\nlog_level = info\ncheck_interval = 30\nspeed_limit = 100\n"},
    {"props_default", "props", "default.panel_type=proxypanel\ndefault.node_id=7\ndefault.webapi_url=https://p\ndefault.webapi_key=k\ndefault.log_level=info\ndefault.check_interval=30\ndefault.speed_limit=100\n"},
    {"prop", "prop", "panel_type: proxypanel\nnode_id: 7\nwebapi_url: https://p\nwebapi_key: k\nlog_level: info\ncheck_interval: 30\nspeed_limit: 100\n"},
    {"hcl", "hcl", "panel_type = \"proxypanel\"\nnode_id = 7\nwebapi_url = \"https://p\"\nwebapi_key = \"k\"\nlog_level = \"info\"\ncheck_interval = 30\nspeed_limit = 100\n"},
    {"dotenv", "dotenv", "PANEL_TYPE=proxypanel\nNODE_ID=7\nWEBAPI_URL=https://p\nWEBAPI_KEY=k\nLOG_LEVEL=info\nCHECK_INTERVAL=30\nSPEED_LIMIT=100\n"},
    {"env", "env", "panel_type=\"proxypanel\"\nnode_id=7\nwebapi_url=https://p\nwebapi_key='k'\nlog_level=info\ncheck_interval=30\nspeed_limit=100\n"},
    {"ini_no_section", "ini", "panel_type = proxypanel\nnode_id = 7\nwebapi_url = https://p\nwebapi_key = k\nlog_level = info\ncheck_interval = 30\nspeed_limit = 100\n"},
};

// gtest finds this PrintTo overload through the parameter's namespace; printing only the name
// keeps failure output short.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SettingsFormats : public ::testing::TestWithParam<FormatCase> {};

// Across the cases, keys differ in case (Panel_Type, WEBAPI_KEY, Node_ID), numbers arrive as text
// ("7", "30", "100") and log_level appears as INFO or Info. A pass therefore shows keys are
// matched without case, numeric strings are converted and level names are parsed without case.
TEST_P(SettingsFormats, ReadsTheSameNode) {
    auto c = load(GetParam().type, GetParam().text);
    ASSERT_TRUE(c) << c.error().what();
    EXPECT_EQ(c->PanelType, "proxypanel");
    EXPECT_EQ(c->NodeID, 7);
    EXPECT_EQ(c->WebApiUrl, "https://p");
    EXPECT_EQ(c->WebApiKey, "k");
    EXPECT_EQ(c->CheckInterval, 30);
    EXPECT_EQ(c->SpeedLimit, 100);
    EXPECT_EQ(c->LoggingLevel, log::Level::Info);
}

// The generator uses each case's name as the test name; gtest allows only letters, digits and
// underscores there, and the table's names keep to that.
INSTANTIATE_TEST_SUITE_P(All, SettingsFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Only keys before the first INI section header are read: with everything under [node], webapi_url
// is missing and its check is the first to fail.
TEST(SettingsIni, KeysUnderAnotherSectionAreNotRead) {
    auto c = load("ini", "[node]\nwebapi_url = https://p\nwebapi_key = k\nlog_level = info\n");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().what(), "webapi_url must be set");

    // Lines before the first header still count; the section's do not.
    auto mixed = load("ini", "webapi_url = https://p\nwebapi_key = k\nlog_level = info\n[node]\nnode_id = 9\n");
    ASSERT_TRUE(mixed) << mixed.error().what();
    // node_id = 9 sits under [node] and is dropped, leaving the zero default, which validation
    // accepts because only negative ids are rejected.
    EXPECT_EQ(mixed->NodeID, 0);
}

// The expected text is compared whole, so a reworded message or a reordered check in validation
// fails these cases.
struct ValidationCase {
    const char* name;
    const char* json;
    const char* error;  // empty: valid
};

// url_checked_before_key carries only a bad node_id yet reports the missing URL, showing the URL
// check runs first; no_log_level shows the level has no default. The decode cases pin the messages
// for text, out-of-range (2^64-1 exceeds int64), fractional, huge-float, list and group values.
// The webapi_key cases show that a wrong-kind error names the kind and never the content.
const ValidationCase kValidation[] = {
    {"no_url", R"({"webapi_key":"k","log_level":"info"})", "webapi_url must be set"},
    {"no_key", R"({"webapi_url":"u","log_level":"info"})", "webapi_key must be set"},
    {"url_checked_before_key", R"({"node_id":-1})", "webapi_url must be set"},
    {"negative_node", R"({"webapi_url":"u","webapi_key":"k","node_id":-1,"log_level":"info"})",
     "node_id must be greater or equal than 0"},
    {"no_log_level", R"({"webapi_url":"u","webapi_key":"k"})", "invalid log_level"},
    {"verbose", R"({"webapi_url":"u","webapi_key":"k","log_level":"verbose"})", "invalid log_level"},
    {"debug_upper", R"({"webapi_url":"u","webapi_key":"k","log_level":"DEBUG"})", ""},
    {"critical_mixed", R"({"webapi_url":"u","webapi_key":"k","log_level":"Critical"})", ""},
    {"node_not_number", R"({"webapi_url":"u","webapi_key":"k","node_id":"seven","log_level":"info"})",
     "decoding 'node_id': cannot parse \"seven\" as a 64-bit integer"},
    {"node_overflow", R"({"webapi_url":"u","webapi_key":"k","node_id":18446744073709551615,"log_level":"info"})",
     "decoding 'node_id': cannot parse \"18446744073709551615\" as a 64-bit integer"},
    {"node_fraction", R"({"webapi_url":"u","webapi_key":"k","node_id":1.5,"log_level":"info"})",
     "decoding 'node_id': 1.5 is not a 64-bit integer"},
    {"node_huge_float", R"({"webapi_url":"u","webapi_key":"k","node_id":1e300,"log_level":"info"})",
     "decoding 'node_id': 1e+300 is not a 64-bit integer"},
    {"node_list", R"({"webapi_url":"u","webapi_key":"k","node_id":[1],"log_level":"info"})",
     "decoding 'node_id': expected a number, got a list"},
    {"node_group", R"({"webapi_url":"u","webapi_key":"k","node_id":{"a":1},"log_level":"info"})",
     "decoding 'node_id': expected a number, got a group"},
    {"key_group_hides_value", R"({"webapi_url":"u","webapi_key":{"s3cret":"s3cret"},"log_level":"info"})",
     "decoding 'webapi_key': expected text, got a group"},
    {"key_list_hides_value", R"({"webapi_url":"u","webapi_key":["s3cret"],"log_level":"info"})",
     "decoding 'webapi_key': expected text, got a list"},
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class SettingsValidation : public ::testing::TestWithParam<ValidationCase> {};

// An empty expected error means the case must load; otherwise loading must fail with exactly that
// message, so only the first failed check is ever reported.
TEST_P(SettingsValidation, FirstFailureWins) {
    auto c = load("json", GetParam().json);
    if (std::string_view(GetParam().error).empty()) {
        EXPECT_TRUE(c) << c.error().what();
    } else {
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().what(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(All, SettingsValidation, ::testing::ValuesIn(kValidation),
                         [](const auto& info) { return std::string(info.param.name); });

// A check_interval of zero or below falls back to 60, shown here for 0 and for -5.
TEST(SettingsValidation, DefaultsAndConversions) {
    auto c = load("json", R"({"webapi_url":"u","webapi_key":"k","log_level":"debug","check_interval":0})");
    ASSERT_TRUE(c) << c.error().what();
    EXPECT_EQ(c->CheckInterval, 60);
    EXPECT_EQ(c->LoggingLevel, log::Level::Debug);
    auto negative = load("json", R"({"webapi_url":"u","webapi_key":"k","log_level":"debug","check_interval":-5})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->CheckInterval, 60);
    // A number where text is expected is taken as its decimal text.
    auto numericKey = load("json", R"({"webapi_url":"u","webapi_key":12345,"log_level":"debug"})");
    ASSERT_TRUE(numericKey);
    EXPECT_EQ(numericKey->WebApiKey, "12345");
    // A file without the geosite keys still gets their defaults; given ones are taken as they are.
    EXPECT_EQ(c->GeositePath, "/etc/tvx/geosite.dat");
    EXPECT_EQ(c->GeositeUrl, "https://github.com/v2fly/domain-list-community/releases/latest/download/dlc.dat");
    // Given geosite keys replace the defaults; GEOSITE_URL in upper case shows these keys are also
    // matched without case.
    auto geosite = load("ini", "webapi_url=u\nwebapi_key=k\nlog_level=info\ngeosite_path=/var/lib/tvx/gs.dat\n"
                               "GEOSITE_URL=https://mirror.example/gs.dat\n");
    ASSERT_TRUE(geosite) << geosite.error().what();
    EXPECT_EQ(geosite->GeositePath, "/var/lib/tvx/gs.dat");
    EXPECT_EQ(geosite->GeositeUrl, "https://mirror.example/gs.dat");

    // The conversion scales by 125000 (1 gives 125000, 100 gives 12500000), keeps the sign of
    // negatives and clamps at INT64_MAX instead of overflowing.
    EXPECT_EQ(speedLimitBytesPerSecond(1), 125000);
    EXPECT_EQ(speedLimitBytesPerSecond(100), 12500000);
    EXPECT_EQ(speedLimitBytesPerSecond(0), 0);
    EXPECT_EQ(speedLimitBytesPerSecond(-1), -125000);
    EXPECT_EQ(speedLimitBytesPerSecond(INT64_MAX), INT64_MAX);  // saturates, never wraps
}

// The file type comes from the extension: txt is rejected by name and a path without an extension
// reports an empty type. Open and read failures carry the verb and the path, and a directory named
// like a JSON file fails at read. An oversized file fails with the limit stated in the message.
TEST(SettingsFile, ReadErrors) {
    // The pid in the directory name keeps concurrent runs of the test binary apart.
    auto dir = std::filesystem::temp_directory_path() / ("tarvex-settings-" + std::to_string(::getpid()));
    // Creates the directory and also a subdirectory whose .json name makes readFile treat it as a
    // config file.
    std::filesystem::create_directories(dir / "sub.json");
    auto txt = dir / "node.txt";
    std::ofstream(txt) << "node_id=1\n";
    auto big = dir / "big.json";
    {
        std::ofstream out(big);
        // Six bytes of JSON before the run of x and two after it put the file eight bytes over
        // kMaxConfigFileSize.
        out << "{\"a\":\"" << std::string(kMaxConfigFileSize, 'x') << "\"}";
    }
    struct Case {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {txt, "Unsupported Config Type \"txt\""},
        {dir / "noext", "Unsupported Config Type \"\""},
        {dir / "missing.json", "open " + (dir / "missing.json").string() + ": No such file or directory"},
        {dir / "sub.json", "read " + (dir / "sub.json").string() + ": is a directory"},
        {big, "read " + big.string() + ": file is larger than 1048576 bytes"},
    };
    // Every path must fail, each with exactly its own message.
    for (const Case& c : cases) {
        auto s = Settings::readFile(c.path.string());
        ASSERT_FALSE(s) << c.path;
        EXPECT_EQ(s.error().what(), c.error);
    }
    std::filesystem::remove_all(dir);
}

// Dump lines are sorted by key, and each value is written as a Go-style literal: 1e6 as 1e+06,
// null as <nil>, strings quoted with escapes, lists and groups as typed literals. Each webapi_key,
// top-level or nested in a group, is replaced by asterisks. The registered alias shows
// default.node_id's value under node_id, while the default group itself gets no line.
TEST(SettingsDump, LiteralFormsAndMask) {
    auto s = Settings::fromText("json", R"({"default":{"node_id":3},"webapi_key":"s3cret","rule_mode":"bl\"ack\n",
        "check_interval":60,"f":1.5,"big":1e6,"on":true,"none":null,"list":[1,"a"],
        "grp":{"webapi_key":"s3cret","x":2}})");
    ASSERT_TRUE(s) << s.error().what();
    s->registerAlias("node_id", "default.node_id");
    std::string dump = dumpSettings(*s);
    EXPECT_EQ(dump,
              "Run with config:\n"
              "big=1e+06\n"
              "check_interval=60\n"
              "f=1.5\n"
              "grp=map[string]interface {}{\"webapi_key\":\"******\", \"x\":2}\n"
              "list=[]interface {}{1, \"a\"}\n"
              "node_id=3\n"
              "none=<nil>\n"
              "on=true\n"
              "rule_mode=\"bl\\\"ack\\n\"\n"
              "webapi_key=\"******\"\n"
              "\n");
    // Makes sure the masked value appears nowhere in the dump, including inside the nested group.
    EXPECT_EQ(dump.find("s3cret"), std::string::npos);
}

TEST(SettingsDump, QuotesLikeGo) {
    // The tab gets its short escape, the control byte and the invalid UTF-8 byte become \x
    // escapes, and valid multi-byte UTF-8 text stays unescaped.
    EXPECT_EQ(goQuote("a\tb\x01\xff"), "\"a\\tb\\x01\\xff\"");
    EXPECT_EQ(goQuote("节点"), "\"节点\"");
}

}  // namespace
}  // namespace tarvex::config

namespace tarvex::config {
namespace {

// Each example file in the source tree's examples directory must pass the same start-up sequence
// as load() and describe node 1 with a panel type set; TARVEX_SOURCE_DIR locates the tree.
TEST(SettingsFile, ShippedExamplesLoad) {
    for (const char* name : {"config.ini", "config.json", "config.yaml", "config.toml", "config.env"}) {
        auto s = Settings::readFile(std::string(TARVEX_SOURCE_DIR) + "/examples/" + name);
        ASSERT_TRUE(s) << name << ": " << s.error().what();
        s->aliasDefaultKeys();
        Config c;
        auto r = unmarshalConfig(*s, c);
        EXPECT_TRUE(r) << name << ": " << r.error().what();
        EXPECT_FALSE(c.PanelType.empty()) << name;
        EXPECT_EQ(c.NodeID, 1) << name;
    }
}

}  // namespace
}  // namespace tarvex::config
