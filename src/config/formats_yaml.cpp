// YAML config files: a cheap pre-scan that bounds nesting and size, yaml-cpp for the parse, and a
// conversion to JSON that resolves plain scalars the way YAML 1.2's core schema does.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "config/formats.h"

namespace tarvex::config::detail {

using nlohmann::json;

// From formats.cpp.
std::string clipMessage(std::string_view msg);
int lineAt(std::string_view text, size_t offset);
size_t invalidUtf8At(std::string_view s);

namespace {

// Aliases let a small file expand into a huge tree; both limits are far above any real config.
constexpr size_t kMaxYamlNodes = 100000;
constexpr size_t kMaxYamlBytes = 8 * 1024 * 1024;

Error tooDeep(int line) {
    return errorf("yaml: line {}: nesting too deep (more than {} levels)", line, kMaxNesting);
}

Error tooMany(int line) {
    return errorf("yaml: line {}: too many values (more than {}, aliases included)", line, kMaxYamlNodes);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Estimates, line by line, how deep the document nests and how many values it has, without
// building anything. yaml-cpp recurses while parsing and needs a few hundred bytes per value, so
// input that would exceed the limits is turned away here. The estimate follows block structure
// (a stack of the columns where collections start, including chains such as "- - a" or
// "- key: v") and flow brackets outside quotes and plain scalars; block scalar bodies are skipped.
class YamlPreScan {
public:
    explicit YamlPreScan(std::string_view s) : s_(s) {}

    Result<void> run() {
        size_t b = 0;
        while (b <= s_.size()) {
            size_t e = s_.find('\n', b);
            if (e == std::string_view::npos) e = s_.size();
            size_t end = e;
            if (end > b && s_[end - 1] == '\r') --end;
            if (auto ok = scanLine(b, end); !ok) return ok;
            ++line_;
            b = e + 1;
        }
        return {};
    }

private:
    Result<void> push(size_t col) {
        block_.push_back(static_cast<int>(col));
        if (static_cast<int>(block_.size()) + flow_ > kMaxNesting + 1) return fail(tooDeep(line_));
        if (++entries_ > kMaxYamlNodes) return fail(tooMany(line_));
        return {};
    }

    size_t skipBlanks(size_t p, size_t e) const {
        while (p < e && isBlank(s_[p])) ++p;
        return p;
    }

    bool isDocumentMarker(size_t b, size_t e) const {
        const auto head = s_.substr(b, std::min<size_t>(3, e - b));
        return (head == "---" || head == "...") && (b + 3 == e || isBlank(s_[b + 3]));
    }

    Result<void> scanLine(size_t b, size_t e) {
        size_t indent = 0;
        while (b + indent < e && s_[b + indent] == ' ') ++indent;
        size_t p = b + indent;
        const bool blank = skipBlanks(p, e) == e;

        if (isDocumentMarker(b, e)) scalarParent_ = kNoScalar;
        if (scalarParent_ != kNoScalar) {
            // Inside a block scalar body: its lines are text, whatever they contain.
            if (blank) return {};
            const int col = static_cast<int>(indent);
            if (scalarIndent_ < 0 && col > scalarParent_) {
                scalarIndent_ = col;
                return {};
            }
            if (scalarIndent_ >= 0 && col >= scalarIndent_) return {};
            scalarParent_ = kNoScalar;
        }

        if (quote_ != 0 || flow_ > 0) return scanRest(b, p, e);
        if (blank || s_[p] == '#') return {};
        if (indent == 0 && s_[b] == '%') return {};  // directive
        if (isDocumentMarker(b, e)) {
            block_.clear();
            if (s_[b] == '.') return {};
            p = skipBlanks(b + 3, e);
        } else {
            while (!block_.empty() && block_.back() >= static_cast<int>(indent)) block_.pop_back();
        }

        // Chain of block indicators and keys that open collections on this line.
        while (p < e) {
            const char c = s_[p];
            const bool spaceAfter = p + 1 == e || isBlank(s_[p + 1]);
            if ((c == '-' || c == '?' || c == ':') && spaceAfter) {
                if (auto ok = push(p - b); !ok) return ok;
                p = skipBlanks(p + 1, e);
                continue;
            }
            if (c == '&' || c == '!') {  // anchor or tag before the node
                while (p < e && !isBlank(s_[p])) ++p;
                p = skipBlanks(p, e);
                continue;
            }
            size_t keyEnd = std::string_view::npos;
            if (c == '"' || c == '\'') {
                const size_t close = quotedEnd(p, e);
                if (close < e) {
                    const size_t k = skipBlanks(close + 1, e);
                    if (k < e && s_[k] == ':' && (k + 1 == e || isBlank(s_[k + 1]))) keyEnd = k;
                }
            } else if (std::string_view("[]{},#|>*%@`").find(c) == std::string_view::npos) {
                for (size_t k = p; k < e; ++k) {
                    if (s_[k] == '#' && k > p && isBlank(s_[k - 1])) break;
                    if (s_[k] == ':' && (k + 1 == e || isBlank(s_[k + 1]))) {
                        keyEnd = k;
                        break;
                    }
                }
            }
            if (keyEnd == std::string_view::npos) break;
            if (auto ok = push(p - b); !ok) return ok;
            p = skipBlanks(keyEnd + 1, e);
        }

        if (p < e && (s_[p] == '|' || s_[p] == '>')) {
            size_t k = p + 1;
            bool explicitIndent = false;
            while (k < e && (s_[k] == '+' || s_[k] == '-' || (s_[k] >= '0' && s_[k] <= '9'))) {
                explicitIndent |= s_[k] != '+' && s_[k] != '-';
                ++k;
            }
            k = skipBlanks(k, e);
            // With an explicit indentation the body is simply scanned like any other text:
            // that can only overestimate.
            if (!explicitIndent && (k == e || s_[k] == '#')) {
                scalarParent_ = block_.empty() ? -1 : block_.back();
                scalarIndent_ = -1;
                return {};
            }
        }
        return scanRest(b, p, e);
    }

    // End of a quoted scalar that starts at p and closes on this line, or e.
    size_t quotedEnd(size_t p, size_t e) const {
        const char q = s_[p];
        for (size_t k = p + 1; k < e; ++k) {
            if (q == '"' && s_[k] == '\\') {
                ++k;
            } else if (s_[k] == q) {
                if (q == '\'' && k + 1 < e && s_[k + 1] == '\'') {
                    ++k;
                } else {
                    return k;
                }
            }
        }
        return e;
    }

    Result<void> openFlow() {
        if (static_cast<int>(block_.size()) + ++flow_ > kMaxNesting + 1) return fail(tooDeep(line_));
        return {};
    }

    // Flow brackets and quotes from p to the end of the line; quotes may span lines.
    Result<void> scanRest(size_t b, size_t p, size_t e) {
        bool plain = false;
        for (size_t i = p; i < e; ++i) {
            const char c = s_[i];
            if (quote_ == '"') {
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    quote_ = 0;
                }
                continue;
            }
            if (quote_ == '\'') {
                if (c == '\'') {
                    if (i + 1 < e && s_[i + 1] == '\'') {
                        ++i;
                    } else {
                        quote_ = 0;
                    }
                }
                continue;
            }
            if (c == '#' && (i == b || isBlank(s_[i - 1]))) return {};
            if (isBlank(c)) continue;
            if (flow_ > 0) {
                // Flow indicators always end a plain scalar here.
                if (c == '[' || c == '{') {
                    if (auto ok = openFlow(); !ok) return ok;
                    plain = false;
                } else if (c == ']' || c == '}') {
                    --flow_;
                    plain = false;
                } else if (c == ',') {
                    if (++entries_ > kMaxYamlNodes) return fail(tooMany(line_));
                    plain = false;
                } else if (c == ':' && (i + 1 == e || std::string_view(" \t,[]{}").find(s_[i + 1]) != std::string_view::npos)) {
                    plain = false;
                } else if ((c == '"' || c == '\'') && !plain) {
                    quote_ = c;
                } else {
                    plain = true;
                }
                continue;
            }
            // Block context: a plain scalar may contain brackets and quotes.
            if (plain) {
                if (c == ':' && (i + 1 == e || isBlank(s_[i + 1]))) plain = false;
            } else if (c == '[' || c == '{') {
                if (auto ok = openFlow(); !ok) return ok;
            } else if (c == '"' || c == '\'') {
                quote_ = c;
            } else if (c == '&' || c == '!' || c == '*') {
                while (i + 1 < e && !isBlank(s_[i + 1])) ++i;
            } else {
                plain = true;
            }
        }
        return {};
    }

    static constexpr int kNoScalar = -2;

    std::string_view s_;
    std::vector<int> block_;
    int flow_ = 0;
    char quote_ = 0;
    int line_ = 1;
    size_t entries_ = 0;
    int scalarParent_ = kNoScalar;  // column of the collection that owns an open block scalar
    int scalarIndent_ = -1;         // indentation of that scalar's body, once seen
};

bool allOf(std::string_view s, std::string_view set) {
    return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// YAML 1.2 core schema for plain scalars. .inf and .nan have no JSON form and stay strings, as do
// integers past int64, so that the caller can report them by name.
json resolvePlain(const std::string& text) {
    std::string_view s = text;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;

    auto parseInt = [&](std::string_view digits, int base, bool negative) -> json {
        uint64_t u = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
        if (ec != std::errc() || end != digits.data() + digits.size()) return text;
        constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
        if (negative) {
            if (u > kMax + 1) return text;
            return u == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(u);
        }
        if (u > kMax) return text;
        return static_cast<int64_t>(u);
    };
    if (s.size() > 2 && s.starts_with("0x") && allOf(s.substr(2), "0123456789abcdefABCDEF")) {
        return parseInt(s.substr(2), 16, false);
    }
    if (s.size() > 2 && s.starts_with("0o") && allOf(s.substr(2), "01234567")) {
        return parseInt(s.substr(2), 8, false);
    }
    std::string_view body = s;
    const bool negative = body.front() == '-';
    if (body.front() == '-' || body.front() == '+') body.remove_prefix(1);
    if (allOf(body, "0123456789")) return parseInt(body, 10, negative);

    // [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    size_t i = 0;
    size_t intDigits = 0;
    size_t fracDigits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++intDigits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++fracDigits;
    }
    bool isFloat = intDigits > 0 || fracDigits > 0;
    if (isFloat && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        const size_t expStart = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        isFloat = i > expStart;
    }
    if (isFloat && i == body.size()) {
        double d = 0;
        auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
        if (ec == std::errc() && end == body.data() + body.size()) return negative ? -d : d;
    }
    return text;
}

class YamlConverter {
public:
    Result<json> convert(const YAML::Node& node, int depth) {
        if (++nodes_ > kMaxYamlNodes) return fail(tooMany(lineOf(node)));
        switch (node.Type()) {
        case YAML::NodeType::Scalar: {
            const std::string& text = node.Scalar();
            if (auto ok = account(node, text); !ok) return fail(ok.error());
            const std::string& tag = node.Tag();
            // Quoted and block scalars carry the "!" tag and are always strings.
            if (tag == "!" || tag == "tag:yaml.org,2002:str") return json(text);
            return resolvePlain(text);
        }
        case YAML::NodeType::Sequence: {
            if (depth > kMaxNesting) return fail(tooDeep(lineOf(node)));
            json out = json::array();
            for (const auto& item : node) {
                auto v = convert(item, depth + 1);
                if (!v) return v;
                out.push_back(std::move(*v));
            }
            return out;
        }
        case YAML::NodeType::Map: {
            if (depth > kMaxNesting) return fail(tooDeep(lineOf(node)));
            json out = json::object();
            for (const auto& kv : node) {
                if (!kv.first.IsScalar()) {
                    return fail(errorf("yaml: line {}: mapping keys must be text, not null, lists or mappings", lineOf(kv.first)));
                }
                const std::string& key = kv.first.Scalar();
                if (auto ok = account(kv.first, key); !ok) return fail(ok.error());
                auto v = convert(kv.second, depth + 1);
                if (!v) return v;
                out[key] = std::move(*v);  // a repeated key keeps its last value
            }
            return out;
        }
        default:
            return json(nullptr);
        }
    }

private:
    static int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

    Result<void> account(const YAML::Node& node, const std::string& text) {
        bytes_ += text.size();
        if (bytes_ > kMaxYamlBytes) {
            return fail(errorf("yaml: line {}: document expands to more than {} MiB of text (aliases included)",
                               lineOf(node), kMaxYamlBytes >> 20));
        }
        if (invalidUtf8At(text) != std::string_view::npos) {
            return fail(errorf("yaml: line {}: text is not valid UTF-8", lineOf(node)));
        }
        return {};
    }

    size_t nodes_ = 0;
    size_t bytes_ = 0;
};

}  // namespace

Result<json> parseYaml(std::string_view text) {
    if (size_t bad = invalidUtf8At(text); bad != std::string_view::npos) {
        return fail(errorf("yaml: line {}: invalid UTF-8", lineAt(text, bad)));
    }
    if (auto ok = YamlPreScan(text).run(); !ok) return fail(ok.error());
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) return fail(errorf("yaml: {}", clipMessage(e.msg)));
        return fail(errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, clipMessage(e.msg)));
    }
    if (docs.size() > 1) return fail(errorf("yaml: expected one document, found {}", docs.size()));
    if (docs.empty() || docs[0].IsNull()) return json::object();
    if (!docs[0].IsMap()) return fail(errorf("yaml: config must be a mapping at the top level"));
    try {
        return YamlConverter().convert(docs[0], 0);
    } catch (const YAML::Exception& e) {
        return fail(errorf("yaml: {}", clipMessage(e.msg)));
    }
}

}  // namespace tarvex::config::detail
