// Line-oriented config files: Java-style properties, dotenv and INI. All values are strings.
#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/formats.h"
#include "config/formats_detail.h"

namespace tarvex::config::detail {

using nlohmann::json;


namespace {

// Line breaks are not in this set; lines arrive already split, with a trailing '\r' already
// removed.
constexpr std::string_view kSpace = " \t\f\v";

std::string_view trim(std::string_view s) {
    const size_t b = s.find_first_not_of(kSpace);
    // An all-blank string trims to an empty view.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Values go into JSON strings, so bytes that are not UTF-8 are refused up front.
Result<std::string_view> prepare(std::string_view format, std::string_view text) {
    // The byte order mark is removed before the UTF-8 check so it never becomes part of the first
    // key, and reported line numbers count from the stripped text.
    text = stripBom(text);
    if (size_t bad = invalidUtf8At(text); bad != std::string_view::npos) {
        return fail(errorf("{}: line {}: invalid UTF-8", format, lineAt(text, bad)));
    }
    return text;
}

// Calls fn(line, number) for each line, without its "\n" or "\r\n".
template <typename Fn>
Result<void> forEachLine(std::string_view text, Fn&& fn) {
    int number = 0;
    size_t b = 0;
    // Empty text calls fn zero times, and a final "\n" does not produce an extra empty line: "a\n"
    // gives one call.
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string_view::npos) e = text.size();
        std::string_view line = text.substr(b, e - b);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The first failing callback stops the walk and its error is returned as is.
        if (auto ok = fn(line, ++number); !ok) return ok;
        b = e + 1;
    }
    return {};
}

// ---- properties ----

bool isPropSpace(char c) { return c == ' ' || c == '\t' || c == '\f'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the four hex digits of a \u escape at raw[i..]; -1 when malformed.
int32_t readU4(std::string_view raw, size_t i) {
    // Written as a subtraction so an `i` near the end cannot overflow; `i` one past the end also
    // fails.
    if (i > raw.size() || raw.size() - i < 4) return -1;
    int32_t v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        const int h = hexValue(raw[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

Result<std::string> unescapeProperty(std::string_view raw, int line) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out.push_back(raw[i]);
            continue;
        }
        // With `i` now on the escaped character, the loop's own increment later steps past it.
        if (++i == raw.size()) break;  // a lone trailing backslash is dropped
        switch (const char c = raw[i]) {
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
            int32_t cp = readU4(raw, i + 1);
            if (cp < 0) return fail(errorf("properties: line {}: malformed \\uXXXX escape", line));
            // Skips the four hex digits; the loop increment then moves past the last of them.
            i += 4;
            // Escapes are UTF-16 code units: join surrogate pairs, refuse halves.
            if (cp >= 0xd800 && cp <= 0xdbff) {
                const int32_t low = raw.substr(i + 1, 2) == "\\u" ? readU4(raw, i + 3) : -1;
                if (low < 0xdc00 || low > 0xdfff) {
                    return fail(errorf("properties: line {}: unpaired surrogate in \\u escape", line));
                }
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                // Skips the six characters of the low-half escape.
                i += 6;
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                return fail(errorf("properties: line {}: unpaired surrogate in \\u escape", line));
            }
            appendUtf8(out, static_cast<uint32_t>(cp));
            break;
        }
        // Unknown escapes keep just the character, so "\=", "\:" and "\\" give '=', ':' and '\'.
        default: out.push_back(c); break;
        }
    }
    return out;
}

}  // namespace

Result<json> parseProperties(std::string_view input) {
    auto prepared = prepare("properties", input);
    if (!prepared) return fail(prepared.error());
    const std::string_view s = *prepared;
    const size_t n = s.size();
    json out = json::object();
    size_t i = 0;
    int line = 1;
    // A lone '\r' also ends a line; consumeEol counts "\r\n", "\r" or "\n" as one line and still
    // bumps the count at end of input.
    auto atEol = [&](size_t k) { return k >= n || s[k] == '\n' || s[k] == '\r'; };
    auto consumeEol = [&](size_t& k) {
        if (k < n && s[k] == '\r') ++k;
        if (k < n && s[k] == '\n') ++k;
        ++line;
    };
    while (i < n) {
        while (i < n && isPropSpace(s[i])) ++i;
        if (atEol(i)) {
            consumeEol(i);
            continue;
        }
        // Only a '#' or '!' that is the first non-blank starts a comment; elsewhere it is part of
        // the text.
        if (s[i] == '#' || s[i] == '!') {
            while (!atEol(i)) ++i;
            consumeEol(i);
            continue;
        }
        // Errors name the first physical line of a continued entry, not the line where parsing
        // stopped.
        const int startLine = line;
        // Join continuation lines: an odd number of trailing backslashes escapes the line break.
        std::string logical;
        while (true) {
            const size_t start = i;
            while (!atEol(i)) ++i;
            std::string_view seg = s.substr(start, i - start);
            size_t slashes = 0;
            while (slashes < seg.size() && seg[seg.size() - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) {
                logical.append(seg);
                consumeEol(i);
                break;
            }
            logical.append(seg.substr(0, seg.size() - 1));
            // A continuation backslash on the last line of the file simply ends the entry.
            if (i >= n) break;
            consumeEol(i);
            while (i < n && isPropSpace(s[i])) ++i;
        }

        // The key ends at the first unescaped '=', ':' or blank.
        size_t k = 0;
        while (k < logical.size()) {
            const char c = logical[k];
            if (c == '\\') {
                // The escaped character is skipped so "a\=b=c" has the key "a\=b" (unescaped to
                // "a=b"); a trailing backslash can push k one past the end, which the clamp below
                // undoes.
                k += 2;
                continue;
            }
            if (c == '=' || c == ':' || isPropSpace(c)) break;
            ++k;
        }
        k = std::min(k, logical.size());
        size_t v = k;
        while (v < logical.size() && isPropSpace(logical[v])) ++v;
        // Only one separator is consumed: "a == b" gives key "a" and value "= b", and a line
        // "flag" alone gives an empty value.
        if (v < logical.size() && (logical[v] == '=' || logical[v] == ':')) ++v;
        while (v < logical.size() && isPropSpace(logical[v])) ++v;

        auto key = unescapeProperty(std::string_view(logical).substr(0, k), startLine);
        if (!key) return fail(key.error());
        if (key->empty()) return fail(errorf("properties: line {}: empty key", startLine));
        auto value = unescapeProperty(std::string_view(logical).substr(v), startLine);
        if (!value) return fail(value.error());
        // A repeated key keeps its last value.
        out[*key] = std::move(*value);
    }
    return out;
}

// ---- dotenv ----

Result<json> parseDotenv(std::string_view input) {
    auto prepared = prepare("dotenv", input);
    if (!prepared) return fail(prepared.error());
    json out = json::object();
    auto ok = forEachLine(*prepared, [&](std::string_view raw, int line) -> Result<void> {
        std::string_view t = trim(raw);
        if (t.empty() || t.front() == '#') return {};
        // "export" is dropped only when a blank follows it, so "exporter=1" keeps its key.
        if (t.starts_with("export") && t.size() > 6 && (t[6] == ' ' || t[6] == '\t')) t = trim(t.substr(6));
        // The first '=' splits, so values may contain further '=' characters.
        const size_t eq = t.find('=');
        if (eq == std::string_view::npos) return fail(errorf("dotenv: line {}: expected KEY=VALUE", line));
        const std::string_view key = trim(t.substr(0, eq));
        if (key.empty()) return fail(errorf("dotenv: line {}: empty key", line));
        if (key.find_first_of(kSpace) != std::string_view::npos) {
            return fail(errorf("dotenv: line {}: key contains blanks", line));
        }
        const std::string_view rawValue = t.substr(eq + 1);
        const std::string_view v = trim(rawValue);
        std::string value;
        // Single-quoted values are taken literally; only double-quoted ones process backslash
        // escapes.
        if (!v.empty() && (v.front() == '\'' || v.front() == '"')) {
            const char q = v.front();
            size_t i = 1;
            for (; i < v.size() && v[i] != q; ++i) {
                if (q == '"' && v[i] == '\\' && i + 1 < v.size()) {
                    switch (const char c = v[++i]) {
                    case 'n': value.push_back('\n'); break;
                    case 't': value.push_back('\t'); break;
                    case 'r': value.push_back('\r'); break;
                    case '"':
                    case '\\': value.push_back(c); break;
                    default:  // not an escape we know: keep it as written
                        value.push_back('\\');
                        value.push_back(c);
                        break;
                    }
                } else {
                    value.push_back(v[i]);
                }
            }
            // The scan ran off the end without meeting the matching quote.
            if (i >= v.size()) return fail(errorf("dotenv: line {}: unterminated quoted value", line));
            const std::string_view after = trim(v.substr(i + 1));
            // After the closing quote only blanks or a '#' comment may follow.
            if (!after.empty() && after.front() != '#') {
                return fail(errorf("dotenv: line {}: unexpected text after the closing quote", line));
            }
        } else {
            // " #" starts a comment; a '#' inside a word (as in a password) does not.
            size_t cut = rawValue.size();
            // Starting at 1 keeps a '#' right after '=' as text: "KEY=#abc" gives "#abc", while
            // "KEY= #abc" gives an empty value.
            for (size_t i = 1; i < rawValue.size(); ++i) {
                if (rawValue[i] == '#' && (rawValue[i - 1] == ' ' || rawValue[i - 1] == '\t')) {
                    cut = i;
                    break;
                }
            }
            value = trim(rawValue.substr(0, cut));
        }
        // A repeated key keeps its last value.
        out[std::string(key)] = std::move(value);
        return {};
    });
    if (!ok) return fail(ok.error());
    return out;
}

// ---- ini ----

// Keys before the first [section] go to "DEFAULT". A section object exists for every header seen
// (repeated headers add to the same object); "DEFAULT" only if it has keys or is written out.
Result<json> parseIni(std::string_view input) {
    auto prepared = prepare("ini", input);
    if (!prepared) return fail(prepared.error());
    json out = json::object();
    // Captured by the line callback, so each header changes where the following keys go.
    std::string section = "DEFAULT";
    auto ok = forEachLine(*prepared, [&](std::string_view raw, int line) -> Result<void> {
        const std::string_view t = trim(raw);
        if (t.empty() || t.front() == ';' || t.front() == '#') return {};
        if (t.front() == '[') {
            // The first ']' closes the header, so "[a]b]" fails on the text "b]" after it.
            const size_t close = t.find(']');
            if (close == std::string_view::npos) return fail(errorf("ini: line {}: missing ']'", line));
            const std::string_view rest = trim(t.substr(close + 1));
            if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
                return fail(errorf("ini: line {}: unexpected text after the section header", line));
            }
            const std::string_view name = trim(t.substr(1, close - 1));
            if (name.empty()) return fail(errorf("ini: line {}: empty section name", line));
            section = std::string(name);
            // An existing section is not replaced, so a repeated header adds to the same object.
            if (!out.contains(section)) out[section] = json::object();
            return {};
        }
        // The first '=' or ':' splits, so "a:b=c" gives key "a" and value "b=c"; a ';' later in
        // the line stays in the value.
        const size_t sep = t.find_first_of("=:");
        if (sep == std::string_view::npos) {
            return fail(errorf("ini: line {}: expected \"[section]\" or \"key = value\"", line));
        }
        const std::string_view key = trim(t.substr(0, sep));
        if (key.empty()) return fail(errorf("ini: line {}: empty key", line));
        std::string_view value = trim(t.substr(sep + 1));
        // One pair of matching outer quotes is removed with no unescaping; mismatched quotes are
        // kept.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // Writing through out[section] creates "DEFAULT" on its first key; a repeated key in one
        // section keeps its last value.
        out[section][std::string(key)] = std::string(value);
        return {};
    });
    if (!ok) return fail(ok.error());
    return out;
}

}  // namespace tarvex::config::detail
