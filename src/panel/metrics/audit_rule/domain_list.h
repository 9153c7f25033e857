// Matches a host against the domain entries of one geosite category.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"

namespace re2 {
class RE2;
}

namespace tarvex::panel::metrics::audit_rule {

// How an entry's value is matched; the numbers are those of the geosite file.
enum class DomainType : int32_t {
    Plain = 0,   // the value occurs in the host
    Regex = 1,   // the expression matches somewhere in the host
    Domain = 2,  // the host is the value or a subdomain of it (whole labels)
    Full = 3,    // the host equals the value
};

// One entry of a category. The type is kept as read, so an unknown number can be refused.
struct DomainEntry {
    int32_t type = 0;
    std::string value;
};

// Full entries sit in a hash set and domain entries in a tree of labels walked from the last label
// of the host, so their number does not slow a match; plain and regex entries are tried in turn
// (the regex entries in one pass when they fit a combined automaton).
class DomainListMatcher {
public:
    // Fails on an unknown type or an expression that does not compile.
    static Result<std::shared_ptr<const DomainListMatcher>> Build(std::span<const DomainEntry> entries);

    ~DomainListMatcher();
    bool Match(std::string_view host) const;

    DomainListMatcher();  // empty; use Build

private:
    struct Regexes;
    bool matchDomain(std::string_view host) const;
    uint32_t child(uint32_t parent, std::string_view label) const;

    struct TransparentHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // An edge of the label tree: (parent node, label) -> child node.
    struct EdgeKey {
        uint32_t parent;
        std::string label;
    };
    struct EdgeProbe {
        uint32_t parent;
        std::string_view label;
    };
    struct EdgeHash {
        using is_transparent = void;
        size_t operator()(const EdgeProbe& e) const noexcept {
            return std::hash<std::string_view>{}(e.label) ^ (static_cast<size_t>(e.parent) * 0x9e3779b97f4a7c15ULL);
        }
        size_t operator()(const EdgeKey& e) const noexcept { return (*this)(EdgeProbe{e.parent, e.label}); }
    };
    struct EdgeEqual {
        using is_transparent = void;
        static EdgeProbe probe(const EdgeKey& e) { return {e.parent, e.label}; }
        static EdgeProbe probe(const EdgeProbe& e) { return e; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            const EdgeProbe x = probe(a), y = probe(b);
            return x.parent == y.parent && x.label == y.label;
        }
    };

    std::unordered_set<std::string, TransparentHash, std::equal_to<>> full_;
    std::unordered_map<EdgeKey, uint32_t, EdgeHash, EdgeEqual> edges_;
    std::vector<uint8_t> terminal_{0};  // per tree node (0 is the root): a domain entry ends here
    std::vector<std::string> plain_;
    std::unique_ptr<Regexes> regexes_;
};

}  // namespace tarvex::panel::metrics::audit_rule
