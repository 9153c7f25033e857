// HCL (version 1) config files: a small recursive-descent parser for the subset configs use —
// attributes, blocks with labels, lists, objects, strings, numbers, booleans and comments.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/formats.h"
#include "config/formats_detail.h"

namespace tarvex::config::detail {

using nlohmann::json;


namespace {

bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

class HclParser {
public:
    // The parser keeps only a view of the text, so the caller's buffer must outlive it; every
    // parse method reads from and advances the shared pos_, and skipSpace is the only place that
    // advances line_.
    explicit HclParser(std::string_view s) : s_(s) {}

    // The file itself is an unbraced body at depth 0, so a stray '}' at the top level is an error
    // and the end of the text is where parsing stops.
    Result<json> run() {
        json root = json::object();
        if (auto ok = body(root, 0, false); !ok) return fail(ok.error());
        return root;
    }

private:
    // The line is the one pos_ has reached, which may be past blank lines or comments skipped
    // since the offending token.
    Error error(std::string_view msg) const { return errorf("hcl: line {}: {}", line_, msg); }
    Error tooDeep() const { return errorf("hcl: line {}: nesting too deep (more than {} levels)", line_, kMaxNesting); }

    bool atEnd() const { return pos_ >= s_.size(); }
    // Past the end this yields '\0', so the lookahead comparisons in the parse methods simply fail
    // to match there.
    char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

    // Names from the input, shortened for messages.
    static std::string shown(std::string_view word) {
        std::string out;
        // Bytes outside printable ASCII become '?', and only 40 bytes are kept, so a 45-byte name
        // is shown as its first 40 bytes plus "...".
        for (char c : word.substr(0, 40)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
        if (word.size() > 40) out += "...";
        return out;
    }

    std::string describe(char c) const {
        const auto u = static_cast<unsigned char>(c);
        // A space falls through to the byte form, as does the '\0' peek returns at the end, which
        // shows as "byte 0x00".
        if (u > 0x20 && u < 0x7f) return fmt::format("'{}'", c);
        return fmt::format("byte 0x{:02x}", u);
    }

    // Blanks, line breaks and comments (#, //, /* */).
    Result<void> skipSpace() {
        while (!atEnd()) {
            const char c = peek();
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '#' || (c == '/' && peek(1) == '/')) {
                while (!atEnd() && peek() != '\n') ++pos_;
            } else if (c == '/' && peek(1) == '*') {
                const size_t end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return fail(error("unterminated /* comment"));
                // Line breaks inside the comment are counted so later messages still report the
                // right line.
                for (size_t i = pos_; i < end; ++i) {
                    if (s_[i] == '\n') ++line_;
                }
                pos_ = end + 2;
            } else {
                break;
            }
        }
        return {};
    }

    // Entries of a body until '}' (braced) or the end of the file. Blocks merge into whatever
    // object the same path already names; attributes replace earlier values.
    Result<void> body(json& obj, int depth, bool braced) {
        while (true) {
            if (auto ok = skipSpace(); !ok) return ok;
            if (atEnd()) {
                if (braced) return fail(error("missing '}'"));
                return {};
            }
            if (peek() == '}') {
                if (!braced) return fail(error("unexpected '}'"));
                ++pos_;
                return {};
            }
            // Commas between entries are skipped, so "a = 1, b = 2" on one line is accepted, and
            // so are repeated commas.
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            auto key = parseKey();
            if (!key) return fail(key.error());
            if (auto ok = skipSpace(); !ok) return ok;
            if (peek() == '=') {
                ++pos_;
                auto value = parseValue(depth);
                if (!value) return fail(value.error());
                // A later attribute replaces whatever the key held before, including an object
                // built by earlier blocks of the same name.
                obj[*key] = std::move(*value);
                continue;
            }
            // A block: name, optional labels, then '{'. Each name and label is one level.
            json* target = &obj;
            int level = depth;
            const std::string blockName = *key;
            std::string name = std::move(*key);
            while (true) {
                // The depth is checked before the slot is created, so a too-deep path leaves
                // nothing behind.
                if (++level > kMaxNesting) return fail(tooDeep());
                json& slot = (*target)[name];
                // An existing object is kept, which is how repeated blocks merge; a non-object
                // value in the way, such as an earlier attribute, is replaced.
                if (!slot.is_object()) slot = json::object();
                target = &slot;
                if (peek() == '{') break;
                if (peek() != '"' && !isKeyChar(peek())) {
                    // Only the first word is named: a later one may be a value missing its '='.
                    return fail(error(fmt::format("expected '=' or '{{' after \"{}\"", shown(blockName))));
                }
                auto label = parseKey();
                if (!label) return fail(label.error());
                name = std::move(*label);
                if (auto ok = skipSpace(); !ok) return ok;
            }
            // The loop only breaks on '{', so this consumes the opening brace; the inner body
            // starts at the level of the last label.
            ++pos_;
            if (auto ok = body(*target, level, true); !ok) return ok;
        }
    }

    Result<std::string> parseKey() {
        // Quoted keys go through parseString, so escapes are decoded and ${...} is kept as
        // written.
        if (peek() == '"') return parseString();
        const size_t start = pos_;
        while (!atEnd() && isKeyChar(peek())) ++pos_;
        // Nothing matched, for example at the end of the text, where describe reports "byte 0x00".
        if (pos_ == start) return fail(error(fmt::format("expected a key, found {}", describe(peek()))));
        return std::string(s_.substr(start, pos_ - start));
    }

    Result<json> parseValue(int depth) {
        // The line is taken before skipping space, so "a =" at the end of the file reports the
        // line of the '='.
        const int startLine = line_;
        if (auto ok = skipSpace(); !ok) return fail(ok.error());
        if (atEnd()) return fail(errorf("hcl: line {}: expected a value", startLine));
        const char c = peek();
        if (c == '"') {
            auto s = parseString();
            if (!s) return fail(s.error());
            return json(std::move(*s));
        }
        if (c == '[') return parseList(depth + 1);
        if (c == '{') {
            if (depth + 1 > kMaxNesting) return fail(tooDeep());
            ++pos_;
            json obj = json::object();
            if (auto ok = body(obj, depth + 1, true); !ok) return fail(ok.error());
            return obj;
        }
        if (c == '<' && peek(1) == '<') return fail(error("heredoc strings are not supported; use a quoted string"));
        // A leading '-' always means a number here, so "-foo" is reported as an invalid number.
        if (isDigit(c) || c == '-') return parseNumber();
        if (isKeyChar(c)) {
            const size_t start = pos_;
            while (!atEnd() && isKeyChar(peek())) ++pos_;
            const std::string_view word = s_.substr(start, pos_ - start);
            if (word == "true") return json(true);
            if (word == "false") return json(false);
            // The word is not repeated: it may be a secret written without quotes.
            return fail(error("unexpected bare word; strings must be quoted"));
        }
        return fail(error(fmt::format("expected a value, found {}", describe(c))));
    }

    Result<json> parseList(int depth) {
        if (depth > kMaxNesting) return fail(tooDeep());
        ++pos_;
        json list = json::array();
        while (true) {
            if (auto ok = skipSpace(); !ok) return fail(ok.error());
            // Checking for ']' before each item allows both "[]" and a trailing comma as in "[1,
            // 2,]".
            if (peek() == ']') {
                ++pos_;
                return list;
            }
            // Items get the list's own depth; a nested list or object adds one more level.
            auto item = parseValue(depth);
            if (!item) return item;
            list.push_back(std::move(*item));
            if (auto ok = skipSpace(); !ok) return fail(ok.error());
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != ']') {
                return fail(error(atEnd() ? "missing ']'" : "expected ',' or ']' in list"));
            }
        }
    }

    Result<json> parseNumber() {
        const size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        bool isFloat = false;
        int base = 10;
        // A sign may precede hex, so "-0x10" gives -16; "0x" with no digits leaves an empty body
        // and fails below.
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            base = 16;
            pos_ += 2;
            while (!atEnd() && std::isxdigit(static_cast<unsigned char>(peek()))) ++pos_;
        } else {
            while (isDigit(peek())) ++pos_;
            // A '.' counts only when a digit follows, so "1." stops before the '.', which then
            // fails the terminator check.
            if (peek() == '.' && isDigit(peek(1))) {
                isFloat = true;
                ++pos_;
                while (isDigit(peek())) ++pos_;
            }
            if ((peek() == 'e' || peek() == 'E') &&
                (isDigit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && isDigit(peek(2))))) {
                isFloat = true;
                // Skips the 'e' and either its sign or its first digit; the loop takes the rest of
                // the exponent.
                pos_ += 2;
                while (isDigit(peek())) ++pos_;
            }
        }
        const std::string_view digits = s_.substr(start + (negative ? 1 : 0), pos_ - start - (negative ? 1 : 0));
        const char next = peek();
        // A number must be followed by a space, line break, ',', ']', '}' or the start of a
        // comment, so "12abc" is invalid instead of being split.
        const bool endsWell = atEnd() || std::string_view(" \t\r\n\f\v,]}#/").find(next) != std::string_view::npos;
        const std::string_view body = base == 16 ? digits.substr(2) : digits;
        if (body.empty() || !endsWell) return fail(error("invalid number"));
        if (isFloat) {
            double d = 0;
            // The sign was left out of digits and is applied afterwards; a value too large for a
            // double, such as 1e400, makes from_chars fail and is reported as out of range.
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
            if (ec != std::errc() || end != digits.data() + digits.size()) return fail(error("number out of range"));
            return json(negative ? -d : d);
        }
        uint64_t u = 0;
        auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), u, base);
        constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
        // A negative number may reach one past INT64_MAX: "-9223372036854775808" is accepted,
        // while "9223372036854775808" fails.
        if (ec != std::errc() || end != body.data() + body.size() || u > kMax + (negative ? 1 : 0)) {
            return fail(error("number out of range"));
        }
        if (!negative) return json(static_cast<int64_t>(u));
        // The value 2^63 maps straight to INT64_MIN because negating it as int64_t would overflow.
        return json(u == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(u));
    }

    // "..." with escapes; ${...} interpolations are kept as written, quotes inside them included.
    Result<std::string> parseString() {
        ++pos_;
        std::string out;
        // Counts braces inside ${...}; while it is above zero every byte, quotes and backslashes
        // included, is copied unchanged, so "${a["b"]}" stays whole.
        int interpolation = 0;
        while (true) {
            // A line break ends the string with an error even inside an interpolation, so strings
            // never span lines.
            if (atEnd() || peek() == '\n') return fail(error("unterminated string"));
            const char c = peek();
            if (interpolation > 0) {
                if (c == '{') ++interpolation;
                if (c == '}') --interpolation;
                out.push_back(c);
                ++pos_;
                continue;
            }
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '$' && peek(1) == '{') {
                interpolation = 1;
                out += "${";
                pos_ += 2;
                continue;
            }
            if (c != '\\') {
                out.push_back(c);
                ++pos_;
                continue;
            }
            const char e = peek(1);
            // Both the backslash and the escape letter are consumed; a backslash at the very end
            // gives '\0' and the default case.
            pos_ += 2;
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case 'u':
            case 'U': {
                const size_t len = e == 'u' ? 4 : 8;
                uint32_t cp = 0;
                const std::string_view hex = s_.substr(pos_, len);
                auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), cp, 16);
                // Surrogate halves and values above 0x10FFFF are rejected before appendUtf8 is
                // called.
                if (hex.size() != len || ec != std::errc() || end != hex.data() + hex.size() || cp > 0x10ffff ||
                    (cp >= 0xd800 && cp <= 0xdfff)) {
                    return fail(error("invalid unicode escape in string"));
                }
                appendUtf8(out, cp);
                pos_ += len;
                break;
            }
            default:
                return fail(error(fmt::format("invalid escape {} in string", describe(e))));
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    int line_ = 1;
};

}  // namespace

Result<json> parseHcl(std::string_view text) {
    // The whole text is checked for UTF-8 before parsing, and the byte offset of a bad sequence is
    // turned into a line number for the message.
    text = stripBom(text);
    if (size_t bad = invalidUtf8At(text); bad != std::string_view::npos) {
        return fail(errorf("hcl: line {}: invalid UTF-8", lineAt(text, bad)));
    }
    return HclParser(text).run();
}

}  // namespace tarvex::config::detail
