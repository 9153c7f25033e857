/*
 * Parses long-option command-line flags against a table of specs into a map of JSON values, and
 * renders the usage listing for the same table. parseFlags first seeds every flag with its
 * default, then walks the arguments, matches each "--name" or "--name=value" to a spec, takes its
 * text inline, from the next argument or as "true" for bools, and converts it through setValue.
 * The first bad argument ends the parse with an Error outcome, and "-h", "-help" or "--help" end
 * it with Help. usage pads each flag's head to the widest "name type" so the help texts line up.
 */
#include "config/flags.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "config/config.h"

namespace tarvex::config {
namespace {

// Defaults are JSON values of the flag's own type, which usage prints and parseFlags copies into
// the result; the two geosite defaults reuse the constants from config.h.
const FlagSpec kNodeFlags[] = {
    {"panel_type", FlagType::Text, "面板类型：v2board, proxypanel", ""},
    {"webapi_url", FlagType::Text, "面板WebAPI地址：https://panel.example.com", ""},
    {"webapi_key", FlagType::Text, "面板WebAPI通信密钥", ""},
    {"node_id", FlagType::Int, "节点ID", 0},
    {"check_interval", FlagType::Int, "多久从面板刷新一次用户，并上报流量信息", 60},
    {"log_level", FlagType::Text, "日志级别：info, notice, warning, error", "warning"},
    {"speed_limit", FlagType::Int64, "限速：单位 Mbps，0 表示不限速", 0},
    {"rule_url", FlagType::Text, "审计规则 url：可以是本地文件，也可以是远程文件", ""},
    {"rule_mode", FlagType::Text, "审计模式：black 或 white", "black"},
    {"geosite_path", FlagType::Text, "geosite.dat 文件路径", std::string(kDefaultGeositePath)},
    {"geosite_url", FlagType::Text, "geosite.dat 下载地址（超过 7 天自动更新）", std::string(kDefaultGeositeUrl)},
    {"version", FlagType::Bool, "The version of the server", false},
    {"config", FlagType::Text, "指定配置文件: /etc/tvx/config.ini", ""},
};

// Feeds both the usage heads and the error messages; the empty string is only reached by a value
// outside the four enumerators.
std::string_view typeName(FlagType t) {
    switch (t) {
        case FlagType::Text: return "string";
        case FlagType::Int: return "int";
        case FlagType::Int64: return "int64";
        case FlagType::Bool: return "bool";
    }
    return "";
}

// Decimal, or 0x/0o/0b prefixed, with an optional sign.
bool parseInteger(std::string_view s, int64_t& out) {
    // The sign is taken before the base prefix, so "-0x10" gives -16; a leading zero alone does
    // not mean octal, so "010" is ten.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // Needing more than two characters keeps a digit after the prefix; "0x" alone stays base 10,
    // from_chars stops at the 'x', and the end check rejects it.
    if (s.size() > 2 && s[0] == '0') {
        // OR-ing 0x20 lower-cases an ASCII letter, so "0X", "0O" and "0B" work as well.
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x') base = 16;
        if (p == 'o') base = 8;
        if (p == 'b') base = 2;
        if (base != 10) s.remove_prefix(2);
    }
    if (s.empty()) return false;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // A negative value may reach one past INT64_MAX, so "-9223372036854775808" parses while
    // "9223372036854775808" is refused.
    if (magnitude > maxPos + (negative ? 1 : 0)) return false;
    // The negation is done in unsigned arithmetic and then cast: magnitude 5 becomes 2^64-5, which
    // reads back as -5, and 2^63 yields INT64_MIN without signed overflow.
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Only these exact spellings count; "yes", "on" or "TrUe" are rejected.
bool parseBool(std::string_view s, bool& out) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto v : yes) if (s == v) { out = true; return true; }
    for (auto v : no) if (s == v) { out = false; return true; }
    return false;
}

// Returns an empty string on success and the message to show otherwise; `out` is written only on
// success. Int and Int64 share the same int64 parse.
std::string setValue(const FlagSpec& flag, std::string_view text, nlohmann::json& out) {
    switch (flag.type) {
        case FlagType::Text:
            out = std::string(text);
            return {};
        case FlagType::Int:
        case FlagType::Int64: {
            int64_t v = 0;
            if (!parseInteger(text, v)) {
                return fmt::format("invalid argument \"{}\" for \"--{}\" flag: not a valid {}", text, flag.name,
                                   typeName(flag.type));
            }
            out = v;
            return {};
        }
        case FlagType::Bool: {
            bool v = false;
            if (!parseBool(text, v)) {
                return fmt::format("invalid argument \"{}\" for \"--{}\" flag: not a valid bool", text, flag.name);
            }
            out = v;
            return {};
        }
    }
    return "unknown flag type";
}

}  // namespace

std::span<const FlagSpec> nodeFlags() { return kNodeFlags; }

FlagParse parseFlags(std::span<const FlagSpec> specs, std::span<const std::string_view> args) {
    FlagParse result;
    // Every flag gets its default before any argument is read, so `values` always holds each
    // spec's name while `given` starts empty.
    for (const FlagSpec& s : specs) result.values[std::string(s.name)] = s.defaultValue;
    // Returns a copy of the result with the error set; values parsed before the failure remain in
    // it.
    auto fail = [&](std::string message) {
        result.outcome = FlagParse::Outcome::Error;
        result.error = std::move(message);
        return result;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") break;  // everything after is positional
        // A lone "-" and any argument not starting with '-' are skipped.
        if (arg.size() < 2 || arg[0] != '-') continue;  // positional, ignored
        if (arg[1] != '-') {
            // Single-dash: only -h means something; there are no short forms.
            if (arg == "-h" || arg == "-help") {
                result.outcome = FlagParse::Outcome::Help;
                return result;
            }
            // For "-v" this reports "unknown shorthand flag: 'v' in -v".
            return fail(fmt::format("unknown shorthand flag: '{}' in {}", arg[1], arg));
        }
        std::string_view body = arg.substr(2);
        std::string_view name = body;
        std::string_view inlineValue;
        bool hasInline = false;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            inlineValue = body.substr(eq + 1);
            hasInline = true;
        }
        // Catches "--=x" (empty name) and "---x" (name "-x").
        if (name.empty() || name[0] == '-' ) return fail(fmt::format("bad flag syntax: {}", arg));
        // "--help=true" is not treated as help; it falls through to the lookup and fails as an
        // unknown flag.
        if (name == "help" && !hasInline) {
            result.outcome = FlagParse::Outcome::Help;
            return result;
        }
        const FlagSpec* flag = nullptr;
        for (const FlagSpec& s : specs) {
            // The scan does not stop at a match, so if two specs shared a name the later one would
            // win.
            if (s.name == name) flag = &s;
        }
        if (flag == nullptr) return fail(fmt::format("unknown flag: --{}", name));

        std::string_view value;
        if (hasInline) {
            value = inlineValue;
        } else if (flag->type == FlagType::Bool) {
            // A bool without "=" never consumes the next argument: "--version false" sets true and
            // "false" is skipped as positional.
            value = "true";
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so "--webapi_url --node_id"
            // stores "--node_id" as the URL.
            value = args[++i];
        } else {
            return fail(fmt::format("flag needs an argument: --{}", name));
        }
        nlohmann::json parsed;
        if (std::string err = setValue(*flag, value, parsed); !err.empty()) return fail(std::move(err));
        // A flag named twice keeps its last value.
        result.values[std::string(flag->name)] = std::move(parsed);
        result.given.insert(std::string(flag->name));
    }
    return result;
}

std::string usage(std::string_view program, std::span<const FlagSpec> specs) {
    std::string out = fmt::format("Usage of {}:\n", program);
    size_t width = 0;
    // Bools count their type name here even though their head omits it, e.g. "version bool" is 12
    // characters wide.
    for (const FlagSpec& s : specs) width = std::max(width, s.name.size() + 1 + typeName(s.type).size());
    for (const FlagSpec& s : specs) {
        std::string head = s.type == FlagType::Bool ? std::string(s.name)
                                                    : fmt::format("{} {}", s.name, typeName(s.type));
        out += fmt::format("      --{:<{}}   {}", head, width, s.help);
        const nlohmann::json& d = s.defaultValue;
        // Strings are quoted and everything else printed as JSON, so check_interval shows
        // "(default 60)" and version "(default false)".
        if (d.is_string()) {
            out += fmt::format(" (default \"{}\")", d.get_ref<const std::string&>());
        } else {
            out += fmt::format(" (default {})", d.dump());
        }
        out += '\n';
    }
    return out;
}

}  // namespace tarvex::config
