/*
 * Builds and queries the matcher for one geosite category. Build sorts each entry by type into the
 * full-host set, the label tree (edges_ with terminal_), the plain substrings or the compiled
 * expressions, then tries to compile all expressions into one RE2::Set. Match tries these groups
 * from cheapest to costliest and stops at the first hit.
 */
#include "panel/metrics/audit_rule/domain_list.h"

#include <re2/re2.h>
#include <re2/set.h>

namespace tarvex::panel::metrics::audit_rule {

struct DomainListMatcher::Regexes {
    std::vector<std::unique_ptr<re2::RE2>> each;
    std::unique_ptr<re2::RE2::Set> combined;  // none when the combined automaton could not be built

    bool match(std::string_view host) const {
        // With no expressions the combined set was never built either, so there is nothing to
        // search.
        if (each.empty()) return false;
        if (combined) {
            re2::RE2::Set::ErrorInfo info{};
            if (combined->Match(host, nullptr, &info)) return true;
            // Only an out-of-memory failure falls through to the loop below; a plain miss or any
            // other error answers false.
            if (info.kind != re2::RE2::Set::kOutOfMemory) return false;
            // Out of memory in the combined automaton: fall back to one expression at a time.
        }
        // Reached when the combined set was not built or ran out of memory; each expression is
        // searched unanchored, one at a time.
        for (const auto& re : each) {
            if (re2::RE2::PartialMatch(host, *re)) return true;
        }
        return false;
    }
};

DomainListMatcher::DomainListMatcher() = default;
DomainListMatcher::~DomainListMatcher() = default;

namespace {

re2::RE2::Options regexOptions() {
    re2::RE2::Options o;
    o.set_log_errors(false);
    return o;
}

}  // namespace

Result<std::shared_ptr<const DomainListMatcher>> DomainListMatcher::Build(std::span<const DomainEntry> entries) {
    auto m = std::make_shared<DomainListMatcher>();
    // regexes_ is allocated for every matcher, even with no regex entries, because Match
    // dereferences it unconditionally.
    m->regexes_ = std::make_unique<Regexes>();
    // Pointers into `entries`, which outlive this function; the set is built only after every
    // expression has compiled on its own.
    std::vector<const std::string*> regexTexts;
    for (const DomainEntry& e : entries) {
        switch (e.type) {
            case static_cast<int32_t>(DomainType::Plain):
                m->plain_.push_back(e.value);
                break;
            case static_cast<int32_t>(DomainType::Regex): {
                auto re = std::make_unique<re2::RE2>(e.value, regexOptions());
                if (!re->ok()) return fail(errorf("bad regular expression \"{}\": {}", e.value, re->error()));
                m->regexes_->each.push_back(std::move(re));
                regexTexts.push_back(&e.value);
                break;
            }
            case static_cast<int32_t>(DomainType::Domain): {
                // Insert the labels last to first; the node of the first label marks the entry.
                uint32_t node = 0;
                std::string_view rest = e.value;
                // Example on an empty tree: "mail.example.com" inserts com, example, mail as nodes
                // 1, 2, 3 (root 0 → 1 → 2 → 3) and marks node 3.
                for (;;) {
                    const size_t dot = rest.rfind('.');
                    const std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
                    uint32_t next = m->child(node, label);
                    // Node 0 is the root and never a child, so 0 means no edge yet; the new node's
                    // index is terminal_'s size, which grows in step with the nodes.
                    if (next == 0) {
                        next = static_cast<uint32_t>(m->terminal_.size());
                        m->terminal_.push_back(0);
                        m->edges_.emplace(EdgeKey{node, std::string(label)}, next);
                    }
                    node = next;
                    if (dot == std::string_view::npos) break;
                    rest = rest.substr(0, dot);
                }
                m->terminal_[node] = 1;
                break;
            }
            case static_cast<int32_t>(DomainType::Full):
                m->full_.insert(e.value);
                break;
            default:
                return fail(errorf("unknown domain type {}", e.type));
        }
    }
    if (!regexTexts.empty()) {
        auto set = std::make_unique<re2::RE2::Set>(regexOptions(), re2::RE2::UNANCHORED);
        bool added = true;
        for (const std::string* text : regexTexts) {
            // Add returns a negative index on failure; the set is then dropped and matching uses
            // each expression alone.
            if (set->Add(*text, nullptr) < 0) {
                added = false;
                break;
            }
        }
        // If Compile fails, combined stays null and the per-expression loop serves every match.
        if (added && set->Compile()) m->regexes_->combined = std::move(set);
    }
    return std::shared_ptr<const DomainListMatcher>(std::move(m));
}

uint32_t DomainListMatcher::child(uint32_t parent, std::string_view label) const {
    auto it = edges_.find(EdgeProbe{parent, label});
    return it == edges_.end() ? 0 : it->second;
}

bool DomainListMatcher::matchDomain(std::string_view host) const {
    // No domain entries means no edges, so the tree cannot match.
    if (host.empty() || edges_.empty()) return false;
    uint32_t node = 0;
    std::string_view rest = host;
    for (;;) {
        const size_t dot = rest.rfind('.');
        const std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
        // Example with entry example.com: host a.example.com walks com, then example, which is
        // marked, so it matches; host xexample.com walks com, then finds no edge for xexample and
        // fails.
        node = child(node, label);
        if (node == 0) return false;
        // The labels walked so far are a domain entry, and they are whole labels of the host.
        if (terminal_[node]) return true;
        if (dot == std::string_view::npos) return false;
        rest = rest.substr(0, dot);
    }
}

bool DomainListMatcher::Match(std::string_view host) const {
    // Order: exact hosts, label tree, plain substrings, then expressions.
    if (!full_.empty() && full_.find(host) != full_.end()) return true;
    if (matchDomain(host)) return true;
    for (const std::string& p : plain_) {
        if (host.find(p) != std::string_view::npos) return true;
    }
    return regexes_->match(host);
}

}  // namespace tarvex::panel::metrics::audit_rule
