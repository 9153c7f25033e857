// TOML config files: toml++ parses, and the table tree is copied into JSON.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "config/formats.h"
#include "config/formats_detail.h"

namespace tarvex::config::detail {

using nlohmann::json;


namespace {

// The root table is depth 0; a table or array nested in it is depth 1, and so on.
Error tooDeep(int line) {
    return errorf("toml: line {}: nesting too deep (more than {} levels)", line, kMaxNesting);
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
                if (!multi) {
                    --i;  // toml++ reports the unterminated string; the caller sees the '\n'
                    return;
                }
                ++line;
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
            if (base() + dots > kMaxNesting) return fail(tooDeep(line));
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
                    } else if (s[i] == '.') {
                        ++headerDots;
                    }
                }
                if (i < n && s[i] == '\n') --i;  // let the loop count the line
                header = headerDots + 1 + (arrayOfTables ? 1 : 0);
                if (header > kMaxNesting) return fail(tooDeep(line));
                if (arrayOfTables && i + 1 < n && s[i + 1] == ']') ++i;
                dots = 0;
                break;
            }
            {
                const int depth = std::max(pending, base() + 1);
                if (depth > kMaxNesting) return fail(tooDeep(line));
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
        if (depth > kMaxNesting) return fail(tooDeep(line));
        json out = json::object();
        for (auto&& [key, value] : *node.as_table()) {
            auto v = tomlToJson(value, depth + 1);
            if (!v) return v;
            out[std::string(key.str())] = std::move(*v);
        }
        return out;
    }
    case toml::node_type::array: {
        if (depth > kMaxNesting) return fail(tooDeep(line));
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

}  // namespace

Result<json> parseToml(std::string_view text) {
    if (auto ok = checkTomlDepth(text); !ok) return fail(ok.error());
    try {
        toml::table table = toml::parse(text);
        return tomlToJson(table, 0);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail(errorf("toml: line {}, column {}: {}", where.line, where.column,
                           clipMessage(e.description())));
    }
}

}  // namespace tarvex::config::detail
