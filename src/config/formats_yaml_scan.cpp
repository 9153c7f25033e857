// Pre-scan of YAML text: estimates nesting depth and value count before yaml-cpp sees the text.
#include <algorithm>
#include <string>
#include <vector>

#include "config/formats.h"
#include "config/formats_detail.h"

namespace tarvex::config::detail {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Estimates, line by line, how deep the document nests and how many values it has, without
// building anything. yaml-cpp recurses while parsing and keeps every token of a flow collection
// in memory, so input that would exceed the limits is turned away here. The estimate follows
// block structure (a stack of the columns where collections start, including chains such as
// "- - a" or "- key: v") and flow brackets outside quotes and plain scalars; block scalar bodies
// are skipped.
class YamlPreScan {
public:
    YamlPreScan(std::string_view s, size_t maxValues) : s_(s), maxValues_(maxValues) {}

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
        if (static_cast<int>(block_.size()) + flow_ > kMaxNesting + 1) return fail(tooDeep());
        if (++entries_ > maxValues_) return fail(tooMany());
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
            docStarted_ = false;
            if (s_[b] == '.') return {};
            p = skipBlanks(b + 3, e);
        } else {
            while (!block_.empty() && block_.back() >= static_cast<int>(indent)) block_.pop_back();
        }
        if (p < e && s_[p] != '#') {
            // yaml-cpp answers a document that starts with ',' with empty documents, endlessly.
            if (!docStarted_ && s_[p] == ',') return fail(errorf("yaml: line {}: unexpected ','", line_));
            docStarted_ = true;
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
        if (static_cast<int>(block_.size()) + ++flow_ > kMaxNesting + 1) return fail(tooDeep());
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
                    if (++entries_ > maxValues_) return fail(tooMany());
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

    Error tooDeep() const {
        return errorf("yaml: line {}: nesting too deep (more than {} levels)", line_, kMaxNesting);
    }
    Error tooMany() const {
        return errorf("yaml: line {}: too many values (more than {}, aliases included)", line_, maxValues_);
    }

    std::string_view s_;
    size_t maxValues_;
    std::vector<int> block_;
    int flow_ = 0;
    char quote_ = 0;
    int line_ = 1;
    size_t entries_ = 0;
    bool docStarted_ = false;       // the current document has content
    int scalarParent_ = kNoScalar;  // column of the collection that owns an open block scalar
    int scalarIndent_ = -1;         // indentation of that scalar's body, once seen
};

}  // namespace

// Turns away text that nests deeper than kMaxNesting or holds more than `maxValues` values.
Result<void> checkYamlShape(std::string_view text, size_t maxValues) {
    return YamlPreScan(text, maxValues).run();
}

}  // namespace tarvex::config::detail
