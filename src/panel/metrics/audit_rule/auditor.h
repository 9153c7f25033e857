// Decides, per sniffed TCP stream, whether it may reach its target.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "panel/metrics/audit_rule/matcher.h"

namespace tarvex::panel::metrics::audit_rule {

// 0: black list (a stream that matches a rule is refused); 1: white list (only a stream that
// matches a rule passes).
using Mode = uint8_t;
inline constexpr Mode BlackListMode = 0;
inline constexpr Mode WhiteListMode = 1;

struct Rule {
    int64_t ID = 0;
    std::shared_ptr<const audit_rule::Matcher> Matcher;  // never null in an auditor's list
};

// Learns which user hit which rule. Runs in the auditing task, from many tasks at once.
using TriggerFunc = std::function<void(std::string_view user, int64_t ruleID)>;

// One load of rules: replaced whole, never changed in place.
struct RuleSet {
    std::vector<Rule> Rules;  // order decides which rule is reported when several match
    audit_rule::Mode Mode = BlackListMode;
    audit_rule::TriggerFunc TriggerFunc;  // may be empty
};

// The ID of the first rule that matches, or -1.
int64_t MatchRule(const RuleSet& set, const Subject& subject);

// The rule set sits behind one atomically replaced pointer: an audit takes the whole set when it
// starts and never sees the rules of one load with the mode or trigger of another.
class Auditor {
public:
    // No rules, black-list mode, no trigger: every stream passes.
    Auditor();

    // Publishes a new set; audits already running finish with the set they took.
    void Replace(RuleSet set);
    void Replace(std::vector<Rule> rules, Mode mode, TriggerFunc trigger);

    // The current set.
    std::shared_ptr<const RuleSet> Rules() const { return set_.load(std::memory_order_acquire); }

    // True lets the stream pass. In black-list mode a match calls the trigger with (user, rule ID)
    // before answering, on the calling thread. The trigger may be slow (a post to the panel), so
    // Audit must not run on an io thread: the engine calls the audit hook on its blocking pool.
    bool Audit(const SniffedResult* result, std::string_view user) const;

    // The ID of the first rule that matches, or -1 for no match or an absent result.
    int64_t MatchRule(const SniffedResult* result) const;

private:
    std::atomic<std::shared_ptr<const RuleSet>> set_;
};

}  // namespace tarvex::panel::metrics::audit_rule
