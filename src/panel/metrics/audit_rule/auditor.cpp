/*
 * Audits a sniffed stream against the currently published rule set. Each call loads the shared set
 * once, reads the result into one Subject, and asks each rule's matcher in list order, stopping at
 * the first hit. Replace swaps the whole set through the atomic pointer, so an audit already
 * running keeps the set it loaded.
 */
#include "panel/metrics/audit_rule/auditor.h"

namespace tarvex::panel::metrics::audit_rule {

int64_t MatchRule(const RuleSet& set, const Subject& subject) {
    for (const Rule& rule : set.Rules) {
        // A rule with a null matcher is skipped.
        if (rule.Matcher && rule.Matcher->MatchSubject(subject)) return rule.ID;
    }
    return -1;
}

Auditor::Auditor() : set_(std::make_shared<const RuleSet>()) {}

void Auditor::Replace(RuleSet set) {
    set_.store(std::make_shared<const RuleSet>(std::move(set)), std::memory_order_release);
}

void Auditor::Replace(std::vector<Rule> rules, Mode mode, TriggerFunc trigger) {
    Replace(RuleSet{std::move(rules), mode, std::move(trigger)});
}

int64_t Auditor::MatchRule(const SniffedResult* result) const {
    if (result == nullptr) return -1;
    const std::shared_ptr<const RuleSet> set = Rules();
    if (set->Rules.empty()) return -1;
    return audit_rule::MatchRule(*set, Subject(*result));
}

bool Auditor::Audit(const SniffedResult* result, std::string_view user) const {
    const std::shared_ptr<const RuleSet> set = Rules();
    int64_t m = -1;
    if (result != nullptr && !set->Rules.empty()) m = audit_rule::MatchRule(*set, Subject(*result));
    // White list: only a match passes, so an absent result (m stays -1) is refused, and no trigger
    // fires in this mode.
    if (set->Mode == WhiteListMode) return m != -1;
    // Any other mode value counts as the black list: an unknown mode must not refuse everything.
    if (m != -1 && set->TriggerFunc) set->TriggerFunc(user, m);
    return m == -1;
}

}  // namespace tarvex::panel::metrics::audit_rule
