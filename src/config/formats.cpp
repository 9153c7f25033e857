// Entry point for the config file parsers, the shared helpers, and the JSON and TOML readers.
// YAML, HCL and the flat formats live in formats_yaml.cpp, formats_hcl.cpp and formats_flat.cpp.
#include "config/formats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

namespace tarvex::config {

using nlohmann::json;

namespace detail {

// Defined in the other formats_*.cpp files.
Result<json> parseYaml(std::string_view text);
Result<json> parseHcl(std::string_view text);
Result<json> parseProperties(std::string_view text);
Result<json> parseDotenv(std::string_view text);
Result<json> parseIni(std::string_view text);

// Library messages may quote pieces of the input: keep them short and printable.
std::string clipMessage(std::string_view msg) {
    constexpr size_t kMax = 200;
    std::string out;
    out.reserve(std::min(msg.size(), kMax) + 3);
    for (char ch : msg.substr(0, kMax)) {
        auto c = static_cast<unsigned char>(ch);
        out.push_back(c >= 0x20 && c < 0x7f ? ch : '?');
    }
    if (msg.size() > kMax) out += "...";
    return out;
}

// 1-based line of byte `offset`.
int lineAt(std::string_view text, size_t offset) {
    int line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') ++line;
    }
    return line;
}

// Offset of the first byte that is not well-formed UTF-8, or npos. Values from the hand-written
// parsers end up in JSON strings, which must be valid UTF-8 to be dumped later.
size_t invalidUtf8At(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        if (n - i < len) return i;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return i;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::string_view stripBom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

}  // namespace detail

namespace {

// The root object is depth 0; a group or list nested in it is depth 1, and so on.
Error tooDeep(std::string_view format, int line) {
    return errorf("{}: line {}: nesting too deep (more than {} levels)", format, line, kMaxNesting);
}

// nlohmann builds its DOM without recursion, but the tree is walked recursively afterwards,
// so deep input is turned away before parsing.
Result<void> checkJsonDepth(std::string_view text) {
    int depth = 0;
    int line = 1;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (c == '\n') ++line;
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The root object counts as the first bracket.
            if (++depth > kMaxNesting + 1) return fail(tooDeep("json", line));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

// Integers come out of nlohmann as unsigned when positive; callers expect int64. Values past
// int64 stay as their digits so the caller can say which setting is out of range.
void normalizeJson(json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            v = static_cast<int64_t>(u);
        } else {
            v = std::to_string(u);
        }
    } else if (v.is_structured()) {
        for (auto& child : v) normalizeJson(child);
    }
}

Result<json> parseJson(std::string_view text) {
    if (auto ok = checkJsonDepth(text); !ok) return fail(ok.error());
    json root;
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        // The library quotes the token it choked on, which may be a piece of the panel key.
        std::string_view msg = e.what();
        if (auto cut = msg.find("; last read:"); cut != std::string_view::npos) msg = msg.substr(0, cut);
        return fail(errorf("json: {}", detail::clipMessage(msg)));
    }
    if (!root.is_object()) return fail(errorf("json: config must be a JSON object, got {}", root.type_name()));
    normalizeJson(root);
    return root;
}

// Dotted keys and table headers create nested tables without any limit in toml++ (and freeing
// such a tree recurses), so the depth they imply is checked before parsing. Arrays and inline
// tables are counted too, so that toml++'s own limit never comes into play.
Result<void> checkTomlDepth(std::string_view s) {
    std::vector<int> open;  // depth of each open array or inline table
    int header = 0;         // depth of the tables named by the last [header]
    int dots = 0;           // dots in the current key
    int pending = 0;        // depth of the value after the last '='
    bool sawEquals = false;
    int line = 1;
    const size_t n = s.size();
    auto base = [&] { return open.empty() ? header : open.back(); };
    auto skipString = [&](size_t& i) {
        const char q = s[i];
        const bool multi = i + 2 < n && s[i + 1] == q && s[i + 2] == q;
        i += multi ? 3 : 1;
        for (; i < n; ++i) {
            if (s[i] == '\n') {
                ++line;
                if (!multi) return;  // toml++ reports the unterminated string
            } else if (q == '"' && s[i] == '\\') {
                if (i + 1 < n && s[i + 1] == '\n') ++line;
                ++i;
            } else if (s[i] == q) {
                if (!multi) return;
                if (i + 2 < n && s[i + 1] == q && s[i + 2] == q) {
                    // Up to two extra quotes may close a multi-line string.
                    i += 2;
                    while (i + 1 < n && s[i + 1] == q) ++i;
                    return;
                }
            }
        }
    };
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        switch (c) {
        case '"':
        case '\'':
            skipString(i);
            break;
        case '#':
            while (i + 1 < n && s[i + 1] != '\n') ++i;
            break;
        case '\n':
            ++line;
            if (open.empty()) sawEquals = false;
            dots = 0;
            break;
        case '.':
            ++dots;
            break;
        case '=':
            if (base() + dots > kMaxNesting) return fail(tooDeep("toml", line));
            pending = base() + dots + 1;
            dots = 0;
            sawEquals = true;
            break;
        case ',':
            dots = 0;
            pending = 0;
            break;
        case '[':
        case '{':
            if (c == '[' && open.empty() && !sawEquals) {
                // A table header: [a.b] makes tables at depth 1 and 2; [[a.b]] adds the array.
                const bool arrayOfTables = i + 1 < n && s[i + 1] == '[';
                int headerDots = 0;
                for (++i; i < n && s[i] != ']' && s[i] != '\n'; ++i) {
                    if (s[i] == '"' || s[i] == '\'') {
                        skipString(i);
                        if (i < n && s[i] == '\n') break;
                    } else if (s[i] == '.') {
                        ++headerDots;
                    }
                }
                if (i < n && s[i] == '\n') --i;  // let the loop count the line
                header = headerDots + 1 + (arrayOfTables ? 1 : 0);
                if (header > kMaxNesting) return fail(tooDeep("toml", line));
                if (arrayOfTables && i + 1 < n && s[i + 1] == ']') ++i;
                dots = 0;
                break;
            }
            {
                const int depth = std::max(pending, base() + 1);
                if (depth > kMaxNesting) return fail(tooDeep("toml", line));
                open.push_back(depth);
                pending = 0;
                dots = 0;
            }
            break;
        case ']':
        case '}':
            if (!open.empty()) open.pop_back();
            pending = 0;
            dots = 0;
            break;
        default:
            break;
        }
    }
    return {};
}

Result<json> tomlToJson(const toml::node& node, int depth) {
    const int line = static_cast<int>(node.source().begin.line);
    switch (node.type()) {
    case toml::node_type::table: {
        if (depth > kMaxNesting) return fail(tooDeep("toml", line));
        json out = json::object();
        for (auto&& [key, value] : *node.as_table()) {
            auto v = tomlToJson(value, depth + 1);
            if (!v) return v;
            out[std::string(key.str())] = std::move(*v);
        }
        return out;
    }
    case toml::node_type::array: {
        if (depth > kMaxNesting) return fail(tooDeep("toml", line));
        json out = json::array();
        for (auto&& value : *node.as_array()) {
            auto v = tomlToJson(value, depth + 1);
            if (!v) return v;
            out.push_back(std::move(*v));
        }
        return out;
    }
    case toml::node_type::string:
        return json(node.as_string()->get());
    case toml::node_type::integer:
        return json(static_cast<int64_t>(node.as_integer()->get()));
    case toml::node_type::floating_point: {
        const double d = node.as_floating_point()->get();
        // JSON has no inf/nan; keep the TOML spelling so the caller sees it in any error.
        if (!std::isfinite(d)) return json(std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf"));
        return json(d);
    }
    case toml::node_type::boolean:
        return json(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
        std::ostringstream os;
        if (auto* d = node.as_date()) os << d->get();
        if (auto* t = node.as_time()) os << t->get();
        if (auto* dt = node.as_date_time()) os << dt->get();
        return json(os.str());
    }
    default:
        return fail(errorf("toml: line {}: unsupported value", line));
    }
}

Result<json> parseToml(std::string_view text) {
    if (auto ok = checkTomlDepth(text); !ok) return fail(ok.error());
    try {
        toml::table table = toml::parse(text);
        return tomlToJson(table, 0);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail(errorf("toml: line {}, column {}: {}", where.line, where.column,
                           detail::clipMessage(e.description())));
    }
}

}  // namespace

Result<nlohmann::json> parseConfigText(std::string_view type, std::string_view text) {
    try {
        if (type == "json") return parseJson(text);
        if (type == "toml") return parseToml(text);
        if (type == "yaml" || type == "yml") return detail::parseYaml(text);
        if (type == "hcl") return detail::parseHcl(text);
        if (type == "properties" || type == "props" || type == "prop") return detail::parseProperties(text);
        if (type == "dotenv" || type == "env") return detail::parseDotenv(text);
        if (type == "ini") return detail::parseIni(text);
        return fail(errorf("unsupported config type \"{}\"", detail::clipMessage(type)));
    } catch (const std::exception& e) {
        // Last line of defence: each parser handles its library's errors itself.
        return fail(errorf("{}: {}", detail::clipMessage(type), detail::clipMessage(e.what())));
    } catch (...) {
        return fail(errorf("{}: unexpected failure while parsing", detail::clipMessage(type)));
    }
}

}  // namespace tarvex::config
