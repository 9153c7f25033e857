/*
 * Tests parseConfigText, which turns config text in JSON, TOML, YAML, HCL, Java properties, dotenv
 * or INI into one nlohmann JSON tree. Parameterised suites check three things: the same settings
 * give the expected tree in each format, bad or huge input gives a short error without repeating
 * values, and kMaxNesting is an exact limit. Plain tests cover the details of each format.
 * expectSameTree compares JSON types as well as values, and repeat and garbage build the large
 * inputs.
 */
#include "config/formats.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::config {
namespace {

using nlohmann::json;

// Concatenates n copies of piece, reserving the space once; repeat("a.", 3) gives "a.a.a.".
std::string repeat(std::string_view piece, int n) {
    std::string out;
    out.reserve(piece.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Equal values of equal JSON types: nlohmann alone treats 1000 and 1000.0 as equal. Integers must
// come out signed; expected trees written with json::parse hold unsigned ones.
void expectSameTree(const json& got, const json& want, const std::string& path = "$") {
    // json::parse stores non-negative integers as unsigned, but parseConfigText must produce
    // signed ones. So an unsigned expected value asks for number_integer, and a got value of
    // number_unsigned fails.
    const auto wantType = want.is_number_unsigned() ? json::value_t::number_integer : want.type();
    // ASSERT in this void helper returns only from the current step of the walk, but the failure
    // still marks the test as failed.
    ASSERT_EQ(got.type(), wantType) << path << ": got " << got.dump() << ", want " << want.dump();
    if (want.is_object()) {
        // Sizes are compared first because the loop below only visits want's keys, so an extra key
        // in got would otherwise pass.
        ASSERT_EQ(got.size(), want.size()) << path << ": got " << got.dump() << ", want " << want.dump();
        for (auto it = want.begin(); it != want.end(); ++it) {
            ASSERT_TRUE(got.contains(it.key())) << path << ": missing key " << it.key() << " in " << got.dump();
            // The path grows with each step, such as "$.default.ports[1]", so a failure names the
            // exact spot.
            expectSameTree(got[it.key()], it.value(), path + "." + it.key());
        }
    } else if (want.is_array()) {
        ASSERT_EQ(got.size(), want.size()) << path << ": got " << got.dump();
        for (size_t i = 0; i < want.size(); ++i) expectSameTree(got[i], want[i], path + "[" + std::to_string(i) + "]");
    } else {
        // Leaves are compared by value only after their types matched, so 1000 against 1000.0 has
        // already failed above.
        EXPECT_EQ(got, want) << path;
    }
}

// ---- the same settings in every format ----

struct TreeCase {
    std::string name;
    std::string type;
    std::string text;
    json want;
};

// Expected by the typed formats: numbers, booleans, a nested table and a list.
const json kTypedTree = json::parse(R"({
    "panel_type": "proxypanel", "node_id": 7, "webapi_url": "https://panel.example.com/api?a=1#x",
    "default": {"log_level": "info", "ratio": 1.5, "enabled": true, "ports": [443, 8443]}
})");

// The flat formats keep every value as text and keep dotted keys as written, without nesting;
// booleans and lists have no counterpart here.
const json kFlatTree = json::parse(R"({
    "panel_type": "proxypanel", "node_id": "7", "webapi_url": "https://panel.example.com/api?a=1#x",
    "default.log_level": "info", "default.ratio": "1.5"
})");

std::vector<TreeCase> sameSettingsCases() {
    // Each case writes the same settings in its own syntax. The YAML flow case uses a capitalised
    // True and writes 8443 as hex 0x20FB. HCL uses a trailing comma in the list. Properties
    // accepts '=', ':' or a blank as separator. env uses an "export" prefix, and INI puts keys
    // that come before any section under "DEFAULT". The '#' inside the URL must survive as data in
    // every case.
    return {
        {"json", "json",
         R"({"panel_type": "proxypanel", "node_id": 7, "webapi_url": "https://panel.example.com/api?a=1#x",
             "default": {"log_level": "info", "ratio": 1.5, "enabled": true, "ports": [443, 8443]}})",
         kTypedTree},
        {"toml", "toml",
         "# node\npanel_type = \"proxypanel\"\nnode_id = 7\nwebapi_url = 'https://panel.example.com/api?a=1#x'\n"
         "[default]\nlog_level = \"info\"\nratio = 1.5\nenabled = true\nports = [443, 8443]\n",
         kTypedTree},
        {"yaml", "yaml",
         "# node\npanel_type: proxypanel\nnode_id: 7\nwebapi_url: https://panel.example.com/api?a=1#x\n"
         "default:\n  log_level: \"info\"\n  ratio: 1.5\n  enabled: true\n  ports:\n    - 443\n    - 8443\n",
         kTypedTree},
        {"yml_flow", "yml",
         "{panel_type: proxypanel, node_id: 7, webapi_url: 'https://panel.example.com/api?a=1#x',\n"
         " default: {log_level: info, ratio: 1.5, enabled: True, ports: [443, 0x20FB]}}\n",
         kTypedTree},
        {"hcl", "hcl",
         "// node\npanel_type = \"proxypanel\"\nnode_id = 7\nwebapi_url = \"https://panel.example.com/api?a=1#x\"\n"
         "default {\n  log_level = \"info\" # inline\n  ratio = 1.5\n  enabled = true\n  ports = [443, 8443,]\n}\n",
         kTypedTree},
        {"properties", "properties",
         "# node\n! also a comment\npanel_type = proxypanel\nnode_id: 7\nwebapi_url https://panel.example.com/api?a=1#x\n"
         "default.log_level=info\n  default.ratio = 1.5\n",
         kFlatTree},
        {"env", "env",
         "# node\nexport panel_type=proxypanel\nnode_id = \"7\"\nwebapi_url='https://panel.example.com/api?a=1#x'\n"
         "\ndefault.log_level=info # comment\ndefault.ratio=1.5\n",
         kFlatTree},
        {"ini", "ini",
         "; node\npanel_type = proxypanel\nnode_id: \"7\"\nwebapi_url = https://panel.example.com/api?a=1#x\n"
         "[ default ]\n# group\nlog_level = 'info'\nratio=1.5\n",
         json::parse(R"({"DEFAULT": {"panel_type": "proxypanel", "node_id": "7",
                                    "webapi_url": "https://panel.example.com/api?a=1#x"},
                        "default": {"log_level": "info", "ratio": "1.5"}})")},
    };
}

// Makes gtest show a failing case by its name instead of a byte dump of the whole struct.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class FormatsSameSettings : public testing::TestWithParam<TreeCase> {};

TEST_P(FormatsSameSettings, GiveTheExpectedTree) {
    const auto& c = GetParam();
    // c.type is the format name; "env" and "yml" are accepted as names alongside "dotenv" and
    // "yaml".
    auto got = parseConfigText(c.type, c.text);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    expectSameTree(*got, c.want);
}

// The name generator turns each case's name into its test name, so names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, FormatsSameSettings, testing::ValuesIn(sameSettingsCases()),
                         [](const auto& info) { return info.param.name; });

// ---- details of each format ----

struct ScalarCase {
    std::string yaml;
    json want;
};

TEST(FormatsYaml, PlainScalarsResolveLikeTheCoreSchema) {
    // Following the YAML 1.2 core schema: null and the booleans match in any of the case forms
    // listed, "yes" stays text, and "010" is decimal. INT64_MIN still fits, but one past INT64_MAX
    // stays text, as do hex that overflows and 1e999. ".inf", underscores and "12:30" are not
    // numbers, quoted or !!str scalars stay strings, and a literal block keeps its final newline.
    const std::vector<ScalarCase> cases = {
        {"~", nullptr},
        {"null", nullptr},
        {"NULL", nullptr},
        {"", nullptr},
        {"True", true},
        {"FALSE", false},
        {"yes", "yes"},  // a boolean only in YAML 1.1
        {"010", 10},
        {"+5", 5},
        {"-7", -7},
        {"0x1F", 31},
        {"0o17", 15},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", "9223372036854775808"},
        {"0xFFFFFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFFFF"},
        {"1.5", 1.5},
        {"1e3", 1000.0},
        {"-.5", -0.5},
        {"1e999", "1e999"},
        {".inf", ".inf"},
        {"1_000", "1_000"},
        {"12:30", "12:30"},
        {"0x", "0x"},
        {"'7'", "7"},
        {"\"true\"", "true"},
        {"\"\"", ""},
        {"!!str 12", "12"},
        {"|\n  7\n", "7\n"},
    };
    for (const auto& c : cases) {
        auto got = parseConfigText("yaml", "v: " + c.yaml + "\n");
        ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().what();
        // Set after the ASSERT so that failures inside expectSameTree name the input being tested.
        SCOPED_TRACE(c.yaml);
        expectSameTree((*got)["v"], c.want);
    }
}

// A repeated key keeps its later value, key case is kept as written, the numeric key 7 becomes the
// string "7", and *b yields a copy of the anchored mapping.
TEST(FormatsYaml, KeysStayAsWrittenAndAliasesExpand) {
    auto got = parseConfigText("yaml",
                               "base: &b {port: 443}\n"
                               "Node_ID: 1\n"
                               "7: seven\n"
                               "copy: *b\n"
                               "Node_ID: 2\n");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    expectSameTree(*got, json::parse(R"({"base": {"port": 443}, "Node_ID": 2, "7": "seven", "copy": {"port": 443}})"));

    // A plain scalar may continue on a line that starts with ','.
    auto continued = parseConfigText("yaml", "a: b\n  , c\n");
    ASSERT_TRUE(continued.has_value()) << continued.error().what();
    // The line break before the continuation folds into one space, giving "b , c".
    EXPECT_EQ((*continued)["a"], "b , c");
}

TEST(FormatsYaml, EmptyDocumentsAreEmptyObjects) {
    // Empty text, a comment alone, a bare "---" and a null document all give {} rather than null
    // or an error.
    for (const char* text : {"", "# only a comment\n", "---\n", "~\n"}) {
        auto got = parseConfigText("yaml", text);
        ASSERT_TRUE(got.has_value()) << text << ": " << got.error().what();
        EXPECT_EQ(*got, json::object()) << text;
    }
}

TEST(FormatsYaml, BlockScalarBodiesAreNotMistakenForStructure) {
    // The body would look far too deep if it were read as flow collections.
    const std::string text = "cert: |\n  " + repeat("[", 200) + "\n  " + repeat("- ", 200) + "x\nnext: 1\n";
    auto got = parseConfigText("yaml", text);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ((*got)["next"], 1);
    EXPECT_EQ((*got)["cert"].get<std::string>().size(), 200 + 1 + 400 + 2);
}

TEST(FormatsToml, DatesBecomeTextAndInfinityStaysNamed) {
    // Dates and times come out as their own text and inf as the string "inf". Each [[users]] adds
    // one object to a list, and [a.b] nests two tables.
    auto got = parseConfigText("toml",
                               "day = 1979-05-27\n"
                               "at = 1979-05-27T07:32:00Z\n"
                               "clock = 07:32:00\n"
                               "big = inf\n"
                               "[[users]]\nid = 1\n[[users]]\nid = 2\n"
                               "[a.b]\nc = {d = [1, 'x']}\n");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    expectSameTree(*got, json::parse(R"({
        "day": "1979-05-27", "at": "1979-05-27T07:32:00Z", "clock": "07:32:00", "big": "inf",
        "users": [{"id": 1}, {"id": 2}], "a": {"b": {"c": {"d": [1, "x"]}}}})"));
}

TEST(FormatsJson, IntegersAreSignedAndHugeOnesKeepTheirDigits) {
    // 18446744073709551615 does not fit int64, so its digits are kept as a string.
    // 9223372036854775807 is exactly INT64_MAX and stays a signed integer.
    auto got = parseConfigText("json", R"({"a": 7, "b": -1, "c": 18446744073709551615, "d": [9223372036854775807]})");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_TRUE((*got)["a"].is_number_integer() && !(*got)["a"].is_number_unsigned());
    EXPECT_TRUE((*got)["d"][0].is_number_integer() && !(*got)["d"][0].is_number_unsigned());
    EXPECT_EQ((*got)["c"], "18446744073709551615");
}

TEST(FormatsProperties, EscapesContinuationsAndSeparators) {
    auto got = parseConfigText("properties",
                               "long = one, \\\n"
                               "       two, \\\n"
                               "  three\n"
                               "tab\\tkey\\=x = a\\tb\\\\c\\qd\n"
                               "uni = \\u00e9\\uD83D\\uDE00\n"
                               "#continued = \\\n"
                               "spaced   :   v  \n"
                               "bare\n"
                               "even = x\\\\\n"
                               "last = end\\");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    expectSameTree(*got, json{{"long", "one, two, three"},
                              {"tab\tkey=x", "a\tb\\cqd"},
                              {"uni", "\xC3\xA9\xF0\x9F\x98\x80"},
                              {"spaced", "v  "},
                              {"bare", ""},
                              {"even", "x\\"},
                              {"last", "end"}});
}

TEST(FormatsDotenv, QuotingAndComments) {
    auto got = parseConfigText("dotenv",
                               "A='lit \\n #x'  # note\n"
                               "B=\"esc\\n\\t\\\"q\\\" \\\\ \\$\"\n"
                               "C=pa#ss # trailing\n"
                               "  export   D = spaced value  \n"
                               "E=\n"
                               "F=a=b\r\n"
                               "exporter=1\n");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    expectSameTree(*got, json{{"A", "lit \\n #x"},
                              {"B", "esc\n\t\"q\" \\ \\$"},
                              {"C", "pa#ss"},
                              {"D", "spaced value"},
                              {"E", ""},
                              {"F", "a=b"},
                              {"exporter", "1"}});
}

TEST(FormatsIni, KeysBeforeAnySectionLandInDefault) {
    // A balanced pair of quotes is stripped, while an unbalanced pair stays. ';' after a value is
    // part of the value. The empty section still appears as {}, and the second [node] merges into
    // the first, so its port replaces 443.
    auto got = parseConfigText("ini",
                               "node_id = 1\n"
                               "[node]\n"
                               "port = 443\n"
                               "name = \"quoted\"\n"
                               "odd = 'unbalanced\"\n"
                               "[empty]\n"
                               "[node]\n"
                               "port = 8443 ; not a comment here\n");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    expectSameTree(*got, json::parse(R"({
        "DEFAULT": {"node_id": "1"},
        "node": {"port": "8443 ; not a comment here", "name": "quoted", "odd": "'unbalanced\""},
        "empty": {}})"));

    auto noDefault = parseConfigText("ini", "[node]\nport = 1\n");
    ASSERT_TRUE(noDefault.has_value());
    // DEFAULT only appears when some key comes before the first section.
    EXPECT_FALSE(noDefault->contains("DEFAULT"));
}

TEST(FormatsHcl, BlocksLabelsAndMerging) {
    // Labelled blocks nest under their labels, and a repeated "a" block merges its keys into the
    // earlier one. The repeated "limits" block merges too, the later up replacing -5. 0x10 becomes
    // 16 and 2.5e1 the float 25.0. Object members need no comma between them. "${var.x}" stays
    // literal text, and a repeated top-level attribute keeps its last value.
    auto got = parseConfigText("hcl",
                               "/* header\n   comment */\n"
                               "node \"a\" { port = 1 }\n"
                               "node \"b\" {\n  port = 0x10\n}\n"
                               "node \"a\" { name = \"x\\\"y\\u00e9\" }\n"
                               "limits {\n  up = -5\n  down = 2.5e1\n}\n"
                               "limits { up = 6 }\n"
                               "obj = { a = 1, b = [] c = {} }\n"
                               "\"quoted key\" = \"${var.x}\"\n"
                               "port = 1\nport = 2\n");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    expectSameTree(*got, json::parse(R"({
        "node": {"a": {"port": 1, "name": "x\"y\u00e9"}, "b": {"port": 16}},
        "limits": {"up": 6, "down": 25.0},
        "obj": {"a": 1, "b": [], "c": {}},
        "quoted key": "${var.x}",
        "port": 2})"));
}

// ---- errors ----

struct ErrorCase {
    std::string name;
    std::string type;
    std::string text;
    // Only a substring is checked, so the rest of the message may change freely.
    std::string want;  // part of the message
};

std::string garbage(size_t n) {
    // A fixed seed gives every run the same bytes, most of which are not valid UTF-8.
    std::mt19937 rng(20240501);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

std::vector<ErrorCase> errorCases() {
    const std::string junk = garbage(64 * 1024);
    // One MiB of openers, far deeper than any nesting limit.
    const std::string mib = std::string(1 << 20, '[');
    const std::string braces = std::string(1 << 20, '{');
    return {
        {"json_syntax", "json", "{\"a\": }", "json: "},
        {"json_not_object", "json", "[1, 2]", "JSON object"},
        {"json_empty", "json", "", "json: "},
        {"json_number_overflow", "json", "{\"a\": 1e999}", "json: "},
        {"json_brackets", "json", mib, "nesting too deep"},
        {"json_braces", "json", braces, "nesting too deep"},
        {"json_garbage", "json", junk, "json: "},
        {"toml_syntax", "toml", "a = 1\nb = \n", "line 2"},
        {"toml_duplicate", "toml", "a = 1\na = 2\n", "toml: "},
        {"toml_nul", "toml", std::string("a = \"x\0y\"\n", 10), "toml: "},
        {"toml_brackets", "toml", "x = " + mib, "nesting too deep"},
        {"toml_headers", "toml", mib, "toml: line 1"},
        {"toml_dotted_key", "toml", repeat("a.", 500000) + "b = 1\n", "nesting too deep"},
        {"toml_garbage", "toml", junk, "toml: "},
        {"yaml_syntax", "yaml", "a: [1, 2\nb: 3\n", "yaml: line"},
        {"yaml_not_mapping", "yaml", "- a\n- b\n", "mapping at the top level"},
        {"yaml_two_documents", "yaml", "a: 1\n---\nb: 2\n", "line 2: a second document"},
        {"yaml_complex_key", "yaml", "? [a]\n: 1\n", "line 1: mapping keys"},
        {"yaml_null_key", "yaml", "a: 1\n~: 2\n", "line 2: mapping keys"},
        {"yaml_stray_comma", "yaml", "# c\n, a:\n", "line 2: unexpected ','"},
        {"yaml_stray_comma_after_marker", "yaml", "--- ,\n", "line 1: unexpected ','"},
        {"yaml_self_alias", "yaml", "a: &a [1, *a]\n", "alias"},
        {"yaml_brackets", "yaml", mib, "nesting too deep"},
        {"yaml_dash_chain", "yaml", repeat("- ", 500000) + "x", "nesting too deep"},
        {"yaml_indent_chain", "yaml", [] {
             std::string s;
             // Line i is indented by i spaces, so each key opens a mapping one level deeper, 1400
             // levels in all.
             for (int i = 0; i < 1400; ++i) s += std::string(i, ' ') + "k:\n";
             return s;
         }(), "nesting too deep"},
        {"yaml_many_values", "yaml", "a: [" + repeat("1,", 300000) + "1]\n", "too many values"},
        {"yaml_alias_bomb", "yaml",
         "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
         "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
         "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
         "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
         "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
         "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
         "too many values"},
        {"yaml_nested_anchors", "yaml",
         [] {
             // Each anchor keeps its own copy for later aliases, so the copies count too.
             std::string s = "a: ";
             // Sixty anchored lists are nested around 2001 scalars, so only 2001 scalars are
             // written out.
             for (int i = 0; i < 60; ++i) s += "&a" + std::to_string(i) + " [";
             return s + repeat("x,", 2000) + "x" + std::string(60, ']') + "\n";
         }(),
         "too many values"},
        {"yaml_alias_text_bomb", "yaml",
         "a: &a " + std::string(500000, 'x') + "\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a]\nc: [*b, *b, *b]\n",
         "expands to more than"},
        {"yaml_invalid_utf8", "yaml", "a: \xff\xfe\n", "line 1: invalid UTF-8"},
        {"yaml_garbage", "yaml", junk, "yaml: "},
        {"properties_bad_unicode", "properties", "a = 1\nb = \\u12G4\n", "line 2: malformed"},
        {"properties_lone_surrogate", "properties", "a = \\uD800x\n", "surrogate"},
        {"properties_empty_key", "properties", "= v\n", "empty key"},
        {"properties_garbage", "properties", junk, "invalid UTF-8"},
        {"dotenv_no_equals", "dotenv", "A=1\n\nBROKEN\n", "line 3: expected KEY=VALUE"},
        {"dotenv_unterminated", "env", "A='x\n", "unterminated"},
        {"dotenv_after_quote", "env", "A=\"x\" y\n", "after the closing quote"},
        {"dotenv_blank_in_key", "env", "MY KEY=1\n", "blanks"},
        {"dotenv_brackets", "env", mib, "line 1: expected KEY=VALUE"},
        {"dotenv_garbage", "env", junk, "invalid UTF-8"},
        {"ini_unclosed_section", "ini", "[node\n", "line 1: missing ']'"},
        {"ini_neither", "ini", "a = 1\n\njunk\n", "line 3: expected \"[section]\""},
        {"ini_empty_section", "ini", "[ ]\n", "empty section name"},
        {"ini_brackets", "ini", mib, "line 1: missing ']'"},
        {"ini_garbage", "ini", junk, "invalid UTF-8"},
        {"hcl_missing_value", "hcl", "a = 1\nb =\n", "line 2: expected a value"},
        {"hcl_unclosed_block", "hcl", "a {\n b = 1\n", "missing '}'"},
        {"hcl_heredoc", "hcl", "a = <<EOF\nx\nEOF\n", "heredoc"},
        {"hcl_bare_word", "hcl", "a = yes\n", "strings must be quoted"},
        {"hcl_number_range", "hcl", "a = 99999999999999999999\n", "out of range"},
        {"hcl_bad_number", "hcl", "a = 12ab\n", "invalid number"},
        {"hcl_unterminated_string", "hcl", "a = \"x\nb = 1\n", "line 1: unterminated string"},
        {"hcl_unterminated_comment", "hcl", "a = 1\n/* x", "unterminated"},
        {"hcl_list_separator", "hcl", "a = [1 2]\n", "expected ',' or ']'"},
        {"hcl_stray_brace", "hcl", "}\n", "unexpected '}'"},
        {"hcl_nul", "hcl", std::string("a = 1\n\0", 7), "line 2: expected a key, found byte 0x00"},
        {"hcl_brackets", "hcl", "a = " + mib, "nesting too deep"},
        {"hcl_objects", "hcl", "a = " + repeat("{b = ", 200000), "nesting too deep"},
        {"hcl_blocks", "hcl", repeat("a {", 300000), "nesting too deep"},
        {"hcl_garbage", "hcl", junk, "invalid UTF-8"},
        {"unknown_type", "xml", "<a/>", "unsupported config type"},
    };
}

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class FormatsErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(FormatsErrors, ReturnAShortClearError) {
    const auto& c = GetParam();
    auto got = parseConfigText(c.type, c.text);
    // Only printed when a parse unexpectedly succeeds. The replace handler stops invalid UTF-8 in
    // a parsed value from throwing during dump, and only 200 characters are shown.
    ASSERT_FALSE(got.has_value()) << "parsed to " << got->dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 200);
    const std::string& msg = got.error().what();
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    // The 400-byte cap catches messages that quote large parts of the input, such as the one-MiB
    // cases.
    EXPECT_LT(msg.size(), 400u) << "message quotes too much input";
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatsErrors, testing::ValuesIn(errorCases()),
                         [](const auto& info) { return info.param.name; });

// Config files hold the panel key: a broken value must not end up in a log line.
TEST(FormatsErrorText, DoesNotRepeatValues) {
    // Each text breaks right at or after the secret value, so an error that quotes the failing
    // token would contain it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"json", "{\"panel_key\": \"s3cr3t"},
        {"json", "{\"panel_key\": s3cr3t}"},
        {"toml", "panel_key = s3cr3t\n"},
        {"toml", "panel_key = \"s3cr3t\\q\"\n"},
        {"yaml", "panel_key: \"s3cr3t\\q\"\n"},
        {"hcl", "panel_key = s3cr3t\n"},
        {"hcl", "panel_key s3cr3t\n"},
        {"properties", "panel_key = s3cr3t\\u12\n"},
        {"dotenv", "PANEL_KEY=\"s3cr3t\n"},
        {"ini", "s3cr3t\n"},
    };
    for (const auto& [type, text] : cases) {
        auto got = parseConfigText(type, text);
        ASSERT_FALSE(got.has_value()) << type << ": " << text;
        EXPECT_EQ(got.error().what().find("s3cr3t"), std::string::npos) << got.error().what();
    }
}

// ---- nesting limit: exactly kMaxNesting groups below the root is fine, one more is not ----

struct NestCase {
    std::string name;
    std::string type;
    // n counts nested groups or lists below the root, whatever the syntax.
    std::function<std::string(int)> make;  // text with `n` nested groups or lists below the root
};

std::vector<NestCase> nestCases() {
    // Generators adjust their counts where the construct itself adds a level. yaml_anchor writes
    // n-1 brackets and relies on [*x] for the last one, and hcl_labels uses n-1 labels plus the
    // block. toml_mixed with n = 10 writes [t], four "a." parts and five "{c =" groups, and 1 + 4
    // + 5 = 10.
    return {
        {"json", "json", [](int n) { return "{" + repeat("\"a\": {", n) + repeat("}", n) + "}"; }},
        {"json_lists", "json", [](int n) { return "{\"a\": " + repeat("[", n) + repeat("]", n) + "}"; }},
        {"yaml_flow", "yaml", [](int n) { return "a: " + repeat("[", n) + repeat("]", n) + "\n"; }},
        {"yaml_block", "yaml",
         [](int n) {
             std::string s;
             for (int i = 0; i < n; ++i) s += std::string(2 * i, ' ') + "a:\n";
             // The leaf goes at indent 2n, inside the nth "a:" mapping.
             return s + std::string(2 * n, ' ') + "a: 1\n";
         }},
        {"yaml_dashes", "yaml", [](int n) { return "a:\n  " + repeat("- ", n) + "x\n"; }},
        {"yaml_anchor", "yaml",
         [](int n) { return "x: &x " + repeat("[", n - 1) + repeat("]", n - 1) + "\ny: [*x]\n"; }},
        {"toml_dotted", "toml", [](int n) { return repeat("a.", n) + "b = 1\n"; }},
        {"toml_header", "toml", [](int n) { return "[" + repeat("a.", n - 1) + "a]\nb = 1\n"; }},
        {"toml_array_of_tables", "toml", [](int n) { return "[[" + repeat("a.", n - 2) + "a]]\nb = 1\n"; }},
        {"toml_arrays", "toml", [](int n) { return "x = " + repeat("[", n) + repeat("]", n) + "\n"; }},
        {"toml_mixed", "toml",
         [](int n) { return "[t]\n" + repeat("a.", n / 2 - 1) + "b = " + repeat("{c = ", n - n / 2) + "1" +
                            repeat("}", n - n / 2) + "\n"; }},
        {"hcl_blocks", "hcl", [](int n) { return repeat("a { ", n) + repeat("} ", n); }},
        {"hcl_labels", "hcl", [](int n) { return "a " + repeat("\"l\" ", n - 1) + "{ x = 1 }"; }},
        {"hcl_values", "hcl",
         [](int n) {
             std::string open, close;
             for (int i = 0; i < n; ++i) {
                 // Objects and lists alternate, and each closer is prepended so the closers mirror
                 // the openers. n = 3 gives "x = { y = [{ y = 1}]}".
                 open += i % 2 == 0 ? "{ y = " : "[";
                 close.insert(0, i % 2 == 0 ? "}" : "]");
             }
             return "x = " + open + "1" + close;
         }},
    };
}

void PrintTo(const NestCase& c, std::ostream* os) { *os << c.name; }

class FormatsNesting : public testing::TestWithParam<NestCase> {};

TEST_P(FormatsNesting, LimitIsExact) {
    const auto& c = GetParam();
    // Exactly kMaxNesting must parse, and one level more must fail with the nesting message rather
    // than some other error.
    auto atLimit = parseConfigText(c.type, c.make(kMaxNesting));
    EXPECT_TRUE(atLimit.has_value()) << atLimit.error().what();
    auto over = parseConfigText(c.type, c.make(kMaxNesting + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().what().find("nesting too deep"), std::string::npos) << over.error().what();
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatsNesting, testing::ValuesIn(nestCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvex::config
