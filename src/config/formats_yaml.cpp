// YAML config files: yaml-cpp's event parser feeds a builder that makes the JSON tree directly,
// resolving plain scalars the way YAML 1.2's core schema does. A pre-scan (formats_yaml_scan.cpp)
// bounds nesting and size first.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "config/formats.h"
#include "config/formats_detail.h"

namespace tarvex::config::detail {

using nlohmann::json;


namespace {

// Aliases let a small file expand into a huge tree; both limits are far above any real config.
constexpr size_t kMaxYamlNodes = 100000;
constexpr size_t kMaxYamlBytes = 8 * 1024 * 1024;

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

// Thrown from the event callbacks to stop yaml-cpp; caught in parseYaml.
struct BuildError {
    Error error;
};

// Builds the tree of one document from parser events, with an explicit stack (no recursion).
class JsonBuilder : public YAML::EventHandler {
public:
    std::optional<json> root;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (expectingKey()) raise(mark, "mapping keys must be text, not null");
        count(mark, 1, 0);
        remember(mark, anchor, json(nullptr), 1, 0, 0);
        add(json(nullptr), 0);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        count(mark, 1, value.size());
        if (invalidUtf8At(value) != std::string_view::npos) raise(mark, "text is not valid UTF-8");
        if (expectingKey()) {
            // Keys stay exactly as written.
            remember(mark, anchor, json(value), 1, value.size(), 0);
            stack_.back().key = value;
            return;
        }
        // Quoted and block scalars carry the "!" tag and are always strings.
        json v = tag == "!" || tag == "tag:yaml.org,2002:str" ? json(value) : resolvePlain(value);
        remember(mark, anchor, v, 1, value.size(), 0);
        add(std::move(v), 0);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const auto it = anchors_.find(anchor);
        if (it == anchors_.end()) raise(mark, "alias refers to a node that is not complete yet");
        const Anchored& a = it->second;
        if (expectingKey()) {
            if (!a.value.is_string()) raise(mark, "an alias used as a key must name text");
            stack_.back().key = a.value.get<std::string>();
            return;
        }
        count(mark, a.nodes, a.bytes);
        if (static_cast<int>(stack_.size()) + a.height - 1 > kMaxNesting) raise(mark, tooDeepText());
        add(json(a.value), a.height);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, json::array(), anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, json::object(), anchor);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        json value;
        std::optional<std::string> key;  // read, value not yet seen (maps only)
        YAML::Mark mark;
        YAML::anchor_t anchor;
        size_t nodesBefore;
        size_t bytesBefore;
        int height = 1;  // levels of lists and mappings, this one included
    };
    struct Anchored {
        json value;
        size_t nodes;
        size_t bytes;
        int height;
    };

    static std::string tooDeepText() { return fmt::format("nesting too deep (more than {} levels)", kMaxNesting); }

    [[noreturn]] static void raise(const YAML::Mark& mark, std::string_view what) {
        throw BuildError{errorf("yaml: line {}: {}", mark.line + 1, what)};
    }

    bool expectingKey() const { return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key; }

    // Values in the tree, copies of aliased nodes included, and the copies kept for aliases
    // share one budget.
    void count(const YAML::Mark& mark, size_t nodes, size_t bytes, bool kept = false) {
        (kept ? keptNodes_ : nodes_) += nodes;
        (kept ? keptBytes_ : bytes_) += bytes;
        if (nodes_ + keptNodes_ > kMaxYamlNodes) {
            raise(mark, fmt::format("too many values (more than {}, aliases included)", kMaxYamlNodes));
        }
        if (bytes_ + keptBytes_ > kMaxYamlBytes) {
            raise(mark, fmt::format("document expands to more than {} MiB of text (aliases included)",
                                    kMaxYamlBytes >> 20));
        }
    }

    void remember(const YAML::Mark& mark, YAML::anchor_t anchor, const json& value, size_t nodes, size_t bytes,
                  int height) {
        if (anchor == YAML::NullAnchor) return;
        count(mark, nodes, bytes, true);
        anchors_[anchor] = Anchored{value, nodes, bytes, height};
    }

    void open(const YAML::Mark& mark, json empty, YAML::anchor_t anchor) {
        if (expectingKey()) raise(mark, "mapping keys must be text, not lists or mappings");
        // The root is depth 0.
        if (static_cast<int>(stack_.size()) > kMaxNesting) raise(mark, tooDeepText());
        count(mark, 1, 0);
        stack_.push_back(Frame{std::move(empty), std::nullopt, mark, anchor, nodes_ - 1, bytes_});
    }

    void close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        remember(f.mark, f.anchor, f.value, nodes_ - f.nodesBefore, bytes_ - f.bytesBefore, f.height);
        add(std::move(f.value), f.height);
    }

    // `height` counts the levels of lists and mappings in `v`.
    void add(json v, int height) {
        if (stack_.empty()) {
            root = std::move(v);
            return;
        }
        Frame& top = stack_.back();
        top.height = std::max(top.height, height + 1);
        if (top.value.is_object()) {
            top.value[*top.key] = std::move(v);  // a repeated key keeps its last value
            top.key.reset();
        } else {
            top.value.push_back(std::move(v));
        }
    }

    std::vector<Frame> stack_;
    std::map<YAML::anchor_t, Anchored> anchors_;
    size_t nodes_ = 0;
    size_t bytes_ = 0;
    size_t keptNodes_ = 0;
    size_t keptBytes_ = 0;
};

// Receives the events of any document after the first, which is an error anyway.
class Discard : public YAML::EventHandler {
public:
    int line = 0;
    void OnDocumentStart(const YAML::Mark& mark) override { line = mark.line + 1; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

Result<json> parseYaml(std::string_view text) {
    if (size_t bad = invalidUtf8At(text); bad != std::string_view::npos) {
        return fail(errorf("yaml: line {}: invalid UTF-8", lineAt(text, bad)));
    }
    if (auto ok = checkYamlShape(text, kMaxYamlNodes); !ok) return fail(ok.error());
    JsonBuilder builder;
    try {
        std::istringstream in{std::string(text)};
        YAML::Parser parser(in);
        if (!parser.HandleNextDocument(builder)) return json::object();
        // Only the first document is used; more than one is a mistake worth reporting. The
        // loop is not open-ended: some malformed input makes yaml-cpp report documents forever.
        Discard discard;
        if (parser.HandleNextDocument(discard)) {
            return fail(errorf("yaml: line {}: a second document starts here; only one is allowed", discard.line));
        }
    } catch (const BuildError& e) {
        return fail(e.error);
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) return fail(errorf("yaml: {}", clipMessage(e.msg)));
        return fail(errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, clipMessage(e.msg)));
    }
    if (!builder.root || builder.root->is_null()) return json::object();
    if (!builder.root->is_object()) return fail(errorf("yaml: config must be a mapping at the top level"));
    return std::move(*builder.root);
}

}  // namespace tarvex::config::detail
