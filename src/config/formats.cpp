// Entry point for the config file parsers, the helpers they share, and the JSON reader. The other
// formats live in formats_toml.cpp, formats_yaml.cpp, formats_hcl.cpp and formats_flat.cpp.
#include "config/formats.h"
#include "config/formats_detail.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <string>

namespace tarvex::config {

using nlohmann::json;

namespace detail {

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
Error tooDeep(int line) {
    return errorf("json: line {}: nesting too deep (more than {} levels)", line, kMaxNesting);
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
            if (++depth > kMaxNesting + 1) return fail(tooDeep(line));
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

}  // namespace

Result<nlohmann::json> parseConfigText(std::string_view type, std::string_view text) {
    try {
        if (type == "json") return parseJson(text);
        if (type == "toml") return detail::parseToml(text);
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
